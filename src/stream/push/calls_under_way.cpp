// src/stream/push/calls_under_way.cpp: waiting for a stream's call under way (see the header).
#include "stream/push/calls_under_way.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace pytarn {

namespace {

/// The waits in progress: which thread waits for which stream's call. Rare and short-lived,
/// so one mutex and one condition serve every stream.
struct Waits {
    std::mutex mutex;
    std::condition_variable call_ended;
    std::vector<std::pair<std::thread::id, CallableLink*>> waiting;  // under mutex

    /// The stream `thread` waits for, if it waits. Under mutex.
    CallableLink* awaited_by(std::thread::id thread) const noexcept {
        for (const auto& [waiter, link] : waiting) {
            if (waiter == thread) {
                return link;
            }
        }
        return nullptr;
    }
};

Waits& waits() {
    static auto* all = new Waits();  // never destroyed: a consumer may end after static destruction
    return *all;
}

}  // namespace

CallUnderWay::~CallUnderWay() {
    if (link_ == nullptr) {
        return;
    }
    // Sequentially consistent with the waiter's count and its look at `calling`: either the
    // waiter sees the call ended, or this sees the waiter and wakes it.
    link_->calling.store(std::thread::id(), std::memory_order_seq_cst);
    if (link_->waiters.load(std::memory_order_seq_cst) != 0) {
        Waits& all = waits();
        { const std::lock_guard locked(all.mutex); }
        all.call_ended.notify_all();
    }
}

void wait_for_call(CallableLink& link) noexcept {
    const std::thread::id self = std::this_thread::get_id();
    Waits& all = waits();
    std::unique_lock locked(all.mutex);
    // Follows the calls under way through the waits already made: reaching this thread means
    // the call under way cannot end before this wait does.
    for (CallableLink* next = &link;;) {
        const std::thread::id caller = next->calling.load(std::memory_order_seq_cst);
        if (caller == std::thread::id()) {
            break;
        }
        if (caller == self) {
            return;
        }
        next = all.awaited_by(caller);
        if (next == nullptr) {
            break;
        }
    }
    try {
        all.waiting.emplace_back(self, &link);
    } catch (...) {
        return;  // no memory to note the wait: the stop returns at once, as it used to
    }
    link.waiters.fetch_add(1, std::memory_order_seq_cst);
    all.call_ended.wait(locked, [&] { return link.calling.load(std::memory_order_seq_cst) == std::thread::id(); });
    link.waiters.fetch_sub(1, std::memory_order_seq_cst);
    all.waiting.erase(std::find(all.waiting.begin(), all.waiting.end(), std::pair(self, &link)));
}

}  // namespace pytarn
