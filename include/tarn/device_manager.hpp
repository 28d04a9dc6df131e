// include/tarn/device_manager.hpp: the manager interface every plug-in library implements.
//
// This header is a library boundary, like device.hpp. A plug-in exports one C-linkage entry
// point, `create_manager`, that returns a new manager whose ownership passes to the caller;
// the loader wraps it in a `std::shared_ptr` whose `manager_deleter` keeps the plug-in's
// library loaded until the manager has been deleted by the plug-in's own code.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <boost/dll/shared_library.hpp>

#include "tarn/device.hpp"

namespace tarn {

struct DeviceManager : std::enable_shared_from_this<DeviceManager> {
    virtual ~DeviceManager() = default;

    /// A description of the plug-in, handed to Python as UTF-8 text.
    virtual std::string info() = 0;
    /// Where the plug-in lives.
    virtual std::filesystem::path location() = 0;
    /// The devices this manager can create, as UTF-8 text of the plug-in's own format.
    virtual std::string list_devices() = 0;
    /// The options `create_device` accepts, as UTF-8 text of the plug-in's own format.
    virtual std::string get_device_options() = 0;
    /// A new device, or an empty pointer. The plug-in fills the deleter's `keep_alive`
    /// with whatever must outlive the device.
    virtual DevicePtr create_device(const std::string& options) = 0;
};

/// Deleter of the loader's `std::shared_ptr<DeviceManager>`. The shared pointer destroys this
/// deleter (and with it the library reference) only after it has deleted the manager, so the
/// manager's destructor always runs while its code is still mapped.
struct manager_deleter {
    std::shared_ptr<boost::dll::shared_library> library;

    void operator()(DeviceManager* manager) const noexcept { delete manager; }
};

/// Type of the entry point the loader imports under the name `create_manager`.
using create_manager_fn = DeviceManager*();

}  // namespace tarn

#if defined(_WIN32)
#define TARN_PLUGIN_EXPORT extern "C" __declspec(dllexport)
#else
#define TARN_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

/// Declares a plug-in's entry point with the name and linkage the loader looks for:
///     TARN_DEVICE_MANAGER_ENTRY { return new MyManager(); }
#define TARN_DEVICE_MANAGER_ENTRY TARN_PLUGIN_EXPORT tarn::DeviceManager* create_manager()
