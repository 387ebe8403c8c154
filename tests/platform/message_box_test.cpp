// Message boxes on POSIX: caption and text on standard error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/platform.h"
#include "support/test_support.h"

namespace rmspi::platform {
namespace {

// Runs `action` with standard error sent to a scratch file and returns what it wrote.
template <typename Action>
std::string captureStandardError(Action action) {
    const std::string path = test::scratchDir() + "/stderr.txt";
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(file, 0);
    const int saved = dup(STDERR_FILENO);
    dup2(file, STDERR_FILENO);
    close(file);
    action();
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(MessageBox, WritesCaptionAndTextAsOneLine) {
    EXPECT_EQ(captureStandardError([] {
                  messageBox("DOR.LIB", "ProcessCommandSetStartScan() Fail!");
              }),
              "DOR.LIB: ProcessCommandSetStartScan() Fail!\n");
}

TEST(MessageBox, NullCaptionOrTextIsWrittenEmpty) {
    EXPECT_EQ(captureStandardError([] {
                  messageBox(nullptr, "text");
                  messageBox("caption", nullptr);
              }),
              ": text\ncaption: \n");
}

}  // namespace
}  // namespace rmspi::platform
