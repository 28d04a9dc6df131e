// src/stream/pull/reader_fill.cpp: Reader.read_into, which fills a script's buffer with the next
// bytes of the stream across chunk edges.
//
// Threads: interpreter lock held, but for the copies, which run without it on items this call
// alone holds (taken out of the stream, or out of `held`, under the lock); meanwhile every
// other read is refused (`copying`), since the stream's next bytes are behind those copies. A
// chunk left half copied goes back to `held` once the lock is back, so that the next read
// starts where this one stopped; a close meanwhile (from another thread) ends the fill and
// leaves that chunk to be released here. A fill that fails after it copied bytes (a signal
// handler raised while it waited for more) gives them back to the stream, so that the
// exception loses none of them.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "stream/core/byte_array.hpp"
#include "stream/pull/reader_object.hpp"

namespace pytarn::pull {

namespace {

/// Copies of fewer bytes than this stay under the lock: giving it back and taking it again
/// costs more than they do.
constexpr std::uint64_t copy_without_lock_from = 64 * 1024;

/// A step takes at most this many chunks before it gives the waiting its turn, which looks at
/// the clock and, after a switch interval, lets other threads and signal handlers run: a
/// stream of small chunks that keeps up with the fill would otherwise hold the lock until the
/// buffer is full.
constexpr int chunks_per_step = 4096;

struct Fill {
    Fill(ReaderObject* reader, std::uint8_t* buffer, std::uint64_t length) noexcept
        : self(reader), destination(buffer), size(length) {}

    ReaderObject* self;
    std::uint8_t* destination;
    std::uint64_t size;
    std::uint64_t filled = 0;
    std::uint64_t chunks_finished = 0;  // counted as delivered
    std::int64_t first_time_ns = 0;     // of the first byte filled
    /// The items whose bytes this step copies, and the copies.
    std::vector<ReaderItem> taken;
    struct Copy {
        std::uint8_t* to;
        const std::uint8_t* from;
        std::uint64_t length;
    };
    std::vector<Copy> copies;
};

/// Gives `item` back to be handed out first next time.
void hold(ReaderState& state, ReaderItem&& item) { state.held.emplace(std::move(item)); }

/// Takes what is ready into the buffer: a value when the buffer is full or the fill stops (the
/// end, or a gap or an error after some bytes, which wait for the next call), nothing_ready
/// when more may come, failed with an error set (the end of a call that copied nothing is a
/// value with nothing filled).
Taken fill_step(void* context) {
    auto& fill = *static_cast<Fill*>(context);
    ReaderState& state = *fill.self->state;
    Taken outcome = Taken::nothing_ready;
    std::optional<ReaderItem> rest;  // the chunk the buffer's end cut
    int chunks = 0;
    while (fill.filled < fill.size && ++chunks <= chunks_per_step) {
        ReaderItem item;
        const Taken taken = take_item(fill.self, item);
        if (taken != Taken::value) {
            outcome = taken;
            break;
        }
        if (item.kind == ReaderItem::Kind::chunk && fits_a_buffer(item.length)) {
            const std::uint64_t length = std::min(item.length, fill.size - fill.filled);
            if (fill.filled == 0) {
                fill.first_time_ns = item.time_ns;
            }
            fill.copies.push_back({fill.destination + fill.filled, item.data, length});
            fill.filled += length;
            state.bytes += length;
            state.position = item.offset + length;
            if (length < item.length) {
                item.data += length;
                item.offset += length;
                item.length -= length;
                // Cut inside a frame, its samples would be out of step: it is handed out in
                // bytes, as the frame an end cuts is.
                const std::uint64_t frame = state.layout.frame_size();
                item.partial_frame = item.partial_frame || item.offset % frame != 0;
                rest.emplace(std::move(item));
            } else {
                ++state.delivered;
                ++fill.chunks_finished;
                fill.taken.push_back(std::move(item));
            }
            continue;
        }
        if (item.kind == ReaderItem::Kind::end) {
            outcome = Taken::value;
            break;
        }
        // A gap, an error or a chunk no buffer can hold (a BufferError, as a read gives) ends a
        // fill that has bytes, and comes first in the next one.
        if (fill.filled > 0) {
            hold(state, std::move(item));
            outcome = Taken::value;
            break;
        }
        PyObject* nothing = nullptr;
        if (hand_out(fill.self, item, nothing) == Taken::failed) {
            outcome = Taken::failed;
            break;
        }
        // A gap only counted: the fill starts after it.
    }
    if (fill.filled == fill.size) {
        outcome = Taken::value;
    }
    std::uint64_t copying = 0;
    for (const Fill::Copy& copy : fill.copies) {
        copying += copy.length;
    }
    auto copy_all = [&]() noexcept {
        for (const Fill::Copy& copy : fill.copies) {
            if (copy.length > 0) {
                std::memcpy(copy.to, copy.from, copy.length);
            }
        }
    };
    if (copying >= copy_without_lock_from) {
        state.copying = true;
        without_interpreter_lock(copy_all);
        state.copying = false;
    } else {
        copy_all();
    }
    fill.copies.clear();
    fill.taken.clear();  // the chunks go back to their owners, with the lock held
    if (state.closed) {
        // Closed meanwhile: the fill ends with what it copied rather than wait on.
        return outcome == Taken::nothing_ready ? Taken::value : outcome;
    }
    if (rest) {
        hold(state, std::move(*rest));
    }
    return outcome;
}

/// A fill that failed after it copied bytes: they become the next chunk again, a copy of the
/// buffer, and the counts go back to where the fill started. The item the fill waited behind
/// is still in the stream (a fill that held one has returned), so nothing is held yet.
void give_back(Fill& fill) {
    ReaderState& state = *fill.self->state;
    if (fill.filled == 0 || state.closed || state.held) {
        return;
    }
    tarn::OwnedChunk copy = try_copy_to_byte_array(fill.destination, fill.filled);
    if (copy.data == nullptr) {
        return;  // no memory: the bytes stay in the script's buffer, counted as read
    }
    ReaderItem item;
    item.kind = ReaderItem::Kind::chunk;
    item.data = copy.data;
    item.length = fill.filled;
    item.owner = std::move(copy);
    item.offset = state.position - fill.filled;
    item.time_ns = fill.first_time_ns;
    const std::uint64_t frame = state.layout.frame_size();
    item.partial_frame = item.offset % frame != 0 || item.length % frame != 0;
    state.position = item.offset;
    state.bytes -= fill.filled;
    state.delivered -= fill.chunks_finished;
    hold(state, std::move(item));
}

}  // namespace

PyObject* reader_read_into(PyObject* object, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* buffer = nullptr;
    Deadline deadline;
    double timeout = 0;
    if (!parse_required_and_timeout("read_into", "buffer", args, nargs, kwnames, buffer, deadline, timeout)) {
        return nullptr;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(buffer, &view, PyBUF_WRITABLE) < 0) {
        return nullptr;
    }
    auto* self = reinterpret_cast<ReaderObject*>(object);
    Fill fill(self, static_cast<std::uint8_t*>(view.buf), static_cast<std::uint64_t>(view.len));
    const Waited waited = fill.size == 0 ? Waited::taken : take_waiting(self, deadline, &fill_step, &fill);
    if (waited == Waited::failed) {
        give_back(fill);
    }
    PyBuffer_Release(&view);
    switch (waited) {
        case Waited::taken:
            break;
        case Waited::timed_out:
            if (fill.filled == 0) {
                set_timed_out(timeout);
                return nullptr;
            }
            break;
        case Waited::failed:
            return nullptr;
    }
    return PyLong_FromUnsignedLongLong(fill.filled);
}

}  // namespace pytarn::pull
