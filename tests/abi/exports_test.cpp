// The shared library's export table: exactly the fifteen host functions, nothing else.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "rmspi.h"

namespace {

// Checks the built library from two sides: its bytes on disk, parsed as ELF, and the loaded
// object, queried through dlopen and dlsym. For the first, librarySymbols picks the 32- or 64-bit
// layout and dynamicSymbols flattens the table into DynamicSymbol records, which the test filters
// and compares with this set in both directions. The loading tests then look names up as a host
// would. Parse errors are recorded as non-fatal test failures, so the walk carries on with zeroed
// structures or skips the entry.
const std::set<std::string> kExports = {
    "_Open",         "_Close",        "GetVersionInfo", "GetDeviceInfo",   "GetGammaInfo",
    "GetDeviceStatus", "GetKeyStatus", "PowerControl",  "CarriageHome",    "SetParameters",
    "GetParameters", "StartScan",     "ReadScannedData", "StopScan",       "TestEntry",
};

// Symbols the linker defines in every shared object; they carry no code of ours.
const std::set<std::string> kLinkerSymbols = {"_init", "_fini", "_edata", "_end", "__bss_start"};

// One symbol in a form common to Elf32_Sym and Elf64_Sym. The name is a copy because the image is
// a local of librarySymbols and is gone when the records are used.
struct DynamicSymbol {
    std::string name;
    unsigned binding;
    unsigned type;
    unsigned visibility;
    // False for imports, which sit in the same table with section index SHN_UNDEF.
    bool defined;
};

// An unopenable file gives an empty vector, which librarySymbols turns into a failure.
std::vector<char> readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Copies a T out of the image at `offset`, or fails the test when it lies outside.
template <typename T>
T at(const std::vector<char>& image, std::size_t offset) {
    T value{};
    // The offset is compared first because the subtraction is unsigned: with a 100-byte image and
    // offset 120 it would wrap to a huge value and pass.
    if (offset > image.size() || image.size() - offset < sizeof(T)) {
        ADD_FAILURE() << "ELF structure beyond the end of the file at " << offset;
        return value;
    }
    // Copied rather than cast, since the offset need not be aligned for T.
    std::memcpy(&value, image.data() + offset, sizeof(T));
    return value;
}

// The symbols of the dynamic symbol table (.dynsym), which is what the loader exports.
template <typename Ehdr, typename Shdr, typename Sym, unsigned char (*Bind)(unsigned char),
          unsigned char (*Type)(unsigned char)>
std::vector<DynamicSymbol> dynamicSymbols(const std::vector<char>& image) {
    std::vector<DynamicSymbol> symbols;
    const auto header = at<Ehdr>(image, 0);
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        const auto section = at<Shdr>(image, header.e_shoff + std::size_t{i} * header.e_shentsize);
        if (section.sh_type != SHT_DYNSYM) continue;
        // For a SHT_DYNSYM section, sh_link is the index of the string table holding its names.
        const auto strings =
            at<Shdr>(image, header.e_shoff + std::size_t{section.sh_link} * header.e_shentsize);
        const std::size_t count = section.sh_size / sizeof(Sym);
        for (std::size_t s = 1; s < count; ++s) {  // entry 0 is the null symbol
            const auto symbol = at<Sym>(image, section.sh_offset + s * sizeof(Sym));
            const std::size_t nameAt = strings.sh_offset + symbol.st_name;
            if (nameAt >= image.size()) {
                ADD_FAILURE() << "symbol name outside the file";
                continue;
            }
            const char* name = image.data() + nameAt;
            // strnlen stops at the end of the image, so a name without a terminator is not read
            // past it. The low two bits of st_other are the visibility.
            symbols.push_back({std::string(name, strnlen(name, image.size() - nameAt)),
                               Bind(symbol.st_info), Type(symbol.st_info),
                               static_cast<unsigned>(symbol.st_other & 0x3),
                               symbol.st_shndx != SHN_UNDEF});
        }
    }
    return symbols;
}

// The ELF macros cannot be template arguments, so these functions wrap them. An info byte of 0x12
// splits into binding 1 (STB_GLOBAL) and type 2 (STT_FUNC).
unsigned char bind32(unsigned char info) { return ELF32_ST_BIND(info); }
unsigned char type32(unsigned char info) { return ELF32_ST_TYPE(info); }
unsigned char bind64(unsigned char info) { return ELF64_ST_BIND(info); }
unsigned char type64(unsigned char info) { return ELF64_ST_TYPE(info); }

std::vector<DynamicSymbol> librarySymbols() {
    const std::vector<char> image = readWholeFile(RMSPI_TEST_LIBRARY);
    EXPECT_GE(image.size(), std::size_t{EI_NIDENT}) << RMSPI_TEST_LIBRARY;
    // The size is tested again because EXPECT_GE does not stop the function, and memcmp must not
    // read a shorter buffer.
    if (image.size() < EI_NIDENT || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0) {
        ADD_FAILURE() << RMSPI_TEST_LIBRARY << " is not an ELF file";
        return {};
    }
    if (image[EI_CLASS] == ELFCLASS64)
        return dynamicSymbols<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym, bind64, type64>(image);
    return dynamicSymbols<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym, bind32, type32>(image);
}

TEST(Exports, OnlyHostFunctionsAreExported) {
    std::set<std::string> exported;
    for (const DynamicSymbol& symbol : librarySymbols()) {
        if (!symbol.defined || symbol.binding == STB_LOCAL) continue;
        // Protected symbols pass this filter, so a protected host function fails the STV_DEFAULT
        // check below.
        if (symbol.visibility == STV_HIDDEN || symbol.visibility == STV_INTERNAL) continue;
        if (kLinkerSymbols.count(symbol.name) != 0) continue;
        exported.insert(symbol.name);
        if (kExports.count(symbol.name) != 0) {
            EXPECT_EQ(symbol.type, unsigned{STT_FUNC}) << symbol.name << " is not a function";
            EXPECT_EQ(symbol.binding, unsigned{STB_GLOBAL}) << symbol.name;
            EXPECT_EQ(symbol.visibility, unsigned{STV_DEFAULT}) << symbol.name;
        }
    }
    std::vector<std::string> missing;
    // set_difference needs sorted ranges, which std::set supplies.
    std::set_difference(kExports.begin(), kExports.end(), exported.begin(), exported.end(),
                        std::back_inserter(missing));
    std::vector<std::string> extra;
    std::set_difference(exported.begin(), exported.end(), kExports.begin(), kExports.end(),
                        std::back_inserter(extra));
    EXPECT_TRUE(missing.empty()) << "not exported: " << testing::PrintToString(missing);
    EXPECT_TRUE(extra.empty()) << "exported but not a host function: "
                               << testing::PrintToString(extra);
}

TEST(Exports, LibraryLoadsAndResolvesEveryExportByItsPlainName) {
    // RTLD_NOW binds every function reference at load, so an unresolved one fails here and not at
    // a later call.
    void* library = dlopen(RMSPI_TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    for (const std::string& name : kExports)
        EXPECT_NE(dlsym(library, name.c_str()), nullptr) << name;
    // Internal C++ functions stay out of reach, mangled or not.
    EXPECT_EQ(dlsym(library, "_ZN5rmspi8platform16windowsDirectoryEv"), nullptr);
    EXPECT_EQ(dlsym(library, "windowsDirectory"), nullptr);
    dlclose(library);
}

TEST(Exports, NullRecordsAreAnsweredWithZero) {
    // Through the loaded library, as a host calls it.
    void* library = dlopen(RMSPI_TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    const auto call = [library](const char* name) {
        using Query = int32_t(RMSPI_CALL*)(void*);
        auto function = reinterpret_cast<Query>(dlsym(library, name));
        EXPECT_NE(function, nullptr) << name;
        // A missing function yields -1, which cannot match the expected 0, and the null pointer is
        // never called.
        return function != nullptr ? function(nullptr) : -1;
    };
    for (const char* name : {"GetVersionInfo", "GetDeviceInfo", "GetGammaInfo", "GetDeviceStatus",
                             "GetKeyStatus", "PowerControl", "CarriageHome", "SetParameters",
                             "GetParameters", "StartScan", "ReadScannedData", "StopScan"})
        EXPECT_EQ(call(name), 0) << name;
    dlclose(library);
}

}  // namespace
