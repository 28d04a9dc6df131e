// src/bindings/bound_device.hpp: what the Python Device that wraps a native device holds for
// the streams started from it.
#pragma once

#include "bindings/pybind11_internals.hpp"
#include "lifetime/core/code_lifetime.hpp"
#include "tarn/device.hpp"

namespace pytarn {

/// What keeps the code of a device's chunks mapped: the CodeOwner in the holder of the Python
/// Device that wraps it; none for a device no Python object owns.
inline CodeOwner code_owner_of_bound(const tarn::Device& device) {
    const auto* holder = pybind11_internals::holder_of<tarn::Device, tarn::DevicePtr>(device);
    return holder != nullptr ? code_owner_of(*holder) : nullptr;
}

}  // namespace pytarn
