// tests/plugins/with_helper.cpp: a plug-in that needs a library of its own directory.
//
// Built without RUNPATH, so the dynamic linker alone cannot find that library; the module's
// loader must provide it from the plug-in's directory.
#include <filesystem>
#include <string>

#include "tarn/device_manager.hpp"

extern "C" const char* tarn_test_helper_text();

namespace {

class HelperManager final : public tarn::DeviceManager {
public:
    std::string info() override { return tarn_test_helper_text(); }
    std::filesystem::path location() override { return {}; }
    std::string list_devices() override { return ""; }
    std::string get_device_options() override { return ""; }
    tarn::DevicePtr create_device(const std::string&) override { return {}; }
};

}  // namespace

TARN_DEVICE_MANAGER_ENTRY { return new HelperManager(); }
