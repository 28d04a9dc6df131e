// src/stream/core/fork_generation.cpp: the fork generation, counted by a handler that runs in
// every child of fork(), registered when the library is loaded.
#include "stream/core/fork_generation.hpp"

#include <pthread.h>

#include <atomic>

namespace pytarn {

namespace {

std::atomic<std::uint64_t> generation{0};

// In the child, before anything of the parent's runs there: only the forking thread exists,
// so a plain increment is enough.
void count_fork_in_child() noexcept { generation.store(generation.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }

const int registered = pthread_atfork(nullptr, nullptr, &count_fork_in_child);

}  // namespace

std::uint64_t fork_generation() noexcept {
    static_cast<void>(registered);
    return generation.load(std::memory_order_relaxed);
}

}  // namespace pytarn
