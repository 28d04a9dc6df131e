"""The waits of every face end at once on a signal whose handler raises, wherever it lands."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from child_environment import python_child

TIMEOUT = 10  # of the wait: one that ends at its timeout took the signal too late

WAITS = {
    "reader": ("reader = pytarn_stream.open_reader(scripted.device('wait'), 0)", "reader.read(timeout={timeout})"),
    "recording": ("recording = pytarn_stream.record(scripted.device('wait'), 0, sys.argv[3] + '/held')",
                  "recording.wait({timeout})"),
}


@pytest.mark.parametrize("face", WAITS)
def test_a_signal_after_the_last_look_before_the_sleep_ends_the_sleep(plugin_paths, tmp_path, face):
    """The preloaded ppoll raises the signal on the waiting thread just before it sleeps, that
    is after the wait last looked at the interpreter's signal flags: the sleep must begin with
    it pending and end at once, not at the timeout."""
    start, wait = WAITS[face]
    script = f"""
        import ctypes, signal, sys, time
        import pytarn_device, pytarn_stream
        from stream_support import Scripted
        scripted = Scripted(pytarn_device, sys.argv[1])
        preloaded = ctypes.CDLL(sys.argv[2])
        signal.signal(signal.SIGUSR1, signal.default_int_handler)
        {start}
        preloaded.tarn_test_arm_signal_before_sleep(signal.SIGUSR1)
        began = time.monotonic()
        try:
            {wait.format(timeout=TIMEOUT)}
            print("the wait ended without the signal")
        except KeyboardInterrupt:
            print("interrupted" if time.monotonic() - began < {TIMEOUT} / 2 else "interrupted at the timeout")
    """
    preload = str(plugin_paths["tarn_test_signal_before_sleep"])
    tests_dir = str(Path(__file__).parent)
    environment = python_child(tests_dir)
    environment["LD_PRELOAD"] = " ".join(filter(None, [environment.get("LD_PRELOAD"), preload]))
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script), str(plugin_paths["tarn_test_scripted_stream"]), preload,
         str(tmp_path)],
        capture_output=True, text=True, timeout=60, cwd=tests_dir, env=environment)
    assert (result.returncode, result.stdout) == (0, "interrupted\n"), result.stderr
