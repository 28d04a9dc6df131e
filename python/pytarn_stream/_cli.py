"""The command line, ``pytarn`` or ``python -m pytarn_stream``: what plug-ins there are, their
devices and options, and how fast a device streams.

    pytarn plugins                          the plug-ins found, and where discovery looked
    pytarn devices [PLUGIN]                 each manager's list_devices()
    pytarn info PLUGIN [OPTIONS]            manager, device info and status, the device options
    pytarn rate PLUGIN [OPTIONS] [--seconds S] [--chunk-size N]
                                            a stream's throughput and drops through a reader
    pytarn record PLUGIN [OPTIONS] -o PATH [--bytes N | --frames N | --seconds S] [--dtype T] [--channels N]
                  [--sample-rate HZ] [--rotate BYTES] [--format sigmf|raw] [--overwrite]
                                            a stream recorded to SigMF (or raw) files
    pytarn show RECORDING [-o PICTURE]      a picture of a SigMF recording: envelope, gaps,
                                            spectrogram, capture facts

PLUGIN is a name that discovery found or the path of a library; OPTIONS is the text given to
``create_device``. ``--json`` prints one JSON document on stdout instead of text. The exit
status is 0 on success, 130 after Ctrl-C, and 1 (2 for a command line that does not parse)
with a one-line message on stderr on any error. SIGTERM ends `record` as Ctrl-C does: the
files are finished either way, and a further signal while they are being finished is noted,
not obeyed, so that they and their report are complete. Names that the output's encoding
cannot show (a file name of undecodable bytes) are printed with escapes.
"""

from __future__ import annotations

import argparse
import codecs
import dataclasses
import json
import math
import os
import signal
import sys
import time
import warnings
from collections.abc import Callable, Iterable, Sequence
from typing import Any, NoReturn, Optional

import pytarn_device

from ._describe import StreamDescription, describe, same_dtype
from ._plugins import Plugin, load_manager, plugin_places, plugins
from ._reader import DeviceError, most_channels, open_reader
from ._record import Recording, record
from ._version import version as __version__

INTERRUPTED = 130  # what a shell reports for a program ended by SIGINT


class CommandError(Exception):
    """A failure the command reports in one line and ends with status 1."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        # One line, as every other error: the usage is one --help away.
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def _parsed(text: Optional[str]) -> Any:
    """A plug-in's text as JSON when it is JSON (the simulator's are), else as it is."""
    if text is None:
        return None
    try:
        return json.loads(text)
    except ValueError:
        return text


def _shown(value: Any) -> str:
    return value if isinstance(value, str) else json.dumps(value, indent=2)


def _indented(text: str, prefix: str = "  ") -> str:
    return "\n".join(prefix + line for line in text.splitlines())


def _load_manager(plugin: str, program: str) -> pytarn_device.DeviceManager:
    """load_manager, with what to do when the file named is no library at all: the loader's
    own text ends in the system's reason, which does not say so."""
    try:
        return load_manager(plugin)
    except RuntimeError as error:
        try:
            with open(plugin, "rb") as file:
                elf = file.read(4) == b"\x7fELF"
        except OSError:
            raise error from None
        if elf:
            raise
        raise CommandError(f"{_one_line(error)}; {plugin} is no shared library (it does not begin as one): give the "
                           "path of the plug-in's library as its build made it (lib<name>.so), or a plug-in's "
                           f"name (see '{program} plugins')") from None


def _create_device(manager: pytarn_device.DeviceManager, options: str) -> pytarn_device.Device:
    device = manager.create_device(options)
    if device is None:
        raise CommandError(f"the plug-in created no device from the options {options!r}")
    return device


# --- plugins -----------------------------------------------------------------------------------

def _plugin_json(plugin: Plugin) -> dict[str, Any]:
    return {"name": plugin.name, "path": None if plugin.path is None else str(plugin.path),
            "origin": plugin.origin, "problem": plugin.problem}


def _plugins(arguments: argparse.Namespace) -> int:
    found, places = plugins(), plugin_places()
    if arguments.json:
        print(json.dumps({"plugins": [_plugin_json(plugin) for plugin in found], "searched": places}, indent=2))
        return 0
    if not found:
        print("No plug-ins found.")
    width = max((len(plugin.name) for plugin in found), default=0)
    for plugin in found:
        where = f"broken: {plugin.problem}" if plugin.path is None else str(plugin.path)
        print(f"{plugin.name:<{width}}  {where}\n{'':<{width}}  ({plugin.origin})")
    print("Looked in:")
    print("\n".join(f"  {place}" for place in places))
    return 0


# --- devices -----------------------------------------------------------------------------------

def _devices(arguments: argparse.Namespace) -> int:
    names = [arguments.plugin] if arguments.plugin else list(dict.fromkeys(plugin.name for plugin in plugins()))
    if not names:
        raise CommandError("no plug-ins found; looked in: " + "; ".join(plugin_places()))
    listed: dict[str, Any] = {}
    failed: dict[str, str] = {}
    for name in names:
        try:
            listed[name] = _parsed(_load_manager(name, arguments.program).list_devices())
        except Exception as error:  # one plug-in that fails to load must not hide the others
            if arguments.plugin:
                raise
            failed[name] = _one_line(error)
    if arguments.json:
        print(json.dumps({"devices": listed, "failed": failed}, indent=2))
    else:
        for name, devices in listed.items():
            print(f"{name}:\n{_indented(_shown(devices))}")
    for name, message in failed.items():
        print(f"{arguments.program}: {name}: {message}", file=sys.stderr)
    return 1 if failed else 0


# --- info --------------------------------------------------------------------------------------

def _option_lines(options: Any) -> str:
    """The simulator's option table (a JSON list of name, type, default, meaning) as text; any
    other plug-in's options text as it is."""
    if not (isinstance(options, list) and all(isinstance(option, dict) and "name" in option for option in options)):
        return _indented(_shown(options))
    lines = []
    for option in options:
        accepted = option.get("type", "")
        if "choices" in option:
            accepted = " | ".join(option["choices"])
        elif "min" in option:
            accepted += f" {option['min']}..{option['max']}"
        lines.append(f"  {option['name']} ({accepted}; default {json.dumps(option.get('default'))})")
        lines.append(f"      {option.get('meaning', '')}")
    return "\n".join(lines)


def _stream_lines(streams: Iterable[StreamDescription]) -> str:
    """Each described stream on a line, and each of its channels' name, unit and scale."""
    lines = []
    for stream in streams:
        lines.append(f"  {stream}")
        for number, channel in enumerate(stream.channel_info):
            scale = "" if channel.scale is None else f", scale {channel.scale:g}"
            lines.append(f"      {number}: {channel.name or '(no name)'} ({channel.unit or 'no unit'}{scale})")
    return "\n".join(lines) or "  (none)"


def _info(arguments: argparse.Namespace) -> int:
    manager = _load_manager(arguments.plugin, arguments.program)
    device = _create_device(manager, arguments.options)
    report = {
        "plugin": arguments.plugin,
        "location": str(manager.location()),
        "manager": manager.info(),
        "devices": _parsed(manager.list_devices()),
        "device_info": _parsed(device.get_info()),
        "device_status": _parsed(device.get_status()),
        "device_options": _parsed(manager.get_device_options()),
        "streams": [dataclasses.asdict(stream) for stream in describe(device).values()],
    }
    if arguments.json:
        print(json.dumps(report, indent=2))
        return 0
    print(f"Plug-in:  {report['plugin']} ({report['location']})\nManager:  {report['manager']}")
    for title, key in (("Device info", "device_info"), ("Device status", "device_status")):
        value = report[key]
        print(f"{title}:\n{_indented('(none)' if value is None else _shown(value))}")
    print(f"Streams described:\n{_stream_lines(describe(device).values())}")
    print("Device options (the OPTIONS text):\n"
          f"{_option_lines(report['device_options'])}")
    return 0


# --- rate --------------------------------------------------------------------------------------

class _Progress:
    """tqdm's byte counter and rate on stderr when stderr is a terminal; nothing otherwise."""

    def __init__(self, label: str) -> None:
        self._bar: Any = None
        if sys.stderr.isatty():
            from tqdm import tqdm  # type: ignore[import-untyped]

            self._bar = tqdm(desc=label, unit="B", unit_scale=True, unit_divisor=1000, file=sys.stderr,
                             leave=False)

    def show(self, total_bytes: int, dropped: Optional[int] = None) -> None:
        if self._bar is not None:
            if dropped is not None:
                self._bar.set_postfix_str(f"{dropped} dropped", refresh=False)
            self._bar.update(total_bytes - self._bar.n)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None


def _measure(device: pytarn_device.Device, arguments: argparse.Namespace, result: dict[str, Any]) -> None:
    """Drains a reader until the stream ends or the time is up, filling `result` as it goes, so
    that what was measured before a Ctrl-C is there to report."""
    # The file name of a path: a long label would leave tqdm no room for the rate.
    progress = _Progress(os.path.basename(arguments.plugin))
    start = time.monotonic()
    deadline = start + arguments.seconds
    try:
        with open_reader(device, arguments.addr, chunk_size=arguments.chunk_size) as reader:
            def record() -> None:
                stats = reader.stats
                result.update(seconds=time.monotonic() - start, bytes=stats.bytes, chunks=stats.delivered,
                              dropped=stats.dropped, errors=stats.errors)
                progress.show(stats.bytes)

            try:
                while (remaining := deadline - time.monotonic()) > 0:
                    try:
                        # Chunks are let go at once: only the reader's counts are kept.
                        if not reader.read_many(256, timeout=min(remaining, 0.1)):
                            result["ended"] = True
                            break
                    except TimeoutError:
                        pass
                    except DeviceError:
                        pass  # counted in the reader's errors
                    record()
            finally:
                record()
    finally:
        progress.close()


def _size(count: float) -> str:
    for unit in ("B", "kB", "MB", "GB"):
        if count < 999.5:  # what .3g would show as 1e+03
            break
        count /= 1000
    else:
        unit = "TB"
    return f"{count:.3g} {unit}"


def _rate_summary(result: dict[str, Any]) -> str:
    seconds, rate = result["seconds"], result["bytes_per_second"]
    how = "interrupted after" if result["interrupted"] else "stream ended after" if result["ended"] else "in"
    shown_rate = "no rate" if rate is None else f"{_size(rate)}/s"
    return (f"{result['plugin']}: {_size(result['bytes'])} {how} {seconds:.2f} s: {shown_rate}, "
            f"{result['chunks']} chunks, {result['dropped']} dropped, {result['errors']} errors")


def _rate(arguments: argparse.Namespace) -> int:
    device = _create_device(_load_manager(arguments.plugin, arguments.program), arguments.options)
    result: dict[str, Any] = {"plugin": arguments.plugin, "options": arguments.options, "seconds": 0.0,
                              "bytes": 0, "chunks": 0, "dropped": 0, "errors": 0, "ended": False,
                              "interrupted": False}
    try:
        _measure(device, arguments, result)
    except KeyboardInterrupt:
        result["interrupted"] = True
    result["bytes_per_second"] = result["bytes"] / result["seconds"] if result["seconds"] > 0 else None
    print(json.dumps(result, indent=2) if arguments.json else _rate_summary(result))
    return INTERRUPTED if result["interrupted"] else 0


# --- record ------------------------------------------------------------------------------------

PROGRESS_SECONDS = 0.1  # how often the progress display is redrawn while recording


class _Terminated(KeyboardInterrupt):
    """SIGTERM, raised where Ctrl-C would be, so that both finish the files the same way."""


class _EndingSignals:
    """SIGINT and SIGTERM while recording. The first one, while the recording runs, ends it,
    raised where Ctrl-C would be; any other is only counted: the files are being finished
    then, and a second Ctrl-C or SIGTERM must cost neither them nor their report (nor, once
    the default action is back, kill the program after its files are finished)."""

    def __init__(self) -> None:
        self.count = 0
        self.finishing = False
        self._previous = {number: signal.signal(number, self._arrived) for number in (signal.SIGINT, signal.SIGTERM)}

    def _arrived(self, number: int, frame: Any) -> None:
        self.count += 1
        if self.count == 1 and not self.finishing:
            self.finishing = True
            raise _Terminated()

    def restore(self) -> None:
        for number, handler in self._previous.items():
            signal.signal(number, handler)


def _recorded(recording: Recording, seconds: float, interrupted: bool) -> dict[str, Any]:
    stats = recording.stats
    return {"files": [str(path) for path in recording.files], "bytes": stats.bytes, "chunks": stats.chunks,
            "dropped": stats.dropped, "dropped_bytes": stats.dropped_bytes, "errors": stats.errors,
            "trailing_bytes": stats.trailing_bytes, "seconds": seconds, "reason": recording.reason,
            "interrupted": interrupted}


def _record_summary(result: dict[str, Any], limit: str) -> str:
    files, seconds = result["files"], result["seconds"]
    rate = f"{_size(result['bytes'] / seconds)}/s" if seconds > 0 else "no rate"
    ended = "interrupted" if result["interrupted"] else {
        "end": "stream ended", "max_bytes": f"{limit} reached",
        "seconds": "--seconds reached"}.get(result["reason"], result["reason"])
    where = files[0] if len(files) == 1 else f"{files[0]} .. {files[-1]} ({len(files)} files)"
    measured = "" if result["frames_per_second"] is None else f", {result['frames_per_second']:.6g} frames/s"
    return (f"{where}: {_size(result['bytes'])} in {seconds:.2f} s ({rate}{measured}), {result['dropped']} dropped "
            f"({_size(result['dropped_bytes'])}), {result['errors']} errors; {ended}")


def _record_rate(device: pytarn_device.Device, arguments: argparse.Namespace) -> Optional[float]:
    """The recording's sample rate: --sample-rate, else the one the stream's description gives
    for frames of the --dtype and --channels recorded. A --sample-rate that the description
    contradicts is warned about: the script may know a clock the device does not."""
    stream = describe(device).get(arguments.addr)
    described = None
    if (stream is not None and stream.sample_rate is not None and stream.dtype is not None
            and same_dtype(arguments.dtype, stream.dtype) and arguments.channels == stream.channels):
        described = stream.sample_rate
    if arguments.sample_rate is None:
        return described
    if described is not None and abs(arguments.sample_rate - described) > 0.01 * described:
        print(f"{arguments.program}: warning: --sample-rate {arguments.sample_rate:g} contradicts the stream's "
              f"description ({stream}); recording with {arguments.sample_rate:g}", file=sys.stderr)
    rate: float = arguments.sample_rate
    return rate


def _record(arguments: argparse.Namespace) -> int:
    device = _create_device(_load_manager(arguments.plugin, arguments.program), arguments.options)
    signals = _EndingSignals()
    progress = _Progress(os.path.basename(arguments.output))
    interrupted = False
    try:
        start = time.monotonic()
        sample_rate = _record_rate(device, arguments)
        frames, seconds = arguments.frames, arguments.seconds
        if seconds is not None and sample_rate is not None:
            # Seconds of samples, cut at a frame: the clock knows nothing of the device's chunks.
            frames, seconds = round(seconds * sample_rate), None
        try:
            recording = record(device, arguments.addr, arguments.output, chunk_size=arguments.chunk_size,
                               dtype=arguments.dtype, channels=arguments.channels, sample_rate=sample_rate,
                               description=arguments.description, max_bytes=arguments.bytes, seconds=seconds,
                               rotate_bytes=arguments.rotate, format=arguments.format, frames=frames,
                               overwrite=arguments.overwrite)
        except FileExistsError as error:
            raise CommandError(f"{error.filename}: an earlier recording's file is there; --overwrite replaces "
                               "that recording's files") from None
        # The recording's own warnings (a sample rate its measured pace contradicts) are told as
        # this command's, after its summary.
        with warnings.catch_warnings(record=True) as told:
            warnings.simplefilter("always")
            try:
                while not recording.wait(PROGRESS_SECONDS):
                    stats = recording.stats
                    progress.show(stats.bytes, stats.dropped)
                signals.finishing = True
            except KeyboardInterrupt:
                interrupted = True
            # Finishes the files, and raises the recording's own failure (a full disk) if it had one.
            recording.stop()
        progress.close()
        result = {"plugin": arguments.plugin, "options": arguments.options,
                  **_recorded(recording, time.monotonic() - start, interrupted or signals.count > 0),
                  "sample_rate": sample_rate, "frames_per_second": recording.stats.frames_per_second}
        limit = "--bytes" if arguments.bytes is not None else "--frames" if arguments.frames is not None else "--seconds"
        print(json.dumps(result, indent=2) if arguments.json else _record_summary(result, limit))
    finally:
        progress.close()
        signals.restore()
    for warning in told:
        print(f"{arguments.program}: warning: {warning.message}", file=sys.stderr)
    if result["dropped_bytes"] > result["bytes"]:
        # An unpaced device (the simulator's default) outruns any disk: most of it was lost.
        print(f"{arguments.program}: warning: {_size(result['dropped_bytes'])} dropped, more than the "
              f"{_size(result['bytes'])} recorded: the device streams faster than the files take it; pace it "
              "(the simulator's rate=BYTES_PER_SECOND) or bound it (--bytes, the simulator's total=)", file=sys.stderr)
    return INTERRUPTED if result["interrupted"] else 0


# --- show --------------------------------------------------------------------------------------

def _show(arguments: argparse.Namespace) -> int:
    from ._show import show  # NumPy and matplotlib: the view extra, loaded only here

    picture, summary = show(arguments.recording, arguments.output)
    result = {"picture": str(picture), "samples": summary.samples, "channels": summary.channels,
              "datatype": summary.datatype, "sample_rate": summary.sample_rate,
              "gaps": [{"start": gap.start, "dropped": gap.dropped} for gap in summary.gaps]}
    print(json.dumps(result, indent=2) if arguments.json else f"{picture}")
    return 0


# --- the parser --------------------------------------------------------------------------------

def _positive(of: str) -> Callable[[str], float]:
    def parse(text: str) -> float:
        try:
            number = float(text)
        except ValueError:
            number = math.nan
        if not number > 0 or math.isinf(number):
            raise argparse.ArgumentTypeError(f"must be a positive number{of}, not {text!r}")
        return number

    return parse


_positive_seconds = _positive(" of seconds")


def _whole(bits: int) -> Callable[[str], int]:
    """The parser of a whole number that the reader takes as an unsigned integer of `bits` bits
    (the address is 32-bit, the chunk size 64-bit): a larger one would reach the reader's
    binding and fail there with its argument list, not one line naming the option."""
    return _at_most(2**bits - 1)


def _at_most(limit: int) -> Callable[[str], int]:
    """The parser of a whole number from 0 to `limit`."""

    def parse(text: str) -> int:
        try:
            number = int(text, 0)
        except ValueError:
            number = -1
        if number < 0:
            raise argparse.ArgumentTypeError(f"must be a whole number of 0 or more, not {text!r}")
        if number > limit:
            raise argparse.ArgumentTypeError(f"must be at most {limit}, not {text!r}")
        return number

    return parse


def _parser(program: str) -> argparse.ArgumentParser:
    parser = _Parser(prog=program, description="Find device-manager plug-ins, look at their devices, "
                                               "measure how fast a device streams, and record it.")
    parser.set_defaults(program=program)
    parser.add_argument("--version", action="version", version=f"{program} {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND", parser_class=_Parser)

    def command(name: str, run: Callable[[argparse.Namespace], int], help: str) -> argparse.ArgumentParser:
        sub = commands.add_parser(name, help=help, description=help)
        sub.set_defaults(run=run)
        sub.add_argument("--json", action="store_true", help="print one JSON document instead of text")
        return sub

    def plugin_and_options(sub: argparse.ArgumentParser) -> None:
        sub.add_argument("plugin", metavar="PLUGIN", help="a plug-in name (see 'plugins') or a library's path")
        sub.add_argument("options", metavar="OPTIONS", nargs="?", default="",
                         help="the device's options text, as create_device takes it (default: empty)")

    command("plugins", _plugins, "list the plug-ins found, and where discovery looked")
    devices = command("devices", _devices, "list the devices of one plug-in, or of every plug-in found")
    devices.add_argument("plugin", metavar="PLUGIN", nargs="?", help="a plug-in name or a library's path")
    plugin_and_options(command("info", _info, "show a manager, a device's info and status, and the device options"))
    rate = command("rate", _rate, "measure a device's stream throughput and drops through a reader")
    plugin_and_options(rate)
    rate.add_argument("--seconds", type=_positive_seconds, default=5.0, help="how long to measure (default 5)")
    rate.add_argument("--chunk-size", type=_whole(64), default=0,
                      help="the chunk size asked of the device; 0 lets the device choose (default)")
    rate.add_argument("--addr", type=_whole(32), default=0, help="the address the stream starts at (default 0)")
    recorder = command("record", _record, "record a device's stream to SigMF (or raw) files, every gap annotated")
    plugin_and_options(recorder)
    recorder.add_argument("-o", "--output", required=True, metavar="PATH",
                          help="where to record: PATH.sigmf-data and PATH.sigmf-meta (with --format raw, PATH)")
    until = recorder.add_mutually_exclusive_group()
    until.add_argument("--bytes", type=_whole(64), help="stop after this many bytes (rounded down to whole frames)")
    until.add_argument("--seconds", type=_positive_seconds,
                       help="stop after this many seconds of samples: with a sample rate (--sample-rate, or the "
                            "stream's description for these --dtype and --channels), exactly seconds x rate frames; "
                            "without one, after this much time on the clock")
    until.add_argument("--frames", type=_whole(64), help="stop after exactly this many frames")
    recorder.add_argument("--dtype", default="u1", help="the sample type, as NumPy names it: u1 (default), <i2, "
                                                        "float32, complex64, ...")
    recorder.add_argument("--channels", type=_at_most(most_channels), default=1,
                          help=f"samples per frame, at most {most_channels} (default 1)")
    recorder.add_argument("--sample-rate", type=_positive(" of samples per second"), help="for the metadata")
    recorder.add_argument("--description", help="for the metadata")
    recorder.add_argument("--rotate", type=_whole(64), metavar="BYTES",
                          help="start a new file every this many bytes (rounded down to whole frames)")
    recorder.add_argument("--format", choices=("sigmf", "raw"), default="sigmf", help="sigmf (default) or raw data")
    recorder.add_argument("--overwrite", action="store_true",
                          help="replace an earlier recording at PATH, all its files (else it is refused)")
    recorder.add_argument("--chunk-size", type=_whole(64), default=0,
                          help="the chunk size asked of the device; 0 lets the device choose (default)")
    recorder.add_argument("--addr", type=_whole(32), default=0, help="the address the stream starts at (default 0)")
    shower = command("show", _show, "draw a picture of a SigMF recording: envelope, gaps, spectrogram, facts")
    shower.add_argument("recording", metavar="RECORDING", help="PATH, PATH.sigmf-data or PATH.sigmf-meta")
    shower.add_argument("-o", "--output", metavar="PICTURE", help="where to draw it (default RECORDING.png; "
                                                                  ".svg and .pdf too)")
    return parser


def _escaped(error: UnicodeError) -> tuple[str, int]:
    """An encoding error handler that writes what cannot be encoded as escapes: the bytes of a
    file name that were no text (os.fsdecode's surrogates) as \\xNN, as ``ls -b`` shows them,
    anything else as Python's \\u escapes."""
    if not isinstance(error, UnicodeEncodeError):
        raise error
    text = error.object[error.start:error.end]
    return "".join(f"\\x{ord(character) - 0xDC00:02x}" if 0xDC80 <= ord(character) <= 0xDCFF
                   else character.encode("ascii", "backslashreplace").decode() for character in text), error.end


codecs.register_error("pytarn.escaped", _escaped)


def _one_line(error: BaseException) -> str:
    return " ".join(str(error).split()) or type(error).__name__


def _unrecognized(program: str, arguments: argparse.Namespace, extra: list[str]) -> int:
    """The error of words the command does not take, pointing at the command's own help, and
    for key=value words after the options, at the quotes they were left without."""
    command = f"{program} {arguments.command}"
    message = f"{command}: error: unrecognized arguments: {' '.join(extra)}"
    options = getattr(arguments, "options", None)
    if options is not None and any("=" in word and not word.startswith("-") for word in extra):
        quoted = " ".join(word for word in [options, *extra] if not word.startswith("-"))
        message += f"; OPTIONS are one argument: quote them, \"{quoted}\""
    print(f"{message} (see {command} --help)", file=sys.stderr)
    return 2


def main(argv: Optional[Sequence[str]] = None, program: str = "pytarn") -> int:
    """Runs the command line and returns its exit status."""
    # Names are printed as the system gives them, which need not be text in the output's
    # encoding (a file name of undecodable bytes): escaped, not an error after the work is done.
    for stream in (sys.stdout, sys.stderr):
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="pytarn.escaped")
    arguments, extra = _parser(program).parse_known_args(argv)
    if extra:
        return _unrecognized(program, arguments, extra)
    try:
        status: int = arguments.run(arguments)
    except KeyboardInterrupt:
        print(f"{program}: interrupted", file=sys.stderr)
        return INTERRUPTED
    except BrokenPipeError:
        # The reader of our output went away (`| head`): nothing left to tell it, and Python
        # must not complain again when it flushes stdout at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except Exception as error:  # every failure ends in one line, never a traceback
        print(f"{program}: error: {_one_line(error)}", file=sys.stderr)
        return 1
    return status
