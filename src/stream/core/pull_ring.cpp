// src/stream/core/pull_ring.cpp: the rare kinds of a reader's slots, and the ring's blocks at
// its start and end.
#include "stream/core/pull_ring.hpp"

#include <utility>

namespace pytarn {

bool PullSlot::error(std::string&& text, std::int64_t time, PullSlot& slot) noexcept {
    auto* held = new (std::nothrow) std::string;
    if (held == nullptr) {
        return false;
    }
    held->swap(text);
    slot = {reinterpret_cast<std::uint8_t*>(held), 0, tag(Kind::error), time};
    return true;
}

void PullSlot::dispose() noexcept {
    switch (kind()) {
        case Kind::chunk:
            if (data != nullptr && release != nullptr) {
                release(data);
            }
            break;
        case Kind::error:
            delete &text();
            break;
        case Kind::mark:
        case Kind::end:
            break;
    }
    *this = PullSlot();
}

PullRing::PullRing() : tail_block_(new Block), head_block_(tail_block_) {}

PullRing::~PullRing() {
    // Both sides have let go: the consumer's steps serve to walk what is left.
    while (PullSlot* slot = front()) {
        slot->dispose();
        pop();
    }
    Block* block = head_block_;
    while (block != nullptr) {
        Block* next = block->next;
        delete block;
        block = next;
    }
    delete spare_.load(std::memory_order_acquire);
}

}  // namespace pytarn
