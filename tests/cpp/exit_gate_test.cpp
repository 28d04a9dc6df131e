// tests/cpp/exit_gate_test.cpp: ExitGate lets no thread in after close and waits for those inside.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "stream/core/exit_gate.hpp"

namespace {

using namespace std::chrono_literals;

TEST(ExitGate, RefusesEveryEnterAfterClose) {
    pytarn::ExitGate gate;
    ASSERT_TRUE(gate.enter());
    gate.leave();
    EXPECT_FALSE(gate.closing());
    EXPECT_TRUE(gate.close(1s));
    EXPECT_TRUE(gate.closing());
    EXPECT_FALSE(gate.enter());
}

// The inside thread leaves after 50 ms, far below the 10 s bound, so close has to return true, and
// it can do so only by waiting for that leave.
TEST(ExitGate, CloseWaitsForTheThreadInside) {
    pytarn::ExitGate gate;
    ASSERT_TRUE(gate.enter());
    std::atomic<bool> left{false};
    std::thread inside([&] {
        std::this_thread::sleep_for(50ms);
        // left is set before leave(); the other way round, close could return between the two
        // calls and the check on left would fail.
        left.store(true);
        gate.leave();
    });
    EXPECT_TRUE(gate.close(10s));
    EXPECT_TRUE(left.load());
    inside.join();
}

TEST(ExitGate, CloseGivesUpAfterItsBound) {
    pytarn::ExitGate gate;
    ASSERT_TRUE(gate.enter());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(gate.close(30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
    // The failed close left this thread counted inside, so its enter is still matched by a leave
    // before the gate is destroyed.
    gate.leave();
}

// Threads racing into the gate while it closes: once close has returned, none is inside, and
// none gets in afterwards.
TEST(ExitGate, NoThreadIsInsideAfterCloseReturned) {
    for (int round = 0; round < 20; ++round) {
        pytarn::ExitGate gate;
        std::atomic<bool> closed{false};
        std::atomic<int> inside_after_close{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&] {
                for (int n = 0; n < 2000; ++n) {
                    if (gate.enter()) {
                        // closed is set only after close has returned, so a thread that reads true
                        // here was let in late or was not waited for.
                        if (closed.load()) {
                            inside_after_close.fetch_add(1);
                        }
                        gate.leave();
                    }
                }
            });
        }
        // The pause grows from 0 to 1900 microseconds over the rounds, so close meets the threads
        // at different points.
        std::this_thread::sleep_for(std::chrono::microseconds(100 * round));
        ASSERT_TRUE(gate.close(10s));
        closed.store(true);
        for (auto& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(inside_after_close.load(), 0);
    }
}

}  // namespace
