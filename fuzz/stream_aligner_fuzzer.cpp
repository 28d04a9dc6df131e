// fuzz/stream_aligner_fuzzer.cpp: the StreamAligner against a model of what it must deliver.
//
// The input is read as an alignment, then a script of events: owned chunks and borrowed views
// of the lengths it names, error texts, and lend requests, which make the receiver keep the
// bytes of the next view it gets. A chunk or view may lie, claiming more bytes than any object
// holds over the bytes it has; those are no stream bytes. The end event always comes last.
// Stream byte n is n % 251. What the model demands: every byte exactly once and in order;
// every view of positive length, a whole multiple of the alignment except the remainder just
// before the end; each error delivered at once, before any byte that follows it; a lie handed
// on whole, at once, untouched, and nothing else changed by it; kept bytes unchanged until
// the stream is gone. Single-threaded: the fuzzer's thread plays device and consumer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "fuzz_input.hpp"
#include "stream/core/byte_array.hpp"
#include "stream/core/stream_aligner.hpp"

namespace {

using fuzz::Input;
using fuzz::require;

/// Every byte of a lie holds this, which no check of stream bytes would take for the pattern
/// at every offset.
constexpr std::uint8_t lie_byte = 0xA5;

/// A lie cannot be told apart by anything but its length: more than a pointer difference spans.
constexpr std::uint64_t longest_real_chunk = static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max());

struct Kept {
    pytarn::KeptBytes bytes;
    std::uint64_t offset;  // stream offset of the first byte
    std::uint64_t length;  // of a lie: the bytes it really has
    bool lie = false;
};

/// The lie the aligner is being handed, while it is.
struct Lie {
    const std::uint8_t* data;
    std::uint64_t claimed;
    std::uint64_t length;  // the bytes it really has
    bool owned;
    bool delivered = false;
    bool lent = false;
};

bool all_lie_bytes(const std::uint8_t* data, std::uint64_t length) {
    return std::all_of(data, data + length, [](std::uint8_t byte) { return byte == lie_byte; });
}

bool holds_pattern(const std::uint8_t* data, std::uint64_t length, std::uint64_t offset) {
    for (std::uint64_t i = 0; i < length; ++i) {
        if (data[i] != (offset + i) % 251) {
            return false;
        }
    }
    return true;
}

/// The last link of the chain: checks each delivery as it arrives.
struct Receiver {
    std::uint64_t alignment;
    std::uint64_t* sent;       // bytes the device has sent so far
    std::uint64_t received = 0;
    std::vector<std::string> errors;
    bool short_view_seen = false;  // a view shorter than the alignment: must be the last one
    bool ended = false;
    bool keep_next = false;
    pytarn::StreamAligner** lender;
    std::vector<Kept>* kept;
    Lie** lie;

    void operator()(tarn::StreamEvent& event) {
        require(!ended);
        if (auto* view = std::get_if<tarn::BorrowedView>(&event); view != nullptr && view->length > longest_real_chunk) {
            receive_lie(*view);
        } else if (view != nullptr) {
            require(!short_view_seen && view->length > 0);
            require(received + view->length <= *sent);
            require(holds_pattern(view->data, view->length, received));
            if (view->length % alignment != 0) {
                require(view->length < alignment);
                short_view_seen = true;
            }
            if (keep_next) {
                kept->push_back({(*lender)->lend(*view), received, view->length});
                keep_next = false;
            }
            received += view->length;
        } else if (auto* text = std::get_if<tarn::ErrorText>(&event)) {
            // Errors arrive at once: every whole block sent before them has arrived.
            require(!short_view_seen);
            require(*sent - received < alignment);
            errors.push_back(*text);
        } else {
            require(std::holds_alternative<tarn::EndOfStream>(event));
            ended = true;
        }
    }

    /// Only the lie being sent, once, as it was sent; its bytes are not read past its real ones.
    void receive_lie(const tarn::BorrowedView& view) {
        Lie* sending = *lie;
        require(sending != nullptr && !sending->delivered);
        require(view.data == sending->data && view.length == sending->claimed);
        require(all_lie_bytes(view.data, sending->length));
        sending->delivered = true;
        // Keeping a lie that is a sender's view would copy all it claims, which no allocation
        // can hold; the consumer meets that failure, not the aligner. An owned lie is moved.
        if (keep_next && sending->owned) {
            pytarn::KeptBytes bytes = (*lender)->lend(view);
            require(bytes.data == view.data && bytes.owner.data == view.data && bytes.owner.length == view.length);
            kept->push_back({std::move(bytes), 0, sending->length, true});
            sending->lent = true;
            keep_next = false;
        }
    }
};

/// Hands the aligner a lie of `length` real bytes claiming `claimed`; it must come straight out.
void send_lie(pytarn::StreamAligner& aligner, Lie*& sending, bool owned, std::uint64_t length,
              std::uint64_t claimed) {
    std::vector<std::uint8_t> bytes(length, lie_byte);
    tarn::StreamEvent event = owned ? tarn::StreamEvent(pytarn::copy_to_byte_array(bytes.data(), length))
                                    : tarn::StreamEvent(tarn::BorrowedView{bytes.data(), length});
    std::uint8_t* data = owned ? std::get<tarn::OwnedChunk>(event).data : bytes.data();
    if (owned) {
        std::get<tarn::OwnedChunk>(event).length = claimed;
    } else {
        std::get<tarn::BorrowedView>(event).length = claimed;
    }
    Lie lie{data, claimed, length, owned};
    sending = &lie;
    aligner(event);
    sending = nullptr;
    require(lie.delivered);
    if (owned) {
        // Lent, the chunk is the receiver's now; else the event still holds it as it was sent,
        // and its release function frees the real bytes whatever the length says.
        const auto& chunk = std::get<tarn::OwnedChunk>(event);
        require(chunk.length == claimed && chunk.data == (lie.lent ? nullptr : data));
        require(lie.lent || all_lie_bytes(data, length));
    } else {
        const auto& view = std::get<tarn::BorrowedView>(event);
        require(view.data == data && view.length == claimed && all_lie_bytes(data, length));
    }
}

std::vector<std::uint8_t> pattern(std::uint64_t offset, std::uint64_t length) {
    std::vector<std::uint8_t> bytes(length);
    for (std::uint64_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<std::uint8_t>((offset + i) % 251);
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    const std::uint64_t alignment = 1 + input.word() % 4096;
    std::uint64_t sent = 0;
    std::vector<Kept> kept;
    pytarn::StreamAligner* lender = nullptr;
    Lie* lie = nullptr;
    auto owned_receiver =
        std::make_unique<Receiver>(Receiver{alignment, &sent, 0, {}, false, false, false, &lender, &kept, &lie});
    Receiver& receiver = *owned_receiver;
    pytarn::StreamAligner aligner(alignment, tarn::make_stream_callback(std::move(owned_receiver)));
    lender = &aligner;

    std::vector<std::string> errors_sent;
    while (!input.empty()) {
        const std::uint8_t op = input.byte();
        const std::uint64_t length = (op & 0x80) != 0 ? input.word() % 20000 : input.byte();
        if (op % 4 < 2 && (op & 0x40) != 0) {
            // A lie (bit 6 of a chunk or view, unused before): bit 5 counts its claim down from
            // the largest length, else up from just past the longest real chunk.
            const std::uint64_t claimed = (op & 0x20) != 0 ? std::numeric_limits<std::uint64_t>::max() - length
                                                           : longest_real_chunk + 1 + length;
            send_lie(aligner, lie, op % 4 == 0, length, claimed);
            continue;
        }
        switch (op % 4) {
            case 0: {  // owned chunk
                tarn::StreamEvent event(pytarn::copy_to_byte_array(pattern(sent, length).data(), length));
                sent += length;
                aligner(event);
                break;
            }
            case 1: {  // borrowed view, overwritten once delivered
                std::vector<std::uint8_t> bytes = pattern(sent, length);
                tarn::StreamEvent event(tarn::BorrowedView{bytes.data(), length});
                sent += length;
                aligner(event);
                std::fill(bytes.begin(), bytes.end(), std::uint8_t{0xEE});
                break;
            }
            case 2: {
                errors_sent.push_back("error " + std::to_string(errors_sent.size()));
                tarn::StreamEvent event(errors_sent.back());
                aligner(event);
                break;
            }
            default:
                receiver.keep_next = true;
                break;
        }
    }
    tarn::StreamEvent end(tarn::EndOfStream{});
    aligner(end);

    require(receiver.ended && receiver.received == sent && receiver.errors == errors_sent);
    for (const Kept& bytes : kept) {
        require(bytes.lie ? all_lie_bytes(bytes.bytes.data, bytes.length)
                          : holds_pattern(bytes.bytes.data, bytes.length, bytes.offset));
    }
    return 0;
}
