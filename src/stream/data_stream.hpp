// src/stream/data_stream.hpp: the holder of a stream handle owned by Python, and the alias type
// registered with the Python class DataStream.
#pragma once

#include <memory>

#include "tarn/device.hpp"

namespace pytarn {

/// Deletes a stream handle with the interpreter lock released when the deleting thread holds
/// it: a device may tear its stream callback down in the handle's destructor, which joins the
/// stream's consumer thread, and that thread may need the lock to finish.
struct unlocked_handle_deleter {
    void operator()(tarn::Device::DataStream* handle) const noexcept;
};

/// What a Python DataStream object holds: the device's handle, by unique pointer.
using DataStreamHolder = std::unique_ptr<tarn::Device::DataStream, unlocked_handle_deleter>;

/// Registered as DataStream's alias so that Python subclasses of DataStream are well-formed;
/// DataStream binds no constructor, so no object of this type is ever created.
class PyDataStream : public tarn::Device::DataStream {
public:
    void stop() override;
};

}  // namespace pytarn
