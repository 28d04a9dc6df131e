// src/loader/core/loader.cpp: the steps of a plug-in load, each with its own failure message.
//
// Ownership: the library's LibraryHandle aliases a `LoadedPlugin`, which also owns the
// dependencies opened for it from the plug-in's directory. The only reference that outlives
// this call is the manager's, the first link of the chain in code_lifetime.hpp.
#include "loader/core/loader.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include <boost/dll/import.hpp>

#include "lifetime/core/code_lifetime.hpp"
#include "loader/core/dll_directory.hpp"
#include "loader/core/elf_needed.hpp"

namespace pytarn {

namespace {

struct LoadedPlugin {
    explicit LoadedPlugin(const std::filesystem::path& path)
        : dependencies(platform::load_dependencies(path)),
          library(boost::dll::fs::path(path.native())) {}

    // Declared first so that it is destroyed last, after the library that needs it.
    platform::LoadedDependencies dependencies;
    boost::dll::shared_library library;
};

LibraryHandle load_library(const std::filesystem::path& path) {
    auto plugin = std::make_shared<LoadedPlugin>(path);
    return {plugin, &plugin->library};
}

/// The name of the type of the exception being handled, for a failure that is not a
/// standard exception. Must be called inside a handler, while the thrower's library (where
/// the type information lives) is loaded.
std::string current_exception_type() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) {
        return "unknown type";
    }
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
    return status == 0 && demangled ? demangled.get() : type->name();
}

}  // namespace

std::shared_ptr<tarn::DeviceManager> get_device_manager(const std::filesystem::path& path) {
    const std::string path_text = path.string();

    if (!std::filesystem::exists(path)) {
        throw std::runtime_error("Device Manager not found: " + path_text);
    }
    const std::filesystem::path canonical = std::filesystem::canonical(path);
    if (!std::filesystem::is_regular_file(std::filesystem::status(canonical))) {
        throw std::runtime_error("Not a regular file: " + path_text);
    }

    // Stays in effect after this call, as the Windows call does: the directory is process-wide.
    platform::SetDllDirectoryA(path.parent_path().string().c_str());

    // Reported as the dynamic linker reports the files it refuses, before it can map one whose
    // segments run past its end and fault (SIGBUS) on reading them.
    if (const auto truncation = elf::find_truncation(path)) {
        throw std::runtime_error("boost::dll::shared_library::load() failed (" + path_text + ": " +
                                 *truncation + ")");
    }
    LibraryHandle lib = load_library(path);
    if (!lib->has("create_manager")) {
        throw std::runtime_error("Device Manager does not have create_manager function: " +
                                 path_text);
    }

    std::shared_ptr<tarn::DeviceManager> result;
    {
        // The imported function holds a reference of its own to the library; it goes at the
        // end of this block, leaving `lib` and the result's deleter.
        const auto create_manager = boost::dll::import<tarn::create_manager_fn>(*lib, "create_manager");
        // Both handlers build their message and throw while `lib` still holds the library: the
        // exception thrown by the plug-in, whose type information, what() and destructor are
        // the plug-in's code, dies when the handler is left, before `lib` is released.
        try {
            result = own_manager(create_manager(), lib);
        } catch (const std::exception& error) {
            throw std::runtime_error("Failed to create manager: " + path_text + " " + error.what());
        } catch (...) {
            throw std::runtime_error("Failed to create manager: " + path_text +
                                     " non-standard exception of type " + current_exception_type());
        }
    }
    return result;
}

}  // namespace pytarn
