// fuzz/event_queue_fuzzer.cpp: an EventQueue's event conversion and delivery, against a model.
//
// The input is read as a queue limit, then a script of events the fuzzer's thread (the
// device) pushes: owned chunks, borrowed views (overwritten right after each push), error
// texts, pauses that let the consumer catch up, and finally the end event. The downstream
// callback, on the consumer thread, may take an owned chunk out of its event or throw. What
// the model demands: the events arrive in the order pushed, each at most once and unchanged
// (a view as an owned copy of the bytes it had during the push), except that events met with
// a full queue are replaced by overflow notices; with the limit out of reach, every event
// arrives; every owned chunk is released exactly once, by whoever holds it last.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <spdlog/spdlog.h>

#include "fuzz_input.hpp"
#include "stream/core/event_queue.hpp"

namespace {

using fuzz::Input;
using fuzz::require;
using Kind = tarn::StreamEventKind;

constexpr const char* overflow_notice = "Queue Overflow, dropping event";

/// One pushed event as the model sees it: its kind, its tag (first byte or text) and length.
struct Expected {
    Kind kind;
    std::string text;
    std::uint8_t first = 0;
    std::uint64_t length = 0;
};

std::atomic<std::int64_t> chunks_alive{0};

void release_counted(std::uint8_t* data) {
    chunks_alive.fetch_sub(1);
    delete[] data;
}

tarn::OwnedChunk counted_chunk(std::uint8_t tag, std::uint64_t length) {
    auto* bytes = new std::uint8_t[length + 1];
    std::memset(bytes, tag, length + 1);
    chunks_alive.fetch_add(1);
    return tarn::OwnedChunk(&release_counted, bytes, length);
}

/// What the downstream callback saw; read by the device's thread once the callback is gone.
struct Outcome {
    std::size_t next = 0;  // index of the next pushed event that may arrive
    std::size_t notices = 0;
    bool ended = false;
    std::atomic<bool> destroyed{false};
};

/// The downstream callback, run on the consumer thread. `plan` says, per delivery, whether to
/// take an owned chunk out (bit 0) or to throw (bit 1).
struct Checker {
    const std::vector<Expected>* expected;
    std::vector<std::uint8_t> plan;
    bool may_drop;  // whether the limit is within reach
    Outcome* outcome;
    std::size_t deliveries = 0;

    Checker(const std::vector<Expected>* events, std::vector<std::uint8_t> actions, bool drops,
            Outcome* out)
        : expected(events), plan(std::move(actions)), may_drop(drops), outcome(out) {}
    Checker(const Checker&) = delete;
    Checker& operator=(const Checker&) = delete;
    ~Checker() { outcome->destroyed.store(true); }

    void operator()(tarn::StreamEvent& event) {
        Outcome& out = *outcome;
        require(!out.ended);
        const std::uint8_t action = plan.empty() ? 0 : plan[deliveries++ % plan.size()];
        if (auto* text = std::get_if<tarn::ErrorText>(&event); text != nullptr && *text == overflow_notice) {
            require(may_drop);
            ++out.notices;
        } else {
            // Events may be dropped at the limit, never reordered or duplicated.
            while (may_drop && out.next < expected->size() && !matches((*expected)[out.next], event)) {
                ++out.next;
            }
            require(out.next < expected->size() && matches((*expected)[out.next], event));
            ++out.next;
            out.ended = std::holds_alternative<tarn::EndOfStream>(event);
        }
        if (auto* chunk = std::get_if<tarn::OwnedChunk>(&event); chunk != nullptr && (action & 1) != 0) {
            tarn::OwnedChunk taken = std::move(*chunk);  // released here, not by the queue
        }
        if ((action & 2) != 0) {
            throw std::runtime_error("checker throws");
        }
    }

    static bool matches(const Expected& want, const tarn::StreamEvent& got) {
        require(!std::holds_alternative<tarn::BorrowedView>(got));  // the queue never stores a view
        const Kind kind = want.kind == Kind::borrowed_view ? Kind::owned_chunk : want.kind;
        if (tarn::event_kind(got) != kind) {
            return false;
        }
        if (const auto* text = std::get_if<tarn::ErrorText>(&got)) {
            return *text == want.text;
        }
        if (const auto* chunk = std::get_if<tarn::OwnedChunk>(&got)) {
            if (chunk->length != want.length || (chunk->length > 0 && chunk->data[0] != want.first)) {
                return false;
            }
            for (std::uint64_t i = 0; i < chunk->length; ++i) {
                require(chunk->data[i] == want.first);
            }
        }
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    spdlog::set_level(spdlog::level::off);  // the checker's exceptions are logged; keep quiet
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    // Limits near the initial room exercise overflow; 0 keeps the limit out of reach.
    const std::uint8_t limit_byte = input.byte();
    const std::int32_t limit = limit_byte == 0 ? INT32_MAX : 64 + limit_byte % 32;
    std::vector<std::uint8_t> plan;
    for (std::uint8_t i = input.byte() % 8; i > 0; --i) {
        plan.push_back(input.byte());
    }

    std::vector<Expected> expected;
    std::vector<tarn::StreamEvent> script;
    std::vector<std::size_t> pauses;  // script positions after which the device waits
    while (!input.empty()) {
        const std::uint8_t op = input.byte();
        const std::uint8_t tag = input.byte();
        const std::uint64_t length = (op >> 2) % 48;
        switch (op % 4) {
            case 0:
                expected.push_back({Kind::owned_chunk, {}, tag, length});
                script.emplace_back(counted_chunk(tag, length));
                break;
            case 1:
                expected.push_back({Kind::borrowed_view, {}, tag, length});
                script.emplace_back(tarn::BorrowedView{nullptr, length});
                break;
            case 2:
                expected.push_back(
                    {Kind::error_text, std::string(length, static_cast<char>('a' + tag % 26)), 0, 0});
                script.emplace_back(expected.back().text);
                break;
            default:
                pauses.push_back(script.size());
                break;
        }
    }
    expected.push_back({Kind::end_of_stream, {}, 0, 0});
    script.emplace_back(tarn::EndOfStream{});

    const bool may_drop = limit != INT32_MAX;
    Outcome outcome;
    tarn::StreamCallback head =
        pytarn::EventQueue::create(
        tarn::make_stream_callback(std::make_unique<Checker>(&expected, plan, may_drop, &outcome)), limit);
    std::size_t pause = 0;
    for (std::size_t i = 0; i < script.size(); ++i) {
        if (auto* view = std::get_if<tarn::BorrowedView>(&script[i])) {
            std::vector<std::uint8_t> bytes(view->length, expected[i].first);
            view->data = bytes.data();
            head(script[i]);
            std::fill(bytes.begin(), bytes.end(), static_cast<std::uint8_t>(~expected[i].first));
        } else {
            head(script[i]);
        }
        if (pause < pauses.size() && pauses[pause] == i + 1) {
            ++pause;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    // The end was pushed last; it arrives unless the queue was full then too. Either way the
    // consumer is torn down, and every chunk goes back exactly once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!may_drop && !outcome.destroyed.load()) {
        require(std::chrono::steady_clock::now() < deadline);
        std::this_thread::yield();
    }
    head.reset();
    script.clear();
    require(outcome.destroyed.load() && chunks_alive.load() == 0);
    require(may_drop || (outcome.ended && outcome.next == expected.size()));
    return 0;
}
