// src/loader/core/dll_directory.hpp: the process's extra directory for plug-ins' own libraries.
//
// On Windows the loader hands a plug-in's directory to the kernel's SetDllDirectoryA, and the
// system then finds the DLLs the plug-in depends on there. Linux has no such call: a library's
// dependencies are searched only along its RUNPATH, LD_LIBRARY_PATH and the system paths. This
// layer gives the same effect. `SetDllDirectoryA` records the directory for the whole process,
// and `load_dependencies` opens, from that directory, the libraries a plug-in needs before
// the plug-in itself is opened; the dynamic linker then binds the plug-in to the copies
// already loaded (it matches a needed name against the SONAME of every loaded library). A
// Windows build would call the kernel's function here and load nothing ahead.
//
// Both functions may be called from any thread; the recorded directory is guarded by a
// mutex of this file.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace pytarn::platform {

/// Makes `directory` the directory in which the dependencies of libraries loaded from now on
/// are looked for first, replacing the one set before; "" or null sets none. A relative
/// directory is taken relative to the working directory at load time. Always succeeds.
bool SetDllDirectoryA(const char* directory) noexcept;

/// The directory set last, "" when none.
std::string dll_directory();

/// Owns the libraries opened by `load_dependencies` and closes them, last opened first, when
/// destroyed. Keep it until the library that needs them has been unloaded.
class LoadedDependencies {
public:
    struct Closer {
        void operator()(void* handle) const noexcept;
    };
    /// A handle returned by dlopen.
    using Handle = std::unique_ptr<void, Closer>;

    LoadedDependencies() = default;
    LoadedDependencies(LoadedDependencies&&) noexcept = default;
    LoadedDependencies& operator=(LoadedDependencies&& other) noexcept;
    ~LoadedDependencies();

    void add(Handle handle, std::filesystem::path path);

    /// The libraries opened, in the order they were opened.
    const std::vector<std::filesystem::path>& paths() const noexcept { return paths_; }

private:
    void close_all() noexcept;

    std::vector<Handle> handles_;
    std::vector<std::filesystem::path> paths_;
};

/// Opens, from the directory set with `SetDllDirectoryA`, each library that `library` needs
/// (and, first, what each of those needs from there) unless a library of that name is loaded
/// already. Nothing is opened when no directory is set or `library` is not a readable ELF
/// object; a dependency that fails to open is skipped, so that loading `library` reports it.
LoadedDependencies load_dependencies(const std::filesystem::path& library);

}  // namespace pytarn::platform
