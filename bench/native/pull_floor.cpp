// bench/native/pull_floor.cpp: bench_pull_floor, the cheapest hand-over a reader can have, for the
// reader rows of `make bench` to be measured against in the same run.
//
// A benchmark-only extension, never installed. `open(device, addr, chunk_size)` starts the
// device's read stream (the same plug-in, the same options as the reader rows) into a fixed
// single-producer, single-consumer ring of 32-byte slots: the device's thread moves each owned
// chunk into a slot and publishes its index with a release store, reading the consumer's index
// only when its copy says full (then it spins: the floor never drops). Iterating the returned
// object gives one minimal buffer object per chunk, which releases the chunk when freed; an
// empty ring is polled for 50 us with the interpreter lock held, then with it given back. No limit, no stamps, no offsets,
// no wake-up, no code-owner reference: what is left is the hand-over itself.
#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <Python.h>
#include <pybind11/pybind11.h>

#include "tarn/device.hpp"

namespace py = pybind11;

namespace {

struct Slot {
    std::uint8_t* data;
    std::uint64_t length;
    void (*release)(std::uint8_t*);
    std::uint64_t end;  // 1 for the end of the stream
};
static_assert(sizeof(Slot) == 32);

class Ring {
public:
    static constexpr std::uint64_t capacity = 1 << 16;

    void push(const Slot& slot) noexcept {
        const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
        while (tail - head_seen_ >= capacity) {
            head_seen_ = head_.load(std::memory_order_acquire);
            if (tail - head_seen_ >= capacity) {
                std::this_thread::yield();
            }
        }
        slots_[tail % capacity] = slot;
        tail_.store(tail + 1, std::memory_order_release);
    }

    bool pop(Slot& slot) noexcept {
        const std::uint64_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_seen_) {
            tail_seen_ = tail_.load(std::memory_order_acquire);
            if (head == tail_seen_) {
                return false;
            }
        }
        slot = slots_[head % capacity];
        head_.store(head + 1, std::memory_order_release);
        return true;
    }

    ~Ring() {
        Slot slot{};
        while (pop(slot)) {
            if (slot.data != nullptr) {
                slot.release(slot.data);
            }
        }
    }

private:
    alignas(64) std::atomic<std::uint64_t> tail_{0};
    std::uint64_t head_seen_ = 0;
    alignas(64) std::atomic<std::uint64_t> head_{0};
    std::uint64_t tail_seen_ = 0;
    alignas(64) std::vector<Slot> slots_ = std::vector<Slot>(capacity);
};

/// The device's side: moves each owned chunk into the ring; views are copied, errors ignored.
struct Head {
    std::shared_ptr<Ring> ring;
    void operator()(tarn::StreamEvent& event) {
        if (auto* chunk = std::get_if<tarn::OwnedChunk>(&event)) {
            ring->push({std::exchange(chunk->data, nullptr), chunk->length, chunk->release, 0});
        } else if (auto* view = std::get_if<tarn::BorrowedView>(&event)) {
            auto* copy = new std::uint8_t[view->length];
            std::memcpy(copy, view->data, view->length);
            ring->push({copy, view->length, [](std::uint8_t* data) { delete[] data; }, 0});
        } else if (std::holds_alternative<tarn::EndOfStream>(event)) {
            ring->push({nullptr, 0, nullptr, 1});
        }
    }
};

struct BufferObject {
    PyObject_HEAD
    std::uint8_t* data;
    Py_ssize_t length;
    void (*release)(std::uint8_t*);
};

int buffer_get(PyObject* self, Py_buffer* view, int flags) {
    auto* buffer = reinterpret_cast<BufferObject*>(self);
    return PyBuffer_FillInfo(view, self, buffer->data, buffer->length, 0, flags);
}

void buffer_dealloc(PyObject* self) {
    auto* buffer = reinterpret_cast<BufferObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    buffer->release(buffer->data);
    PyObject_Free(self);
    Py_DECREF(type);
}

PyType_Slot buffer_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&buffer_dealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(&buffer_get)},
    {0, nullptr},
};
PyType_Spec buffer_spec = {"bench_pull_floor.Buffer", sizeof(BufferObject), 0, Py_TPFLAGS_DEFAULT, buffer_slots};
PyTypeObject* buffer_type = nullptr;

/// What `open` returns: an iterator of buffers until the end, holding the stream.
class PullFloor {
public:
    PullFloor(tarn::Device& device, std::uint32_t addr, std::uint64_t chunk_size) : ring_(std::make_shared<Ring>()) {
        auto handle = device.start_read_stream(
            addr, tarn::make_stream_callback(std::make_unique<Head>(Head{ring_})), chunk_size);
        if (!handle || !*handle) {
            throw std::runtime_error("the device started no stream");
        }
        handle_ = std::move(*handle);
    }
    ~PullFloor() { close(); }

    PyObject* next() {
        Slot slot{};
        if (!ended_ && !ring_->pop(slot) && !spin_for(slot)) {
            Py_BEGIN_ALLOW_THREADS;
            while (!ring_->pop(slot)) {
                std::this_thread::yield();
            }
            Py_END_ALLOW_THREADS;
        }
        if (ended_ || slot.end != 0) {
            ended_ = true;
            return nullptr;
        }
        auto* buffer = PyObject_New(BufferObject, buffer_type);
        if (buffer == nullptr) {
            slot.release(slot.data);
            throw py::error_already_set();
        }
        buffer->data = slot.data;
        buffer->length = static_cast<Py_ssize_t>(slot.length);
        buffer->release = slot.release;
        return reinterpret_cast<PyObject*>(buffer);
    }

    void close() {
        if (handle_) {
            py::gil_scoped_release unlocked;
            handle_->stop();
            handle_.reset();
        }
    }

private:
    /// Polls with the interpreter lock held for a moment, as a reader does before it sleeps:
    /// giving the lock back for every chunk that comes a little late would cost more than
    /// the hand-over.
    bool spin_for(Slot& slot) noexcept {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
        do {
            for (int i = 0; i < 64; ++i) {
                if (ring_->pop(slot)) {
                    return true;
                }
                __builtin_ia32_pause();
            }
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }

    std::shared_ptr<Ring> ring_;
    std::unique_ptr<tarn::Device::DataStream> handle_;
    bool ended_ = false;
};

/// The iterator Python sees, written against the C API so that a step costs what the
/// reader's own `__next__` costs to call, not a pybind11 dispatch.
struct FloorObject {
    PyObject_HEAD
    PullFloor* floor;
};

PyObject* floor_next(PyObject* self) {
    try {
        return reinterpret_cast<FloorObject*>(self)->floor->next();
    } catch (py::error_already_set& error) {
        error.restore();
        return nullptr;
    }
}

void floor_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete reinterpret_cast<FloorObject*>(self)->floor;
    PyObject_Free(self);
    Py_DECREF(type);
}

PyType_Slot floor_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&floor_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(&PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(&floor_next)},
    {0, nullptr},
};
PyType_Spec floor_spec = {"bench_pull_floor.PullFloor", sizeof(FloorObject), 0, Py_TPFLAGS_DEFAULT, floor_slots};
PyTypeObject* floor_type = nullptr;

}  // namespace

PYBIND11_MODULE(bench_pull_floor, module) {
    module.doc() = "Benchmark-only: the cheapest hand-over a reader can have";
    py::module_::import("pytarn_device");
    buffer_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&buffer_spec));
    floor_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&floor_spec));
    if (buffer_type == nullptr || floor_type == nullptr) {
        throw py::error_already_set();
    }
    module.def("open", [](tarn::Device& device, std::uint32_t addr, std::uint64_t chunk_size) {
        std::unique_ptr<PullFloor> floor;
        {
            py::gil_scoped_release unlocked;
            floor = std::make_unique<PullFloor>(device, addr, chunk_size);
        }
        auto* object = PyObject_New(FloorObject, floor_type);
        if (object == nullptr) {
            throw py::error_already_set();
        }
        object->floor = floor.release();
        return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(object));
    }, py::arg("device"), py::arg("addr"), py::arg("chunk_size"));
}
