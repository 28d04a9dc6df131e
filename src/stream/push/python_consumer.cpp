// src/stream/push/python_consumer.cpp: how a consumer thread holds the interpreter lock.
//
// Threads: a PythonConsumerHooks object lives on one consumer thread and is called only there.
// The thread gets its Python thread state at its first run and keeps it until it ends: a
// thread state made and dropped per call costs about ten times a delivery. A run holds the
// lock across consecutive deliveries while events wait, for at most the interpreter's switch
// interval, so a busy Python thread and the stream share the lock the way two Python threads
// would, instead of handing it over (and waiting out a switch interval) once per delivery.
// Within a run the clock is read every few deliveries, not every one; after a run cut by its
// bound the consumer pauses to let a waiting thread take the lock, but only while pauses are
// seen to be used by one.
//
// Many streams: the consumers of every stream line up for the lock in one ConsumerTurns, a
// ticket per run, so that they get it in turn rather than by chance, and while another consumer
// is in line a run lasts at most `shared_run` and `shared_run_deliveries`: each of eight equal
// streams then gets many short turns instead of a few long ones that end far apart.
//
// Interpreter exit: CPython 3.11 ends any other thread that asks for the lock once
// finalization has begun, by forced unwinding, which no C++ frame of ours may see. An atexit
// step (run before finalization, on the exiting thread) closes `exit_gate`, and waits a bounded
// time for runs in progress to end; from then on no consumer takes the lock again, and a
// consumer that still holds Python objects leaks them rather than touching the interpreter.
#include "stream/push/python_consumer.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>
#include <utility>

#include <Python.h>
#include <pybind11/pybind11.h>

#include "stream/core/consumer_turns.hpp"
#include "stream/core/exit_gate.hpp"
#include "stream/push/registration.hpp"
#include "stream/shared/exit_steps.hpp"
#include "stream/shared/signal_wait.hpp"

namespace py = pybind11;

namespace pytarn {

namespace {

ExitGate exit_gate;
ConsumerTurns turns;

// A consumer that was inside the gate or in line when the process forked is not in the
// child, so the child's interpreter exit must not wait for it, nor its consumers for its turn.
const int forget_consumers_in_child = pthread_atfork(nullptr, nullptr, [] {
    exit_gate.forget_threads_after_fork();
    turns.forget_threads_after_fork();
});

/// How long interpreter exit waits for callbacks that are running; only a callback that
/// blocks (or runs for long) holds it up.
constexpr std::chrono::seconds exit_wait_bound{2};

/// How long a consumer whose run was cut short by its time bound stays away from the lock:
/// about what a thread woken by the release needs to take it.
constexpr std::chrono::microseconds hand_over_pause{100};

/// A run that starts this long after it asked for the lock found it held by another thread:
/// an uncontended take costs a microsecond or two.
constexpr std::chrono::microseconds lock_was_taken{20};

/// While no other thread is seen to take the lock during a pause, one cut run in this many
/// still pauses, to find out whether one has begun to want it.
constexpr unsigned pause_probe_every = 8;

/// Most deliveries between two reads of the clock in a run.
constexpr unsigned longest_stride = 32;

/// Longest run while another consumer is in line, in time and in deliveries. Equal streams
/// whose turns end far apart finish far apart: the shorter the turns, the closer their rates.
/// A hand-over to a consumer that is already asking costs some microseconds, a few per cent of
/// a turn this long. Turns are counted in deliveries as well, since equal time is not equal
/// progress: the same delivery costs one consumer half as much again as another, depending
/// on the cores it and its device's thread run on, and a device needs its deliveries.
constexpr std::chrono::microseconds shared_run{1000};
constexpr unsigned shared_run_deliveries = 512;

/// Shared runs grow when hand-overs are slow. With more busy threads than CPUs (device threads
/// that fill chunks beside the consumers on two CPUs), the next in line must first get a CPU,
/// and the lock sits idle meanwhile: on two CPUs a shared run of 512 deliveries lost a fifth
/// of the total that way. So every consumer that takes the lock from a cut shared run times
/// the hand-over, and while they cost more than a tenth of the run before, the runs of all
/// consumers double (up to 8 times as long, in deliveries and in time, but never beyond
/// `longest_run_`); while they cost less than a fortieth, they halve back. The hand-overs are
/// averaged, so that one slow one does not make the turns of everybody long.
constexpr unsigned most_shared_run_deliveries = 8 * shared_run_deliveries;
std::atomic<unsigned> shared_run_length{shared_run_deliveries};
using Ticks = std::chrono::steady_clock::rep;
/// When the last cut shared run gave the lock back and how long it had held it; written
/// before the release and read after the next take, so the lock orders them. Zero once read.
std::atomic<Ticks> cut_run_released{0};
std::atomic<Ticks> cut_run_held{0};
std::atomic<Ticks> hand_over_average{0};

/// The thread that runs interpreter exit: once the gate is closed, it alone takes the lock.
std::atomic<std::thread::id> exiting_thread{};

void close_exit_gate() {
    exiting_thread.store(std::this_thread::get_id(), std::memory_order_seq_cst);
    py::gil_scoped_release unlocked;
    exit_gate.close(exit_wait_bound);
}

[[noreturn]] void wait_for_the_process_to_end() noexcept {
    sigset_t previous;
    block_async_signals(previous);  // they go to the exiting thread
    for (;;) {
        pause();
    }
}

class PythonConsumerHooks final : public ConsumerHooks {
public:
    /// `per_place` bounds the wait for a turn, per consumer ahead in line.
    PythonConsumerHooks(std::chrono::steady_clock::duration longest_run,
                        std::chrono::steady_clock::duration per_place) noexcept
        : longest_run_(longest_run),
          shared_run_(std::min<std::chrono::steady_clock::duration>(longest_run, shared_run)),
          per_place_(per_place),
          run_bound_(longest_run) {}

    bool begin_run(const std::stop_token& stop) noexcept override {
        // In line outside the gate, so that interpreter exit does not wait for the line.
        const ConsumerTurns::Ticket ticket = turns.line_up();
        static_cast<void>(turns.wait(ticket, per_place_, stop));
        if (!exit_gate.enter()) {
            turns.given_up(ticket);
            return false;
        }
        if (thread_state_ == nullptr) {
            // Creates this thread's state, registered so that pybind11 finds it and nests.
            gil_state_ = PyGILState_Ensure();
            thread_state_ = PyThreadState_Get();
            run_started_ = std::chrono::steady_clock::now();
        } else if (std::exchange(timing_take_, false)) {
            const auto asked = std::chrono::steady_clock::now();
            PyEval_RestoreThread(thread_state_);
            run_started_ = std::chrono::steady_clock::now();
            others_want_lock_ = run_started_ - asked >= lock_was_taken;
        } else {
            PyEval_RestoreThread(thread_state_);
            run_started_ = std::chrono::steady_clock::now();
        }
        turns.taken(ticket);
        shared_ = turns.others_waiting();
        time_hand_over();
        run_bound_ = shared_ ? shared_bound() : longest_run_;
        run_deliveries_ = 0;
        last_check_ = run_started_;
        until_check_ = stride_;
        return true;
    }

    bool continue_run() noexcept override {
        if (exit_gate.closing()) {
            return false;
        }
        if (--until_check_ != 0) {
            return true;
        }
        // The clock is read every `stride_` deliveries, and the stride follows the cost of a
        // delivery so that a run still ends within about a sixteenth of its bound: read per
        // delivery, the clock took several per cent of a cheap delivery's time. A consumer
        // that lines up meanwhile shortens the run from here on.
        const auto now = std::chrono::steady_clock::now();
        const auto since_check = now - last_check_;
        run_deliveries_ += stride_;
        if (!shared_ && turns.others_waiting()) {
            shared_ = true;
            run_bound_ = shared_bound();
        }
        if (shared_ && run_deliveries_ >= shared_deliveries_) {
            run_was_cut_ = true;
            last_check_ = now;
            until_check_ = stride_;
            return false;
        }
        if (since_check < run_bound_ / 32 && stride_ < longest_stride) {
            stride_ *= 2;
        } else if (since_check > run_bound_ / 16 && stride_ > 1) {
            stride_ /= 2;
        }
        last_check_ = now;
        until_check_ = stride_;
        run_was_cut_ = now - run_started_ >= run_bound_;
        return !run_was_cut_;
    }

    void end_run() noexcept override {
        if (shared_ && run_was_cut_) {
            // The cut was decided at the last check, just before this release.
            cut_run_held.store((last_check_ - run_started_).count(), std::memory_order_relaxed);
            cut_run_released.store(last_check_.time_since_epoch().count(),
                                   std::memory_order_relaxed);
        }
        PyEval_SaveThread();
        exit_gate.leave();
        if (std::exchange(run_was_cut_, false) && pause_may_help()) {
            // Events are still waiting, so the next run would start at once and could take
            // the lock back before a thread woken by its release has run: that thread would
            // wait out another whole switch interval. The pause lets it take the lock first.
            std::this_thread::sleep_for(hand_over_pause);
            timing_take_ = true;
        }
    }

    void on_exit() noexcept override {
        // Without the gate, the thread state is left to the finalizing interpreter, which
        // frees every thread state it still has.
        if (thread_state_ == nullptr || !exit_gate.enter()) {
            return;
        }
        PyEval_RestoreThread(thread_state_);
        PyGILState_Release(gil_state_);  // drops the thread state and the lock
        exit_gate.leave();
    }

private:
    /// The bound of a shared run, in time; in deliveries it is `shared_deliveries_`.
    std::chrono::steady_clock::duration shared_bound() noexcept {
        shared_deliveries_ = shared_run_length.load(std::memory_order_relaxed);
        return std::min(longest_run_, shared_run_ * (shared_deliveries_ / shared_run_deliveries));
    }

    /// After a take of the lock: the hand-over from a cut shared run, if this was one, sets
    /// the length of the shared runs to come.
    void time_hand_over() noexcept {
        const Ticks released = cut_run_released.exchange(0, std::memory_order_relaxed);
        if (released == 0 || !shared_) {
            return;
        }
        // Averaged over the last hand-overs or so, since one consumer that waited for a CPU
        // now and then (a page fault, another process) says nothing about the next one. Two
        // consumers updating at once lose one update, which the average does not miss.
        const Ticks gap = run_started_.time_since_epoch().count() - released;
        Ticks average = hand_over_average.load(std::memory_order_relaxed);
        average += (gap - average) / 8;
        hand_over_average.store(average, std::memory_order_relaxed);
        const Ticks held = cut_run_held.load(std::memory_order_relaxed);
        const unsigned length = shared_run_length.load(std::memory_order_relaxed);
        if (average * 10 > held && length < most_shared_run_deliveries) {
            shared_run_length.store(length * 2, std::memory_order_relaxed);
        } else if (average * 40 < held && length > shared_run_deliveries) {
            shared_run_length.store(length / 2, std::memory_order_relaxed);
        }
    }

    /// Whether to pause after a cut run. A pause helps only while another thread waits for the
    /// lock; with nobody waiting it is time lost to the stream, at a short switch interval a
    /// large share of it. Whether somebody took the lock during the last pause tells; while
    /// nobody did, only every `pause_probe_every`-th cut pauses, to notice when that changes.
    bool pause_may_help() noexcept {
        if (others_want_lock_) {
            return true;
        }
        return ++cuts_since_probe_ % pause_probe_every == 0;
    }

    std::chrono::steady_clock::duration longest_run_;
    std::chrono::steady_clock::duration shared_run_;
    std::chrono::steady_clock::duration per_place_;
    std::chrono::steady_clock::duration run_bound_;  // of the run in progress
    bool shared_ = false;                // another consumer is in line: a shared run
    unsigned shared_deliveries_ = shared_run_deliveries;  // bound of the shared run
    unsigned run_deliveries_ = 0;        // of the run in progress, counted at each check
    std::chrono::steady_clock::time_point run_started_;
    std::chrono::steady_clock::time_point last_check_;
    unsigned stride_ = 1;
    unsigned until_check_ = 1;
    bool run_was_cut_ = false;
    bool timing_take_ = false;       // the next run times its take of the lock
    bool others_want_lock_ = true;   // until a pause shows that nobody else takes the lock
    unsigned cuts_since_probe_ = 0;
    PyThreadState* thread_state_ = nullptr;
    PyGILState_STATE gil_state_ = PyGILState_UNLOCKED;
};

}  // namespace

void join_without_interpreter_lock(std::jthread& consumer) {
    // Once the interpreter has finalized, PyGILState_Check answers 1 on every thread, and giving
    // back a lock nobody holds is fatal; no consumer takes the lock by then (the exit gate is
    // closed), so a plain join is safe. While the interpreter finalizes, only the finalizing
    // thread can hold the lock, and the same holds for it.
    if (Py_IsInitialized() == 0 || PyGILState_Check() == 0) {
        consumer.join();
        return;
    }
    py::gil_scoped_release unlocked;
    consumer.join();
}

void register_interpreter_exit_step() { end_at_interpreter_exit(&close_exit_gate); }

void run_without_interpreter_lock(void (*work)(void* context) noexcept, void* context) {
    PyThreadState* saved = PyEval_SaveThread();
    work(context);
    // Inside the gate, interpreter exit waits (bounded) for this thread before it finalizes.
    if (exit_gate.enter()) {
        PyEval_RestoreThread(saved);
        exit_gate.leave();
        return;
    }
    if (exiting_thread.load(std::memory_order_seq_cst) != std::this_thread::get_id()) {
        wait_for_the_process_to_end();
    }
    PyEval_RestoreThread(saved);
}

std::unique_ptr<ConsumerHooks> make_python_consumer_hooks() {
    // Half the switch interval: a Python thread that wants the lock asks for it after a whole
    // interval of waiting, so a run ends on its own before that, and a busy Python thread
    // keeps most of its time. A whole interval per place in line bounds the wait for a turn:
    // a turn lasts a run, or as long as the Python thread holding the lock keeps it once
    // asked, which is at most an interval.
    const double interval = py::module_::import("sys").attr("getswitchinterval")().cast<double>();
    const auto switch_interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(interval));
    return std::make_unique<PythonConsumerHooks>(switch_interval / 2, switch_interval);
}

}  // namespace pytarn
