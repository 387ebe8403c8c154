// The acquisition thread routines that fill the line ring from the bulk pipe.
#include "pipeline/acquisition.h"

#include <atomic>
#include <cstdint>

#include "state/scanner_state.h"
#include "pipeline/scan_buffers.h"
#include "pipeline/slot_handover.h"
#include "platform/platform.h"
#include "protocol/command_set.h"
#include "protocol/scan_window.h"
#include "usb/bulk_reader.h"

namespace rmspi::pipeline {

namespace {

// Transfers the bulk reader keeps in flight.
constexpr std::int32_t kBulkPoolSize = 5;
// Pause after each line of the plain-read service mode (only while plainReadPhase is 0).
constexpr std::uint32_t kServicePauseMs = 100;

// Line-selection colour codes.
constexpr std::uint8_t kColourBlue = 1;
constexpr std::uint8_t kColourGreen = 2;
constexpr std::uint8_t kColourRed = 3;

bool stopSeen() { return scanner.stopRequested.load(std::memory_order_acquire) != 0; }
bool failureSeen() { return scanner.acquisitionFailed.load(std::memory_order_acquire) != 0; }

void wakeAll(SlotFlags& flags) {
    for (auto& flag : flags) platform::wakeByAddress(flag);
}

// Marks the acquisition failed and wakes a converter blocked on any slot, so that it
// reports the failure now rather than at the end of its current wait.
void raiseFailure() {
    scanner.lastResult.store(0, std::memory_order_release);
    scanner.acquisitionFailed.store(1, std::memory_order_release);
    wakeAll(scanner.redSlotEmpty);
    wakeAll(scanner.greenSlotEmpty);
    wakeAll(scanner.blueSlotEmpty);
}

// Waits for the scanner to be ready, then prepares the bulk reader. False when the thread
// has to end: a stop request during the wait ends it quietly, any other failure marks the
// acquisition failed.
bool beginReading(usb::DeviceHandle device, std::uint32_t totalBytes, std::uint32_t lineBytes) {
    // A stop raised before the thread got here belongs to this scan (the start cleared the
    // earlier one), so there is nothing to wait for.
    if (stopSeen()) return false;
    const bool ready = protocol::WaitScannerReadyUnlessStopped(nullptr, device, scanner.portType,
                                                               scanner.stopRequested);
    scanner.lastResult.store(ready ? 1 : 0, std::memory_order_release);
    if (!ready) {
        if (!stopSeen()) raiseFailure();
        return false;
    }
    // A raw line is one ring slot; a window the ring cannot hold is never read into it.
    if (lineBytes > static_cast<std::uint32_t>(kMaxRawLinePixels) || scanner.lineRing == nullptr) {
        raiseFailure();
        return false;
    }
    // A stop request cuts the reader's waits short, so a stalled stream never holds a stop
    // for the full read limit.
    usb::setStopFlag(&scanner.stopRequested);
    const bool prepared = usb::InitBulkReader(totalBytes, lineBytes, kBulkPoolSize);
    scanner.lastResult.store(prepared ? 1 : 0, std::memory_order_release);
    if (!prepared) {
        raiseFailure();
        return false;
    }
    return true;
}

// Waits until `flag` marks its slot empty. False when the thread has to end instead
// (stop request or failure). Never holds a lock while it waits.
bool waitForEmptySlot(const std::atomic<std::int32_t>& flag) {
    while (flag.load(std::memory_order_acquire) == 0) {
        (void)waitWhileFlag(flag, 0);
        if (stopSeen() || failureSeen()) return false;
    }
    return true;
}

// Records a line read's outcome. A read that failed or came up short ends the acquisition:
// its slot is not handed over, so no converter ever takes garbage for a line. A read cut
// short by the stop request ends the thread without marking the acquisition failed.
bool lineReadOk(bool ok, std::uint32_t got, std::uint32_t wanted) {
    const bool complete = ok && got == wanted;
    scanner.lastResult.store(complete ? 1 : 0, std::memory_order_release);
    if (!complete && !stopSeen()) raiseFailure();
    return complete;
}

// Runs a routine's body so that nothing it throws (an allocation failing inside a driver
// call) can end the host's process: the acquisition is marked failed instead.
template <typename Body>
void runGuarded(Body body) {
    try {
        body();
    } catch (...) {
        raiseFailure();
        usb::CloseBulkReader();
    }
    // After every slot it filled was published: a converter that sees the end sees them too.
    scanner.acquisitionEnded.store(1, std::memory_order_release);
}

void acquireColourLines() {
    const usb::DeviceHandle device = scanner.deviceHandle;
    const std::uint32_t lineBytes = scanner.rawLinePixels;
    const std::uint32_t rawLines = 3u * scanner.lineCount;
    if (!beginReading(device, lineBytes * rawLines, lineBytes)) return;

    for (std::uint32_t i = 0; i < rawLines; ++i) {
        std::uint16_t line = 0;
        std::uint8_t colour = 0;
        protocol::GetLineSelectionEntry(static_cast<std::uint16_t>(i),
                                        scanner.lineSelectionTable.data(), &line, &colour);
        if (stopSeen()) break;

        SlotTable* plane = nullptr;
        SlotFlags* flags = nullptr;
        switch (colour) {
        case kColourBlue: plane = &scanner.blueLines; flags = &scanner.blueSlotEmpty; break;
        case kColourGreen: plane = &scanner.greenLines; flags = &scanner.greenSlotEmpty; break;
        case kColourRed: plane = &scanner.redLines; flags = &scanner.redSlotEmpty; break;
        default: continue;  // no raw line is placed for this entry
        }

        const std::size_t slot = line % kRingSlots;
        std::atomic<std::int32_t>& flag = (*flags)[slot];
        if (!waitForEmptySlot(flag)) break;
        std::uint32_t got = 0;
        const bool ok = usb::ReadImageBytes(device, (*plane)[slot], lineBytes, &got);
        if (!lineReadOk(ok, got, lineBytes)) break;
        publishFlag(flag, 0);
    }
    usb::CloseBulkReader();
}

void acquireMonoLines() {
    const usb::DeviceHandle device = scanner.deviceHandle;
    const std::uint32_t lineBytes = scanner.rawLinePixels;
    const std::uint32_t lines = scanner.lineCount;
    if (!beginReading(device, lineBytes * lines, lineBytes)) return;

    // The service mode is fixed for the scan: decided once here, not per line.
    const bool plainRead = scanner.plainReadMode.load(std::memory_order_acquire) != 0;
    const bool servicePause =
        plainRead && scanner.plainReadPhase.load(std::memory_order_relaxed) == 0;

    for (std::uint32_t n = 0; n < lines; ++n) {
        if (stopSeen()) break;
        const std::size_t slot = n % kRingSlots;
        std::atomic<std::int32_t>& flag = scanner.redSlotEmpty[slot];
        if (!waitForEmptySlot(flag)) break;

        std::uint8_t* destination = scanner.lineRing + slot * lineBytes;
        std::uint32_t got = 0;
        const bool ok = plainRead ? usb::ReadBulkOnce(device, destination, lineBytes, &got)
                                  : usb::ReadImageBytes(device, destination, lineBytes, &got);
        if (!lineReadOk(ok, got, lineBytes)) break;
        publishFlag(flag, 0);
        // The service pause follows every line of a plain-read scan while the phase is 0.
        if (servicePause) platform::sleepMs(kServicePauseMs);
    }
    usb::CloseBulkReader();
}

}  // namespace

void AcquireColourLines(void* /*unused*/) { runGuarded(acquireColourLines); }

void AcquireMonoLines(void* /*unused*/) { runGuarded(acquireMonoLines); }

}  // namespace rmspi::pipeline
