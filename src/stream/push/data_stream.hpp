// src/stream/push/data_stream.hpp: the holder of a stream handle owned by Python, and the alias type
// registered with the Python class DataStream.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "stream/core/fork_generation.hpp"
#include "tarn/device.hpp"

namespace pytarn {

/// The Python callable that a stream's chain holds, as the collector sees it: the chain runs on
/// the consumer thread, out of the collector's sight, so the Python DataStream reports the
/// callable as its own reference. Shared by the stream's last adapter, which clears it when it
/// lets the callable go, and the DataStream's holder. `callable` is touched with the
/// interpreter lock held only.
struct CallableLink {
    PyObject* callable = nullptr;
    /// The consumer thread while it is inside a call of the callable (calls_under_way.hpp).
    std::atomic<std::thread::id> calling{};
    /// Threads waiting for that call to end.
    std::atomic<int> waiters{0};
};

/// Deletes a stream handle with the interpreter lock given back. A device may end its stream in
/// the handle's destructor by waiting for a thread of its own that destroys the stream callback
/// there; that teardown waits for the consumer thread, which needs the lock to finish. Runs
/// with the lock held: from the Python object's destruction or the collector's clearing.
/// A handle inherited across a fork is leaked instead: its device's threads are not in the
/// child, and deleting it could wait for them for ever (fork_generation.hpp).
struct StreamHandleDeleter {
    std::shared_ptr<CallableLink> link;
    std::uint64_t started_in = fork_generation();

    void operator()(tarn::Device::DataStream* handle) const noexcept;
};

/// What a Python DataStream object holds: the device's handle, by unique pointer.
using DataStreamHolder = std::unique_ptr<tarn::Device::DataStream, StreamHandleDeleter>;

/// Registered as DataStream's alias so that Python subclasses of DataStream are well-formed;
/// DataStream binds no constructor, so no object of this type is ever created.
class PyDataStream : public tarn::Device::DataStream {
public:
    void stop() override;
};

}  // namespace pytarn
