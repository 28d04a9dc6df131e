"""Many push streams at once, which take the interpreter lock in turn: a callback that never
returns does not hold the others up, and a stream stopped while it waits for its turn stops at
once and leaves the others running. (Exit while many streams wait for their turns is in
test_stream_process.py; the order of the turns is tested in tests/cpp/consumer_turns_test.cpp.)"""

import threading
import time
import weakref

import pytest

import pytarn_device
from pytarn_simulator import expected_bytes

DEADLINE = 60  # a hang guard only; every wait below ends on an event the streams cause
CHUNK = 4096


@pytest.fixture
def manager(simulator_path):
    return pytarn_device.get_device_manager(simulator_path)


class Checked:
    """Checks every delivery against the simulator's counter pattern; `ended` is set by the end."""

    def __init__(self):
        self.offset = 0
        self.count = 0
        self.bad = 0
        self.errors = []
        self.ended = threading.Event()

    def __call__(self, data, error):
        if data is not None:
            view = memoryview(data)
            self.bad += bytes(view) != expected_bytes(self.offset, len(view))
            self.offset += len(view)
            self.count += 1
        elif error is None:
            self.ended.set()
        else:
            self.errors.append(error)


def wait_until(condition, what):
    deadline = time.monotonic() + DEADLINE
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.001)


def never_returning(how, inside, release):
    """A callback whose first call does not return until `release` is set: it blocks with the
    lock given back, or keeps running Python code, which CPython interrupts to let others run."""

    def callback(data, error):
        if data is None or release.is_set():
            return
        inside.set()
        if how == "blocks":
            release.wait()
        else:
            while not release.is_set():
                pass

    return callback


@pytest.mark.parametrize("how", ["blocks", "spins"])
def test_a_callback_that_never_returns_does_not_hold_up_the_other_streams(manager, how):
    inside, release = threading.Event(), threading.Event()
    stuck = manager.create_device(f"chunk={CHUNK}").start_read_stream(
        0, never_returning(how, inside, release))
    try:
        assert inside.wait(DEADLINE)
        others = [Checked() for _ in range(3)]
        total = 256 * CHUNK
        streams = [manager.create_device(f"chunk={CHUNK} total={total}").start_read_stream(0, other)
                   for other in others]
        for other in others:
            assert other.ended.wait(DEADLINE), f"{other.count} deliveries, then none"
        for stream in streams:
            stream.stop()
        assert [(other.offset, other.bad, other.errors) for other in others] == [(total, 0, [])] * 3
        assert not release.is_set()
    finally:
        release.set()
        stuck.stop()


@pytest.mark.parametrize("where", ["main thread", "another stream's callback"])
def test_streams_stopped_while_waiting_for_their_turn_stop_and_leave_the_others(manager, where):
    # Six endless streams, so that most consumers wait for their turn at any moment; they are
    # stopped one by one while the rest keep delivering. The module lets go of a callable once
    # no call of it can come: at once when stop returns on another thread, and soon after when
    # a consumer thread stopped it (its teardown does not wait for the stopped consumer).
    checkers = [Checked() for _ in range(6)]
    released = [threading.Event() for _ in checkers]
    streams = []
    for checker, let_go in zip(checkers, released):
        deliver = checker.__call__  # held by the module only
        weakref.finalize(deliver, let_go.set)
        # The ring holds the device back while its consumer waits for a turn, so that a slow
        # machine shows as waiting, never as drops that would put the pattern out of step.
        streams.append(manager.create_device(f"chunk={CHUNK} ring=64").start_read_stream(0, deliver))
        del deliver
    stop_requests = []
    stopped = threading.Event()

    def stopper(data, error):
        # A seventh stream, whose callback stops the stream it is given, on its consumer thread.
        if stop_requests:
            stop_requests.pop().stop()
            stopped.set()

    helper = manager.create_device(f"chunk={CHUNK} ring=64").start_read_stream(0, stopper)
    try:
        for index, (stream, checker) in enumerate(zip(streams, checkers)):
            rest = checkers[index:]
            marks = [other.count for other in rest]
            wait_until(lambda: all(other.count > mark for other, mark in zip(rest, marks)),
                       "the streams not yet stopped stopped delivering")
            if where == "main thread":
                stream.stop()
                assert released[index].is_set()
            else:
                stopped.clear()
                stop_requests.append(stream)
                assert stopped.wait(DEADLINE)
                assert released[index].wait(DEADLINE)
            count = checker.count
            assert not checker.ended.is_set() and checker.errors == [] and checker.bad == 0
            later = checkers[index + 1:]
            marks = [other.count for other in later]
            wait_until(lambda: all(other.count > mark for other, mark in zip(later, marks)),
                       "the streams left stopped delivering")
            assert checker.count == count
    finally:
        helper.stop()
        for stream in streams:
            stream.stop()
