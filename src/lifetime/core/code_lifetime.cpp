// src/lifetime/core/code_lifetime.cpp: the links of the chain that keeps a plug-in's code mapped.
#include "lifetime/core/code_lifetime.hpp"

#include <utility>

namespace pytarn {

namespace {

/// What a device's `keep_alive` becomes: the plug-in's own reference, then the library.
struct LibraryHold {
    LibraryHold(LibraryHandle held_library, CodeOwner plug_in_reference) noexcept
        : library(std::move(held_library)), keep_alive(std::move(plug_in_reference)) {}

    LibraryHandle library;
    CodeOwner keep_alive;  // released first: members go in reverse order
};

}  // namespace

std::shared_ptr<tarn::DeviceManager> own_manager(tarn::DeviceManager* manager, LibraryHandle library) {
    return std::shared_ptr<tarn::DeviceManager>(manager, tarn::manager_deleter{std::move(library)});
}

void hold_library(tarn::DevicePtr& device, const std::shared_ptr<tarn::DeviceManager>& manager) {
    const auto* owner = std::get_deleter<tarn::manager_deleter>(manager);
    if (device && owner != nullptr) {
        CodeOwner& keep_alive = device.get_deleter().keep_alive;
        keep_alive = std::make_shared<LibraryHold>(owner->library, std::move(keep_alive));
    }
}

}  // namespace pytarn
