// src/module/core/version_check.hpp: whether a running interpreter can load a module built for another.
#pragma once

#include <string_view>

namespace pytarn {

/// True when `interpreter_version` (as `Py_GetVersion` gives it) begins with
/// `compiled_version` ("3.11") and the character after that prefix is not a digit, so that
/// "3.11.4 (main...)" matches and "3.110" or "3.10.2" do not.
bool interpreter_version_compatible(std::string_view compiled_version,
                                    std::string_view interpreter_version) noexcept;

}  // namespace pytarn
