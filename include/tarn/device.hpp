// include/tarn/device.hpp: the device interface shared by plug-ins, the module and Python devices.
//
// This header is a library boundary. Plug-ins are compiled apart from the module against it,
// so the order of every virtual operation and the layout of every type below is part of the
// contract: change nothing here without rebuilding every plug-in with the same toolchain.
//
// What crosses the boundary and who frees it:
//  - A `Device` made by a plug-in travels in `std::unique_ptr<Device, device_deleter>`; the
//    deleter deletes it through its virtual destructor, so the plug-in's own code frees it,
//    and drops the deleter's `keep_alive` reference only afterwards.
//  - A `StreamCallback` is built by the module and handed to the device, which may only invoke,
//    move and destroy it. Destroying it releases the module's side of the stream.
//  - An `OwnedChunk` carries its own release function, so bytes always go back to the
//    allocator that produced them. A `BorrowedView` is valid only during the call carrying it.
//  - A `DataStream` handle belongs to whoever receives it from `start_read_stream`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarn {

/// Result of the register operations. Python knows it as `ReturnCode`.
enum class BasicDeviceStatus : std::int32_t { Success = 0, Failure = 1 };

/// A run of bytes that belongs to the event carrying it. Move-only; releases exactly once.
struct OwnedChunk {
    void (*release)(std::uint8_t* data) = nullptr;
    std::uint8_t* data = nullptr;
    std::uint64_t length = 0;

    OwnedChunk() noexcept = default;
    OwnedChunk(void (*release_fn)(std::uint8_t*), std::uint8_t* bytes, std::uint64_t size) noexcept
        : release(release_fn), data(bytes), length(size) {}
    OwnedChunk(const OwnedChunk&) = delete;
    OwnedChunk& operator=(const OwnedChunk&) = delete;
    /// Takes the bytes; the source keeps its length but no longer owns anything.
    OwnedChunk(OwnedChunk&& other) noexcept
        : release(other.release), data(std::exchange(other.data, nullptr)), length(other.length) {}
    OwnedChunk& operator=(OwnedChunk&& other) noexcept {
        if (this != &other) {
            reset();
            release = other.release;
            data = std::exchange(other.data, nullptr);
            length = other.length;
        }
        return *this;
    }
    ~OwnedChunk() { reset(); }

    /// Gives the bytes back to their allocator now; afterwards `data` is null.
    void reset() noexcept {
        if (data != nullptr) {
            release(std::exchange(data, nullptr));
        }
    }
};

/// Bytes that belong to the sender, valid only during the `invoke` call that carries them.
struct BorrowedView {
    std::uint8_t* data = nullptr;
    std::uint64_t length = 0;
};

/// The end of a read stream: no payload, and always the last event a stream delivers.
using EndOfStream = std::monostate;

/// A failure during a running stream, as text for the receiver.
using ErrorText = std::string;

/// One event of a read stream. The order of the alternatives is the variant's layout, which
/// plug-ins are compiled against: name them (`std::get<OwnedChunk>`, `StreamEventKind`),
/// never number them.
using StreamEvent = std::variant<EndOfStream, ErrorText, OwnedChunk, BorrowedView>;

/// The alternative a StreamEvent holds, for a `switch`: `event_kind(event)` is its index.
enum class StreamEventKind : std::size_t {
    end_of_stream = 0,
    error_text = 1,
    owned_chunk = 2,
    borrowed_view = 3,
};

namespace detail {
template <StreamEventKind kind, class Alternative>
constexpr bool names_alternative =
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(kind), StreamEvent>, Alternative>;
}  // namespace detail

static_assert(std::variant_size_v<StreamEvent> == 4);
static_assert(detail::names_alternative<StreamEventKind::end_of_stream, EndOfStream>);
static_assert(detail::names_alternative<StreamEventKind::error_text, ErrorText>);
static_assert(detail::names_alternative<StreamEventKind::owned_chunk, OwnedChunk>);
static_assert(detail::names_alternative<StreamEventKind::borrowed_view, BorrowedView>);

/// The kind of `event`. An event left without a value by a throwing assignment has none of
/// the four kinds (its index is `std::variant_npos`).
constexpr StreamEventKind event_kind(const StreamEvent& event) noexcept {
    return static_cast<StreamEventKind>(event.index());
}

/// A move-only callable through which a device delivers stream events: a table of plain
/// functions beside an untyped state, so that it keeps one layout whatever the module puts
/// behind it. A moved-from callback holds no state and must not be invoked.
///
/// One caller at a time: invoke it from one thread at a time (hand it from one thread to
/// another only with the synchronisation that orders the calls), never after the end event,
/// and never after it was destroyed or moved from. The module's queue takes events from a
/// single producer, which two calls at once corrupt; debug and sanitizer builds of the module
/// detect that and end the process with "stream protocol violated: a device invoked a stream
/// callback from two threads at once".
///
/// What the module's `invoke` costs the device's thread: no lock and no wait for the consumer
/// or for Python, but it may allocate: a copy of a `BorrowedView`'s bytes, a further block of
/// queue storage when more events wait than ever before in the stream, the text of an overflow
/// notice. A chunk or view that finds no memory is dropped; the end event and the overflow
/// notice are retried with a yield until stored, so `invoke` spins while memory stays short.
class StreamCallback {
public:
    struct Ops {
        /// Delivers one event; may move the payload out of it. The sender destroys the event.
        void (*invoke)(void* state, StreamEvent* event);
        /// Releases the state. Never called with a null state.
        void (*destroy)(void* state);
    };

    StreamCallback(const Ops* operations, void* owned_state) noexcept
        : ops(operations), state(owned_state) {}
    StreamCallback(const StreamCallback&) = delete;
    StreamCallback& operator=(const StreamCallback&) = delete;
    StreamCallback(StreamCallback&& other) noexcept
        : ops(other.ops), state(std::exchange(other.state, nullptr)) {}
    StreamCallback& operator=(StreamCallback&& other) noexcept {
        if (this != &other) {
            reset();
            ops = other.ops;
            state = std::exchange(other.state, nullptr);
        }
        return *this;
    }
    ~StreamCallback() { reset(); }

    void operator()(StreamEvent& event) { ops->invoke(state, &event); }

    /// True while this object owns a state, that is until it is moved from or reset.
    explicit operator bool() const noexcept { return state != nullptr; }

    /// Destroys the state now (what the destructor would do later).
    void reset() noexcept {
        if (state != nullptr) {
            ops->destroy(std::exchange(state, nullptr));
        }
    }

    /// Forgets the state without destroying it and returns it; afterwards this object is
    /// empty, as after a move. For an owner that may no longer run the state's code (the
    /// process is shutting down) and leaks the state on purpose.
    void* release() noexcept { return std::exchange(state, nullptr); }

    const Ops* ops;
    void* state;
};

namespace detail {
template <class Receiver>
struct callback_ops {
    static void invoke(void* state, StreamEvent* event) { (*static_cast<Receiver*>(state))(*event); }
    static void destroy(void* state) { delete static_cast<Receiver*>(state); }
    static constexpr StreamCallback::Ops table{&invoke, &destroy};
};
}  // namespace detail

/// Wraps an owned receiver (anything with `void operator()(StreamEvent&)`) as a callback;
/// destroying the callback destroys the receiver.
template <class Receiver>
StreamCallback make_stream_callback(std::unique_ptr<Receiver> receiver) noexcept {
    return StreamCallback(&detail::callback_ops<Receiver>::table, receiver.release());
}

/// The abstract device. Declares no data members; the order of the virtual operations below
/// is the order of the virtual table that every plug-in is compiled against.
template <class Addr, class Value, class Status>
class BasicDevice {
public:
    /// Handle of a running read stream.
    class DataStream {
    public:
        virtual ~DataStream() = default;
        virtual void stop() = 0;
    };

    virtual ~BasicDevice() = default;

    /// Records the value, then sends the recorded values; the result of `set_register` is
    /// deliberately ignored, only the transfer's result counts.
    virtual Status set_register_sync(Addr addr, Value value, std::uint32_t operand) {
        set_register(addr, value, operand);
        return send_registers();
    }
    virtual Status set_register(Addr addr, Value value, std::uint32_t operand) = 0;
    virtual Status send_registers() = 0;
    /// Fetches the registers and yields the value at `addr`; nothing when the fetch fails.
    virtual std::optional<Value> get_register_sync(Addr addr) {
        if (read_registers() != Status::Success) {
            return std::nullopt;
        }
        return get_register(addr);
    }
    virtual Value get_register(Addr addr) = 0;
    virtual Status read_registers() = 0;
    virtual Status trigger(Addr addr, std::int32_t operand) = 0;
    /// Hands the device `length` bytes at `data`; the device only reads them.
    virtual std::uint64_t write(Addr addr, std::uint64_t length, std::uint8_t* data) = 0;
    /// Asks the device for `length` bytes from `addr`, stored at `data`.
    virtual std::uint64_t read(Addr addr, std::uint64_t length, std::uint8_t* data) = 0;
    /// A device that starts a stream moves `callback` into its own state; one that does not
    /// returns an empty result and leaves `callback` untouched.
    virtual std::optional<std::unique_ptr<DataStream>> start_read_stream(
        Addr /*addr*/, StreamCallback&& /*callback*/, std::uint64_t /*chunk_size*/) {
        return std::nullopt;
    }
    virtual std::optional<std::string> get_status() { return std::nullopt; }
    virtual std::optional<std::string> get_info() { return std::nullopt; }
};

using Device = BasicDevice<std::uint32_t, std::uint32_t, BasicDeviceStatus>;

/// Deleter of every `Device` owned outside its plug-in. `keep_alive` lets the plug-in keep
/// something of its own (its manager, its library) alive for as long as the device exists;
/// `std::unique_ptr` runs this operator before destroying the deleter, so the device always
/// goes first and the shared reference after it.
struct device_deleter {
    std::shared_ptr<void> keep_alive;

    void operator()(Device* device) const noexcept { delete device; }
};

using DevicePtr = std::unique_ptr<Device, device_deleter>;

}  // namespace tarn
