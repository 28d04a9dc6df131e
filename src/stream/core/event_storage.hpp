// src/stream/core/event_storage.hpp: the lock-free storages of a stream and how admission
// stores into each: readerwriterqueue's blocking single-producer, single-consumer queue of
// StreamEvents for a push stream, a PullRing of 32-byte slots (pull_ring.hpp) for a reader.
//
// Include readerwriterqueue only through this header. The queue orders its element accesses
// with standalone fences, which ThreadSanitizer does not model; the library therefore marks
// each fence as a happens-before edge for the sanitizer, but it enables those marks only where
// the compiler offers `__has_feature`, which GCC before 14 lacks. Under GCC's ThreadSanitizer
// (`__SANITIZE_THREAD__`) the same marks are supplied here, so that the sanitizer sees the
// ordering the queue really has instead of reporting every hand-over as a race.
#pragma once

#include "tarn/device.hpp"

#if defined(__SANITIZE_THREAD__) && !defined(AE_TSAN_ANNOTATE_RELEASE)
extern "C" void AnnotateHappensBefore(const char* file, int line, void* address);
extern "C" void AnnotateHappensAfter(const char* file, int line, void* address);
namespace pytarn::detail {
inline int storage_fence_token;
}
#define AE_TSAN_ANNOTATE_RELEASE() \
    AnnotateHappensBefore(__FILE__, __LINE__, static_cast<void*>(&::pytarn::detail::storage_fence_token))
#define AE_TSAN_ANNOTATE_ACQUIRE() \
    AnnotateHappensAfter(__FILE__, __LINE__, static_cast<void*>(&::pytarn::detail::storage_fence_token))
#endif

#include <readerwriterqueue/readerwriterqueue.h>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "stream/core/byte_array.hpp"
#include "stream/core/pull_ring.hpp"
#include "stream/core/stamp.hpp"

namespace pytarn {

/// Used through `size_approx`, `enqueue` and `try_dequeue` only; never its blocking waits.
using EventStorage = moodycamel::BlockingReaderWriterQueue<tarn::StreamEvent>;
/// A reader's storage: each slot a chunk with its hand-over time, an error, a mark or the end.
using StampedStorage = PullRing;

/// How many elements `storage` holds as its producer sees it; exact or more. `limit` is the
/// count the caller compares with: the ring reads its consumer's index only at that count.
inline std::uint64_t stored_count(EventStorage& storage, std::uint64_t /*limit*/) { return storage.size_approx(); }
inline std::uint64_t stored_count(StampedStorage& storage, std::uint64_t limit) {
    return storage.count_for_producer(limit);
}

/// Inserts `element`; false, leaving it as it was, when no block can be had.
inline bool insert(EventStorage& storage, tarn::StreamEvent&& element) { return storage.enqueue(std::move(element)); }
inline bool insert(StampedStorage& storage, PullSlot&& element) { return storage.push(element); }

/// The end of the stream as each storage holds it. Made in place rather than moved from a
/// temporary event, whose move GCC's flow analysis takes for a read of an empty string.
inline tarn::StreamEvent end_element(EventStorage& /*storage*/) { return {}; }
inline PullSlot end_element(StampedStorage& /*storage*/) { return PullSlot::end(); }

/// Stores `event` in a reader's ring, a borrowed view as an owned copy of its bytes; false when
/// it could not be stored (no memory for the copy, an error's text or a further block), the
/// event then left with what it owned. Runs on the producer's thread; throws
/// std::bad_variant_access for an event without a value.
inline bool store_owned(StampedStorage& storage, tarn::StreamEvent& event, const Stamp& stamp) {
    switch (tarn::event_kind(event)) {
        case tarn::StreamEventKind::end_of_stream:
            return storage.push(PullSlot::end());
        case tarn::StreamEventKind::error_text: {
            PullSlot slot;
            if (!PullSlot::error(std::move(std::get<tarn::ErrorText>(event)), stamp.time_ns, slot)) {
                return false;
            }
            if (!storage.push(slot)) {
                std::get<tarn::ErrorText>(event).swap(slot.text());
                slot.dispose();
                return false;
            }
            return true;
        }
        case tarn::StreamEventKind::owned_chunk: {
            auto& chunk = std::get<tarn::OwnedChunk>(event);
            if (!storage.push(PullSlot::chunk(chunk.data, chunk.length, chunk.release, stamp.time_ns))) {
                return false;
            }
            chunk.data = nullptr;  // the ring's now
            return true;
        }
        case tarn::StreamEventKind::borrowed_view: {
            const auto& view = std::get<tarn::BorrowedView>(event);
            tarn::OwnedChunk copy = try_copy_to_byte_array(view.data, view.length);
            if (copy.data == nullptr ||
                !storage.push(PullSlot::chunk(copy.data, copy.length, copy.release, stamp.time_ns))) {
                return false;  // the copy, if any, goes with `copy`
            }
            copy.data = nullptr;
            return true;
        }
        default:
            throw std::bad_variant_access();
    }
}

/// Stores `event` in a push stream's storage in its owning form, a borrowed view as an owned
/// copy of its bytes; false when it could not be stored and is lost (no memory for the copy or
/// for a further block). Runs on the producer's thread. Allocates only for a view's copy or a further block;
/// throws std::bad_variant_access for an event without a value.
inline bool store_owned(EventStorage& storage, tarn::StreamEvent& event, const Stamp& /*stamp*/ = {}) {
    tarn::StreamEvent stored;
    switch (tarn::event_kind(event)) {
        case tarn::StreamEventKind::end_of_stream:
            break;
        case tarn::StreamEventKind::error_text:
            stored.emplace<tarn::ErrorText>(std::exchange(std::get<tarn::ErrorText>(event), tarn::ErrorText()));
            break;
        case tarn::StreamEventKind::owned_chunk:
            stored.emplace<tarn::OwnedChunk>(std::move(std::get<tarn::OwnedChunk>(event)));
            break;
        case tarn::StreamEventKind::borrowed_view: {
            const auto& view = std::get<tarn::BorrowedView>(event);
            tarn::OwnedChunk copy = try_copy_to_byte_array(view.data, view.length);
            if (copy.data == nullptr) {
                return false;  // lost like an event whose block cannot be had
            }
            stored.emplace<tarn::OwnedChunk>(std::move(copy));
            break;
        }
        default:
            throw std::bad_variant_access();
    }
    // A failed enqueue leaves its argument untouched, so its destruction releases the bytes.
    return storage.enqueue(std::move(stored));
}

}  // namespace pytarn
