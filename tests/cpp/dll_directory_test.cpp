// tests/cpp/dll_directory_test.cpp: the directory set for plug-in dependencies, and their loading.
//
// The directory is process-wide, as on Windows; each test sets the one it needs and clears it.
#include "loader/core/dll_directory.hpp"

#include <dlfcn.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using pytarn::platform::dll_directory;
using pytarn::platform::load_dependencies;
using pytarn::platform::SetDllDirectoryA;

// Sets, replaces and clears the process-wide directory, then loads a built plug-in's dependencies
// from it and asks the dynamic linker which libraries are mapped. The object load_dependencies
// returns owns the libraries it opened, so they stay loaded at least as long as it lives. Mapped
// libraries are shared by the whole process, so a test that leaves a helper loaded would change
// the outcome of the others.
const std::filesystem::path helper_directory = TARN_TEST_HELPER_DIR;
const std::filesystem::path plugin = helper_directory / "libtarn_test_with_helper.so";

// RTLD_NOLOAD yields a handle only for a library already mapped, but that handle counts as a
// reference. Without the dlclose, asking would itself keep the library loaded and the later unload
// checks would fail.
bool loaded(const char* soname) {
    void* handle = ::dlopen(soname, RTLD_LAZY | RTLD_NOLOAD);
    if (handle != nullptr) {
        ::dlclose(handle);
    }
    return handle != nullptr;
}

class DllDirectory : public testing::Test {
protected:
    void TearDown() override { SetDllDirectoryA(nullptr); }
};

TEST_F(DllDirectory, RecordsReplacesAndClearsTheDirectory) {
    EXPECT_TRUE(SetDllDirectoryA("/first"));
    EXPECT_EQ(dll_directory(), "/first");
    EXPECT_TRUE(SetDllDirectoryA("relative/second"));
    EXPECT_EQ(dll_directory(), "relative/second");
    EXPECT_TRUE(SetDllDirectoryA(""));
    EXPECT_EQ(dll_directory(), "");
    // A directory is set again first, so that the empty result below is the work of the null
    // pointer and not left over from the empty string.
    EXPECT_TRUE(SetDllDirectoryA("/third"));
    EXPECT_TRUE(SetDllDirectoryA(nullptr));
    EXPECT_EQ(dll_directory(), "");
}

TEST_F(DllDirectory, WithoutADirectoryTheDependenciesAreNotFound) {
    EXPECT_TRUE(load_dependencies(plugin).paths().empty());
    EXPECT_EQ(::dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL), nullptr);
    EXPECT_THAT(::dlerror(), testing::HasSubstr("libtarn_test_helper"));
}

TEST_F(DllDirectory, LoadsTheDependencyChainDeepestFirstAndUnloadsItWithTheOwner) {
    // A helper that is already mapped would be skipped by load_dependencies, and the list of paths
    // expected below would come out shorter.
    ASSERT_FALSE(loaded("libtarn_test_helper.so"));
    SetDllDirectoryA(helper_directory.c_str());
    {
        const auto dependencies = load_dependencies(plugin);
        // The helper itself needs the base library, so the base has to be mapped first for the
        // helper's own dlopen to find it.
        EXPECT_THAT(dependencies.paths(), testing::ElementsAre(helper_directory / "libtarn_test_helper_base.so",
                                                                helper_directory / "libtarn_test_helper.so"));
        EXPECT_TRUE(loaded("libtarn_test_helper.so"));

        // Already loaded, so a second load of the same plug-in's dependencies opens nothing.
        EXPECT_TRUE(load_dependencies(plugin).paths().empty());

        void* library = ::dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << ::dlerror();
        // Closing the dependencies first is safe: the plug-in's own reference keeps them.
        ::dlclose(library);
    }
    EXPECT_FALSE(loaded("libtarn_test_helper.so"));
    EXPECT_FALSE(loaded("libtarn_test_helper_base.so"));
}

TEST_F(DllDirectory, FilesThatAreNotLibrariesLoadNothing) {
    SetDllDirectoryA(helper_directory.c_str());
    const auto text = std::filesystem::path(testing::TempDir()) / "not_a_library.so";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(text) << "just text\n";
    EXPECT_TRUE(load_dependencies(text).paths().empty());
    EXPECT_TRUE(load_dependencies(helper_directory).paths().empty());
    EXPECT_TRUE(load_dependencies(helper_directory / "missing.so").paths().empty());
    std::filesystem::remove(text);
}

}  // namespace
