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
#include <optional>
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

/// What is missing when a loadable segment of an ELF image of this process's class and byte
/// order runs past the end of the image (a truncated copy): the dynamic linker would map the
/// segment whole and fault on reading the part that is not there. Nothing for an image whose
/// segments all lie inside it, and for anything it cannot read as such an image, which the
/// dynamic linker then refuses itself.
std::optional<std::string> find_truncation(std::span<const std::byte> image);

/// The same for a file.
std::optional<std::string> find_truncation(const std::filesystem::path& file);

}  // namespace pytarn::elf
