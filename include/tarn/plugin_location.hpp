// include/tarn/plugin_location.hpp: where the plug-in library that includes this header lives,
// for `DeviceManager::location()`:
//
//     std::filesystem::path location() override { return tarn::plugin_location(); }
#pragma once

#include <filesystem>
#include <system_error>

#include <boost/dll/runtime_symbol_info.hpp>

namespace tarn {
namespace {

/// The file of the library this call is compiled into, as the dynamic loader names it (the
/// path the loader opened), or an empty path when the loader cannot tell.
///
/// Internal linkage: every library gets its own copy, so the address asked about always lies
/// in the library that asks, even when several plug-ins are loaded into one process or a
/// plug-in is built without hidden visibility.
inline std::filesystem::path plugin_location() {
    std::error_code error;
    std::filesystem::path found = boost::dll::symbol_location_ptr(&plugin_location, error);
    return error ? std::filesystem::path() : found;
}

}  // namespace
}  // namespace tarn
