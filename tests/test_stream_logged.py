"""pytarn_stream.logged: a callback's exceptions reach `logging`, and optionally stop the stream."""

import gc
import logging
import threading

import pytest

import pytarn_device
import pytarn_stream

CHUNK, CHUNKS = 4096, 12


class Flaky:
    """A callback that raises on the chunks whose numbers (from 0) are in `failing`."""

    def __init__(self, failing):
        self.failing = set(failing)
        self.chunks = 0
        self.errors = []
        self.ended = threading.Event()
        self.raised = threading.Event()

    def __call__(self, buffer, error):
        if buffer is None:
            if error is None:
                self.ended.set()
            else:
                self.errors.append(error)
            return
        number, self.chunks = self.chunks, self.chunks + 1
        if number in self.failing:
            self.raised.set()
            raise ValueError(f"bad chunk {number}")


class CountingStream:
    """Stands in for a DataStream where the order of calls is what is tested."""

    def __init__(self):
        self.stops = 0

    def stop(self):
        self.stops += 1

    def __exit__(self, *exception):
        self.stop()


@pytest.fixture
def device(simulator_path):
    manager = pytarn_device.get_device_manager(simulator_path)
    return manager.create_device(f"name=logged chunk={CHUNK} total={CHUNK * CHUNKS}")


def records_of(caplog, name="pytarn_device"):
    return [record for record in caplog.records if record.name == name]


@pytest.mark.parametrize(
    ("burst", "window_s", "logged_with_traceback", "summary"),
    [
        (10, 60.0, 4, None),          # under the limit: every failure
        (2, 60.0, 2, "2 more errors in stream callback Flaky were not logged"),
        (1, 0.0, 4, None),            # every failure opens a new window
    ],
)
def test_failures_are_logged_with_their_traceback_and_the_stream_goes_on(
    device, caplog, capfd, burst, window_s, logged_with_traceback, summary
):
    flaky = Flaky(failing=[0, 3, 4, 11])
    callback = pytarn_stream.logged(flaky, burst=burst, window_s=window_s)
    with caplog.at_level(logging.ERROR, logger="pytarn_device"):
        with callback.watch(device.start_read_stream(0, callback)):
            assert flaky.ended.wait(timeout=30)
    assert flaky.chunks == CHUNKS and callback.failures == 4
    with_traceback = [r for r in records_of(caplog) if r.exc_info]
    assert len(with_traceback) == logged_with_traceback
    first = with_traceback[0]
    assert first.levelno == logging.ERROR
    assert first.getMessage() == "Error in stream callback Flaky"
    assert str(first.exc_info[1]) == "bad chunk 0"
    assert "in __call__" in caplog.text and 'raise ValueError(f"bad chunk {number}")' in caplog.text
    summaries = [r.getMessage() for r in records_of(caplog) if not r.exc_info]
    assert summaries == ([summary] if summary else [])
    # Caught here, so the module's own line never appears.
    assert "Error in callback" not in capfd.readouterr().out


def test_a_failure_stops_the_stream_and_is_raised_on_leaving_the_block(device, caplog):
    flaky = Flaky(failing=[2])
    callback = pytarn_stream.logged(flaky, logger=logging.getLogger("acquisition"),
                                    stop_on_error=True)
    with pytest.raises(ValueError, match="bad chunk 2") as raised:
        with callback.watch(device.start_read_stream(0, callback, chunk_size=CHUNK)) as stream:
            # A stopped stream sends no end: leaving the block once the callback has raised
            # waits for that call to finish, so its failure is there to be raised.
            assert flaky.raised.wait(timeout=30)
    # Nothing after the failing chunk was handed on, although the device had more.
    assert flaky.chunks == 3 and callback.failures == 1
    assert raised.traceback[-1].name == "__call__"  # the callback's own frame, on this thread
    assert [r.getMessage() for r in records_of(caplog, "acquisition")] == ["Error in stream callback Flaky"]
    # Raised once: the stream stays stopped and stopping it again is quiet.
    stream.stop()


def test_a_failure_before_the_stream_is_watched_stops_it_when_watched():
    # The consumer thread may deliver before the start method's caller calls watch().
    callback = pytarn_stream.logged(Flaky(failing=[0]), stop_on_error=True)
    callback(memoryview(b"x"), None)
    callback(memoryview(b"y"), None)  # dropped after the failure: no second failure
    stream = CountingStream()
    watched = callback.watch(stream)
    assert stream.stops == 1 and callback.failures == 1
    with pytest.raises(ValueError, match="bad chunk 0"):
        watched.stop()
    watched.stop()
    assert stream.stops == 3


def test_without_stop_on_error_nothing_is_raised_or_dropped():
    flaky = Flaky(failing=[0, 1])
    callback = pytarn_stream.logged(flaky)
    for payload in (b"a", b"b", b"c"):
        callback(memoryview(payload), None)
    callback(None, "device error")
    stream = CountingStream()
    with callback.watch(stream):
        pass
    assert (flaky.chunks, flaky.errors, stream.stops) == (3, ["device error"], 1)


@pytest.mark.parametrize(
    ("call", "error"),
    [
        (lambda: pytarn_stream.logged(print, burst=0), ValueError),
        (lambda: pytarn_stream.logged(print).watch(None), RuntimeError),
    ],
)
def test_bad_uses_are_refused(call, error):
    with pytest.raises(error):
        call()


class SignallingStream(CountingStream):
    """A CountingStream that sets `stopped` when stopped, for a delivery that waits for it."""

    def __init__(self):
        super().__init__()
        self.stopped = threading.Event()

    def stop(self):
        super().stop()
        self.stopped.set()


class Raising:
    """A callback that raises `exception` on every chunk; the end and errors pass."""

    def __init__(self, exception):
        self.exception = exception

    def __call__(self, buffer, error):
        if buffer is not None:
            raise self.exception


class Lines(logging.Handler):
    """Keeps what each line said, not the record: a record's traceback would keep the wrapper
    (its frame's `self`) alive."""

    def __init__(self):
        super().__init__(logging.ERROR)
        self.lines = []

    def emit(self, record):
        self.lines.append((record.getMessage(), record.exc_info is not None))


@pytest.mark.parametrize("watched", [False, True], ids=["unwatched", "watched"])
@pytest.mark.parametrize("ending", ["end", "released"])
def test_the_count_of_unlogged_failures_is_logged_when_the_stream_ends(watched, ending):
    # A stopped stream need not send its end: then the count goes out when the stream lets
    # the wrapper go.
    lines = Lines()
    logger = logging.getLogger("pytarn_device.test_count")
    logger.addHandler(lines)
    logger.propagate = False  # pytest's own capture keeps records
    try:
        callback = pytarn_stream.logged(Raising(ValueError("bad")), logger, burst=10, window_s=3600.0)
        watched_stream = callback.watch(CountingStream()) if watched else None
        for _ in range(3000):
            callback(memoryview(b"x"), None)
        if ending == "end":
            callback(None, None)
        if watched_stream is not None:
            watched_stream.stop()
        failures = callback.failures
        del callback, watched_stream
        gc.collect()
    finally:
        logger.removeHandler(lines)
        logger.propagate = True
    assert failures == 3000
    assert len([line for line in lines.lines if line[1]]) == 10
    assert [message for message, traceback in lines.lines if not traceback] == [
        "2990 more errors in stream callback Raising were not logged"]


def test_leaving_the_block_waits_for_the_delivery_in_progress_and_raises_its_failure():
    entered, stream = threading.Event(), SignallingStream()

    def slow_failure(buffer, error):
        entered.set()
        assert stream.stopped.wait(timeout=30)
        raise ValueError("failed while the block was left")

    callback = pytarn_stream.logged(slow_failure, stop_on_error=True)
    consumer = threading.Thread(target=callback, args=(memoryview(b"x"), None))
    with pytest.raises(ValueError, match="failed while the block was left"):
        with callback.watch(stream):
            consumer.start()
            assert entered.wait(timeout=30)
    consumer.join(timeout=30)
    assert not consumer.is_alive() and callback.failures == 1


def test_leaving_the_block_waits_for_the_running_delivery_only():
    entered, left, stream = threading.Event(), threading.Event(), SignallingStream()

    def deliveries(buffer, error):
        if bytes(buffer) == b"first":  # running when the block is left
            entered.set()
            assert stream.stopped.wait(timeout=30)
        else:  # starts as the first returns, and ends only once the block was left
            assert left.wait(timeout=30)

    callback = pytarn_stream.logged(deliveries, stop_on_error=True)
    consumer = threading.Thread(target=lambda: [callback(memoryview(b), None) for b in (b"first", b"second")])
    with callback.watch(stream):
        consumer.start()
        assert entered.wait(timeout=30)
    left.set()
    consumer.join(timeout=30)
    assert not consumer.is_alive() and callback.failures == 0


@pytest.mark.parametrize("exception", [SystemExit(3), KeyboardInterrupt(), GeneratorExit()],
                         ids=lambda exception: type(exception).__name__)
@pytest.mark.parametrize("stop_on_error", [False, True])
def test_a_base_exception_is_counted_logged_and_kept_off_the_consumer_thread(caplog, exception, stop_on_error):
    callback = pytarn_stream.logged(Raising(exception), stop_on_error=stop_on_error)
    stream = CountingStream()
    watched = callback.watch(stream)
    with caplog.at_level(logging.ERROR, logger="pytarn_device"):
        try:
            callback(memoryview(b"x"), None)
        except BaseException as escaped:  # caught here so that a KeyboardInterrupt does not end the run
            pytest.fail(f"{escaped!r} escaped into the thread that delivered")
    assert callback.failures == 1
    assert [r.exc_info[1] for r in records_of(caplog)] == [exception]
    assert stream.stops == stop_on_error
    if stop_on_error:
        with pytest.raises(type(exception)) as raised:
            watched.stop()
        assert raised.value is exception
    else:
        watched.stop()


def test_a_failing_logger_neither_delays_the_stop_nor_replaces_the_failure(capsys):
    class BrokenFilter(logging.Filter):
        def filter(self, record):
            raise RuntimeError("the logger is broken")

    logger = logging.getLogger("broken")
    logger.addFilter(BrokenFilter())
    callback = pytarn_stream.logged(Flaky(failing=[0]), logger=logger, stop_on_error=True)
    stream = CountingStream()
    watched = callback.watch(stream)
    try:
        callback(memoryview(b"x"), None)  # the first failure stops the stream
    finally:
        logger.filters.clear()
    assert stream.stops == 1 and callback.failures == 1
    with pytest.raises(ValueError, match="bad chunk 0"):
        watched.stop()
    assert "RuntimeError: the logger is broken" in capsys.readouterr().err


def test_a_callback_that_stops_its_own_stream_does_not_wait_for_itself():
    watched = {}

    def stop_own_stream(buffer, error):
        watched["stream"].stop()

    callback = pytarn_stream.logged(stop_own_stream, stop_on_error=True)
    stream = CountingStream()
    watched["stream"] = callback.watch(stream)
    consumer = threading.Thread(target=callback, args=(memoryview(b"x"), None), daemon=True)
    consumer.start()
    consumer.join(timeout=30)
    assert not consumer.is_alive() and stream.stops == 1 and callback.failures == 0
