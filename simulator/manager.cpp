// simulator/manager.cpp: the simulator's device manager, its entry point and its own location.
#include <dlfcn.h>

#include <mutex>
#include <system_error>

#include "simulator.hpp"

namespace tarn_simulator {

namespace {

/// Any object of this library: dladdr on its address names the library file.
const char library_anchor = 0;

}  // namespace

std::filesystem::path library_location() {
    Dl_info found{};
    if (dladdr(&library_anchor, &found) == 0 || found.dli_fname == nullptr) {
        return {};
    }
    std::error_code error;
    auto path = std::filesystem::weakly_canonical(found.dli_fname, error);
    return error ? std::filesystem::path(found.dli_fname) : path;
}

void pin_library() {
    static std::once_flag pinned;
    std::call_once(pinned, [] {
        // The handle is never closed, and RTLD_NODELETE keeps the library mapped even after
        // the loader's own handle is closed. When this code sits in an executable (the unit
        // tests) there is nothing to pin and the call fails harmlessly.
        Dl_info found{};
        if (dladdr(&library_anchor, &found) != 0 && found.dli_fname != nullptr) {
            dlopen(found.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
        }
    });
}

std::string SimulatorManager::info() {
    return "TARN device simulator " TARN_SIMULATOR_VERSION
           ": simulated devices with registers, memory and pattern read streams";
}

std::filesystem::path SimulatorManager::location() { return library_location(); }

std::string SimulatorManager::list_devices() {
    return "[{\"model\": \"tarn-simulator\", \"version\": \"" TARN_SIMULATOR_VERSION "\", "
           "\"description\": \"register file, trigger counter, device memory and a read stream "
           "of a verifiable pattern\", \"patterns\": [\"counter\", \"ramp\", \"sine\"], "
           "\"modes\": [\"owned\", \"borrowed\"], "
           "\"example\": \"name=sim0 pattern=counter rate=0\"}]";
}

std::string SimulatorManager::get_device_options() { return device_options_json(); }

tarn::DevicePtr SimulatorManager::create_device(const std::string& options) {
    auto device = std::make_unique<SimulatedDevice>(parse_options(options));
    // A manager not owned by a shared pointer has no owners to outlive: nothing to hold.
    return tarn::DevicePtr(device.release(), tarn::device_deleter{weak_from_this().lock()});
}

}  // namespace tarn_simulator

TARN_DEVICE_MANAGER_ENTRY { return std::make_unique<tarn_simulator::SimulatorManager>().release(); }
