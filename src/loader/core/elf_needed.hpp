// src/loader/core/elf_needed.hpp: reads the names of the shared libraries an ELF object needs.
//
// The loader uses these names to find a plug-in's own dependencies before the dynamic linker
// looks for them. The input is any file a user passed as a plug-in, so the reader trusts
// nothing in it: every offset and size is checked against the data, and anything it cannot
// make sense of yields no names rather than an error. The dynamic linker then reports the
// real problem when the file is loaded.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace pytarn::elf {

/// The DT_NEEDED entries of an ELF image of this process's class and byte order, in the order
/// the image lists them; empty for anything else, malformed or not.
std::vector<std::string> read_needed_entries(std::span<const std::byte> image);

/// The same for a file, reading only the headers and tables involved; empty when the file
/// cannot be read.
std::vector<std::string> read_needed_entries(const std::filesystem::path& file);

}  // namespace pytarn::elf
