// The session log's file on Windows: made new or not at all, written whole, and protected so
// that its owner alone has access; the names it carries (temporary folder, date, process id).
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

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
    // Entries that allow access name the process's user, and at most the system itself (which
    // Wine adds of its own accord): nobody else, no group.
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    char user[256];
    DWORD length = sizeof user;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, length, &length));
    CloseHandle(token);
    PSID system = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidA("S-1-5-18", &system));
    ACL_SIZE_INFORMATION size{};
    ASSERT_TRUE(GetAclInformation(dacl, &size, sizeof size, AclSizeInformation));
    bool userAllowed = false;
    for (DWORD i = 0; i < size.AceCount; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, &ace));
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        const bool isUser = EqualSid(sid, reinterpret_cast<TOKEN_USER*>(user)->User.Sid);
        userAllowed = userAllowed || isUser;
        char* text = nullptr;
        ConvertSidToStringSidA(sid, &text);
        EXPECT_TRUE(isUser || EqualSid(sid, system)) << "access allowed to " << (text ? text : "?");
        LocalFree(text);
    }
    EXPECT_TRUE(userAllowed);
    LocalFree(system);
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
