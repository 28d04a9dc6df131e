// src/stream/core/consumer_turns.cpp: waiting for a turn, passing it on, giving a ticket up.
#include "stream/core/consumer_turns.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace pytarn {
namespace {

/// Sleeps while `word` holds `expected`, at most `timeout`; returns early on a wake, a signal
/// or a changed word, which the caller tells apart by checking again.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                ConsumerTurns::Clock::duration timeout) noexcept {
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
    const timespec relative{.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000),
                            .tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000)};
    static_cast<void>(syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word),
                              FUTEX_WAIT_PRIVATE, expected, &relative, nullptr, 0));
}

void futex_wake_all(std::atomic<std::uint32_t>& word) noexcept {
    static_cast<void>(syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word),
                              FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0));
}

}  // namespace

ConsumerTurns::Ticket ConsumerTurns::line_up() noexcept {
    Ticket ticket = next_.load(std::memory_order_relaxed);
    do {
        // The turn only moves forward, so a ticket within reach of it when issued stays so.
        const Ticket serving = serving_.load(std::memory_order_seq_cst);
        if (ticket >= serving && ticket - serving >= longest_line) {
            return no_ticket;
        }
    } while (!next_.compare_exchange_weak(ticket, ticket + 1, std::memory_order_seq_cst,
                                          std::memory_order_relaxed));
    return ticket;
}

ConsumerTurns::Outcome ConsumerTurns::wait(Ticket ticket, Clock::duration per_place,
                                           const std::stop_token& stop) noexcept {
    if (ticket == no_ticket) {
        return Outcome::full;
    }
    if (reached(ticket)) {
        return Outcome::turn;
    }
    const Ticket serving = serving_.load(std::memory_order_relaxed);
    const Ticket ahead = ticket > serving ? ticket - serving : 0;
    const auto deadline = Clock::now() + per_place * static_cast<Clock::rep>(ahead + 1);
    Slot& mine = slot(ticket);
    // Runs on the requesting thread after it set the flag, or here at once when the stop came
    // first. It changes the word whether or not a sleeper is counted yet: a waiter that read
    // the word before the change does not sleep, and one that reads it after sees the flag.
    const std::stop_callback wake_on_stop(stop, [&mine]() noexcept {
        mine.word.fetch_add(1, std::memory_order_seq_cst);
        futex_wake_all(mine.word);
    });
    for (;;) {
        if (reached(ticket)) {
            return Outcome::turn;
        }
        if (stop.stop_requested()) {
            return Outcome::stopped;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            return Outcome::bound;
        }
        const std::uint32_t word = mine.word.load(std::memory_order_seq_cst);
        mine.sleepers.fetch_add(1, std::memory_order_seq_cst);
        if (!reached(ticket) && !stop.stop_requested()) {
            futex_wait(mine.word, word, deadline - now);
        }
        mine.sleepers.fetch_sub(1, std::memory_order_relaxed);
    }
}

void ConsumerTurns::given_up(Ticket ticket) noexcept {
    if (ticket == no_ticket) {
        return;
    }
    slot(ticket).given_up.store(ticket, std::memory_order_seq_cst);
    // When the turn reached this ticket before the mark was seen, nobody passes over it but
    // this thread.
    Ticket expected = ticket;
    if (serving_.compare_exchange_strong(expected, ticket + 1, std::memory_order_seq_cst)) {
        arrived(ticket + 1);
    }
}

void ConsumerTurns::pass_to(Ticket ticket) noexcept {
    Ticket serving = serving_.load(std::memory_order_relaxed);
    do {
        if (serving >= ticket) {
            return;  // a consumer that did not wait for its turn moved it further already
        }
    } while (!serving_.compare_exchange_weak(serving, ticket, std::memory_order_seq_cst,
                                             std::memory_order_relaxed));
    arrived(ticket);
}

void ConsumerTurns::arrived(Ticket ticket) noexcept {
    for (;;) {
        Slot& next = slot(ticket);
        wake(next);
        if (next.given_up.load(std::memory_order_seq_cst) != ticket) {
            return;
        }
        // Given up before the turn came: the turn moves over it, unless its holder (or a
        // consumer past it) moved it already.
        Ticket expected = ticket;
        if (!serving_.compare_exchange_strong(expected, ticket + 1, std::memory_order_seq_cst)) {
            return;
        }
        ++ticket;
    }
}

void ConsumerTurns::wake(Slot& slot) noexcept {
    if (slot.sleepers.load(std::memory_order_seq_cst) != 0) {
        slot.word.fetch_add(1, std::memory_order_seq_cst);
        futex_wake_all(slot.word);
    }
}

}  // namespace pytarn
