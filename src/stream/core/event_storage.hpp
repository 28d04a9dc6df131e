// src/stream/core/event_storage.hpp: the lock-free storage of a stream, readerwriterqueue's
// blocking single-producer, single-consumer queue: of StreamEvents for a push stream, of
// StampedEvents (each event with its place in the stream and its hand-over time) for a reader.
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
#include "stream/core/stamp.hpp"

namespace pytarn {

/// A reader's element: the event and its stamp. An overflow mark (MarkPerRun) also carries
/// the bytes its run dropped.
struct StampedEvent {
    tarn::StreamEvent event;
    Stamp stamp;
    std::uint64_t dropped_bytes = 0;
};

/// Used through `size_approx`, `enqueue` and `try_dequeue` only; never its blocking waits.
using EventStorage = moodycamel::BlockingReaderWriterQueue<tarn::StreamEvent>;
using StampedStorage = moodycamel::BlockingReaderWriterQueue<StampedEvent>;

/// The element each storage holds for `event`: a push stream keeps no stamp.
inline tarn::StreamEvent&& element_for(EventStorage& /*storage*/, tarn::StreamEvent&& event, const Stamp& /*stamp*/) {
    return std::move(event);
}
inline StampedEvent element_for(StampedStorage& /*storage*/, tarn::StreamEvent&& event, const Stamp& stamp) {
    return StampedEvent{std::move(event), stamp, 0};
}

/// The element of the end: made in place rather than moved from an end event, which GCC
/// (-Wmaybe-uninitialized, at -O2 with the sanitizers) took for a move reading the variant's
/// other alternatives.
inline tarn::StreamEvent end_element_for(EventStorage& /*storage*/, const Stamp& /*stamp*/) { return {}; }
inline StampedEvent end_element_for(StampedStorage& /*storage*/, const Stamp& stamp) {
    return StampedEvent{tarn::StreamEvent(), stamp, 0};
}

/// Stores `event` in `storage` in its owning form, a borrowed view as an owned copy of its bytes;
/// false when it could not be stored and is lost (no memory for the copy or for a further
/// block). Runs on the producer's thread. Allocates only for a view's copy or a further block;
/// throws std::bad_variant_access for an event without a value.
template <class Storage>
bool store_owned(Storage& storage, tarn::StreamEvent& event, const Stamp& stamp = {}) {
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
    return storage.enqueue(element_for(storage, std::move(stored), stamp));
}

}  // namespace pytarn
