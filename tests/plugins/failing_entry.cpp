// tests/plugins/failing_entry.cpp: plug-ins whose entry point is missing or fails.
//
// Built once per TARN_TEST_ENTRY_* definition, each its own library.
#include <stdexcept>
#include <string>

#include "tarn/device_manager.hpp"

namespace tarn_test {

/// Not derived from std::exception. Its destructor is this library's code, so destroying it
/// after the library is unloaded would crash.
struct PluginFailure {
    std::string reason;
    ~PluginFailure() { reason.assign("destroyed"); }
};

}  // namespace tarn_test

#if defined(TARN_TEST_ENTRY_NO_ENTRY)
/// Something exported, so the library is a plausible plug-in, but no create_manager.
TARN_PLUGIN_EXPORT int tarn_test_not_a_manager() { return 0; }
#elif defined(TARN_TEST_ENTRY_THROWS_STANDARD)
TARN_DEVICE_MANAGER_ENTRY { throw std::runtime_error("no hardware attached"); }
#elif defined(TARN_TEST_ENTRY_THROWS_OTHER)
TARN_DEVICE_MANAGER_ENTRY { throw tarn_test::PluginFailure{std::string(64, 'x')}; }
#elif defined(TARN_TEST_ENTRY_RETURNS_NULL)
TARN_DEVICE_MANAGER_ENTRY { return nullptr; }
#else
#error "define one TARN_TEST_ENTRY_* kind"
#endif
