// bench/native/floor.cpp: bench_floor, the cheapest delivery there can be, and memcpy's limit.
//
// A benchmark-only extension, never installed. `deliver` starts one native thread that calls a
// Python callable once per chunk with (memoryview over the chunk, None), taking the interpreter
// lock for each call with a thread state made once for the thread's life; the chunk is one
// cache-warm buffer reused for every call. The calling Python thread waits with the lock
// released. `copy` times memcpy of the same chunk sizes on the calling thread.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <Python.h>
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace {

/// The simulator's counter pattern from offset 0: 32-bit little-endian words 0, 1, 2, ...
std::vector<std::uint8_t> counter_bytes(std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) {
        const auto word = static_cast<std::uint32_t>(i >> 2);
        bytes[i] = static_cast<std::uint8_t>(word >> (8 * (i & 3)));
    }
    return bytes;
}

/// Calls `callback` `count` times from a native thread; returns the seconds the calls took
/// and the number of calls that raised.
py::tuple deliver(py::object callback, std::size_t chunk_size, std::size_t count) {
    std::vector<std::uint8_t> chunk = counter_bytes(chunk_size);
    PyInterpreterState* interpreter = PyThreadState_Get()->interp;
    PyObject* function = callback.ptr();
    std::size_t failures = 0;
    double seconds = 0;
    {
        py::gil_scoped_release unlocked;
        std::thread native([&] {
            PyThreadState* state = PyThreadState_New(interpreter);
            const auto start = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < count; ++i) {
                PyEval_RestoreThread(state);
                PyObject* view = PyMemoryView_FromMemory(reinterpret_cast<char*>(chunk.data()),
                                                         static_cast<Py_ssize_t>(chunk_size),
                                                         PyBUF_WRITE);
                PyObject* arguments[] = {view, Py_None};
                PyObject* result = view == nullptr ? nullptr
                                                   : PyObject_Vectorcall(function, arguments, 2, nullptr);
                if (result == nullptr) {
                    PyErr_Clear();
                    ++failures;
                }
                Py_XDECREF(result);
                Py_XDECREF(view);
                PyEval_SaveThread();
            }
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            PyEval_RestoreThread(state);
            PyThreadState_Clear(state);
            PyThreadState_DeleteCurrent();
        });
        native.join();
    }
    return py::make_tuple(seconds, failures);
}

/// Seconds for copying `total` bytes in memcpy calls of `chunk_size` between two warm buffers.
double copy(std::size_t chunk_size, std::size_t total) {
    std::vector<std::uint8_t> source = counter_bytes(chunk_size);
    std::vector<std::uint8_t> target(chunk_size);
    const std::size_t calls = total / chunk_size;
    py::gil_scoped_release unlocked;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < calls; ++i) {
        std::memcpy(target.data(), source.data(), chunk_size);
        // Keeps the compiler from merging or dropping copies whose result nobody reads.
        asm volatile("" : : "r"(target.data()) : "memory");
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (std::memcmp(target.data(), source.data(), chunk_size) != 0) {
        throw std::runtime_error("memcpy produced different bytes");
    }
    return seconds;
}

}  // namespace

PYBIND11_MODULE(bench_floor, module) {
    module.doc() = "Benchmark-only: the cheapest native-thread delivery into Python, and memcpy";
    module.def("deliver", &deliver, py::arg("callback"), py::arg("chunk_size"), py::arg("count"));
    module.def("copy", &copy, py::arg("chunk_size"), py::arg("total"));
}
