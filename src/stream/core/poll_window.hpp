// src/stream/core/poll_window.hpp: how long whatever drains a stream polls an empty queue
// before it sleeps, the passive consumer thread and a reader's blocking read alike.
#pragma once

#include <chrono>

namespace pytarn {

/// Long enough that a steady stream with short gaps (a page fault, a preempted device thread)
/// never sleeps, so that its device's thread never pays for a wake-up: a park and a wake-up
/// cost two system calls and, on a virtual machine, the wake-up of an idle CPU, measured at
/// 10 us at the median and hundreds at the 99th percentile where polling took 1 and 3. An
/// idle stream pays the window once, then sleeps.
inline constexpr std::chrono::microseconds poll_window{200};

}  // namespace pytarn
