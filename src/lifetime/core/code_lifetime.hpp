// src/lifetime/core/code_lifetime.hpp: what keeps a plug-in's code mapped, from its library to
// the last bytes it lent out.
//
// A plug-in's code must stay mapped for as long as anything it made may still run: a
// destructor, a virtual operation, a chunk's release function. One chain of shared references
// keeps it so, each link holding the one before it. (1) The loader opens the library and holds
// it in a LibraryHandle. (2) The manager holds that handle in its `manager_deleter`, so the
// manager's destructor runs while its code is mapped. (3) Each device holds, in its
// `device_deleter`'s `keep_alive`, whatever its plug-in put there (usually its manager), and the
// module adds the library itself behind that (`hold_library`): releasing `keep_alive` may drop
// the last reference to the manager from inside the plug-in's code, so the library must go
// after it, from the module's code, and a device whose plug-in left `keep_alive` empty still
// keeps its code. (4) Each running stream keeps its Python Device, and with it the device, for
// as long as its Python DataStream exists, since the handle is the plug-in's object and may
// refer to its device until it is destroyed. (5) Each ManagedBuffer, and each DataView a callback
// kept, holds the device's `keep_alive` (its CodeOwner) until its bytes have been released,
// because their release function is the plug-in's code. Python may hold the last of these long
// after the device, the manager and the stream are gone: the library goes with the last link.
//
// Python-free: the Python side only carries the references (bindings/buffers.hpp,
// stream/push/adapters.hpp, stream/push/read_stream.cpp).
#pragma once

#include <memory>

#include <boost/dll/shared_library.hpp>

#include "tarn/device_manager.hpp"

namespace pytarn {

/// Link 1: a loaded plug-in library. Aliases the loader's record of the load, which also owns
/// the dependencies opened for it, so those go after the library.
using LibraryHandle = std::shared_ptr<boost::dll::shared_library>;

/// Links 3 and 5: a reference that keeps the code of a device, or of the chunks it sent,
/// mapped. Empty for a device whose code is not a plug-in's (a Python device).
using CodeOwner = std::shared_ptr<void>;

/// Link 2: takes ownership of a manager that `library`'s `create_manager` returned; null stays
/// null. The manager is deleted by its own code, and the library is released after that.
std::shared_ptr<tarn::DeviceManager> own_manager(tarn::DeviceManager* manager, LibraryHandle library);

/// Link 3: makes `device`, just created by `manager`, hold its plug-in's library behind its
/// own `keep_alive`, which goes first. Nothing happens for an empty device or for a manager
/// that was not loaded from a library.
void hold_library(tarn::DevicePtr& device, const std::shared_ptr<tarn::DeviceManager>& manager);

/// Link 5: what the bytes of `device`'s streams need kept for their release function.
inline CodeOwner code_owner_of(const tarn::DevicePtr& device) noexcept {
    return device.get_deleter().keep_alive;
}

}  // namespace pytarn
