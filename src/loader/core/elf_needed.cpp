// src/loader/core/elf_needed.cpp: bounds-checked reading of an ELF object's DT_NEEDED entries.
//
// The path taken is the dynamic linker's own: the ELF header, the program headers, the
// PT_DYNAMIC segment, then the dynamic string table found through the PT_LOAD segment that
// maps it. Section headers are not used, since stripped libraries may lack them.
#include "loader/core/elf_needed.hpp"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

namespace pytarn::elf {

namespace {

using Header = ElfW(Ehdr);
using Segment = ElfW(Phdr);
using Dynamic = ElfW(Dyn);

constexpr unsigned char native_class = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char native_byte_order =
    std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;

// Real libraries have a few dozen dynamic entries and short names; the caps only keep a
// hostile file from making the reader allocate or scan without end.
constexpr std::uint64_t max_dynamic_entries = 1 << 16;
constexpr std::uint64_t max_name_length = 4096;

/// True when [offset, offset + length) lies inside [0, size), without overflowing.
constexpr bool within(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
    return offset <= size && length <= size - offset;
}

class SpanSource {
public:
    explicit SpanSource(std::span<const std::byte> image) : image_(image) {}

    std::uint64_t size() const { return image_.size(); }

    bool read(std::uint64_t offset, void* out, std::uint64_t length) const {
        if (!within(offset, length, size())) {
            return false;
        }
        if (length > 0) {  // `out` may be the null data() of an empty vector
            std::memcpy(out, image_.data() + offset, length);
        }
        return true;
    }

private:
    std::span<const std::byte> image_;
};

class FileSource {
public:
    explicit FileSource(const std::filesystem::path& file)
        : descriptor_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct stat status {};
        if (descriptor_ >= 0 && ::fstat(descriptor_, &status) == 0 && S_ISREG(status.st_mode)) {
            size_ = static_cast<std::uint64_t>(status.st_size);
        }
    }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    ~FileSource() {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
    }

    /// Zero when the file could not be opened or is not a regular file.
    std::uint64_t size() const { return size_; }

    bool read(std::uint64_t offset, void* out, std::uint64_t length) const {
        if (!within(offset, length, size())) {
            return false;
        }
        auto* bytes = static_cast<char*>(out);
        while (length > 0) {
            const ssize_t count = ::pread(descriptor_, bytes, length, static_cast<off_t>(offset));
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                return false;  // an error, or the file shrank since fstat
            }
            bytes += count;
            offset += static_cast<std::uint64_t>(count);
            length -= static_cast<std::uint64_t>(count);
        }
        return true;
    }

private:
    int descriptor_;
    std::uint64_t size_ = 0;
};

/// The file offset of the `length` bytes at virtual address `address`, when one PT_LOAD
/// segment maps all of them from the file.
std::optional<std::uint64_t> file_offset(const std::vector<Segment>& segments,
                                         std::uint64_t address, std::uint64_t length) {
    for (const Segment& segment : segments) {
        if (segment.p_type == PT_LOAD && address >= segment.p_vaddr &&
            within(address - segment.p_vaddr, length, segment.p_filesz)) {
            const std::uint64_t offset = segment.p_offset + (address - segment.p_vaddr);
            if (offset >= segment.p_offset) {  // no wrap-around
                return offset;
            }
        }
    }
    return std::nullopt;
}

/// The program headers of an ELF image of this process's class and byte order; nothing for
/// anything else or when they cannot be read whole.
template <class Source>
std::optional<std::vector<Segment>> read_segments(const Source& source) {
    Header header;
    if (!source.read(0, &header, sizeof header) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != native_class || header.e_ident[EI_DATA] != native_byte_order ||
        header.e_phentsize != sizeof(Segment) || header.e_phnum == 0 ||
        header.e_phnum == PN_XNUM) {
        return std::nullopt;
    }
    std::vector<Segment> segments(header.e_phnum);
    if (!source.read(header.e_phoff, segments.data(), segments.size() * sizeof(Segment))) {
        return std::nullopt;
    }
    return segments;
}

template <class Source>
std::vector<std::string> read_needed(const Source& source) {
    const std::optional<std::vector<Segment>> read = read_segments(source);
    if (!read) {
        return {};
    }
    const std::vector<Segment>& segments = *read;
    const auto dynamic_segment = std::find_if(segments.begin(), segments.end(), [](const Segment& s) {
        return s.p_type == PT_DYNAMIC;
    });
    if (dynamic_segment == segments.end()) {
        return {};
    }

    std::vector<Dynamic> entries(
        std::min<std::uint64_t>(dynamic_segment->p_filesz / sizeof(Dynamic), max_dynamic_entries));
    if (!source.read(dynamic_segment->p_offset, entries.data(), entries.size() * sizeof(Dynamic))) {
        return {};
    }
    std::vector<std::uint64_t> name_offsets;
    std::uint64_t strings_address = 0;
    std::uint64_t strings_size = 0;
    for (const Dynamic& entry : entries) {
        if (entry.d_tag == DT_NULL) {
            break;
        }
        if (entry.d_tag == DT_NEEDED) {
            name_offsets.push_back(entry.d_un.d_val);
        } else if (entry.d_tag == DT_STRTAB) {
            strings_address = entry.d_un.d_ptr;
        } else if (entry.d_tag == DT_STRSZ) {
            strings_size = entry.d_un.d_val;
        }
    }
    if (name_offsets.empty() || strings_size == 0) {
        return {};
    }
    const auto strings_offset = file_offset(segments, strings_address, strings_size);
    if (!strings_offset || !within(*strings_offset, strings_size, source.size())) {
        return {};
    }

    std::vector<std::string> names;
    std::string buffer;
    for (const std::uint64_t name_offset : name_offsets) {
        if (name_offset >= strings_size) {
            return {};
        }
        buffer.resize(std::min(max_name_length + 1, strings_size - name_offset));
        if (!source.read(*strings_offset + name_offset, buffer.data(), buffer.size())) {
            return {};
        }
        const std::size_t end = buffer.find('\0');
        if (end == 0 || end == std::string::npos) {
            return {};
        }
        names.emplace_back(buffer, 0, end);
    }
    return names;
}

template <class Source>
std::optional<std::string> find_truncation(const Source& source) {
    const std::optional<std::vector<Segment>> segments = read_segments(source);
    if (!segments) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < segments->size(); ++i) {
        const Segment& segment = (*segments)[i];
        if (segment.p_type == PT_LOAD && segment.p_filesz > 0 &&
            !within(segment.p_offset, segment.p_filesz, source.size())) {
            return "file too short: loadable segment " + std::to_string(i) + " needs bytes up to " +
                   std::to_string(static_cast<std::uint64_t>(segment.p_offset) + segment.p_filesz) +
                   ", but the file has " + std::to_string(source.size());
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> find_truncation(std::span<const std::byte> image) {
    return find_truncation(SpanSource(image));
}

std::optional<std::string> find_truncation(const std::filesystem::path& file) {
    return find_truncation(FileSource(file));
}

std::vector<std::string> read_needed_entries(std::span<const std::byte> image) {
    return read_needed(SpanSource(image));
}

std::vector<std::string> read_needed_entries(const std::filesystem::path& file) {
    return read_needed(FileSource(file));
}

}  // namespace pytarn::elf
