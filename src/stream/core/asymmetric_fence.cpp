// src/stream/core/asymmetric_fence.cpp: the membarrier calls behind the split fence.
#include "stream/core/asymmetric_fence.hpp"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "stream/core/fork_generation.hpp"

namespace pytarn {
namespace {

long membarrier(int command) noexcept { return ::syscall(SYS_membarrier, command, 0, 0); }

/// The fork generation plus one in which the process registered; 0 while none did.
std::atomic<std::uint64_t> registered_in{0};

}  // namespace

bool asymmetric_fence_available() noexcept {
#ifdef PYTARN_NO_ASYMMETRIC_FENCE
    return false;
#else
    const std::uint64_t generation = fork_generation() + 1;
    if (registered_in.load(std::memory_order_acquire) == generation) {
        return true;
    }
    const long supported = membarrier(MEMBARRIER_CMD_QUERY);
    if (supported < 0 || (supported & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0 ||
        membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) != 0) {
        return false;  // an old kernel, or a filter that refuses the call
    }
    registered_in.store(generation, std::memory_order_release);
    return true;
#endif
}

bool asymmetric_fence_heavy() noexcept {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0;
}

}  // namespace pytarn
