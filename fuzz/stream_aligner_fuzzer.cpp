// fuzz/stream_aligner_fuzzer.cpp: the StreamAligner against a model of what it must deliver.
//
// The input is read as an alignment, then a script of events: owned chunks and borrowed views
// of the lengths it names, error texts, and lend requests, which make the receiver keep the
// bytes of the next view it gets. The end event always comes last. Stream byte n is
// n % 251. What the model demands: every byte exactly once and in order; every view of
// positive length, a whole multiple of the alignment except the remainder just before the
// end; each error delivered at once, before any byte that follows it; kept bytes unchanged
// until the stream is gone. Single-threaded: the fuzzer's thread plays device and consumer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

struct Kept {
    pytarn::KeptBytes bytes;
    std::uint64_t offset;  // stream offset of the first byte
    std::uint64_t length;
};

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

    void operator()(tarn::StreamEvent& event) {
        require(!ended);
        if (auto* view = std::get_if<tarn::BorrowedView>(&event)) {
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
};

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
    auto owned_receiver = std::make_unique<Receiver>(Receiver{alignment, &sent, 0, {}, false, false, false, &lender, &kept});
    Receiver& receiver = *owned_receiver;
    pytarn::StreamAligner aligner(alignment, tarn::make_stream_callback(std::move(owned_receiver)));
    lender = &aligner;

    std::vector<std::string> errors_sent;
    while (!input.empty()) {
        const std::uint8_t op = input.byte();
        const std::uint64_t length = (op & 0x80) != 0 ? input.word() % 20000 : input.byte();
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
        require(holds_pattern(bytes.bytes.data, bytes.length, bytes.offset));
    }
    return 0;
}
