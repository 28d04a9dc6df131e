// src/loader/core/loader.hpp: loads a device-manager plug-in by path and creates its manager.
//
// Runs on the calling thread; the Python binding calls it with the interpreter lock held, so
// two loads never overlap. The returned manager's `manager_deleter` holds the library.
#pragma once

#include <filesystem>
#include <memory>

#include "tarn/device_manager.hpp"

namespace pytarn {

/// Checks that `path` names a regular file (symbolic links followed), makes its directory the
/// process's directory for plug-in dependencies, loads the library and calls its
/// `create_manager`. The result is empty when `create_manager` returned null. Every message
/// names `path` as given, never its canonical form.
std::shared_ptr<tarn::DeviceManager> get_device_manager(const std::filesystem::path& path);

}  // namespace pytarn
