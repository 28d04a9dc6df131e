// src/module/return_code.cpp: the Python enumeration ReturnCode over tarn::BasicDeviceStatus.
#include "module/return_code.hpp"

#include "tarn/device.hpp"

namespace pytarn {

void register_return_code(pybind11::module_& module) {
    // Not arithmetic: a ReturnCode equals only another ReturnCode, never a bare int, so a
    // script cannot mistake a device's status for a count. Members stay inside the class.
    pybind11::enum_<tarn::BasicDeviceStatus>(module, "ReturnCode")
        .value("Success", tarn::BasicDeviceStatus::Success)
        .value("Failure", tarn::BasicDeviceStatus::Failure);
}

}  // namespace pytarn
