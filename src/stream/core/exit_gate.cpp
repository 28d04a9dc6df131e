// src/stream/core/exit_gate.cpp: the bounded wait of ExitGate::close.
#include "stream/core/exit_gate.hpp"

#include <thread>

namespace pytarn {

// Polled: this runs once per process, while the interpreter shuts down, and a consumer
// leaving the gate then needs no wake-up path on its hot path.
bool ExitGate::close(std::chrono::steady_clock::duration bound) noexcept {
    closed_.store(true, std::memory_order_seq_cst);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (inside_.load(std::memory_order_seq_cst) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

}  // namespace pytarn
