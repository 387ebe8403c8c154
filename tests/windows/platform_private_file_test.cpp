// The session log's file on Windows: made new or not at all, written whole, and protected so
// that its owner alone has access; the names it carries (temporary folder, date, process id).
#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace rmspi::platform {
namespace {

std::string freshPath(const char* name) {
    const std::string path = temporaryDirectory() + "\\" + name + "-" + std::to_string(processId());
    DeleteFileA(path.c_str());
    return path;
}

TEST(PrivateFile, IsMadeNewWrittenWholeAndOwnedByItsUserAlone) {
    const std::string path = freshPath("rmspi-private-file");
    {
        PrivateFile file;
        ASSERT_TRUE(file.create(path));
        EXPECT_TRUE(file.append("first\n", 6));
        EXPECT_TRUE(file.append("second\n", 7));
        // An existing name is never taken over.
        PrivateFile again;
        EXPECT_FALSE(again.create(path));
        EXPECT_FALSE(again.isOpen());
        EXPECT_FALSE(again.append("x", 1));
    }
    std::string contents;
    ASSERT_EQ(readRegularFile(path, 1024, contents), FileProblem::None);
    EXPECT_EQ(contents, "first\nsecond\n");

    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(dacl, nullptr);
    ACL_SIZE_INFORMATION size{};
    ASSERT_TRUE(GetAclInformation(dacl, &size, sizeof size, AclSizeInformation));
    EXPECT_EQ(size.AceCount, 1u);  // nothing inherited from the folder: one entry, the owner's
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
    EXPECT_NE(control & SE_DACL_PROTECTED, 0);
    LocalFree(descriptor);
    EXPECT_TRUE(DeleteFileA(path.c_str()));
}

TEST(PrivateFile, AFolderThatDoesNotExistGivesNoFile) {
    PrivateFile file;
    EXPECT_FALSE(file.create(temporaryDirectory() + "\\rmspi-no-such-folder\\log.txt"));
    EXPECT_FALSE(file.isOpen());
}

TEST(LogNames, TemporaryFolderDateAndProcessId) {
    const std::string folder = temporaryDirectory();
    ASSERT_FALSE(folder.empty());
    EXPECT_NE(folder.back(), '\\');
    const DWORD attributes = GetFileAttributesA(folder.c_str());
    EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    const std::string date = localDateTime();
    ASSERT_EQ(date.size(), 15u);
    EXPECT_EQ(date[8], '-');
    EXPECT_EQ(date.substr(0, 2), "20");
    EXPECT_EQ(processId(), GetCurrentProcessId());
}

}  // namespace
}  // namespace rmspi::platform
