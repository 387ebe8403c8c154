// Failure message boxes on Windows: the system's message box for report modes 1 and 2, none
// for the others. A hook on this thread refuses the box's window, so no test waits for a
// click and the tests run the same on a desktop and on a machine without a display.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "protocol/command_set.h"
#include "testing/test_hooks.h"
#include "usb/kernel_driver.h"

namespace rmspi::platform {
namespace {

// Counts the dialog windows (the message box's window class) this thread tries to create,
// and refuses them: MessageBox then returns at once.
class DialogRefuser {
public:
    DialogRefuser() {
        count_ = 0;
        hook_ = SetWindowsHookExA(WH_CBT, &DialogRefuser::onEvent, nullptr, GetCurrentThreadId());
    }
    ~DialogRefuser() {
        if (hook_ != nullptr) UnhookWindowsHookEx(hook_);
    }
    DialogRefuser(const DialogRefuser&) = delete;
    DialogRefuser& operator=(const DialogRefuser&) = delete;

    bool installed() const { return hook_ != nullptr; }
    int dialogs() const { return count_; }

private:
    static LRESULT CALLBACK onEvent(int code, WPARAM wParam, LPARAM lParam) {
        if (code == HCBT_CREATEWND) {
            char windowClass[16] = {};
            GetClassNameA(reinterpret_cast<HWND>(wParam), windowClass, sizeof windowClass);
            if (std::string(windowClass) == "#32770") {  // the dialog class
                ++count_;
                return 1;  // refuse the window
            }
        }
        return CallNextHookEx(nullptr, code, wParam, lParam);
    }

    // One hook per thread at a time, used on this thread only.
    static inline int count_ = 0;
    HHOOK hook_ = nullptr;
};

TEST(MessageBox, AsksTheSystemForADialogAndDoesNotBlock) {
    DialogRefuser refuser;
    ASSERT_TRUE(refuser.installed());
    messageBox("DOR.LIB", "ProcessCommandSetStartScan() Fail!");
    messageBox(nullptr, nullptr);  // an absent caption or text is shown empty, not refused
    EXPECT_EQ(refuser.dialogs(), 2);
}

// A driver that refuses every call: every command operation fails at once.
class RefusingDriver final : public usb::KernelDriver {
public:
    usb::EnumStatus interfacePath(std::uint32_t, std::string&) override {
        return usb::EnumStatus::NoMoreItems;
    }
    usb::DeviceHandle open(const std::string&, bool) override { return usb::kInvalidHandle; }
    bool close(usb::DeviceHandle) override { return false; }
    usb::IoStatus ioControl(usb::DeviceHandle, std::uint32_t, const void*, std::uint32_t, void*,
                            std::uint32_t, std::uint32_t* bytesReturned) override {
        if (bytesReturned != nullptr) *bytesReturned = 0;
        return usb::IoStatus::Failed;
    }
    usb::IoStatus startRead(usb::DeviceHandle, void*, std::uint32_t,
                            usb::OverlappedRead&) override {
        return usb::IoStatus::Failed;
    }
    void cancelRead(usb::DeviceHandle, usb::OverlappedRead&) override {}
    usb::IoStatus overlappedResult(usb::DeviceHandle, usb::OverlappedRead&,
                                   std::uint32_t* transferred, bool) override {
        if (transferred != nullptr) *transferred = 0;
        return usb::IoStatus::Failed;
    }
};

struct ReportCase {
    std::int32_t reportMode;
    int dialogs;
};

class FailureReport : public ::testing::TestWithParam<ReportCase> {
protected:
    void SetUp() override { rmspi::testing::setKernelDriver(&driver_); }
    void TearDown() override { rmspi::testing::setKernelDriver(nullptr); }

private:
    RefusingDriver driver_;
};

TEST_P(FailureReport, ShowsABoxOnlyInReportModesOneAndTwo) {
    const ReportCase c = GetParam();
    DialogRefuser refuser;
    ASSERT_TRUE(refuser.installed());
    const protocol::CommandTarget target{nullptr, c.reportMode, 0x1234,
                                         protocol::kKernelDriverPort, nullptr};
    EXPECT_FALSE(protocol::ProcessCommandSetStartScan(target));
    EXPECT_FALSE(protocol::ProcessCommandSetEndScan(target));
    EXPECT_EQ(refuser.dialogs(), 2 * c.dialogs);
}

// Mode 0 is what the library's own callers pass: it never shows a box.
INSTANTIATE_TEST_SUITE_P(Modes, FailureReport,
                         ::testing::Values(ReportCase{0, 0}, ReportCase{1, 1}, ReportCase{2, 1},
                                         ReportCase{3, 0}, ReportCase{-1, 0}));

}  // namespace
}  // namespace rmspi::platform
