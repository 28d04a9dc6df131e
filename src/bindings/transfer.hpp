// src/bindings/transfer.hpp: the bulk-transfer methods Device.write and Device.read.
#pragma once

#include "bindings/registration.hpp"

namespace pytarn {

/// Adds `write` and `read` to the Device class; register_device calls it right after `trigger`.
void register_transfer(DeviceClass& device);

}  // namespace pytarn
