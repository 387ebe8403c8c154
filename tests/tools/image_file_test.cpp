// Tests that rmscan's image files hold 16-bit samples in their formats' byte order (most
// significant byte first), whatever the library's little-endian host lines hold.
#include <gtest/gtest.h>

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image_file.h"
#include "support/test_support.h"

namespace {

// Two pixels of three little-endian samples, no two bytes of a sample alike.
const std::vector<std::uint8_t> kHostLine{0x34, 0x12, 0xCD, 0xAB, 0x01, 0x00,
                                          0xFF, 0x7F, 0x80, 0x00, 0x00, 0xF0};
// The samples of kHostLine with the two bytes of each swapped: 0x1234 is 34 12 there and 12 34
// here. Keep the two arrays in step.
const std::vector<std::uint8_t> kFileRow{0x12, 0x34, 0xAB, 0xCD, 0x00, 0x01,
                                         0x7F, 0xFF, 0x00, 0x80, 0xF0, 0x00};

// Writes kHostLine as a one-row image, 2 pixels wide, and commits it. The path comes back even
// when a step failed: the expectations here only record the failure, so callers must still check
// what they read.
std::string writeImage(const std::string& name, rmscan::FileFormat format) {
    const std::string path = rmspi::test::scratchDir() + "/" + name;
    std::string error;
    auto file = rmscan::ImageFile::create(path, format, error);
    EXPECT_NE(file, nullptr) << error;
    if (file == nullptr) return path;
    EXPECT_TRUE(file->begin(rmscan::Samples::Rgb48, 2, 1)) << file->error();
    // The last argument is the line's length: 2 pixels of 3 samples of 2 bytes, 12 in all.
    EXPECT_TRUE(file->writeRows(kHostLine.data(), 1, kHostLine.size())) << file->error();
    EXPECT_TRUE(file->commit()) << file->error();
    return path;
}

// Returns false on a libpng error or another pixel format. The row and both png structures belong
// to the caller, so a longjmp out of libpng skips no destructor here and the caller cleans up on
// either result.
bool readFirstPngRow(png_structp png, png_infop info, std::vector<std::uint8_t>& row) {
    if (setjmp(png_jmpbuf(png)) != 0) return false;
    png_read_info(png, info);
    if (png_get_bit_depth(png, info) != 16 || png_get_color_type(png, info) != PNG_COLOR_TYPE_RGB)
        return false;
    // No byte swap is requested from libpng, so the row keeps the order PNG stores, most
    // significant byte first.
    row.resize(png_get_rowbytes(png, info));
    png_read_row(png, row.data(), nullptr);
    return true;
}

TEST(ImageFile, SixteenBitSamplesAreBigEndianInPnmAndPng) {
    {
        const std::string path = writeImage("deep.pnm", rmscan::FileFormat::Pnm);
        std::ifstream in(path, std::ios::binary);
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        const std::string header = "P6\n2 1\n65535\n";
        // 13 header bytes and 12 sample bytes make 25. This has to be fatal, as the iterators
        // below would run past the end of a shorter file.
        ASSERT_EQ(bytes.size(), header.size() + kFileRow.size());
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(header.size())), header);
        EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(header.size()), bytes.end()),
                  kFileRow);
    }
    {
        const std::string path = writeImage("deep.png", rmscan::FileFormat::Png);
        std::FILE* file = std::fopen(path.c_str(), "rb");
        ASSERT_NE(file, nullptr);
        png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        png_init_io(png, file);
        std::vector<std::uint8_t> row;
        const bool read = readFirstPngRow(png, info, row);
        // Released before the assertion on the result, which returns from the test when it fails.
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(file);
        ASSERT_TRUE(read) << "not a 16-bit RGB PNG";
        EXPECT_EQ(row, kFileRow);
    }
}

std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // directory_iterator promises no order, and the callers compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Until commit() nothing shows in the folder (the rows go to a file without a name), an
// existing target stays whole, and commit() replaces it, leaving nothing else behind.
TEST(ImageFile, NothingShowsBesideTheTargetUntilItIsComplete) {
    const std::string folder = rmspi::test::scratchDir() + "/unnamed";
    std::filesystem::create_directories(folder);
    const std::string target = folder + "/p.pnm";
    // The temporary stream closes at the end of this statement, so the old contents are written
    // before the image file is created.
    std::ofstream(target) << "old";
    // The abandoned round must come first: it leaves "old" in place, which the second round
    // expects to find again before its commit.
    for (bool complete : {false, true}) {
        SCOPED_TRACE(complete ? "completed" : "abandoned");
        std::string error;
        auto file = rmscan::ImageFile::create(target, rmscan::FileFormat::Pnm, error);
        ASSERT_NE(file, nullptr) << error;
        ASSERT_TRUE(file->begin(rmscan::Samples::Rgb48, 2, 1)) << file->error();
        ASSERT_TRUE(file->writeRows(kHostLine.data(), 1, kHostLine.size())) << file->error();
        EXPECT_EQ(entries(folder), std::vector<std::string>{"p.pnm"});
        EXPECT_EQ(contents(target), "old");
        if (complete) {
            EXPECT_TRUE(file->commit()) << file->error();
        }
        // Destroyed before the checks, so that anything left behind by the destructor would show,
        // with or without a commit.
        file.reset();
        EXPECT_EQ(entries(folder), std::vector<std::string>{"p.pnm"});
        // Both expected values are three characters long, so one prefix serves either round.
        EXPECT_EQ(contents(target).substr(0, 3), complete ? "P6\n" : "old");
    }
    // A new target is linked in under its own name.
    const std::string fresh = folder + "/q.pnm";
    std::string error;
    auto file = rmscan::ImageFile::create(fresh, rmscan::FileFormat::Pnm, error);
    ASSERT_NE(file, nullptr) << error;
    ASSERT_TRUE(file->begin(rmscan::Samples::Rgb48, 2, 1)) << file->error();
    ASSERT_TRUE(file->writeRows(kHostLine.data(), 1, kHostLine.size())) << file->error();
    EXPECT_TRUE(file->commit()) << file->error();
    EXPECT_EQ(entries(folder), (std::vector<std::string>{"p.pnm", "q.pnm"}));
}

}  // namespace
