// src/bindings/pybind11_internals.hpp: every part of pybind11 beyond its documented interface
// that the module uses, tied to the one pybind11 version they were checked against.
//
// pybind11 may change anything in its `detail` namespace, and the layout of its instances, in
// any release. So no other file reaches them, and the build stops on any pybind11 but
// `checked_pybind11_version` (constraints.txt pins the same; tests/test_pybind11_internals.py
// fails when the three disagree). Before moving the pin, check each function below against the
// new headers; the tests named beside each exercise what the module builds on it.
// The hand-written module definition (module.cpp) and the type caster of stream callbacks
// (stream/push/adapters.hpp) use pybind11's documented extension points and are not listed here.
// Everything here runs with the interpreter lock held.
#pragma once

#include <Python.h>

#include <typeinfo>

#include <pybind11/detail/exception_translation.h>
#include <pybind11/pybind11.h>

namespace pytarn::pybind11_internals {

inline constexpr const char* checked_pybind11_version = "2.13.6";

static_assert(PYBIND11_VERSION_HEX == 0x020D0600,
              "pybind11 is not 2.13.6: check every function of bindings/pybind11_internals.hpp "
              "against the new version before moving checked_pybind11_version and the pin");

/// Creates pybind11's internals at import, so that the first cast (on a consumer thread, say)
/// does not. (module.cpp)
inline void create_internals() { pybind11::detail::get_internals(); }

/// pybind11's record of a bound C++ type; null when the type is not bound.
using TypeRecord = pybind11::detail::type_info;

inline const TypeRecord* type_record(const std::type_info& type) {
    return pybind11::detail::get_type_info(type);
}

/// The `T` held by `object`, an instance of the class bound to `record` or of a Python
/// subclass; null for an instance made by calling `__new__` directly, which holds none. The
/// first lookup from a Python subclass records that subclass, which allocates and may throw.
/// (test_stream_delivery.py: test_an_object_made_without_bytes_refuses_to_export)
template <class T>
T* held_value(PyObject* object, const TypeRecord* record) {
    auto* instance = reinterpret_cast<pybind11::detail::instance*>(object);
    const pybind11::detail::value_and_holder held = instance->get_value_and_holder(record, false);
    return held ? held.template value_ptr<T>() : nullptr;
}

/// The holder of `object`, an instance of the class bound to `record` or of a Python subclass;
/// null while none is constructed (an object made by `__new__`, or one whose holder was taken).
/// Allocates nothing and calls no Python, so the collector may call it.
/// (test_bad_input.py: test_an_object_made_by_new_alone_is_refused_by_every_method;
/// test_stream_lifetime.py: test_an_object_owning_its_own_stream_is_collected)
template <class Holder>
Holder* constructed_holder(PyObject* object, const TypeRecord* record) noexcept {
    auto* instance = reinterpret_cast<pybind11::detail::instance*>(object);
    const pybind11::detail::value_and_holder held = instance->get_value_and_holder(record, false);
    // Not `held`'s truth value: that reads the value pointer, which a failed lookup lacks.
    if (held.inst == nullptr || !held.holder_constructed()) {
        return nullptr;
    }
    return &held.template holder<Holder>();
}

/// Whether `object` (as for `constructed_holder`) holds a constructed holder of any type.
inline bool holds_native_object(PyObject* object, const TypeRecord* record) noexcept {
    auto* instance = reinterpret_cast<pybind11::detail::instance*>(object);
    const pybind11::detail::value_and_holder held = instance->get_value_and_holder(record, false);
    return held.inst != nullptr && held.holder_constructed();
}

/// Moves the holder out of `object` and leaves the object as `__new__` makes one: no holder,
/// no value, not registered as the wrapper of its value. An empty holder when it had none.
template <class Holder>
Holder take_holder(PyObject* object, const TypeRecord* record) noexcept {
    auto* instance = reinterpret_cast<pybind11::detail::instance*>(object);
    pybind11::detail::value_and_holder held = instance->get_value_and_holder(record, false);
    if (held.inst == nullptr || !held.holder_constructed()) {
        return Holder();
    }
    if (held.instance_registered()) {
        pybind11::detail::deregister_instance(instance, held.value_ptr(), record);
        held.set_instance_registered(false);
    }
    Holder taken = std::move(held.template holder<Holder>());
    held.template holder<Holder>().~Holder();
    held.set_holder_constructed(false);
    held.value_ptr() = nullptr;
    return taken;
}

/// The holder of the Python object that wraps `value`, a `T` bound with holder type `Holder`;
/// null when no Python object wraps it or its holder was never constructed.
/// (test_stream_process.py: test_kept_bytes_keep_the_plug_in_loaded)
template <class T, class Holder>
const Holder* holder_of(const T& value) {
    const TypeRecord* record = type_record(typeid(T));
    const pybind11::handle self = pybind11::detail::get_object_handle(&value, record);
    if (!self) {
        return nullptr;
    }
    auto held = reinterpret_cast<pybind11::detail::instance*>(self.ptr())->get_value_and_holder(record);
    return held.holder_constructed() ? &held.template holder<Holder>() : nullptr;
}

/// Whether a weak reference to `object`, an instance of a bound class, exists.
/// (test_stream_delivery.py: test_an_object_seen_through_a_weak_reference_is_never_handed_out_again)
inline bool weakly_referenced(pybind11::handle object) noexcept {
    return reinterpret_cast<pybind11::detail::instance*>(object.ptr())->weakrefs != nullptr;
}

/// Keeps `patient` alive for as long as `nurse` exists, as `py::keep_alive` does for the
/// arguments of a call. (test_stream_delivery.py: test_a_kept_data_view_keeps_its_bytes)
inline void keep_alive(pybind11::handle nurse, pybind11::handle patient) {
    pybind11::detail::keep_alive_impl(nurse, patient);
}

/// Makes `getter` the buffer getter of `bound_class`, bound with `py::buffer_protocol()`
/// (which is what gives its type object buffer slots of its own); nothing to release per
/// export. (test_stream_delivery.py: test_buffer_description)
inline void install_buffer_getter(pybind11::handle bound_class, getbufferproc getter) noexcept {
    auto* type = reinterpret_cast<PyTypeObject*>(bound_class.ptr());
    type->tp_as_buffer->bf_getbuffer = getter;
    type->tp_as_buffer->bf_releasebuffer = nullptr;
    PyType_Modified(type);
}

/// Sets the Python error for the C++ exception being handled, exactly as pybind11 translates
/// the exception of a bound function: the module-local translators, then the global ones,
/// pybind11's own last. Call it only inside a catch block.
/// (test_reader.py: test_a_failing_stop_is_raised_by_close_and_reported_when_collected)
inline void set_error_from_current_exception() noexcept { pybind11::detail::try_translate_exceptions(); }

}  // namespace pytarn::pybind11_internals
