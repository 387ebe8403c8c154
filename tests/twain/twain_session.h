// A TWAIN 1.x application's side of a session, as the tests drive it: Wine's source manager
// (twain_32.dll) loaded and opened with a message-only window as its parent, one source opened
// by its identity, capabilities negotiated through one-value containers, the source's messages
// pumped through the manager with a deadline, and memory and native transfers.
#pragma once

#include <windows.h>

#include <twain.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace twaintest {

// What a call answered: its return code, and the condition code DAT_STATUS gave after it
// (TWCC_SUCCESS when the call succeeded and nothing was asked).
struct Outcome {
    TW_UINT16 rc = TWRC_FAILURE;
    TW_UINT16 cc = TWCC_SUCCESS;
};

// A capability as the source reported it, its items converted to numbers (TW_FIX32 exactly).
struct Capability {
    TW_UINT16 conType = 0;
    TW_UINT16 itemType = 0;
    std::vector<double> items;  // one value, the enumeration's items, or the range's bounds
    double current = 0;
    double defaultValue = 0;
    double step = 0;  // ranges only
};

// An image as a transfer delivered it. Memory: rows top-down, rowBytes apart, as the strips
// placed them. Native: the DIB's header, colour table and bits as the handle held them.
struct Image {
    TW_IMAGEINFO info{};
    std::uint32_t rowBytes = 0;
    std::vector<std::uint8_t> bytes;
    std::size_t strips = 0;
};

TW_FIX32 toFix32(double value);
double fromFix32(TW_FIX32 value);

class Session {
public:
    // Loads twain_32.dll, makes the parent window and opens the manager; opened() tells
    // whether all of it worked, what() why not. The parent is a message-only window, which
    // needs no display; with a display, a hidden top-level window can own the source's dialog.
    explicit Session(bool messageOnlyParent = true);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool opened() const { return opened_; }
    const std::string& what() const { return what_; }
    HWND window() const { return window_; }

    // The manager's sources (MSG_GETFIRST, MSG_GETNEXT until TWRC_ENDOFLIST).
    std::vector<TW_IDENTITY> sources();
    // Opens the given source (MSG_OPENDS); closeSource() closes it (MSG_CLOSEDS).
    Outcome openSource(const TW_IDENTITY& identity);
    Outcome closeSource();
    bool sourceOpen() const { return sourceOpen_; }
    const TW_IDENTITY& source() const { return source_; }

    // Any triplet to the open source; the condition code is read after a failure or a
    // TWRC_CHECKSTATUS.
    Outcome call(TW_UINT32 group, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);
    // DAT_STATUS of the source (or of the manager when no source is open).
    TW_UINT16 status();

    Outcome setCapability(TW_UINT16 cap, TW_UINT16 itemType, double value);
    // MSG_GET, MSG_GETCURRENT, MSG_GETDEFAULT or MSG_RESET; nothing when the call failed
    // (outcome, when given, says how).
    std::optional<Capability> capability(TW_UINT16 cap, TW_UINT16 msg = MSG_GET,
                                         Outcome* outcome = nullptr);

    Outcome enable(bool showUI);
    Outcome disable();
    // Passes this thread's messages to the source through MSG_PROCESSEVENT (those that are
    // not the source's are dispatched) until the source sends one of `wanted`, `signal` (when
    // given) is signalled, or the time runs out. Answers the source's message, MSG_NULL when
    // the time ran out or the signal came.
    TW_UINT16 pumpUntil(std::initializer_list<TW_UINT16> wanted, std::chrono::milliseconds limit,
                        HANDLE signal = nullptr);

    Outcome imageInfo(TW_IMAGEINFO& info);
    // Memory transfer in buffers of `bufferSize` bytes (0: the source's preferred size); with
    // stopAfter > 0 it stops after that many strips (the caller then resets the transfers).
    Outcome memoryTransfer(Image& image, std::uint32_t bufferSize = 0, std::size_t stopAfter = 0);
    Outcome nativeTransfer(Image& image);
    // DAT_PENDINGXFERS with MSG_ENDXFER or MSG_RESET; the count left in `pending`.
    Outcome pendingTransfers(TW_UINT16 msg, TW_UINT16& pending);

private:
    Outcome managerCall(pTW_IDENTITY destination, TW_UINT32 group, TW_UINT16 dat, TW_UINT16 msg,
                        TW_MEMREF data);

    HMODULE module_ = nullptr;
    DSMENTRYPROC entry_ = nullptr;
    HWND window_ = nullptr;
    TW_IDENTITY application_{};
    TW_IDENTITY source_{};
    bool opened_ = false;
    bool sourceOpen_ = false;
    bool enabled_ = false;
    std::string what_;
};

// The source whose identity names ours, among the manager's sources.
std::optional<TW_IDENTITY> findOurSource(Session& session);
// Opens our source in an opened session.
::testing::AssertionResult openOurSource(Session& session);
// Success when the call succeeded; otherwise what it answered.
::testing::AssertionResult accepted(const char* what, const Outcome& outcome);

}  // namespace twaintest
