// tests/cpp/elf_needed_test.cpp: the DT_NEEDED reader on real libraries and on broken images.
#include "loader/core/elf_needed.hpp"

#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using pytarn::elf::read_needed_entries;
using testing::ElementsAre;
using testing::IsEmpty;

/// A minimal shared object as the dynamic linker sees it: one PT_LOAD mapping the whole file
/// at a non-zero address, a PT_DYNAMIC, the dynamic entries and the string table last.
struct Image {
    // Being non-zero, it keeps addresses and file offsets apart: a reader that took the address in
    // DT_STRTAB for a file offset would land far past the end of the image.
    static constexpr std::uint64_t load_address = 0x10000;

    // Positions in the image are kept as offsets, not pointers, so a copied or resized Image still
    // finds its own parts.
    std::vector<std::byte> bytes;
    std::size_t dynamic_offset = 0;
    std::size_t strings_offset = 0;

    // Worked for 64-bit and two_names: the header takes 64 bytes and two segments 112, so the
    // dynamic entries start at 176. Five entries of 16 bytes put the strings at 256, and the 28
    // bytes of strings end the file at 284.
    explicit Image(const std::vector<std::string>& needed) {
        // The table opens with a NUL, so offset 0 is the empty string and the first name starts at
        // 1; with two_names the second starts at 15.
        std::string strings(1, '\0');
        std::vector<ElfW(Dyn)> entries;
        for (const std::string& name : needed) {
            entries.push_back({DT_NEEDED, {strings.size()}});
            strings += name;
            strings += '\0';
        }
        dynamic_offset = sizeof(ElfW(Ehdr)) + 2 * sizeof(ElfW(Phdr));
        // The 3 counts the DT_STRTAB, DT_STRSZ and DT_NULL entries added just below. The offset
        // has to be known before them, since DT_STRTAB stores an address derived from it.
        strings_offset = dynamic_offset + (entries.size() + 3) * sizeof(ElfW(Dyn));
        entries.push_back({DT_STRTAB, {load_address + strings_offset}});
        entries.push_back({DT_STRSZ, {strings.size()}});
        entries.push_back({DT_NULL, {0}});
        bytes.resize(strings_offset + strings.size());

        ElfW(Ehdr)& header = *header_at();
        std::memcpy(header.e_ident, ELFMAG, SELFMAG);
        // ElfW picks the structures of the platform's own word size, so the class and byte order
        // written here have to follow the build.
        header.e_ident[EI_CLASS] = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
        header.e_ident[EI_DATA] = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
        header.e_ident[EI_VERSION] = EV_CURRENT;
        header.e_type = ET_DYN;
        header.e_phoff = sizeof(ElfW(Ehdr));
        header.e_phentsize = sizeof(ElfW(Phdr));
        header.e_phnum = 2;
        *segment(0) = {};
        segment(0)->p_type = PT_LOAD;
        segment(0)->p_vaddr = load_address;
        // The cleared p_offset stays 0, so the address load_address + n lies at file offset n.
        segment(0)->p_filesz = segment(0)->p_memsz = bytes.size();
        *segment(1) = {};
        segment(1)->p_type = PT_DYNAMIC;
        segment(1)->p_offset = dynamic_offset;
        segment(1)->p_vaddr = load_address + dynamic_offset;
        segment(1)->p_filesz = segment(1)->p_memsz = entries.size() * sizeof(ElfW(Dyn));
        std::memcpy(bytes.data() + dynamic_offset, entries.data(), entries.size() * sizeof(ElfW(Dyn)));
        std::memcpy(bytes.data() + strings_offset, strings.data(), strings.size());
    }

    ElfW(Ehdr)* header_at() { return reinterpret_cast<ElfW(Ehdr)*>(bytes.data()); }
    ElfW(Phdr)* segment(std::size_t index) {
        return reinterpret_cast<ElfW(Phdr)*>(bytes.data() + sizeof(ElfW(Ehdr))) + index;
    }
    // Returns the first entry with the tag, so DT_NEEDED gives the first name. The loop has no end
    // check: the tag must be present, and an entry that was retagged can no longer be found by its
    // old tag.
    ElfW(Dyn)* entry_tagged(ElfW(Sxword) tag) {
        for (auto* entry = reinterpret_cast<ElfW(Dyn)*>(bytes.data() + dynamic_offset);; ++entry) {
            if (entry->d_tag == tag) {
                return entry;
            }
        }
    }
};

const std::vector<std::string> two_names{"libfirst.so.1", "libsecond.so"};

TEST(ElfNeededEntries, ReadsTheNamesOfAWellFormedImageInOrder) {
    Image image(two_names);
    EXPECT_EQ(read_needed_entries(image.bytes), two_names);
}

// One edit to an otherwise valid image; name also becomes the last part of the test's name, so it
// has to be unique and alphanumeric.
struct Damage {
    const char* name;
    std::function<void(Image&)> apply;
};

class DamagedImage : public testing::TestWithParam<Damage> {};

// The reader gives all names or none. EmptyName spoils only the first entry, yet the intact second
// name must not be returned either.
TEST_P(DamagedImage, YieldsNoNames) {
    Image image(two_names);
    GetParam().apply(image);
    EXPECT_THAT(read_needed_entries(image.bytes), IsEmpty());
}

// Equals 2^64 - 8, so adding a size of 8 or more wraps around. With two 64-bit segment headers,
// huge + 112 becomes 104, which a check on the sum alone would accept as inside the 284-byte
// image.
constexpr std::uint64_t huge = ~std::uint64_t{0} - 7;

// Most cases break one rule. Retagging to DT_DEBUG keeps the entry count but hides the entry; a
// string table at address 8 lies below the load address, so subtracting would wrap;
// LastNameUnterminated cuts the table from 28 bytes to 27, leaving the final NUL outside.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedImage,
    testing::Values(
        Damage{"Empty", [](Image& i) { i.bytes.clear(); }},
        Damage{"ShorterThanHeader", [](Image& i) { i.bytes.resize(sizeof(ElfW(Ehdr)) - 1); }},
        Damage{"BadMagic", [](Image& i) { i.header_at()->e_ident[EI_MAG1] = 'X'; }},
        Damage{"ForeignClass", [](Image& i) {
                   i.header_at()->e_ident[EI_CLASS] = sizeof(void*) == 8 ? ELFCLASS32 : ELFCLASS64;
               }},
        Damage{"ForeignByteOrder", [](Image& i) {
                   // XOR with the difference of the two values turns either one into the other, so
                   // the case works on both byte orders.
                   i.header_at()->e_ident[EI_DATA] ^= (ELFDATA2LSB ^ ELFDATA2MSB);
               }},
        Damage{"WrongSegmentEntrySize", [](Image& i) { i.header_at()->e_phentsize += 1; }},
        Damage{"NoSegments", [](Image& i) { i.header_at()->e_phnum = 0; }},
        Damage{"ExtendedSegmentCount", [](Image& i) { i.header_at()->e_phnum = PN_XNUM; }},
        Damage{"SegmentsPastEnd", [](Image& i) { i.header_at()->e_phoff = i.bytes.size() - 8; }},
        Damage{"SegmentOffsetWrapsAround", [](Image& i) { i.header_at()->e_phoff = huge; }},
        Damage{"NoDynamicSegment", [](Image& i) { i.segment(1)->p_type = PT_NOTE; }},
        Damage{"DynamicOffsetWrapsAround", [](Image& i) { i.segment(1)->p_offset = huge; }},
        Damage{"DynamicSizePastEnd", [](Image& i) { i.segment(1)->p_filesz = huge; }},
        Damage{"NoStringTable", [](Image& i) { i.entry_tagged(DT_STRTAB)->d_tag = DT_DEBUG; }},
        Damage{"NoStringTableSize", [](Image& i) { i.entry_tagged(DT_STRSZ)->d_tag = DT_DEBUG; }},
        Damage{"StringTableBelowLoad", [](Image& i) { i.entry_tagged(DT_STRTAB)->d_un.d_ptr = 8; }},
        Damage{"StringTablePastLoad", [](Image& i) { i.segment(0)->p_filesz = i.strings_offset + 4; }},
        Damage{"StringTableSizeHuge", [](Image& i) { i.entry_tagged(DT_STRSZ)->d_un.d_val = huge; }},
        Damage{"LoadOffsetWrapsAround", [](Image& i) { i.segment(0)->p_offset = huge; }},
        Damage{"LoadLargerThanFile", [](Image& i) {
                   // Segment and string table grow together and still agree with each other, both
                   // ending at 348 for a 64-bit image. Only a comparison with the real file size
                   // of 284 rejects them.
                   i.segment(0)->p_filesz += 64;
                   i.entry_tagged(DT_STRSZ)->d_un.d_val += 64;
               }},
        Damage{"NameOffsetAtTableEnd", [](Image& i) {
                   // The offset equals the table size, 28, which is the first position outside the
                   // table.
                   i.entry_tagged(DT_NEEDED)->d_un.d_val = i.entry_tagged(DT_STRSZ)->d_un.d_val;
               }},
        Damage{"EmptyName", [](Image& i) { i.entry_tagged(DT_NEEDED)->d_un.d_val = 0; }},
        Damage{"LastNameUnterminated", [](Image& i) { i.entry_tagged(DT_STRSZ)->d_un.d_val -= 1; }}),
    [](const testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

// The strings come last and the headers keep their full sizes, so even the longest prefix, which
// lacks just the final NUL, contradicts them.
TEST(ElfNeededEntries, EveryTruncationYieldsNoNames) {
    const Image image(two_names);
    for (std::size_t length = 0; length < image.bytes.size(); ++length) {
        EXPECT_THAT(read_needed_entries(std::span(image.bytes).first(length)), IsEmpty())
            << "truncated to " << length << " bytes";
    }
}

TEST(ElfNeededEntries, RandomCorruptionNeverYieldsAnEmptyOrUnterminatedName) {
    // The fixed seed repeats the same damage on each run with the same library, so a failure can
    // be reproduced.
    std::mt19937 random(12345);
    const Image pristine(two_names);
    std::uniform_int_distribution<std::size_t> position(0, pristine.bytes.size() - 1);
    for (int round = 0; round < 20000; ++round) {
        Image image = pristine;
        for (int flip = 0; flip < 3; ++flip) {
            // Overwrites a byte with the low 8 bits of a random number. A position may repeat or
            // get its old value back, so up to three bytes differ.
            image.bytes[position(random)] = static_cast<std::byte>(random());
        }
        // Damage may miss what the reader looks at or change a letter of a name, so names may come
        // back, even altered; only their form is checked.
        for (const std::string& name : read_needed_entries(image.bytes)) {
            EXPECT_FALSE(name.empty());
            EXPECT_EQ(name.find('\0'), std::string::npos);
        }
    }
}

// A file that cannot be opened gives an empty vector.
std::vector<std::byte> file_bytes(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    std::vector<char> chars((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    std::vector<std::byte> bytes(chars.size());
    std::memcpy(bytes.data(), chars.data(), chars.size());
    return bytes;
}

TEST(ElfNeededEntries, ReadsBuiltLibrariesFromFileAndFromMemoryAlike) {
    const std::filesystem::path directory = TARN_TEST_HELPER_DIR;
    const auto plugin = directory / "libtarn_test_with_helper.so";
    const auto helper = directory / "libtarn_test_helper.so";

    EXPECT_THAT(read_needed_entries(plugin), testing::Contains("libtarn_test_helper.so"));
    EXPECT_THAT(read_needed_entries(helper), testing::Contains("libtarn_test_helper_base.so"));
    EXPECT_EQ(read_needed_entries(plugin), read_needed_entries(file_bytes(plugin)));
    // The base library ends the chain. It may still need system libraries, so the check rules out
    // only names of the test's own helpers.
    EXPECT_THAT(read_needed_entries(directory / "libtarn_test_helper_base.so"),
                testing::Not(testing::Contains(testing::HasSubstr("tarn_test"))));
}

TEST(ElfNeededEntries, UnreadableFilesYieldNoNames) {
    EXPECT_THAT(read_needed_entries(std::filesystem::path(TARN_TEST_HELPER_DIR)), IsEmpty());
    EXPECT_THAT(read_needed_entries(std::filesystem::path(TARN_TEST_HELPER_DIR) / "missing.so"), IsEmpty());
    // This device opens and delivers bytes without end, so a reader that read to the end of the
    // file before checking it would not return.
    EXPECT_THAT(read_needed_entries(std::filesystem::path("/dev/zero")), IsEmpty());
}

}  // namespace
