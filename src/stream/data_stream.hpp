// src/stream/data_stream.hpp: the holder of a stream handle owned by Python, and the alias type
// registered with the Python class DataStream.
#pragma once

#include <memory>

#include "tarn/device.hpp"

namespace pytarn {

/// What a Python DataStream object holds: the device's handle, by unique pointer. A device that
/// tears its stream callback down in the handle's destructor joins the consumer thread there;
/// the queue's join gives the interpreter lock back for that wait, whoever holds it.
using DataStreamHolder = std::unique_ptr<tarn::Device::DataStream>;

/// Registered as DataStream's alias so that Python subclasses of DataStream are well-formed;
/// DataStream binds no constructor, so no object of this type is ever created.
class PyDataStream : public tarn::Device::DataStream {
public:
    void stop() override;
};

}  // namespace pytarn
