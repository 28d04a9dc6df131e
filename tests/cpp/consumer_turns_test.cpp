// tests/cpp/consumer_turns_test.cpp: consumers get their turns in the order they lined up, a
// turn that never comes is bounded, a stop ends a wait, a given-up ticket is passed over.
//
// The waits use a bound of 30 s per place where the turn must come: a lost wake-up then shows
// as Outcome::bound after that long and fails the case, instead of hanging the suite.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <thread>
#include <vector>

#include "stream/core/consumer_turns.hpp"

namespace {

using pytarn::ConsumerTurns;
using Outcome = ConsumerTurns::Outcome;
using namespace std::chrono_literals;

constexpr auto never = std::chrono::seconds(30);

TEST(ConsumerTurns, AloneEveryTicketsTurnHasCome) {
    ConsumerTurns turns;
    for (int i = 0; i < 3; ++i) {
        const auto ticket = turns.line_up();
        EXPECT_EQ(turns.wait(ticket, never, {}), Outcome::turn);
        turns.taken(ticket);
        EXPECT_FALSE(turns.others_waiting());
    }
}

TEST(ConsumerTurns, OthersWaitingUntilTheLastTookItsTurn) {
    ConsumerTurns turns;
    const auto first = turns.line_up();
    const auto second = turns.line_up();
    ASSERT_EQ(turns.wait(first, never, {}), Outcome::turn);
    turns.taken(first);
    EXPECT_TRUE(turns.others_waiting());
    ASSERT_EQ(turns.wait(second, never, {}), Outcome::turn);
    turns.taken(second);
    EXPECT_FALSE(turns.others_waiting());
}

// Threads that line up again and again, as consumers do once per run. Between its turn and
// `taken`, a thread writes the shared record with no lock of its own: the line alone must keep
// the holders apart (ThreadSanitizer sees any overlap), and the record must be in ticket order.
TEST(ConsumerTurns, TurnsComeInTheOrderOfTheTickets) {
    constexpr int threads = 6;
    constexpr int rounds = 3000;
    ConsumerTurns turns;
    std::vector<ConsumerTurns::Ticket> record;
    record.reserve(threads * rounds);
    std::atomic<int> not_in_turn{0};
    std::vector<std::jthread> consumers;
    for (int i = 0; i < threads; ++i) {
        consumers.emplace_back([&] {
            for (int round = 0; round < rounds; ++round) {
                const auto ticket = turns.line_up();
                if (turns.wait(ticket, never, {}) != Outcome::turn) {
                    not_in_turn.fetch_add(1);
                }
                record.push_back(ticket);
                turns.taken(ticket);
            }
        });
    }
    consumers.clear();
    EXPECT_EQ(not_in_turn.load(), 0);
    ASSERT_EQ(record.size(), std::size_t{threads * rounds});
    for (std::size_t i = 0; i < record.size(); ++i) {
        ASSERT_EQ(record[i], i) << "turn " << i << " went to another ticket";
    }
}

// A ticket whose holder never asks (its thread stopped being scheduled, or ended): the one
// behind it waits its bound, then goes ahead and moves the turn past both.
TEST(ConsumerTurns, ATurnThatNeverComesIsBounded) {
    ConsumerTurns turns;
    const auto lost = turns.line_up();
    const auto behind = turns.line_up();
    EXPECT_EQ(turns.wait(behind, 5ms, {}), Outcome::bound);
    turns.taken(behind);
    const auto next = turns.line_up();
    EXPECT_EQ(turns.wait(next, never, {}), Outcome::turn);
    turns.taken(next);
    // The lost ticket's holder, should it come back, finds its turn long passed.
    EXPECT_EQ(turns.wait(lost, never, {}), Outcome::turn);
    turns.taken(lost);
    EXPECT_FALSE(turns.others_waiting());
}

// Beyond the longest line a consumer gets no ticket and waits for nobody; once the turn has
// moved on, it lines up again. Tickets in line never share a slot.
TEST(ConsumerTurns, AFullLineLetsTheNextOneAskAtOnce) {
    ConsumerTurns turns;
    std::vector<ConsumerTurns::Ticket> line;
    for (std::size_t i = 0; i < ConsumerTurns::longest_line; ++i) {
        line.push_back(turns.line_up());
        ASSERT_NE(line.back(), ConsumerTurns::no_ticket);
    }
    const auto extra = turns.line_up();
    ASSERT_EQ(extra, ConsumerTurns::no_ticket);
    EXPECT_EQ(turns.wait(extra, never, {}), Outcome::full);
    turns.taken(extra);  // nothing to pass on
    ASSERT_EQ(turns.wait(line.front(), never, {}), Outcome::turn);
    turns.taken(line.front());
    const auto again = turns.line_up();
    EXPECT_NE(again, ConsumerTurns::no_ticket);
    turns.given_up(again);
    for (std::size_t i = 1; i < line.size(); ++i) {
        ASSERT_EQ(turns.wait(line[i], never, {}), Outcome::turn);
        turns.taken(line[i]);
    }
    EXPECT_FALSE(turns.others_waiting());
}

TEST(ConsumerTurns, AStopEndsTheWaitAtOnce) {
    ConsumerTurns turns;
    const auto holder = turns.line_up();
    ASSERT_EQ(turns.wait(holder, never, {}), Outcome::turn);
    const auto behind = turns.line_up();
    std::stop_source stop;
    std::atomic<bool> asleep{false};
    std::jthread waiter([&] {
        asleep.store(true);
        EXPECT_EQ(turns.wait(behind, never, stop.get_token()), Outcome::stopped);
    });
    while (!asleep.load()) {
        std::this_thread::yield();
    }
    stop.request_stop();  // whether the waiter sleeps already or not
    waiter.join();
    // Already stopped: no wait at all.
    EXPECT_EQ(turns.wait(behind, never, stop.get_token()), Outcome::stopped);
    turns.given_up(behind);
    turns.taken(holder);
}

// Given up before its turn came, and given up when its turn had come: either way the next
// ticket's turn follows without its bound.
TEST(ConsumerTurns, AGivenUpTicketIsPassedOver) {
    ConsumerTurns turns;
    const auto holder = turns.line_up();
    ASSERT_EQ(turns.wait(holder, never, {}), Outcome::turn);
    const auto leaving = turns.line_up();
    const auto after = turns.line_up();
    std::jthread waiter([&] { EXPECT_EQ(turns.wait(after, never, {}), Outcome::turn); });
    turns.given_up(leaving);
    turns.taken(holder);
    waiter.join();
    turns.taken(after);

    const auto reached = turns.line_up();
    const auto next = turns.line_up();
    ASSERT_EQ(turns.wait(reached, never, {}), Outcome::turn);
    turns.given_up(reached);
    EXPECT_EQ(turns.wait(next, never, {}), Outcome::turn);
    turns.taken(next);
    EXPECT_FALSE(turns.others_waiting());
}

// Many consumers, some of which give tickets up, and half of which are stopped from another
// thread halfway, while they wait or not (a stopped consumer gives every later ticket up, as
// one whose stream ends): nobody waits out a bound, and everyone ends. Tickets given up pile up
// ahead of the turn, so the line also fills and empties.
TEST(ConsumerTurns, GivingUpAndStoppingRaceWithTheTurn) {
    constexpr int threads = 8;
    constexpr int rounds = 2000;
    ConsumerTurns turns;
    std::atomic<int> bounded{0};
    std::vector<std::stop_source> stops(threads);
    std::vector<std::atomic<int>> progress(threads);
    std::vector<std::jthread> consumers;
    for (int i = 0; i < threads; ++i) {
        consumers.emplace_back([&, i] {
            const std::stop_token stop = stops[i].get_token();
            for (int round = 0; round < rounds; ++round) {
                progress[i].store(round);
                const auto ticket = turns.line_up();
                if (round % (i + 2) == 0) {
                    turns.given_up(ticket);  // no_ticket too, when the line was full
                    continue;
                }
                const auto outcome = turns.wait(ticket, never, stop);
                if (outcome == Outcome::bound) {
                    bounded.fetch_add(1);
                }
                if (outcome == Outcome::stopped) {
                    turns.given_up(ticket);
                } else {
                    turns.taken(ticket);
                }
            }
        });
    }
    for (int i = 0; i < threads; i += 2) {
        while (progress[i].load() < rounds / 2) {
            std::this_thread::yield();
        }
        stops[i].request_stop();
    }
    consumers.clear();
    EXPECT_EQ(bounded.load(), 0);
    EXPECT_FALSE(turns.others_waiting());
}

}  // namespace
