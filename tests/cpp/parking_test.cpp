// tests/cpp/parking_test.cpp: a consumer parked on an empty queue is woken by every insertion
// that could find it asleep, and by a stop, and never sleeps through an element.
//
// The two-thread cases park at every empty poll, so each insertion races with an announcement;
// a lost wake-up would leave the consumer asleep for good. A watchdog ends such a sleep after
// `deadline` through `interrupt` and the case fails, instead of hanging the suite.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <semaphore>
#include <thread>

#include "stream/core/event_storage.hpp"
#include "stream/core/parking.hpp"

namespace {

using pytarn::Parking;
using namespace std::chrono_literals;

constexpr auto deadline = std::chrono::seconds(20);

/// Which waker call the producer makes after each insertion.
/// `asymmetric` is `claim_and_semaphore` with the split fence: the waiter's announcement
/// carries membarrier, the producer's claim no fence.
enum class Waker { after_rmw, any_insertion, claim_and_semaphore, asymmetric };

void PrintTo(Waker waker, std::ostream* out) {
    switch (waker) {
        case Waker::after_rmw: *out << "after_rmw"; break;
        case Waker::any_insertion: *out << "any_insertion"; break;
        case Waker::claim_and_semaphore: *out << "claim_and_semaphore"; break;
        case Waker::asymmetric: *out << "asymmetric"; break;
    }
}

/// Ends the sleep of a consumer that is still running at `deadline`, recording that it had to.
class Watchdog {
public:
    Watchdog(Parking& parking, std::atomic<bool>& finished) {
        thread_ = std::jthread([&parking, &finished, this](std::stop_token stop) {
            const auto until = std::chrono::steady_clock::now() + deadline;
            while (!finished.load() && !stop.stop_requested()) {
                if (std::chrono::steady_clock::now() > until) {
                    fired.store(true);
                    parking.interrupt();
                }
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    std::atomic<bool> fired{false};

private:
    std::jthread thread_;
};

class ParkingRace : public testing::TestWithParam<Waker> {};

TEST_P(ParkingRace, EveryElementArrivesAndNoWakeUpIsLost) {
    constexpr std::uint64_t count = 200'000;
    const bool asymmetric = GetParam() == Waker::asymmetric;
    if (asymmetric && !pytarn::asymmetric_fence_available()) {
        GTEST_SKIP() << "the kernel offers no membarrier here";
    }
    pytarn::EventStorage queue(64);
    Parking parking;
    std::counting_semaphore<1 << 20> woken(0);  // the waiter's own means, for `claim`
    std::atomic<bool> finished{false};
    std::uint64_t sleeps = 0;
    std::uint64_t next_expected = 0;
    bool in_order = true;
    Watchdog watchdog(parking, finished);

    std::jthread consumer([&] {
        tarn::StreamEvent event;
        while (next_expected < count && !watchdog.fired.load()) {
            if (queue.try_dequeue(event)) {
                const auto* text = std::get_if<tarn::ErrorText>(&event);
                in_order = in_order && text != nullptr && *text == std::to_string(next_expected);
                ++next_expected;
                continue;
            }
            if (asymmetric) {
                ASSERT_TRUE(parking.announce_with_asymmetric_fence());
            } else {
                parking.announce();
            }
            if (queue.size_approx() != 0) {
                parking.retract();
                continue;
            }
            ++sleeps;
            if (GetParam() == Waker::claim_and_semaphore || asymmetric) {
                // Either the producer claims and releases, or the watchdog's interrupt ends
                // the announcement; poll the state so that the latter also ends the wait.
                while (!woken.try_acquire_for(10ms) && parking.parked_now()) {
                }
            } else {
                parking.sleep();
            }
        }
        finished.store(true);
    });

    for (std::uint64_t i = 0; i < count; ++i) {
        ASSERT_TRUE(queue.enqueue(tarn::StreamEvent(std::in_place_type<tarn::ErrorText>, std::to_string(i))));
        switch (GetParam()) {
            case Waker::after_rmw:
                parking.wake_if_parked_after_rmw();
                break;
            case Waker::any_insertion:
                parking.wake_if_parked();
                break;
            case Waker::claim_and_semaphore:
                if (parking.claim()) {
                    woken.release();
                }
                break;
            case Waker::asymmetric:
                if (parking.claim_after_asymmetric_fence()) {
                    woken.release();
                }
                break;
        }
        if (i % 64 == 0) {
            // Let the consumer catch up and park, so that many insertions meet a sleeper: a
            // bounded wait, since on a loaded machine it may still be busy draining.
            const auto until = std::chrono::steady_clock::now() + 1ms;
            while (!parking.parked_now() && std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
            }
        }
    }
    consumer.join();

    EXPECT_FALSE(watchdog.fired.load()) << "the consumer slept through an insertion";
    EXPECT_EQ(next_expected, count);
    EXPECT_TRUE(in_order);
    EXPECT_GT(sleeps, 0U) << "the consumer never parked, so no wake-up was tested";
}

INSTANTIATE_TEST_SUITE_P(Wakers, ParkingRace,
                         testing::Values(Waker::after_rmw, Waker::any_insertion,
                                         Waker::claim_and_semaphore, Waker::asymmetric));

TEST(Parking, InterruptWakesASleeperAtOnceAndAWakerFindsNobodyAfterwards) {
    Parking parking;
    std::atomic<bool> stop{false};
    std::atomic<bool> returned{false};
    std::jthread waiter([&] {
        parking.announce();
        if (!stop.load()) {
            parking.sleep();
        }
        returned.store(true);
    });
    // Wait until the waiter has announced, then give it time to be inside the futex wait.
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!parking.parked_now() && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(parking.parked_now());
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(returned.load());

    stop.store(true);
    parking.interrupt();
    waiter.join();
    EXPECT_TRUE(returned.load());
    EXPECT_FALSE(parking.parked_now());
    EXPECT_FALSE(parking.claim());
}

TEST(Parking, RetractedOrEndedAnnouncementsAreNotClaimedAgain) {
    Parking parking;
    EXPECT_FALSE(parking.claim());
    parking.announce();
    EXPECT_TRUE(parking.parked_now());
    parking.retract();
    EXPECT_FALSE(parking.claim());

    parking.announce();
    EXPECT_TRUE(parking.claim());
    EXPECT_FALSE(parking.claim());  // one announcement, one wake
    parking.sleep();                // ended already: returns at once
    EXPECT_FALSE(parking.parked_now());
}

}  // namespace
