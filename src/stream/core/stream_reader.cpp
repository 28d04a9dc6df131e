// src/stream/core/stream_reader.cpp: admission into a reader's storage, the reader's side of it,
// and the aligner's last link for aligned readers.
#include "stream/core/stream_reader.hpp"

#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>


namespace pytarn {

ReaderShared::ReaderShared(std::int32_t max_elements)
    : storage_(init_elements), admission_(storage_, max_elements, EventfdWaker{&waiter_}) {}

ReaderShared::Woke ReaderShared::wait(
    const std::optional<std::chrono::steady_clock::time_point>& deadline) noexcept {
    for (;;) {
        waiter_.announce();
        if (ready()) {
            waiter_.withdraw();
            return Woke::ready;
        }
        const EventfdWaiter::Slept slept = waiter_.sleep(deadline);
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
    waiter_.announce();
    if (ready()) {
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
                const auto& view = std::get<tarn::BorrowedView>(event);
                // The aligner owns this link, so it is there whenever the link is called.
                KeptBytes kept = reader_.aligner_->lend(view);
                item.kind = ReaderItem::Kind::chunk;
                item.owner = std::move(kept.owner);
                item.data = kept.data;
                item.length = view.length;
                break;
            }
            default:  // the aligner hands on no owned chunk
                pending.pop_back();
                throw std::bad_variant_access();
        }
    }

private:
    StreamReader& reader_;
};

StreamReader::StreamReader(std::int32_t max_elements, std::optional<std::uint64_t> alignment) {
    static_cast<void>(checked_limit(max_elements));  // before the eventfd is made
    shared_ = std::make_shared<ReaderShared>(max_elements);
    if (alignment) {
        // A chunk gives at most two items, the end at most two (the remainder, the end).
        pending_.reserve(4);
        aligner_ = std::make_unique<StreamAligner>(
            *alignment, tarn::make_stream_callback(std::make_unique<Collector>(*this)));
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
    tarn::StreamEvent event;
    for (;;) {
        // Read before the removal: if the producer was gone before a removal that finds
        // nothing, nothing more will ever come.
        const bool gone = shared_->producer_gone();
        if (!shared_->storage_.try_dequeue(event)) {
            if (!gone) {
                return false;
            }
            event = tarn::StreamEvent();  // a stream whose device let go without its end
        }
        if (MarkPerRun::is_mark(event)) {
            ReaderItem& mark = pending_.emplace_back();
            mark.kind = ReaderItem::Kind::overflow;
            mark.dropped = MarkPerRun::count_of(event);
        } else if (aligner_) {
            (*aligner_)(event);  // its items land in pending_
        } else {
            take_plain(event, item);
            return true;
        }
        if (take_pending(item)) {
            return true;
        }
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

void StreamReader::take_plain(tarn::StreamEvent& event, ReaderItem& item) {
    switch (tarn::event_kind(event)) {
        case tarn::StreamEventKind::end_of_stream:
            item = ReaderItem();
            ended_ = true;
            break;
        case tarn::StreamEventKind::error_text:
            item.kind = ReaderItem::Kind::error;
            item.text = std::move(std::get<tarn::ErrorText>(event));
            item.owner = tarn::OwnedChunk();
            break;
        case tarn::StreamEventKind::owned_chunk: {
            auto& chunk = std::get<tarn::OwnedChunk>(event);
            item.kind = ReaderItem::Kind::chunk;
            item.data = chunk.data;
            item.length = chunk.length;
            item.owner = std::move(chunk);
            break;
        }
        default:
            throw std::bad_variant_access();
    }
}

}  // namespace pytarn
