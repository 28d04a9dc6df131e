"""Helpers for the callbacks of pytarn_device's push streams: ``logged`` and what it returns.

``logged(callback)`` wraps a stream callback so that an exception it raises goes to the
``logging`` module with its traceback, instead of only to the module's own
``Error in callback: ...`` line, which a callback whose exceptions are caught here never
triggers. A burst of failures is logged up to a limit per time window, then counted and
summarised. With ``stop_on_error=True`` the first failure also stops the stream, and
the exception is raised again on the thread that leaves the ``with`` block or calls ``stop()``::

    callback = pytarn_stream.logged(on_chunk, stop_on_error=True)
    with callback.watch(device.start_read_stream(0, callback)) as stream:
        ...                     # raises on_chunk's exception when the block is left

Threads: the wrapper runs on the stream's consumer thread (one call at a time); ``watch``,
``stop`` and ``__exit__`` run on the script's thread. The two meet under ``self._lock``, which
a delivery takes only when it fails or when the script's thread waits for it to finish: a
delivery that succeeds only marks itself running in ``_delivering``.
"""

from __future__ import annotations

import logging
import sys
import threading
import time
import traceback
from collections.abc import Callable
from types import FrameType, TracebackType
from typing import TYPE_CHECKING, Any, Generic, Optional, TypeVar, Union

if TYPE_CHECKING:
    import pytarn_device

__all__ = ["logged", "LoggedCallback", "WatchedStream"]

Data = TypeVar("Data")
"""The payload type of the wrapped callback: ``ManagedBuffer``, ``DataView`` or anything else."""


class LoggedCallback(Generic[Data]):
    """A stream callback that logs the exceptions of the callback it wraps; see ``logged``."""

    __slots__ = ("_callback", "_logger", "_stop_on_error", "_burst", "_window_s", "_lock",
                 "_window_start", "_logged_in_window", "_unlogged", "_failure", "_raised",
                 "_stream", "_stop_sent", "_delivering", "_waiters", "_delivered",
                 "_deliveries_ended", "failures")

    def __init__(self, callback: Callable[[Optional[Data], Optional[str]], object],
                 logger: Union[str, logging.Logger], stop_on_error: bool, burst: int,
                 window_s: float) -> None:
        if burst < 1:
            raise ValueError(f"burst must be at least 1, not {burst}")
        self._callback = callback
        self._logger = logging.getLogger(logger) if isinstance(logger, str) else logger
        self._stop_on_error = stop_on_error
        self._burst = burst
        self._window_s = window_s
        self._lock = threading.Lock()
        self._window_start = float("-inf")
        self._logged_in_window = 0
        self._unlogged = 0
        self._failure: Optional[BaseException] = None
        self._raised = False
        self._stream: Optional[pytarn_device.DataStream] = None
        self._stop_sent = False
        # Whether a delivery runs; written by the delivering thread only.
        self._delivering = False
        # How many threads wait for the running delivery; a delivery that sees none ends
        # without taking the lock. No wake-up is lost: a waiter counts itself, under the lock,
        # before it reads `_delivering`, and a delivery clears `_delivering` before it reads
        # this count, each step whole under the interpreter lock.
        self._waiters = 0
        self._delivered = threading.Condition(self._lock)
        # How many deliveries ended while someone waited: a waiter returns when it moves.
        self._deliveries_ended = 0
        #: How many calls of the wrapped callback raised.
        self.failures = 0

    def __call__(self, data: Optional[Data], error: Optional[str]) -> None:
        # After a failure that stops the stream, only the end event still reaches the
        # callback: code waiting for it must not hang, and nothing else should run again.
        if self._failure is not None and (data is not None or error is not None):
            return
        self._delivering = True
        try:
            self._callback(data, error)
        except BaseException as exception:
            # Every failure is logged and none is lost. Not even sys.exit() or a
            # KeyboardInterrupt may escape: on the consumer thread nothing would catch it.
            self._failed(exception)
        finally:
            self._delivering = False
            if self._waiters:
                with self._lock:
                    self._deliveries_ended += 1
                    self._delivered.notify_all()
        if data is None and error is None:
            # The end: no failure follows, so the count held back is due now, watched or not.
            with self._lock:
                self._flush_unlogged()

    def _failed(self, exception: BaseException) -> None:
        with self._lock:
            self.failures += 1
            # The failure and the stop come before any logging, which runs foreign code.
            stream = None
            if self._stop_on_error:
                if self._failure is None:
                    self._failure = exception
                stream = self._take_stream_to_stop()
            now = time.monotonic()
            if now - self._window_start >= self._window_s:
                self._flush_unlogged()
                self._window_start, self._logged_in_window = now, 0
            if self._logged_in_window < self._burst:
                self._logged_in_window += 1
                self._log("Error in stream callback %s", _name_of(self._callback), exc_info=exception)
            else:
                self._unlogged += 1
        if stream is not None:
            stream.stop()  # from inside the callback: the device ends the stream

    def _take_stream_to_stop(self) -> Optional[pytarn_device.DataStream]:
        """The stream to stop, once, when there is a failure and a stream; under ``_lock``."""
        if self._failure is None or self._stream is None or self._stop_sent:
            return None
        self._stop_sent = True
        return self._stream

    def _flush_unlogged(self) -> None:
        """Logs the count the burst limit held back; under ``_lock``."""
        if self._unlogged:
            unlogged, self._unlogged = self._unlogged, 0
            self._log("%d more errors in stream callback %s were not logged", unlogged,
                      _name_of(self._callback))

    def __del__(self) -> None:
        # A stream stopped before its end lets the wrapper go without an end: the count held
        # back goes out now. Nobody else holds the wrapper, so no lock is needed.
        if getattr(self, "_unlogged", 0):
            self._flush_unlogged()

    def _log(self, message: str, *arguments: object, exc_info: Optional[BaseException] = None) -> None:
        """Logs at error level and never raises: a logger that fails must not stand in for the
        callback's failure. Its own failure goes to stderr, as logging does with a failing
        handler."""
        try:
            self._logger.error(message, *arguments, exc_info=exc_info)
        except BaseException as logging_failure:
            if sys.stderr is not None:
                print(f"--- Logging error in pytarn_stream.logged for {_name_of(self._callback)} ---",
                      file=sys.stderr)
                traceback.print_exception(logging_failure, file=sys.stderr)

    def watch(self, stream: Optional[pytarn_device.DataStream]) -> WatchedStream:
        """Ties this callback to the stream it was given to: a failure stops the stream, and
        the stream's ``stop()`` and ``__exit__`` raise it. A None stream (the device started
        nothing) raises RuntimeError here, as ``with None`` would fail anyway."""
        if stream is None:
            raise RuntimeError("the device started no stream")
        with self._lock:
            self._stream = stream
            # A failure may have come before the script got the stream back.
            to_stop = self._take_stream_to_stop()
        if to_stop is not None:
            to_stop.stop()
        return WatchedStream(stream, self)

    def raise_failure(self) -> None:
        """Waits for a delivery running on another thread (with ``stop_on_error``: it may still
        fail), logs what the burst limit held back, then raises the failure that stopped the
        stream; only the first call raises."""
        with self._lock:
            if self._stop_on_error:
                self._wait_for_delivery()
            self._flush_unlogged()
            if self._failure is None or self._raised:
                return
            self._raised = True
            failure = self._failure
        raise failure

    def _wait_for_delivery(self) -> None:
        """Returns once the delivery running on another thread, if any, has returned; under
        ``_lock``. Only that one: the deliveries that follow it do not hold the caller up. A
        delivery that stops its own stream does not wait for itself."""
        if not self._delivering or self._is_delivering_here():
            return
        self._waiters += 1
        try:
            ended = self._deliveries_ended
            while self._delivering and self._deliveries_ended == ended:
                self._delivered.wait()
        finally:
            self._waiters -= 1

    def _is_delivering_here(self) -> bool:
        """Whether this thread is inside a delivery of this callback. Looked up on the stack,
        and only when someone waits, so that a delivery costs no call to name its thread."""
        frame: Optional[FrameType] = sys._getframe(1)
        while frame is not None:
            if frame.f_code is _DELIVERY_CODE and frame.f_locals.get("self") is self:
                return True
            frame = frame.f_back
        return False


_DELIVERY_CODE = LoggedCallback.__call__.__code__


class WatchedStream:
    """A ``DataStream`` whose ``stop()`` and ``__exit__`` raise the failure of its logged
    callback (with ``stop_on_error=True``) after the stream has stopped and the delivery
    running then, if any, has returned."""

    __slots__ = ("stream", "_callback")

    def __init__(self, stream: pytarn_device.DataStream, callback: LoggedCallback[Any]) -> None:
        self.stream = stream
        self._callback = callback

    def stop(self) -> None:
        self.stream.stop()
        self._callback.raise_failure()

    def __enter__(self) -> WatchedStream:
        return self

    def __exit__(self, exception_type: Optional[type[BaseException]],
                 exception: Optional[BaseException], traceback: Optional[TracebackType]) -> None:
        self.stream.__exit__(exception_type, exception, traceback)
        self._callback.raise_failure()


def logged(callback: Callable[[Optional[Data], Optional[str]], object],
           logger: Union[str, logging.Logger] = "pytarn_device", stop_on_error: bool = False,
           *, burst: int = 10, window_s: float = 1.0) -> LoggedCallback[Data]:
    """Wraps a stream callback so that its exceptions are logged with their traceback.

    Each exception goes to ``logger`` (a name or a ``logging.Logger``) at error level; after
    ``burst`` of them within ``window_s`` seconds the rest of that window is only counted, and
    the count is logged when the next window starts, the stream ends or the stream is left.
    Any exception counts, ``SystemExit`` and ``KeyboardInterrupt`` too: none escapes into the
    thread that delivers. The stream goes on unless ``stop_on_error`` is true: then the first
    exception stops the stream (pass the stream to ``watch``), later deliveries other than the
    end are dropped, and ``stop()`` or ``__exit__`` of the watched stream waits for a delivery
    still running and raises that exception on the calling thread.
    """
    return LoggedCallback(callback, logger, stop_on_error, burst, window_s)


def _name_of(callback: object) -> str:
    return getattr(callback, "__qualname__", None) or type(callback).__qualname__
