"""The command line, run as a user runs it (`python -m pytarn_stream`, `pytarn`) in a child
process: each subcommand's output, its --json document and its exit status."""

import fcntl
import json
import os
import pty
import re
import shutil
import signal
import struct
import subprocess
import sys
import threading
import termios
from pathlib import Path

import pytest
import sigmf

import pytarn_simulator
from child_environment import python_child

TIMEOUT = 120
SIM = "{simulator}"  # replaced by the simulator's path in the rows below


def pytarn(simulator: Path, *arguments: str | bytes, env: dict[str, str] | None = None,
           path: str = "") -> subprocess.CompletedProcess[str]:
    """Runs the command line in a child; `env` is added to its environment and `path` (a
    directory of distributions) goes first on its module path."""
    command = [sys.executable, "-m", "pytarn_stream",
               *(argument.replace(SIM, str(simulator)) if isinstance(argument, str) else argument
                 for argument in arguments)]
    environment = {**python_child(*filter(None, [path])), **(env or {})}
    return subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT, env=environment)


def succeeded(result: subprocess.CompletedProcess[str]) -> str:
    assert result.returncode == 0 and not result.stderr, result
    return result.stdout


def test_plugins_json_lists_the_simulator_and_the_places(simulator_path):
    document = json.loads(succeeded(pytarn(simulator_path, "plugins", "--json")))
    assert "simulator" in [plugin["name"] for plugin in document["plugins"]]
    assert document["searched"] == ["entry points of the group pytarn_device.plugins in the installed distributions",
                                    "PYTARN_PLUGIN_PATH: not set"]


@pytest.mark.parametrize("arguments, check", [
    (["devices", SIM], lambda d: [devices[0]["model"] for devices in d["devices"].values()] == ["tarn-simulator"]
     and d["failed"] == {}),
    (["info", SIM, "name=cli0 pattern=ramp"],
     lambda d: d["device_info"]["name"] == "cli0" and d["device_info"]["pattern"] == "ramp"
     and d["device_status"]["streams_started"] == 0 and len(d["device_options"]) == 20),
    (["info", SIM, "pattern=sine channels=2"],
     lambda d: d["streams"] == [{"addr": 0, "dtype": "<i2", "channels": 2, "sample_rate": 48000.0, "channel_info": [
         {"name": f"ch{c}", "unit": "FS", "scale": 2**-15} for c in (0, 1)]}]),
    (["rate", SIM, "total=1000000 chunk=4096"],
     lambda d: (d["bytes"], d["chunks"], d["dropped"], d["errors"], d["ended"], d["interrupted"])
     == (1000000, 245, 0, 0, True, False)),
    # Error events are counted and the measurement goes on past them.
    (["rate", SIM, "total=40960 chunk=4096 error_every=2", "--chunk-size", "4096"],
     lambda d: (d["bytes"], d["chunks"], d["errors"], d["ended"]) == (40960, 10, 5, True)),
], ids=["devices", "info", "info-streams", "rate", "rate-errors"])
def test_json_documents(simulator_path, arguments, check):
    assert check(json.loads(succeeded(pytarn(simulator_path, *arguments, "--json"))))


@pytest.mark.parametrize("arguments, shown", [
    (["plugins"], ["simulator", "Looked in:", "PYTARN_PLUGIN_PATH: not set"]),
    (["devices", SIM], ['"model": "tarn-simulator"']),
    # Every option of the simulator, with its accepted values and default.
    (["info", SIM], ["Manager:  TARN device simulator", "  pattern (counter | ramp | sine; default \"counter\")",
                     "  rate (integer 0..1000000000000; default 0)", "  seed (integer 0..18446744073709551615; default 1)",
                     '"streams_started": 0']),
    (["info", SIM, "pattern=sine channels=2 sample_rate=44100"],
     ["Streams described:\n  addr 0: 2 channels of <i2 at 44100 frames/s\n      0: ch0 (FS, scale 3.05176e-05)\n"
      "      1: ch1 (FS, scale 3.05176e-05)\nDevice options"]),
    (["rate", SIM, "total=65536"], [": 65.5 kB stream ended after ", ", 1 chunks, 0 dropped, 0 errors"]),
], ids=["plugins", "devices", "info", "info-streams", "rate"])
def test_text_output(simulator_path, arguments, shown):
    output = succeeded(pytarn(simulator_path, *arguments))
    assert all(text in output for text in shown), output


@pytest.mark.parametrize("arguments, status, message", [
    # The names found are the environment's: any plug-in installed beside the simulator too.
    (["info", "nothing"], 1, "python -m pytarn_stream: error: no plug-in named 'nothing'; plug-ins found: "),
    (["info", "/no/such/libplugin.so"], 1, "python -m pytarn_stream: error: Device Manager not found: /no/such/libplugin.so"),
    (["info", SIM, "bogus=1"], 1, 'error: bad simulator option "bogus=1": unknown option'),
    (["devices", "nothing"], 1, "error: no plug-in named 'nothing'"),
    (["rate", SIM, "--seconds", "0"], 2, "argument --seconds: must be a positive number of seconds, not '0'"),
    (["rate", SIM, "--chunk-size", "-1"], 2, "argument --chunk-size: must be a whole number of 0 or more, not '-1'"),
    (["rate", SIM, "--addr", str(2**32)], 2, f"argument --addr: must be at most {2**32 - 1}, not '{2**32}'"),
    (["rate", SIM, "--chunk-size", str(2**64)], 2, f"argument --chunk-size: must be at most {2**64 - 1}, not '{2**64}'"),
    (["record", SIM], 2, "the following arguments are required: -o/--output"),
    (["record", SIM, "-o", "x", "--bytes", "1", "--seconds", "1"], 2, "argument --seconds: not allowed with argument --bytes"),
    (["record", SIM, "-o", "x", "--channels", "65537"], 2, "argument --channels: must be at most 65536, not '65537'"),
    (["record", SIM, "-o", "x", "--sample-rate", "0"], 2, "argument --sample-rate: must be a positive number of samples per second, not '0'"),
    (["record", SIM, "-o", "/no/such/directory/x"], 1, "error: [Errno 2] No such file or directory: '/no/such/directory/x.sigmf-data'"),
    (["record", SIM, "-o", "x", "--dtype", "q9"], 1, 'error: dtype "q9" is not supported: give one of int8'),
    (["record", SIM, "-o", "x", "--dtype", "<i2", "--rotate", "1"], 1, "error: rotate_bytes must be at least 2, got 1"),
    ([], 2, "the following arguments are required: COMMAND"),
    # Options left unquoted, and words the command does not take: its own help.
    (["rate", SIM, "pattern=sine", "rate=96000"], 2, 'python -m pytarn_stream rate: error: unrecognized arguments: '
     'rate=96000; OPTIONS are one argument: quote them, "pattern=sine rate=96000" (see python -m pytarn_stream rate '
     "--help)"),
    (["record", SIM, "-o", "x", "--bogus"], 2,
     "python -m pytarn_stream record: error: unrecognized arguments: --bogus (see python -m pytarn_stream record --help)"),
    (["rate", "./libnothere.so"], 1, "error: Device Manager not found: ./libnothere.so"),
    (["info", str(Path(__file__))], 1, f"; {Path(__file__)} is no shared library (it does not begin as one): give the "
     "path of the plug-in's library as its build made it (lib<name>.so), or a plug-in's name (see 'python -m "
     "pytarn_stream plugins')"),
])
def test_every_error_is_one_line_and_a_status(simulator_path, arguments, status, message):
    result = pytarn(simulator_path, *arguments)
    assert result.returncode == status and not result.stdout
    assert result.stderr.count("\n") == 1 and message in result.stderr, result.stderr


def test_a_broken_entry_point_is_listed_and_the_others_work(simulator_path, tmp_path):
    # An entry point whose module ends the program at import, installed beside the simulator.
    info = tmp_path / "exiting-1.0.dist-info"
    info.mkdir()
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: exiting\nVersion: 1.0\n")
    (info / "entry_points.txt").write_text("[pytarn_device.plugins]\nexits = exiting_locator:library_path\n")
    (tmp_path / "exiting_locator.py").write_text("import sys\nsys.exit(3)\n")
    listed = {plugin["name"]: plugin for plugin in
              json.loads(succeeded(pytarn(simulator_path, "plugins", "--json", path=str(tmp_path))))["plugins"]}
    assert listed["exits"]["problem"] == "SystemExit: 3" and listed["simulator"]["problem"] is None
    text = succeeded(pytarn(simulator_path, "plugins", path=str(tmp_path)))
    assert "broken: SystemExit: 3" in text and str(pytarn_simulator.library_path()) in text
    devices = pytarn(simulator_path, "devices", "--json", path=str(tmp_path))
    assert devices.returncode == 1 and "exits: plug-in 'exits'" in devices.stderr
    assert "simulator" in json.loads(devices.stdout)["devices"]


STRICT_OUTPUT = {"PYTHONIOENCODING": "utf-8:strict"}


def test_names_that_are_no_text_are_printed_escaped(simulator_path, tmp_path):
    # File names are bytes, which a UTF-8 output with strict errors cannot print as they are.
    plugins = os.fsencode(tmp_path) + b"/plugins"
    os.mkdir(plugins)
    shutil.copyfile(simulator_path, plugins + b"/lib\xff.so")
    output = succeeded(pytarn(simulator_path, "plugins", env={**STRICT_OUTPUT, "PYTARN_PLUGIN_PATH": os.fsdecode(plugins)}))
    assert f"{tmp_path}/plugins/lib\\xff.so" in output and "\n\\xff " in output, output
    recorded = os.fsencode(tmp_path) + b"/capture\xff"
    summary = succeeded(pytarn(simulator_path, "record", SIM, "total=4096", "-o", recorded, env=STRICT_OUTPUT))
    assert summary.startswith(f"{tmp_path}/capture\\xff.sigmf-data: 4.1 kB in "), summary
    assert os.path.getsize(recorded + b".sigmf-data") == 4096


def test_record_takes_as_many_channels_as_the_readers(simulator_path, tmp_path):
    document = json.loads(succeeded(pytarn(simulator_path, "record", SIM, "total=131072", "-o", str(tmp_path / "wide"),
                                           "--channels", "65536", "--json")))
    assert document["bytes"] == 131072
    meta = json.loads((tmp_path / "wide.sigmf-meta").read_text())
    assert meta["global"]["core:num_channels"] == 65536


def test_the_console_script_runs_the_same_command_line(simulator_path):
    script = Path(sys.executable).parent / "pytarn"
    result = subprocess.run([str(script), "plugins", "--json"], capture_output=True, text=True, timeout=TIMEOUT,
                            env=python_child())
    assert "simulator" in [plugin["name"] for plugin in json.loads(succeeded(result))["plugins"]]


def drain(descriptor: int) -> None:
    """Reads a pseudo-terminal's controller until the other side is gone."""
    try:
        while os.read(descriptor, 4096):
            pass
    except OSError:  # EIO once the child, the terminal's last user, has gone
        pass


def test_ctrl_c_stops_rate_with_a_summary_and_status_130(simulator_path):
    # stderr on a terminal shows the progress; once it is drawn the stream is running.
    controller, terminal = pty.openpty()
    # A new pseudo-terminal is 0 columns wide, in which tqdm draws nothing.
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    child = subprocess.Popen([sys.executable, "-m", "pytarn_stream", "rate", str(simulator_path), "rate=1000000",
                              "--seconds", "600", "--json"], stdout=subprocess.PIPE, stderr=terminal, text=True,
                             env=python_child())
    os.close(terminal)
    draining = None
    try:
        drawn = b""
        while not re.search(rb"\d[kMG]?B/s", drawn):  # a rate measured: chunks have arrived
            drawn += os.read(controller, 4096)
        # The terminal is drained to the end: its buffer is small, and a child whose last
        # progress lines found it full would block there instead of exiting.
        draining = threading.Thread(target=drain, args=(controller,), daemon=True)
        draining.start()
        child.send_signal(signal.SIGINT)
        output, _ = child.communicate(timeout=TIMEOUT)
    finally:
        child.kill()
        child.wait()
        if draining is not None:
            draining.join(TIMEOUT)  # the terminal's last side closed with the child: EIO ends it
        os.close(controller)
    assert child.returncode == 130
    document = json.loads(output)
    assert document["interrupted"] and not document["ended"] and document["bytes"] > 0


def test_record_writes_the_stream_and_reports_it(simulator_path, tmp_path):
    output = tmp_path / "capture"
    document = json.loads(succeeded(pytarn(simulator_path, "record", SIM, "pattern=counter total=1000000", "-o",
                                           str(output), "--dtype", "<i2", "--channels", "2", "--sample-rate", "1e6",
                                           "--rotate", "300000", "--json")))
    files = [Path(name) for name in document["files"]]
    assert [path.name for path in files] == [f"capture-{i:06d}.sigmf-data" for i in range(4)]
    assert (document["bytes"], document["dropped"], document["reason"], document["interrupted"]) == \
        (1000000, 0, "end", False)
    assert b"".join(path.read_bytes() for path in files) == pytarn_simulator.expected_bytes(0, 1000000, "counter")
    for path in files:
        handle = sigmf.sigmffile.fromfile(str(path))
        handle.validate()
        assert (handle.get_global_field("core:datatype"), handle.get_global_field("core:sample_rate")) == \
            ("ri16_le", 1e6)
    summary = succeeded(pytarn(simulator_path, "record", SIM, "total=65536", "-o", str(tmp_path / "one"),
                               "--bytes", "1000"))
    assert summary.startswith(f"{tmp_path / 'one.sigmf-data'}: 1 kB in ") and summary.endswith(
        ", 0 dropped (0 B), 0 errors; --bytes reached\n"), summary


def test_record_refuses_an_earlier_recording_unless_told_to_overwrite_it(simulator_path, tmp_path):
    output = tmp_path / "run"
    succeeded(pytarn(simulator_path, "record", SIM, "total=5000", "-o", str(output), "--rotate", "1000"))
    again = pytarn(simulator_path, "record", SIM, "total=1000", "-o", str(output))
    assert (again.returncode, again.stdout) == (1, "")
    assert again.stderr == (f"python -m pytarn_stream: error: {tmp_path / 'run-000000.sigmf-data'}: an earlier "
                            "recording's file is there; --overwrite replaces that recording's files\n")
    assert len(list(tmp_path.iterdir())) == 10
    document = json.loads(succeeded(pytarn(simulator_path, "record", SIM, "total=1000", "-o", str(output),
                                           "--overwrite", "--json")))
    assert document["files"] == [str(tmp_path / "run.sigmf-data")]
    assert sorted(path.name for path in tmp_path.iterdir()) == ["run.sigmf-data", "run.sigmf-meta"]
    refused = pytarn(simulator_path, "record", SIM, "total=1000", "-o", str(tmp_path), "--overwrite")
    assert (refused.returncode, refused.stderr) == (1, "python -m pytarn_stream: error: [Errno 21] a recording's path "
                                                       f"must name a file, not a directory: '{tmp_path}'\n")


@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_signal_ends_record_with_finished_files_and_status_130(simulator_path, tmp_path, number):
    controller, terminal = pty.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    output = tmp_path / "interrupted"
    child = subprocess.Popen([sys.executable, "-m", "pytarn_stream", "record", str(simulator_path),
                              "pattern=ramp rate=1000000 chunk=4000", "-o", str(output), "--rotate", "100000",
                              "--json"], stdout=subprocess.PIPE, stderr=terminal, text=True, env=python_child())
    os.close(terminal)
    try:
        drawn = b""
        while not re.search(rb"\d[kMG]?B/s", drawn):  # a rate drawn: bytes are on disk
            drawn += os.read(controller, 4096)
        child.send_signal(number)
        output_text, _ = child.communicate(timeout=TIMEOUT)
    finally:
        child.kill()
        os.close(controller)
    assert child.returncode == 130
    document = json.loads(output_text)
    assert document["interrupted"] and document["reason"] == "stopped" and document["bytes"] > 0
    files = [Path(name) for name in document["files"]]
    assert sum(path.stat().st_size for path in files) == document["bytes"]
    joined = b""
    for path in files:
        handle = sigmf.sigmffile.fromfile(str(path))
        handle.validate()
        assert handle.get_captures()[0]["core:global_index"] == len(joined)
        joined += path.read_bytes()
    assert joined == pytarn_simulator.expected_bytes(0, len(joined), "ramp")


def test_version_is_the_distributions(simulator_path):
    import pytarn_stream

    assert succeeded(pytarn(simulator_path, "--version")) == f"python -m pytarn_stream {pytarn_stream.__version__}\n"


def test_a_recording_that_lost_more_than_it_kept_warns(plugin_paths, tmp_path):
    # The scripted device sends its 9000 chunks while the stream starts: the queue keeps 4096.
    script = "start=sync\n" + "owned 8\n" * 9000 + "end"
    result = pytarn(plugin_paths["tarn_test_scripted_stream"], "record", SIM, script, "-o", str(tmp_path / "lost"))
    assert result.returncode == 0, result.stderr
    assert "32.8 kB in" in result.stdout and "4904 dropped (39.2 kB)" in result.stdout
    assert result.stderr == ("python -m pytarn_stream: warning: 39.2 kB dropped, more than the 32.8 kB recorded: the "
                             "device streams faster than the files take it; pace it (the simulator's "
                             "rate=BYTES_PER_SECOND) or bound it (--bytes, the simulator's total=)\n")


# The command line in a child whose recording is ended by a SIGTERM from within its wait once
# bytes are written, and that gets one more signal at a moment of the test's choosing: while the files are being
# finished, or while they are being reported.
SIGNALLED_RECORD = """
import os, signal, sys
from pytarn_stream import _record
from pytarn_stream._cli import main

Recording = _record.Recording
real_wait, real_stop, real_files = Recording.wait, Recording.stop, Recording.files.fget


def wait(self, timeout=None):
    if self.stats.bytes > 0:
        os.kill(os.getpid(), signal.SIGTERM)
    return real_wait(self, timeout)


def stop(self):
    os.kill(os.getpid(), signal.SIGINT)
    real_stop(self)
    os.kill(os.getpid(), signal.SIGTERM)


def files(self):
    os.kill(os.getpid(), signal.SIGTERM)
    return real_files(self)


Recording.wait = wait
if sys.argv[1] == "stop":
    Recording.stop = stop
else:
    Recording.files = property(files)
sys.exit(main(sys.argv[2:], program="pytarn"))
"""


@pytest.mark.parametrize("when", ["stop", "report"])
def test_a_second_signal_costs_neither_the_files_nor_the_report(simulator_path, tmp_path, when):
    output = tmp_path / "twice"
    result = subprocess.run([sys.executable, "-c", SIGNALLED_RECORD, when, "record", str(simulator_path),
                             "pattern=ramp rate=1000000 chunk=4000", "-o", str(output), "--rotate", "100000",
                             "--json"], capture_output=True, text=True, timeout=TIMEOUT, env=python_child())
    assert result.returncode == 130, result
    document = json.loads(result.stdout)
    assert document["interrupted"] and document["reason"] == "stopped" and document["bytes"] > 0
    files = [Path(name) for name in document["files"]]
    assert sum(path.stat().st_size for path in files) == document["bytes"]
    for path in files:
        sigmf.sigmffile.fromfile(str(path)).validate()


@pytest.mark.parametrize("options, arguments, frames, rate", [
    # The README's line, unpaced: 5 s of samples at 48000 frames/s, however long it takes.
    ("pattern=sine", ["--dtype", "<i2", "--sample-rate", "48000", "--seconds", "5"], 240000, 48000),
    # The rate from the stream's description, for the frames it describes.
    ("pattern=sine channels=2 sample_rate=8000", ["--dtype", "<i2", "--channels", "2", "--seconds", "1.5"], 12000, 8000),
    ("pattern=sine chunk=999", ["--dtype", "<i2", "--frames", "48000"], 48000, 48000),
    # Bytes of a counter described as 32-bit words: not the described frames, so no rate.
    ("", ["--frames", "1001"], 1001, None),
], ids=["seconds-given-rate", "seconds-described-rate", "frames", "frames-no-rate"])
def test_record_stops_at_exactly_the_frames_asked_for(simulator_path, tmp_path, options, arguments, frames, rate):
    document = json.loads(succeeded(pytarn(simulator_path, "record", SIM, options, "-o", str(tmp_path / "x"),
                                           *arguments, "--json")))
    assert (document["reason"], document["sample_rate"]) == ("max_bytes", rate)
    handle = sigmf.sigmffile.fromfile(str(tmp_path / "x"))
    assert handle.sample_count == frames
    assert handle.get_global_field("core:sample_rate") == rate


def test_a_sample_rate_the_description_contradicts_is_warned_about_and_kept(simulator_path, tmp_path):
    result = pytarn(simulator_path, "record", SIM, "pattern=sine", "-o", str(tmp_path / "x"), "--dtype", "<i2",
                    "--sample-rate", "24000", "--frames", "10")
    assert result.returncode == 0 and "--frames reached" in result.stdout, result
    assert result.stderr == ("python -m pytarn_stream: warning: --sample-rate 24000 contradicts the stream's "
                             "description (addr 0: 1 channel of <i2 at 48000 frames/s); recording with 24000\n")
    assert sigmf.sigmffile.fromfile(str(tmp_path / "x")).get_global_field("core:sample_rate") == 24000


@pytest.mark.parametrize("options, frames, warned", [
    ("pattern=sine rate=96000", 72000, False),  # 48000 frames of 2 bytes a second: the rate it describes
    ("pattern=sine rate=48000", 36000, True),   # paced at half the rate it describes
], ids=["as-described", "half"])
def test_record_measures_the_frames_per_second_and_warns_when_they_contradict_the_rate(
        simulator_path, tmp_path, options, frames, warned):
    # 1.5 s each: a rate is measured over a second or more.
    result = pytarn(simulator_path, "record", SIM, options, "-o", str(tmp_path / "x"), "--dtype", "<i2",
                    "--frames", str(frames))
    assert result.returncode == 0, result.stderr
    measured = float(re.search(r", ([\d.e+]+) frames/s\)", result.stdout).group(1))
    assert (measured < 0.95 * 48000) == warned
    assert bool(re.fullmatch(r"python -m pytarn_stream: warning: the stream delivered [\d.e+]+ frames/s, not the "
                             r"48000 recorded as its sample rate: the files claim another length of time than they "
                             r"hold\n", result.stderr)) == warned
