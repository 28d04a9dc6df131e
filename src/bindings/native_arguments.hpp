// src/bindings/native_arguments.hpp: one rule for every class the module binds, applied where
// pybind11 converts a Python object to the native object it holds.
//
// An object made by calling a class's __new__ directly (DataStream.__new__(DataStream), or a
// Python subclass of Device whose constructor never ran) holds no native object, and neither
// does a DataStream the garbage collector has cleared. Converting one, as `self` or as any
// other argument, raises TypeError naming its class, instead of handing a method a null
// object. Every translation unit that converts these classes includes this header (through
// bindings/registration.hpp or stream/push/adapters.hpp), so that all of them use the same converter.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "bindings/buffers.hpp"
#include "bindings/pybind11_internals.hpp"
#include "tarn/device.hpp"
#include "tarn/device_manager.hpp"

namespace pybind11::detail {

template <class Native>
struct held_object_caster : type_caster_base<Native> {
    bool load(handle source, bool convert) {
        if (!type_caster_base<Native>::load(source, convert)) {
            return false;
        }
        if (source.is_none()) {
            return true;  // a null pointer, where pybind11 accepts one
        }
        // The value pointer says nothing: pybind11 gives an object without one a block of raw
        // memory on first conversion. Only a constructed holder means a native object.
        if (!pytarn::pybind11_internals::holds_native_object(source.ptr(), this->typeinfo)) {
            throw type_error(std::string(Py_TYPE(source.ptr())->tp_name) +
                             " object holds no native object (made by __new__ without its "
                             "constructor, or cleared by the garbage collector)");
        }
        return true;
    }
};

template <>
struct type_caster<tarn::Device> : held_object_caster<tarn::Device> {};
template <>
struct type_caster<tarn::Device::DataStream> : held_object_caster<tarn::Device::DataStream> {};
template <>
struct type_caster<tarn::DeviceManager> : held_object_caster<tarn::DeviceManager> {};
template <>
struct type_caster<pytarn::ManagedBuffer> : held_object_caster<pytarn::ManagedBuffer> {};
template <>
struct type_caster<pytarn::DataView> : held_object_caster<pytarn::DataView> {};

}  // namespace pybind11::detail
