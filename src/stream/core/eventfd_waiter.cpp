// src/stream/core/eventfd_waiter.cpp: the eventfd behind EventfdWaiter.
#include "stream/core/eventfd_waiter.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <system_error>

#include "stream/core/asymmetric_fence.hpp"

namespace pytarn {

EventfdWaiter::EventfdWaiter()
    : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), asymmetric_(asymmetric_fence_available()) {
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

EventfdWaiter::~EventfdWaiter() { ::close(fd_); }

void EventfdWaiter::withdraw() noexcept {
    // Retract before reading back: a producer that claims the announcement in between writes
    // after the read at worst, which leaves one spare wake-up (the next sleep returns at once
    // and the waiter checks again), never a lost one.
    parking_.retract();
    if (stopped()) {
        return;  // the descriptor stays readable for good
    }
    std::uint64_t count = 0;
    if (::read(fd_, &count, sizeof count) < 0) {
        // EAGAIN: nothing was pending.
    }
}

EventfdWaiter::Slept EventfdWaiter::sleep(const std::optional<std::chrono::steady_clock::time_point>& deadline,
                                          const sigset_t* mask) noexcept {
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
        remaining.tv_nsec =
            static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count());
        limit = &remaining;
    }
    const int ready = ::ppoll(&watched, 1, limit, mask);
    if (ready > 0) {
        return Slept::woken;
    }
    if (ready == 0) {
        return Slept::timed_out;
    }
    return errno == EINTR ? Slept::interrupted : Slept::woken;
}

void EventfdWaiter::stop() noexcept {
    stopped_.store(true, std::memory_order_seq_cst);
    parking_.interrupt();
    signal();
}

void EventfdWaiter::signal() noexcept {
    const std::uint64_t one = 1;
    // Fails only when the counter would overflow: it is read back at every withdraw, and
    // Parking lets one write through per announcement.
    [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof one);
}

}  // namespace pytarn
