// src/stream/data_stream.hpp: the alias type registered with the Python class DataStream.
#pragma once

#include "tarn/device.hpp"

namespace pytarn {

/// Registered as DataStream's alias so that Python subclasses of DataStream are well-formed;
/// DataStream binds no constructor, so no object of this type is ever created.
class PyDataStream : public tarn::Device::DataStream {
public:
    void stop() override;
};

}  // namespace pytarn
