// src/module/core/version_check.cpp: the import-time interpreter version rule.
#include "module/core/version_check.hpp"

namespace pytarn {

// Tests the prefix first, then the single character after it, so a module built for 3.1 rejects
// 3.11.4.
bool interpreter_version_compatible(std::string_view compiled_version,
                                    std::string_view interpreter_version) noexcept {
    if (!interpreter_version.starts_with(compiled_version)) {
        return false;
    }
    // With equal lengths no character follows the prefix, and the index below would be out of
    // range.
    if (interpreter_version.size() == compiled_version.size()) {
        return true;
    }
    const char next = interpreter_version[compiled_version.size()];
    return next < '0' || next > '9';
}

}  // namespace pytarn
