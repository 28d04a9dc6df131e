// src/stream/core/stream_reader.cpp: admission into a reader's storage, the reader's side of it,
// and the aligner's last link for aligned readers.
#include "stream/core/stream_reader.hpp"

#include "stream/core/start_arguments.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "stream/core/byte_array.hpp"
#include "stream/core/prefetch.hpp"

namespace pytarn {

ReaderShared::ReaderShared(std::int32_t max_elements)
    : admission_(storage_, max_elements, EventfdWaker{&waiter_}) {}

ReaderShared::Woke ReaderShared::wait(const std::optional<std::chrono::steady_clock::time_point>& deadline,
                                      const sigset_t* mask) noexcept {
    for (;;) {
        // A failed announcement counts as ready: the caller looks, and comes back to wait.
        if (!waiter_.announce() || ready()) {
            waiter_.withdraw();
            return Woke::ready;
        }
        const EventfdWaiter::Slept slept = waiter_.sleep(deadline, mask);
        waiter_.withdraw();
        if (slept == EventfdWaiter::Slept::interrupted) {
            return Woke::interrupted;
        }
        if (slept == EventfdWaiter::Slept::timed_out) {
            return ready() ? Woke::ready : Woke::timed_out;
        }
        // Woken: ready now, or a spare wake-up (see EventfdWaiter::withdraw); check again.
    }
}

bool ReaderShared::park() noexcept {
    if (!waiter_.announce() || ready()) {
        waiter_.withdraw();
        return true;
    }
    return false;
}

void ReaderShared::close() noexcept {
    closed_.store(true, std::memory_order_release);
    waiter_.stop();
}

/// The head callback's state: an admission (ReaderShared's) plus the teardown. Its
/// destruction, whenever the device lets go of the callback, reports a run of drops still open
/// and tells the reader that nothing more will come.
class ReaderHead {
public:
    explicit ReaderHead(std::shared_ptr<ReaderShared> shared) noexcept : shared_(std::move(shared)) {}
    ReaderHead(const ReaderHead&) = delete;
    ReaderHead& operator=(const ReaderHead&) = delete;

    ~ReaderHead() {
        shared_->admission_.finish();
        shared_->producer_gone_.store(true, std::memory_order_release);
        shared_->waiter_.stop();
    }

    void operator()(tarn::StreamEvent& event) { shared_->admission_(event); }

private:
    std::shared_ptr<ReaderShared> shared_;
};

/// The aligner's last link: every view it is given becomes a chunk that owns its bytes,
/// lent by the aligner (the block buffer it completed, or the device's chunk the view lies in).
class StreamReader::Collector {
public:
    explicit Collector(StreamReader& reader) noexcept : reader_(reader) {}

    void operator()(tarn::StreamEvent& event) {
        auto& pending = reader_.pending_;
        ReaderItem& item = pending.emplace_back();
        switch (tarn::event_kind(event)) {
            case tarn::StreamEventKind::end_of_stream:
                item.kind = ReaderItem::Kind::end;
                break;
            case tarn::StreamEventKind::error_text:
                item.kind = ReaderItem::Kind::error;
                item.text = std::move(std::get<tarn::ErrorText>(event));
                break;
            case tarn::StreamEventKind::borrowed_view: {
                pending.pop_back();
                take_view(std::get<tarn::BorrowedView>(event));
                break;
            }
            default:  // the aligner hands on no owned chunk
                pending.pop_back();
                throw std::bad_variant_access();
        }
    }

private:
    /// A view of whole frames becomes one chunk; the frame the end cut, a chunk of its own.
    void take_view(const tarn::BorrowedView& view) {
        // The aligner owns this link, so it is there whenever the link is called.
        StreamAligner& aligner = *reader_.aligner_;
        const Stamp stamp = aligner.stamp_of(view);
        // A sender's false length is handed on whole, to be refused where it becomes a buffer.
        const bool real = view.length <= static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max());
        const std::uint64_t cut = real ? view.length % reader_.frame_ : 0;
        const std::uint64_t whole = view.length - cut;
        if (whole > 0 || cut == 0) {
            KeptBytes kept = aligner.lend(tarn::BorrowedView{view.data, whole});
            ReaderItem& item = reader_.pending_.emplace_back();
            item.kind = ReaderItem::Kind::chunk;
            item.owner = std::move(kept.owner);
            item.data = kept.data;
            item.length = whole;
            item.offset = stamp.offset;
            item.time_ns = stamp.time_ns;
        }
        if (cut > 0) {
            tarn::OwnedChunk copy = copy_to_byte_array(view.data + whole, cut);
            ReaderItem& item = reader_.pending_.emplace_back();
            item.kind = ReaderItem::Kind::chunk;
            item.data = copy.data;
            item.owner = std::move(copy);
            item.length = cut;
            item.offset = stamp.offset + whole;
            item.time_ns = stamp.time_ns;
            item.partial_frame = true;
        }
    }

    StreamReader& reader_;
};

StreamReader::StreamReader(std::int32_t max_elements, std::optional<std::uint64_t> alignment, std::uint64_t frame)
    : frame_(frame) {
    static_cast<void>(checked_limit(max_elements));  // before the eventfd is made
    if (frame == 0) {
        throw std::invalid_argument("a frame must be at least 1 byte, got 0");
    }
    check_whole_frames(alignment, frame);
    shared_ = std::make_shared<ReaderShared>(max_elements);
    if (alignment || frame > 1) {
        // A chunk gives at most two items, a gap two (the cut block, the mark), the end three
        // (the remainder's whole frames, the frame it cut, the end).
        pending_.reserve(4);
        aligner_ = std::make_unique<StreamAligner>(
            alignment.value_or(frame), tarn::make_stream_callback(std::make_unique<Collector>(*this)));
    }
}

StreamReader::~StreamReader() = default;

tarn::StreamCallback StreamReader::take_head() {
    if (std::exchange(head_taken_, true)) {
        throw std::logic_error("a reader's head callback is taken once");
    }
    return tarn::make_stream_callback(std::make_unique<ReaderHead>(shared_));
}

bool StreamReader::next(ReaderItem& item) {
    if (take_pending(item)) {
        return true;
    }
    if (ended_) {
        item = ReaderItem();
        return true;
    }
    PullRing& ring = shared_->storage_;
    for (;;) {
        PullSlot* front = ring.front();
        if (front == nullptr) {
            // Looked at only when the ring is empty, so that a chunk costs no visit to the
            // producer's flag. Once it is seen gone, everything it stored before is visible:
            // a removal that then finds nothing means nothing more will ever come.
            if (!shared_->producer_gone()) {
                return false;
            }
            front = ring.front();
        }
        PullSlot slot;
        if (front != nullptr) {
            slot = *front;  // the slot is the producer's again once popped; its contents are ours
            ring.pop();
        } else {
            slot = PullSlot::end();  // a stream whose device let go without its end
        }
        if (take_slot(slot, item)) {
            return true;
        }
        if (take_pending(item)) {
            return true;
        }
    }
}

bool StreamReader::take_slot(const PullSlot& slot, ReaderItem& item) {
    const std::uint64_t offset = position_;
    switch (slot.kind()) {
        case PullSlot::Kind::mark:
            position_ = offset + slot.length;
            take_mark(offset, slot.count(), slot.length);
            return false;
        case PullSlot::Kind::error: {
            std::string text;
            text.swap(slot.text());
            delete &slot.text();
            if (gap_) {
                ReaderItem& error = behind_gap_.emplace_back();
                error.kind = ReaderItem::Kind::error;
                error.text = std::move(text);
                return false;
            }
            if (aligner_) {
                tarn::StreamEvent event(std::in_place_type<tarn::ErrorText>, std::move(text));
                (*aligner_)(event, Stamp{offset, slot.time_ns}, 0);
                return false;
            }
            item.kind = ReaderItem::Kind::error;
            item.text = std::move(text);
            item.owner = tarn::OwnedChunk();
            return true;
        }
        case PullSlot::Kind::chunk: {
            position_ = offset + slot.length;  // wraps round only for a sender's false length
            tarn::OwnedChunk chunk(slot.release, slot.data, slot.length);
            if (aligner_) {
                // Its items land in pending_, behind the gap if this closes one.
                const std::uint64_t skip = skip_after_gap(offset, slot.length);
                tarn::StreamEvent event(std::move(chunk));
                (*aligner_)(event, Stamp{offset, slot.time_ns}, skip);
                return false;
            }
            item.kind = ReaderItem::Kind::chunk;
            item.data = slot.data;
            item.length = slot.length;
            item.offset = offset;
            item.time_ns = slot.time_ns;
            item.partial_frame = false;
            item.owner = std::move(chunk);
            return true;
        }
        case PullSlot::Kind::end:
            if (aligner_) {
                if (gap_) {
                    close_gap();
                }
                tarn::StreamEvent event;
                (*aligner_)(event, Stamp{offset, 0}, 0);
                return false;
            }
            item = ReaderItem();
            ended_ = true;
            return true;
    }
    return false;
}

void StreamReader::prefetch_next() const noexcept {
    if (pending_next_ < pending_.size()) {
        const ReaderItem& item = pending_[pending_next_];
        prefetch_ends(item.data, item.length);
        return;
    }
    // Only a slot the producer has published: one it may be writing would pull its line away.
    const PullSlot* slot = shared_->storage_.published_front();
    if (slot != nullptr && slot->kind() == PullSlot::Kind::chunk) {
        prefetch_ends(slot->data, slot->length);
    }
}

bool StreamReader::take_pending(ReaderItem& item) {
    if (pending_next_ == pending_.size()) {
        return false;
    }
    item = std::move(pending_[pending_next_++]);
    if (pending_next_ == pending_.size()) {
        pending_.clear();
        pending_next_ = 0;
    }
    ended_ = ended_ || item.kind == ReaderItem::Kind::end;
    return true;
}

// A gap's place, widened to whole frames: from the start of the frame it cut before it (the
// partial block, left out) to the start of the first whole frame after it (the bytes up to it
// are left out as they come). Until those bytes have come, the gap stays open: a further gap
// joins it, errors wait behind it, and the end closes it with what was left out so far, so
// that it never reports bytes the device did not hand over. A run that lost no bytes opens no
// gap.
void StreamReader::take_mark(std::uint64_t start, std::uint64_t count, std::uint64_t bytes) {
    if (!gap_ && bytes == 0) {
        // Only events without bytes were lost (errors, empty chunks): the bytes run on, so no
        // frame or block is cut, and the report comes where an error would, before the
        // partial block.
        ReaderItem& report = pending_.emplace_back();
        report.kind = ReaderItem::Kind::overflow;
        report.offset = start - (aligner_ ? aligner_->buffered() : 0);
        report.dropped = count;
        return;
    }
    if (!gap_) {
        const std::uint64_t left_out = aligner_ ? aligner_->cut_at_gap(frame_) : 0;  // before the gap
        cut_bytes_ += left_out;
        gap_.emplace();
        gap_->kind = ReaderItem::Kind::overflow;
        gap_->offset = start - left_out;
        gap_->dropped_bytes = left_out;
    }
    gap_->dropped += count;
    gap_->dropped_bytes += bytes;
    const std::uint64_t end = start + bytes;
    skip_until_ = end + (frame_ - end % frame_) % frame_;
    if (skip_until_ == end) {
        close_gap();
    }
}

std::uint64_t StreamReader::skip_after_gap(std::uint64_t offset, std::uint64_t length) {
    if (!gap_) {
        return 0;
    }
    const std::uint64_t skip = std::min(length, skip_until_ - offset);
    gap_->dropped_bytes += skip;
    cut_bytes_ += skip;
    if (offset + skip == skip_until_) {
        close_gap();
    }
    return skip;
}

void StreamReader::close_gap() {
    pending_.push_back(std::move(*gap_));
    gap_.reset();
    for (ReaderItem& error : behind_gap_) {
        pending_.push_back(std::move(error));
    }
    behind_gap_.clear();
}

}  // namespace pytarn
