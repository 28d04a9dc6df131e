// src/stream/core/event_storage.hpp: the lock-free storage of an EventQueue, readerwriterqueue's
// blocking single-producer, single-consumer queue of StreamEvents.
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

namespace pytarn {

/// Used through `size_approx`, `enqueue` and `try_dequeue` only; never its blocking waits.
using EventStorage = moodycamel::BlockingReaderWriterQueue<tarn::StreamEvent>;

}  // namespace pytarn
