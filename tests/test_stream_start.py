"""Starting read streams: signatures, argument rules, and starts that build no stream."""

import pytest

import pytarn_device
from stream_support import CallRecorder, settled_thread_count, thread_count, within

pytestmark = pytest.mark.usefixtures("fresh_counters")


SIGNATURES = {
    ("Device", "start_read_stream"): (
        "start_read_stream(self: pytarn_device.Device, addr: int, "
        "callback: Callable[[Optional[pytarn_device.ManagedBuffer], Optional[str]], None], *, "
        "chunk_size: int = 0, max_queue_elements: int = 4096) -> Optional[pytarn_device.DataStream]"
    ),
    ("Device", "start_aligned_read_stream"): (
        "start_aligned_read_stream(self: pytarn_device.Device, addr: int, alignment: int, "
        "callback: Callable[[Optional[pytarn_device.DataView], Optional[str]], None], *, "
        "chunk_size: int = 0, max_queue_elements: int = 4096) -> Optional[pytarn_device.DataStream]"
    ),
    ("DataStream", "stop"): "stop(self: pytarn_device.DataStream) -> None",
    ("DataStream", "__enter__"): (
        "__enter__(self: pytarn_device.DataStream) -> pytarn_device.DataStream"
    ),
    ("DataStream", "__exit__"): (
        "__exit__(self: pytarn_device.DataStream, arg0: Optional[type], arg1: object, arg2: object)"
        " -> None"
    ),
}


@pytest.mark.parametrize("owner, name", SIGNATURES)
def test_signature_texts(owner, name):
    assert getattr(getattr(pytarn_device, owner), name).__doc__.strip() == SIGNATURES[owner, name]


def test_stream_methods_follow_read_and_precede_get_status():
    names = [name for name in vars(pytarn_device.Device) if not name.startswith("_")]
    stream_at = names.index("start_read_stream")
    assert names[stream_at + 1] == "start_aligned_read_stream"
    assert names[stream_at + 2] == "get_status"


def start_plain(device, callback=None, **keywords):
    return device.start_read_stream(7, callback or CallRecorder(), **keywords)


def start_aligned(device, callback=None, **keywords):
    return device.start_aligned_read_stream(7, 4, callback or CallRecorder(), **keywords)


@pytest.mark.parametrize("start", [start_plain, start_aligned])
def test_keyword_only_parameters_reach_the_device(scripted, start):
    device = scripted.device("wait")
    stream = start(device, chunk_size=65536, max_queue_elements=4096)
    assert isinstance(stream, pytarn_device.DataStream)
    assert (scripted.counter("last_addr"), scripted.counter("last_chunk_size")) == (7, 65536)
    stream.stop()


@pytest.mark.parametrize("start", [start_plain, start_aligned])
@pytest.mark.parametrize(
    "max_queue_elements, accepted",
    [(63, False), (64, True), (2**31 - 1, True), (2**31, False), (2**32 + 63, False),
     (2**32 + 100, True), (2**64 - 1, False)],
)
def test_queue_limit_is_the_low_32_bits(scripted, start, max_queue_elements, accepted):
    device = scripted.device("wait")
    threads = thread_count()
    if accepted:
        start(device, max_queue_elements=max_queue_elements).stop()
        assert scripted.counter("starts") == 1
    else:
        with pytest.raises(RuntimeError, match="^max_elements must be greater than init_elements$"):
            start(device, max_queue_elements=max_queue_elements)
        assert scripted.counter("starts") == 0
        assert settled_thread_count(threads) == threads


class PythonDevice(pytarn_device.Device):
    pass


@pytest.mark.parametrize("start", [start_plain, start_aligned])
@pytest.mark.parametrize("how", ["python device", "start=none", "start=null"])
def test_a_start_without_stream_returns_none_and_leaves_no_thread(scripted, start, how):
    device = PythonDevice() if how == "python device" else scripted.device(how, "owned 8", "end")
    threads = thread_count()
    calls = []
    result = within(10, start, device, calls.append)
    assert result is None
    assert settled_thread_count(threads) == threads
    assert calls == []


@pytest.mark.parametrize("start", [start_plain, start_aligned])
def test_a_start_that_throws_propagates_and_leaves_no_thread(scripted, start):
    device = scripted.device("start=throw")
    threads = thread_count()
    with pytest.raises(RuntimeError, match="^scripted device refuses to start$"):
        within(10, start, device)
    assert settled_thread_count(threads) == threads
