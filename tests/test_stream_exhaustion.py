"""Streams when memory runs out, and plug-ins that break the stream protocol. Each runs in a
child process whose address space is capped (RLIMIT_AS) only once its threads are running, so
that exactly the allocation under test fails; a crash or a lost end fails the child."""

import textwrap

import pytest

from conftest import SANITIZER
from test_stream_process import run

CAP = """
import resource

def cap_memory(headroom):
    with open("/proc/self/status") as status:
        size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (size + headroom, resource.RLIM_INFINITY))

def uncap_memory():
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
"""

not_under_asan = pytest.mark.no_sanitizer(
    reason="the sanitizers reserve address space of their own, which no cap leaves room for")


@not_under_asan
def test_a_kept_view_survives_when_no_memory_is_left_for_the_next_block(plugin_paths):
    # The callback keeps a whole block of the aligner's buffer; the aligner then has no memory
    # for a fresh block. The kept views must still show their bytes after the stream is gone,
    # never the block the aligner reuses or frees.
    result = run(plugin_paths, CAP + textwrap.dedent("""
        block = 64 << 20
        kept, warm, ended = [], threading.Event(), threading.Event()
        def keep(data, error):
            if data is not None:
                kept.append((data, memoryview(data)))
            elif error is None:
                ended.set()
            else:
                warm.set()
        # Both threads allocate before the cap: a thread's first allocation sets up its heap.
        device = scripted.device("owned 1", "error warm", "wait", f"owned {block - 1}", "owned 8", "end")
        stream = device.start_aligned_read_stream(0, block, keep)
        assert warm.wait(10)
        cap_memory(block + (16 << 20))   # room for the device's chunk of a block, not for a second
        scripted.open_gate()
        assert ended.wait(20)
        uncap_memory()
        stream.stop()
        del stream, device
        pattern = bytes(range(251)) * (block // 251 + 2)
        offset = 0
        for view, exported in kept:
            try:
                seen = bytes(view)
            except BufferError as error:   # a view that could not be kept is closed
                print("closed:", error)
                seen = None
            assert bytes(exported) == pattern[offset:offset + len(exported)]
            assert seen in (None, bytes(exported))
            offset += len(exported)
        assert offset == block + 8, offset
        print("kept", len(kept))
    """), timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "kept" in result.stdout


@not_under_asan
def test_the_end_is_stored_when_the_queue_cannot_grow(plugin_paths):
    # Far below its limit the queue needs a further block for the end, and none can be had for
    # a while: the end must wait for the memory, not be lost, or the script waits for good.
    # The queue's blocks must be the only allocations the cap refuses: the chunks come from the
    # plug-in's pool, made before the cap, whose releases free nothing the queue could grow
    # into; and every thread allocates from one malloc arena, because glibc reserves the
    # address space of a thread's own arena (64 MiB) up front, so that a cap counted from
    # VmSize would leave the device thread whatever its arena has not used yet.
    result = run(plugin_paths, CAP + textwrap.dedent("""
        count = 1_000_000
        inside, release, ended = threading.Event(), threading.Event(), threading.Event()
        delivered = 0
        def blocked(data, error):
            global delivered
            if not inside.is_set():
                inside.set()
                release.wait(30)
            if data is not None:
                delivered += 1
            elif error is None:
                ended.set()
        device = scripted.device("chunks=pool", "owned 8", "wait", f"owned 8 {count}", "end")
        stream = device.start_read_stream(0, blocked, max_queue_elements=1 << 30)
        assert inside.wait(10)
        cap_memory(8 << 20)
        scripted.open_gate()
        scripted.wait_for("chunks_sent", 1 + count, timeout=60)
        time.sleep(0.2)
        # The script is done once the end is stored: while the cap holds, it must still wait.
        waiting = scripted.counter("scripts_done") == 0
        uncap_memory()
        release.set()
        print("ended" if ended.wait(30) else "end lost")
        print("end waited for memory:", waiting)
        print("delivered:", delivered)
        print("allocation failures:", scripted.counter("allocation_failures"))
        stream.stop()
    """), timeout=120, MALLOC_ARENA_MAX="1")
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert "ended" in lines, result.stdout
    assert "end waited for memory: True" in lines, result.stdout
    # The cap held: the queue lost chunks for want of a block, far below its limit.
    delivered = int(next(line for line in lines if line.startswith("delivered:")).split()[1])
    assert 1 <= delivered < 1 + 1_000_000, result.stdout
    assert "allocation failures: 0" in lines, result.stdout


@pytest.mark.skipif(not SANITIZER, reason="the protocol checks are built into debug and sanitizer builds only")
@pytest.mark.parametrize("start", [
    'device.start_read_stream(0, lambda data, error: None, max_queue_elements=1 << 30)',
    'pytarn_stream.open_reader(device, 0, max_queue_elements=1 << 30)',
], ids=["push", "reader"])
def test_two_threads_invoking_one_callback_end_the_process_with_a_message(plugin_paths, start):
    result = run(plugin_paths, f"""
        import pytarn_stream
        device = scripted.device("twin 200000", "end")
        stream = {start}
        time.sleep(20)
        print("not detected")
    """, timeout=60)
    assert result.returncode != 0, result.stdout + result.stderr
    assert "stream protocol violated: a device invoked a stream callback from two threads at once" \
        in result.stderr
