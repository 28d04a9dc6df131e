// src/bindings/transfer.cpp: Device.write and Device.read, bytes between a Python buffer and a device.
//
// The device gets the Python object's own memory: the buffer is checked, never copied, and its
// view is held across the device call with the interpreter lock held, so the object can be
// neither freed nor resized while the device works on it.
#include "bindings/transfer.hpp"

#include <Python.h>

#include <cstdint>
#include <stdexcept>

#include "bindings/lent_bytes.hpp"
#include "bindings/py_device.hpp"

namespace py = pybind11;

namespace pytarn {

namespace {

enum class Direction { to_device, from_device };

/// A view of a Python buffer, released on every path out of the transfer.
class BufferRequest {
public:
    /// Writability is not requested, not even for a read: a read-only object must reach the
    /// readonly check below, not fail with the exporter's own error.
    explicit BufferRequest(py::handle object) {
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
            throw py::error_already_set();
        }
    }
    ~BufferRequest() { PyBuffer_Release(&view_); }
    BufferRequest(const BufferRequest&) = delete;
    BufferRequest& operator=(const BufferRequest&) = delete;

    const Py_buffer& view() const noexcept { return view_; }

private:
    Py_buffer view_{};
};

/// Refuses anything but one contiguous run of unsigned bytes, in a fixed order of checks.
void check_byte_buffer(const Py_buffer& view, Direction direction) {
    if (direction == Direction::from_device && view.readonly != 0) {
        throw std::runtime_error("buffer is readonly");
    }
    if (view.ndim != 1) {
        throw std::runtime_error("ndim != 1");
    }
    // A null format means unsigned bytes in the buffer protocol.
    const char* format = view.format;
    if (format != nullptr && !(format[0] == 'B' && format[1] == '\0')) {
        throw std::runtime_error("Unsupported buffer format!");
    }
    // Null strides mean a contiguous buffer.
    if (view.strides != nullptr && view.strides[0] != 1) {
        throw std::runtime_error("strides[0] != 1");
    }
}

std::uint64_t transfer(tarn::Device& device, std::uint32_t addr, const py::buffer& buffer,
                       Direction direction) {
    BufferRequest request(buffer);
    const Py_buffer& view = request.view();
    check_byte_buffer(view, direction);
    // Lets a Python device that keeps a view of these bytes pin this object (lent_bytes.hpp).
    TransferSource source(view);
    auto* data = static_cast<std::uint8_t*>(view.buf);
    const auto length = static_cast<std::uint64_t>(view.shape != nullptr ? view.shape[0] : view.len);
    return direction == Direction::to_device ? device.write(addr, length, data)
                                             : device.read(addr, length, data);
}

}  // namespace

void register_transfer(DeviceClass& device) {
    device
        .def("write",
             [](tarn::Device& self, std::uint32_t addr, const py::buffer& buffer) {
                 return transfer(self, addr, buffer, Direction::to_device);
             })
        .def("read", [](tarn::Device& self, std::uint32_t addr, const py::buffer& buffer) {
            return transfer(self, addr, buffer, Direction::from_device);
        });
}

}  // namespace pytarn
