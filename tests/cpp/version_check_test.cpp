// tests/cpp/version_check_test.cpp: the import-time interpreter version rule on a table of versions.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "module/core/version_check.hpp"

namespace {

struct VersionCase {
    std::string interpreter;
    bool accepted;
    // GoogleTest finds this through the argument's type and prints the version string when a case
    // fails, instead of the bytes of the struct.
    friend void PrintTo(const VersionCase& version, std::ostream* out) {
        *out << '"' << version.interpreter << '"';
    }
};

class VersionCheck : public testing::TestWithParam<VersionCase> {};

TEST_P(VersionCheck, AcceptsOnlyTheCompiledMinorVersion) {
    EXPECT_EQ(pytarn::interpreter_version_compatible("3.11", GetParam().interpreter),
              GetParam().accepted);
}

// A matching prefix is not enough: after "3.11" the text may end or go on with a dot, a space, a
// plus or a letter, but not with another digit, so "3.110" is refused. Nothing is trimmed in
// front, so a leading space is refused too.
INSTANTIATE_TEST_SUITE_P(
    Versions, VersionCheck,
    testing::Values(VersionCase{"3.11.4 (main, Jun  1 2024, 10:00:00) [GCC 12.2.0]", true},
                    VersionCase{"3.11.0", true}, VersionCase{"3.11", true},
                    VersionCase{"3.11+", true}, VersionCase{"3.11a", true},
                    VersionCase{"3.110", false}, VersionCase{"3.119.1", false},
                    VersionCase{"3.10.2", false}, VersionCase{"3.12.0", false},
                    VersionCase{"3.1", false}, VersionCase{"", false},
                    VersionCase{"2.11.4", false}, VersionCase{" 3.11.4", false}));

}  // namespace
