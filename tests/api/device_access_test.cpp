// Tests of device discovery into the path table and of opening the data pipe.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "usb/device_access.h"
#include "virtual_scanner/virtual_scanner.h"

namespace rmspi::usb {
namespace {

using test::readTrace;

// Paths the library opened, in order.
std::vector<std::string> opened(const std::string& trace) {
    // The order is kept because callers rely on the last element being the most recent open.
    std::vector<std::string> paths;
    // Only records of exactly two fields whose first is "open" count, so other trace records are
    // skipped.
    for (const auto& line : readTrace(trace))
        if (line.size() == 2 && line[0] == "open") paths.push_back(line[1]);
    return paths;
}

// Whole strings are compared, so opening a pipe does not count as opening its interface, although
// the pipe path begins with the interface path.
std::size_t count(const std::vector<std::string>& paths, const std::string& path) {
    std::size_t n = 0;
    for (const auto& p : paths) n += p == path ? 1 : 0;
    return n;
}

// There is no bounds check, so member must be a valid table index. An empty string means that the
// member has no usable path.
std::string entry(std::uint32_t member) { return devicePathTable[member].data(); }

// The list is packed while the table is indexed by member number. With member 0 unopenable,
// list[0] holds 1, but the path sits in entry 1 and entry 0 stays empty.
TEST(DeviceAccess, OnlyTheOpenableSecondScannerIsListed) {
    const std::string trace = test::useVirtualScanner("scanners=2;unopenable=0");
    std::array<std::uint32_t, kMaxMembers> list{};
    // The filler value shows that slots past the returned count are left untouched.
    list.fill(0xDEAD);
    EXPECT_EQ(EnumerateScanners(4, list), 1u);
    EXPECT_EQ(deviceCount, 1u);
    EXPECT_EQ(list[0], 1u);
    EXPECT_EQ(list[1], 0xDEADu);
    EXPECT_EQ(entry(0), "");
    EXPECT_EQ(entry(1), vscan::memberPath(1));
    // The listing opened the interface path to prove it, and closed it again.
    EXPECT_EQ(count(opened(trace), vscan::memberPath(1)), 1u);
}

TEST(DeviceAccess, EnumerationRebuildsTheTable) {
    test::useVirtualScanner("scanners=3");
    std::array<std::uint32_t, kMaxMembers> list{};
    ASSERT_EQ(EnumerateScanners(4, list), 3u);
    EXPECT_EQ((std::vector<std::uint32_t>{list[0], list[1], list[2]}),
              (std::vector<std::uint32_t>{0, 1, 2}));
    // Going from three scanners to one makes entries 1 and 2 stale, so the next enumeration has to
    // clear them.
    ASSERT_TRUE(vscan::configure("scanners=1"));
    EXPECT_EQ(EnumerateScanners(4, list), 1u);
    EXPECT_EQ(entry(0), vscan::memberPath(0));
    EXPECT_EQ(entry(1), "");
    EXPECT_EQ(entry(2), "");
}

// With 130 scanners the members run from 0 to 129. The table ends at 127, so 128 and 129 must not
// even be opened.
TEST(DeviceAccess, MembersBeyond127AreNeverExamined) {
    const std::string trace = test::useVirtualScanner("scanners=130");
    std::array<std::uint32_t, kMaxMembers> list{};
    EXPECT_EQ(EnumerateScanners(4, list), kMaxMembers);
    EXPECT_EQ(list[127], 127u);
    EXPECT_EQ(entry(127), vscan::memberPath(127));
    const auto paths = opened(trace);
    EXPECT_EQ(count(paths, vscan::memberPath(127)), 1u);
    EXPECT_EQ(count(paths, vscan::memberPath(128)), 0u);
    EXPECT_EQ(count(paths, vscan::memberPath(129)), 0u);
}

TEST(DeviceAccess, NoScannerLeavesTheTableEmpty) {
    test::useVirtualScanner("scanners=0");
    std::array<std::uint32_t, kMaxMembers> list{};
    EXPECT_EQ(EnumerateScanners(4, list), 0u);
    EXPECT_EQ(deviceCount, 0u);
    EXPECT_EQ(OpenDataPipe(4, kPortAddress, 0, 1), kInvalidHandle);
}

TEST(DeviceAccess, DataPipeIsTheInterfacePathWithPipe00) {
    const std::string trace = test::useVirtualScanner("scanners=2");
    // No enumeration is needed beforehand, because the open refreshes the table itself.
    const DeviceHandle handle = OpenDataPipe(4, kPortAddress, 1, 1);
    ASSERT_NE(handle, kInvalidHandle);
    EXPECT_EQ(std::string(pipePath.data()), vscan::memberPath(1) + "\\PIPE00");
    EXPECT_EQ(std::string(pipePath.data()), vscan::pipePath(1));
    const auto paths = opened(trace);
    // Calling back() on an empty vector is undefined, so the test must stop here if nothing was
    // opened.
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.back(), vscan::pipePath(1));
    // The refresh inside the attempt listed (and opened) both interfaces first.
    EXPECT_EQ(count(paths, vscan::memberPath(0)), 1u);
    EXPECT_EQ(count(paths, vscan::memberPath(1)), 1u);
    EXPECT_TRUE(CloseScanner(handle, 4));
}

TEST(DeviceAccess, EmptyEntryFailsWithoutOpeningAPipe) {
    const std::string trace = test::useVirtualScanner("scanners=2;unopenable=0");
    // A first argument of 0 stores the count and 1 reads it back. One attempt is enough to see the
    // failure.
    std::uint32_t one = 1;
    AccessRetryCount(0, &one);
    // Member 0 exists but cannot be opened, while member 5 does not exist. Both leave an empty
    // entry.
    EXPECT_EQ(OpenDataPipe(4, kPortAddress, 0, 1), kInvalidHandle);
    EXPECT_EQ(OpenDataPipe(4, kPortAddress, 5, 1), kInvalidHandle);
    for (const auto& path : opened(trace)) EXPECT_EQ(path.find("PIPE00"), std::string::npos) << path;
}

TEST(DeviceAccess, MemberIndexOutsideTheTableFails) {
    test::useVirtualScanner("scanners=1");
    std::uint32_t one = 1;
    AccessRetryCount(0, &one);
    // 128 is the first index past the table, and 0xFFFFFFFF would pass an upper-bound check made
    // on a signed value, where it becomes -1.
    EXPECT_EQ(OpenDataPipe(4, kPortAddress, 128, 1), kInvalidHandle);
    EXPECT_EQ(OpenDataPipe(4, kPortAddress, 0xFFFFFFFFu, 1), kInvalidHandle);
    // A valid index still opens with a single attempt, so the failures above come from the index
    // and not from the low retry count.
    EXPECT_NE(OpenDataPipe(4, kPortAddress, 0, 1), kInvalidHandle);
}

TEST(DeviceAccess, RetryCountStartsAt200AndBoundsTheAttempts) {
    const std::string trace = test::useVirtualScanner("scanners=2;unopenable=0");
    std::uint32_t value = 0;
    // This read must come before the count is changed below. Other tests store 1, so the
    // expectation also needs each test to start with the initial count.
    AccessRetryCount(1, &value);
    EXPECT_EQ(value, kInitialRetryCount);
    std::uint32_t three = 3;
    AccessRetryCount(0, &three);
    AccessRetryCount(1, &value);
    EXPECT_EQ(value, 3u);
    EXPECT_EQ(OpenDataPipe(4, kPortAddress, 0, 1), kInvalidHandle);
    // Every attempt refreshes the listing, which opens the openable member 1 once.
    EXPECT_EQ(count(opened(trace), vscan::memberPath(1)), 3u);
}

TEST(DeviceAccess, CloseReportsTheCloseResult) {
    test::useVirtualScanner("scanners=1");
    const DeviceHandle handle = OpenDataPipe(4, kPortAddress, 0, 1);
    // Without a real handle, the first close below would test the same case as the second.
    ASSERT_NE(handle, kInvalidHandle);
    EXPECT_TRUE(CloseScanner(handle, 4));
    EXPECT_FALSE(CloseScanner(kInvalidHandle, 4));
}

}  // namespace
}  // namespace rmspi::usb
