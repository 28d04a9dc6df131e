// src/stream/shared/stream_start.hpp: starting a device's read stream for a face: with the
// interpreter lock given back, and StreamNotStarted when the device starts none.
//
// Threads: interpreter lock held on entry and return.
#pragma once

#include <cstdint>
#include <memory>

#include "tarn/device.hpp"

namespace pytarn {

/// Starts `device`'s stream at `addr` into `head`. The lock is given back meanwhile: a device
/// may take its time to start (open hardware, spawn its thread), and neither the device nor a
/// head of the core calls Python. Rethrows what the device throws; raises StreamNotStarted
/// ("the device started no stream at address N") as pybind11::error_already_set when it
/// returns no handle. A head the device did not take is destroyed before this returns.
std::unique_ptr<tarn::Device::DataStream> start_device_stream(tarn::Device& device, std::uint32_t addr,
                                                              tarn::StreamCallback head, std::uint64_t chunk_size);

}  // namespace pytarn
