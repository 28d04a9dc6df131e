// src/bindings/buffers.cpp: registration of the Python classes ManagedBuffer and DataView.
//
// Both export their bytes in place through the buffer protocol; a memoryview taken from either
// holds a reference to the object, so a ManagedBuffer's bytes stay alive under it.
#include <memory>

#include "bindings/buffers.hpp"
#include "module/registration.hpp"

namespace py = pybind11;

namespace pytarn {

namespace {

/// One dimension of writable unsigned bytes, built afresh on every buffer request.
py::buffer_info describe_bytes(const tarn::BorrowedView& bytes) {
    return py::buffer_info(bytes.data, 1, "B", 1, {static_cast<py::ssize_t>(bytes.length)},
                           {py::ssize_t{1}}, /*readonly=*/false);
}

}  // namespace

void register_buffers(py::module_& module) {
    py::class_<ManagedBuffer, std::unique_ptr<ManagedBuffer>>(module, "ManagedBuffer",
                                                              py::buffer_protocol())
        .def_buffer([](ManagedBuffer& buffer) {
            return describe_bytes(tarn::BorrowedView{buffer.data, buffer.length});
        });
    py::class_<DataView, std::unique_ptr<DataView>>(module, "DataView", py::buffer_protocol())
        .def_buffer([](DataView& view) { return describe_bytes(view); });
}

}  // namespace pytarn
