// src/stream/parking.cpp: the eventfd behind Parking.
#include "stream/core/eventfd_waiter.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <system_error>

namespace pytarn {

Parking::Parking() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

Parking::~Parking() { ::close(fd_); }

void Parking::withdraw() noexcept {
    waiters_.fetch_sub(1, std::memory_order_relaxed);
    if (stopped()) {
        return;  // the descriptor stays readable for every other waiter
    }
    // Read back before clearing the flag: a wake-up written between the two then stays
    // pending (one spare wake-up later), whereas the other order could clear the flag of a
    // wake-up whose write the read has already swallowed, and the producer would never
    // signal again.
    std::uint64_t count = 0;
    if (::read(fd_, &count, sizeof count) < 0) {
        // EAGAIN: nothing was pending.
    }
    signalled_.store(false, std::memory_order_release);
}

Parking::Slept Parking::sleep(const std::optional<std::chrono::steady_clock::time_point>& deadline) noexcept {
    if (stopped()) {
        return Slept::woken;
    }
    pollfd watched{fd_, POLLIN, 0};
    timespec remaining{};
    timespec* limit = nullptr;
    if (deadline) {
        const auto left = *deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            return Slept::timed_out;
        }
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        remaining.tv_sec = static_cast<std::time_t>(seconds.count());
        remaining.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count());
        limit = &remaining;
    }
    const int ready = ::ppoll(&watched, 1, limit, nullptr);
    if (ready > 0) {
        return Slept::woken;
    }
    if (ready == 0) {
        return Slept::timed_out;
    }
    return errno == EINTR ? Slept::interrupted : Slept::woken;
}

void Parking::signal() noexcept {
    const std::uint64_t one = 1;
    // Fails only when the counter would overflow, which cannot happen: it is read back at
    // every withdraw and a pending wake-up is not written again.
    [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof one);
}

}  // namespace pytarn
