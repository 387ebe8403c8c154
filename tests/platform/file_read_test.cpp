// Reading the start of a file: whole small files, the capacity limit, and files that cannot be read.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <algorithm>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/test_support.h"

namespace rmspi::platform {
namespace {

// Reads scratch files back in two ways: readFileStart fills a caller's buffer up to its capacity
// and reports the byte count, while readRegularFile takes a whole file into a string or names the
// problem. The sized cases compare count, content and untouched guard bytes with what pattern
// produced. The failure cases begin with a stale count or string, so a pass shows that the call
// itself cleared it. Cases that need a FIFO or a device node are built only outside Windows.
std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    // i * 7 alone repeats every 256 bytes; i / 251 shifts each repeat, so byte 0 is 0 but byte 256
    // is 1 and byte 16384 is 65. A block read from the wrong offset therefore shows.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return bytes;
}

struct ReadCase {
    std::size_t fileSize;
    std::size_t capacity;
};

class ReadFileStart : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadFileStart, ReadsTheFirstBytesUpToCapacity) {
    const auto [fileSize, capacity] = GetParam();
    const auto content = pattern(fileSize);
    const std::string path = test::writeScratchFile("file.bin", content);
    // Guard bytes after the capacity show any write beyond it.
    std::vector<std::uint8_t> buffer(capacity + 16, 0xA5);
    // A value that no case expects, so a count left unset fails the comparison.
    std::size_t bytesRead = 12345;
    ASSERT_TRUE(readFileStart(path, buffer.data(), capacity, &bytesRead));
    // A file longer than the buffer is cut, not refused: 200000 bytes with capacity 16384 give
    // 16384, and 100 bytes with capacity 0 succeed with 0.
    const std::size_t expected = std::min(fileSize, capacity);
    ASSERT_EQ(bytesRead, expected);
    EXPECT_TRUE(std::equal(content.begin(), content.begin() + static_cast<long>(expected),
                           buffer.begin()));
    // Starts at the bytes read, not at the capacity: for a 1-byte file, the unused rest of the
    // 16384 bytes must stay untouched as well as the 16 guard bytes.
    for (std::size_t i = expected; i < buffer.size(); ++i)
        ASSERT_EQ(buffer[i], 0xA5) << "byte " << i << " written beyond what was read";
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReadFileStart,
                         ::testing::Values(ReadCase{0, 16384}, ReadCase{1, 16384},
                                         ReadCase{1000, 16384}, ReadCase{16384, 16384},
                                         ReadCase{16385, 16384}, ReadCase{200000, 16384},
                                         ReadCase{100, 0}, ReadCase{100, 64}));

TEST(ReadFileStartFailure, MissingFileAndDirectoryFail) {
    std::vector<std::uint8_t> buffer(64);
    std::size_t bytesRead = 99;
    EXPECT_FALSE(readFileStart(test::scratchDir() + "/absent.bin", buffer.data(), buffer.size(),
                               &bytesRead));
    EXPECT_EQ(bytesRead, 0u);
    EXPECT_FALSE(readFileStart("", buffer.data(), buffer.size(), &bytesRead));
    // A directory opens for reading on POSIX but cannot be read as a file; on Windows it does
    // not open as a file at all.
    EXPECT_FALSE(readFileStart(test::scratchDir(), buffer.data(), buffer.size(), &bytesRead));
    EXPECT_EQ(bytesRead, 0u);
}

#if !defined(_WIN32)
// Windows: the named-pipe case is in tests/windows/platform_files_test.cpp.
TEST(ReadFileStartFailure, FifoDoesNotBlock) {
    // Nobody writes to this FIFO: a blocking open or read would hang the test.
    const std::string path = test::scratchDir() + "/fifo";
    // mkfifo fails if the path exists, so the name must be unused in the scratch directory.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    std::vector<std::uint8_t> buffer(64);
    std::size_t bytesRead = 99;
    // The result is left open; the test asks only that the call returns and counts nothing.
    readFileStart(path, buffer.data(), buffer.size(), &bytesRead);
    EXPECT_EQ(bytesRead, 0u);
}
#endif

TEST(ReadFileStartFailure, NullBufferWithCapacityFails) {
    const std::string path = test::writeScratchFile("some.bin", std::string("abc"));
    std::size_t bytesRead = 99;
    EXPECT_FALSE(readFileStart(path, nullptr, 3, &bytesRead));
    EXPECT_EQ(bytesRead, 0u);
    // The count is optional.
    char buffer[3];
    EXPECT_TRUE(readFileStart(path, buffer, sizeof buffer, nullptr));
    // The buffer has no terminating zero, so the length is given explicitly.
    EXPECT_EQ(std::string(buffer, 3), "abc");
}

TEST(ReadRegularFile, ReadsAWholeFileUpToItsLimit) {
    const std::string bytes = "line one\nline two\n";
    const std::string path = test::writeScratchFile("whole.txt", bytes);
    std::string contents = "old";
    // The limit is inclusive: the text has 18 bytes, so a limit of 18 accepts it and 17 in the
    // next call refuses it.
    EXPECT_EQ(readRegularFile(path, bytes.size(), contents), FileProblem::None);
    EXPECT_EQ(contents, bytes);
    EXPECT_EQ(readRegularFile(path, bytes.size() - 1, contents), FileProblem::TooLarge);
    // A file over the limit leaves no partial text, not even its first 17 bytes.
    EXPECT_EQ(contents, "");
    EXPECT_EQ(describeFileProblem(FileProblem::TooLarge, 17), "is larger than 17 bytes");
    const std::string empty = test::writeScratchFile("empty.txt", std::string());
    EXPECT_EQ(readRegularFile(empty, 0, contents), FileProblem::None);
    EXPECT_EQ(contents, "");
}

TEST(ReadRegularFile, RefusesWhatIsNoFile) {
    std::string contents = "old";
    EXPECT_EQ(readRegularFile(test::scratchDir() + "/absent.txt", 100, contents),
              FileProblem::CannotOpen);
    EXPECT_EQ(readRegularFile(test::scratchDir(), 100, contents), FileProblem::NotRegular);
    EXPECT_EQ(describeFileProblem(FileProblem::NotRegular, 100), "is not a regular file");
    EXPECT_EQ(contents, "");
#if !defined(_WIN32)
    // Endless, and waiting for a writer that never comes: refused at once.
    EXPECT_EQ(readRegularFile("/dev/zero", 100, contents), FileProblem::NotRegular);
    const std::string fifo = test::scratchDir() + "/whole.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(readRegularFile(fifo, 100, contents), FileProblem::NotRegular);
#endif
}

#if !defined(_WIN32)
TEST(ReadFileStartFailure, DeviceIsNotReadAsAFile) {
    std::vector<std::uint8_t> buffer(64, 1);
    std::size_t bytesRead = 99;
    // The device would readily supply 64 zero bytes, so only a check of the file's kind can make
    // this fail.
    EXPECT_FALSE(readFileStart("/dev/zero", buffer.data(), buffer.size(), &bytesRead));
    EXPECT_EQ(bytesRead, 0u);
}
#endif

}  // namespace
}  // namespace rmspi::platform
