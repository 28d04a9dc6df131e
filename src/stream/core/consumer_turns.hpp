// src/stream/core/consumer_turns.hpp: the line in which consumer threads ask for the
// interpreter lock, first come first served.
//
// Why: CPython gives its lock to whichever thread asks while it is free, not in turn, so of
// several consumers that each hold it for a run of deliveries, some wait through many runs of
// the others while some get one after another. So a consumer lines up before it asks: it takes
// a ticket once per run, waits until the line reaches it, asks for the lock and, once it holds
// it, passes the turn on. The next in line is then the only consumer asking while a run goes on,
// and gets the lock when the run ends.
//
// Threads: any number of consumer threads, each with at most one ticket at a time. The device's
// threads (admission) never come here. A run costs one read-modify-write of the ticket counter
// and one of the turn counter; a consumer whose turn has not come sleeps on a futex of its own
// slot, so passing the turn on wakes only the one it goes to. A ticket is never more than
// `longest_line` ahead of the turn, so no two tickets in line share a slot.
//
// Bounds: the line must not stop when the consumer whose turn it is does not ask (its thread is
// not scheduled, or its ticket was lost with a thread that ended). A waiter therefore waits at
// most `per_place` for each place ahead of it when it lined up, plus one, then asks anyway and,
// once it holds the lock, moves the turn past its own ticket. A callback that never returns does
// not hold up the line: its consumer passed the turn on when it got the lock. A stop request
// ends a wait at once. A ticket given up without asking is passed over without waiting.
//
// Why no wake-up is lost: the waiter counts itself among its slot's sleepers and then reads the
// turn; the one that passes the turn writes it and then reads the sleepers (all sequentially
// consistent), so at least one of them sees the other's write. The futex word of the slot
// changes before every wake, so a waiter that had read it before the change does not sleep.
// A given-up ticket is marked in its slot the same way, against the turn that reaches it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>

namespace pytarn {

class ConsumerTurns {
public:
    using Ticket = std::uint64_t;
    using Clock = std::chrono::steady_clock;

    /// How a wait ended. `full`: the ticket was `no_ticket`, nobody's turn is waited for.
    enum class Outcome { turn, bound, stopped, full };

    /// What `line_up` gives when the line is full; `wait` returns at once for it, and
    /// `taken` and `given_up` do nothing.
    static constexpr Ticket no_ticket = ~Ticket{0};

    /// Most tickets in line at once. A consumer that finds the line full asks for the lock
    /// at once, as if there were no line: beyond this many busy streams, turns are CPython's.
    /// Keeping the tickets in line within this many of the turn keeps them in distinct slots.
    static constexpr std::size_t longest_line = 64;

    /// Lines up; a ticket (other than `no_ticket`) must end in `taken` or `given_up`.
    Ticket line_up() noexcept;

    /// Waits until the line reaches `ticket`, or `per_place` times the places ahead of it plus
    /// one have passed, or `stop` is requested. The clock is read only when the turn has not
    /// come yet.
    Outcome wait(Ticket ticket, Clock::duration per_place, const std::stop_token& stop) noexcept;

    /// The holder of `ticket` has the lock (in its turn or not): the turn goes to the next one.
    void taken(Ticket ticket) noexcept {
        if (ticket != no_ticket) {
            pass_to(ticket + 1);
        }
    }

    /// The holder of `ticket` leaves the line without asking for the lock.
    void given_up(Ticket ticket) noexcept;

    /// Whether anyone has lined up whose turn has not come yet, as far as this thread sees.
    bool others_waiting() const noexcept {
        return next_.load(std::memory_order_relaxed) > serving_.load(std::memory_order_relaxed);
    }

    /// In a child of a fork, where no other thread exists: the tickets of the threads that
    /// stayed in the parent are served. Runs before any other thread can start.
    void forget_threads_after_fork() noexcept {
        serving_.store(next_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }

private:
    static constexpr std::size_t cache_line = 64;

    struct alignas(cache_line) Slot {
        std::atomic<std::uint32_t> word{0};       // the futex word; changes before every wake
        std::atomic<std::uint32_t> sleepers{0};
        std::atomic<Ticket> given_up{~Ticket{0}};  // the last ticket of this slot given up
    };

    Slot& slot(Ticket ticket) noexcept { return slots_[ticket % longest_line]; }
    bool reached(Ticket ticket) const noexcept {
        return serving_.load(std::memory_order_seq_cst) >= ticket;
    }
    /// Moves the turn forward to `ticket` unless it is there or past it already.
    void pass_to(Ticket ticket) noexcept;
    /// The turn has just been moved to `ticket`: wakes its waiter, and passes over it when it
    /// was given up.
    void arrived(Ticket ticket) noexcept;
    void wake(Slot& slot) noexcept;

    alignas(cache_line) std::atomic<Ticket> next_{0};
    alignas(cache_line) std::atomic<Ticket> serving_{0};
    std::array<Slot, longest_line> slots_{};
};

}  // namespace pytarn
