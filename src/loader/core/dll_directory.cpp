// src/loader/core/dll_directory.cpp: Linux form of SetDllDirectoryA and the loading it implies.
#include "loader/core/dll_directory.hpp"

#include <dlfcn.h>

#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "loader/core/elf_needed.hpp"

namespace pytarn::platform {

namespace {

std::mutex directory_mutex;
std::string directory_set;  // guarded by directory_mutex

// Plug-in dependency trees are shallow; the bound only stops a pathological tree.
constexpr int max_depth = 16;

void load_needed(const std::filesystem::path& directory, const std::filesystem::path& library,
                 int depth, std::set<std::string>& seen, LoadedDependencies& loaded) {
    for (const std::string& name : elf::read_needed_entries(library)) {
        // A name with a slash is a path the dynamic linker opens as it stands.
        if (name.find('/') != std::string::npos || !seen.insert(name).second) {
            continue;
        }
        // The dynamic linker binds a needed name to a loaded library of that SONAME before it
        // searches anywhere, as Windows uses a loaded module of the same name: leave it be.
        if (void* present = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
            ::dlclose(present);
            continue;
        }
        std::filesystem::path candidate = directory / name;
        std::error_code error;
        if (!std::filesystem::is_regular_file(candidate, error)) {
            continue;
        }
        if (depth < max_depth) {
            load_needed(directory, candidate, depth + 1, seen, loaded);
        }
        // Local scope suffices: the needing library's own lookup scope includes its
        // dependencies, and nothing else should bind to these symbols.
        LoadedDependencies::Handle handle(::dlopen(candidate.c_str(), RTLD_LAZY | RTLD_LOCAL));
        if (handle) {
            loaded.add(std::move(handle), std::move(candidate));
        }
    }
}

}  // namespace

bool SetDllDirectoryA(const char* directory) noexcept {
    const std::lock_guard lock(directory_mutex);
    try {
        directory_set = directory != nullptr ? directory : "";
    } catch (...) {  // out of memory: no directory rather than a stale one
        directory_set.clear();
        return false;
    }
    return true;
}

std::string dll_directory() {
    const std::lock_guard lock(directory_mutex);
    return directory_set;
}

void LoadedDependencies::Closer::operator()(void* handle) const noexcept { ::dlclose(handle); }

LoadedDependencies& LoadedDependencies::operator=(LoadedDependencies&& other) noexcept {
    if (this != &other) {
        close_all();
        handles_ = std::move(other.handles_);
        paths_ = std::move(other.paths_);
    }
    return *this;
}

LoadedDependencies::~LoadedDependencies() { close_all(); }

void LoadedDependencies::add(Handle handle, std::filesystem::path path) {
    handles_.push_back(std::move(handle));
    paths_.push_back(std::move(path));
}

void LoadedDependencies::close_all() noexcept {
    while (!handles_.empty()) {
        handles_.pop_back();
    }
    paths_.clear();
}

LoadedDependencies load_dependencies(const std::filesystem::path& library) {
    LoadedDependencies loaded;
    const std::filesystem::path directory = dll_directory();
    if (!directory.empty()) {
        std::set<std::string> seen;
        load_needed(directory, library, 0, seen, loaded);
    }
    return loaded;
}

}  // namespace pytarn::platform
