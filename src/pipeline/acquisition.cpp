// The acquisition thread routines that fill a scan's line ring from the bulk pipe.
#include "pipeline/acquisition.h"

#include <atomic>
#include <cstdint>

#include "state/slot_handover.h"
#include "platform/platform.h"
#include "protocol/command_set.h"
#include "protocol/scan_window.h"
#include "usb/bulk_reader.h"

namespace rmspi::pipeline {

namespace {

// Transfers the bulk reader keeps in flight.
constexpr std::int32_t kBulkPoolSize = 5;
// Pause after each line of the plain-read service mode (only while its phase is 0).
constexpr std::uint32_t kServicePauseMs = 100;

// Line-selection colour codes.
constexpr std::uint8_t kColourBlue = 1;
constexpr std::uint8_t kColourGreen = 2;
constexpr std::uint8_t kColourRed = 3;

bool stopSeen(const ScanRun& run) {
    return run.stopRequested.load(std::memory_order_acquire) != 0 || run.cancel.cancelled();
}
bool failureSeen(const ScanRun& run) {
    return run.acquisitionFailed.load(std::memory_order_acquire) != 0;
}

// Marks the acquisition failed and abandons the slots not yet filled, which wakes a
// delivery blocked on any of them: it reports the failure now, after the lines read before.
void raiseFailure(ScanRun& run) {
    run.lastResult.store(0, std::memory_order_release);
    run.acquisitionFailed.store(1, std::memory_order_release);
    run.abandonSlots();
}

protocol::CommandTarget targetOf(const ScanRun& run) {
    return {nullptr, 0, run.deviceHandle, run.portType, &run.cancel};
}

// Waits for the scanner to be ready, then prepares the bulk reader. False when the thread
// has to end: a stop during the wait ends it quietly, any other failure marks the
// acquisition failed.
bool beginReading(ScanRun& run, usb::BulkReader& reader, std::uint32_t totalBytes,
                  std::uint32_t lineBytes) {
    // A stop raised before the thread got here belongs to this scan, so there is nothing to
    // wait for.
    if (stopSeen(run)) return false;
    const bool ready = protocol::WaitScannerReady(targetOf(run));
    run.lastResult.store(ready ? 1 : 0, std::memory_order_release);
    if (!ready) {
        if (!stopSeen(run)) raiseFailure(run);
        return false;
    }
    // A raw line is one ring slot; a window the ring cannot hold is never read into it.
    if (lineBytes > static_cast<std::uint32_t>(kMaxRawLinePixels) || run.lineRing == nullptr) {
        raiseFailure(run);
        return false;
    }
    const bool prepared = reader.init(run.deviceHandle, totalBytes, lineBytes, kBulkPoolSize,
                                      &run.cancel);
    run.lastResult.store(prepared ? 1 : 0, std::memory_order_release);
    if (!prepared) {
        raiseFailure(run);
        return false;
    }
    return true;
}

// Waits until `flag` marks its slot empty. False when the thread has to end instead (stop or
// failure). Never holds a lock while it waits.
bool waitForEmptySlot(const ScanRun& run, const std::atomic<std::int32_t>& flag) {
    for (;;) {
        if (stopSeen(run) || failureSeen(run)) return false;
        const std::int32_t value = flag.load(std::memory_order_acquire);
        if (value == 1) return true;
        if (value == kSlotAbandoned) return false;
        (void)waitWhileFlag(flag, value);
    }
}

// Records a line read's outcome. A read that failed or came up short ends the acquisition:
// its slot is not handed over, so no delivery ever takes garbage for a line. A read cut short
// by the stop ends the thread without marking the acquisition failed.
bool lineReadOk(ScanRun& run, bool ok, std::uint32_t got, std::uint32_t wanted) {
    const bool complete = ok && got == wanted;
    run.lastResult.store(complete ? 1 : 0, std::memory_order_release);
    if (!complete && !stopSeen(run)) raiseFailure(run);
    return complete;
}

// Runs a routine's body so that nothing it throws (an allocation failing inside a driver
// call) can end the host's process: the acquisition is marked failed instead.
template <typename Body>
void runGuarded(ScanRun& run, Body body) {
    try {
        body();
    } catch (...) {
        raiseFailure(run);
    }
    // After every slot it filled was published: a delivery that sees the end sees them too.
    run.acquisitionEnded.store(1, std::memory_order_release);
    run.abandonSlots();
}

void acquireColourLines(ScanRun& run) {
    usb::BulkReader reader;
    const std::uint32_t lineBytes = run.rawLinePixels;
    const std::uint32_t rawLines = 3u * run.lineCount;
    if (!beginReading(run, reader, lineBytes * rawLines, lineBytes)) return;

    for (std::uint32_t i = 0; i < rawLines; ++i) {
        std::uint16_t line = 0;
        std::uint8_t colour = 0;
        protocol::GetLineSelectionEntry(static_cast<std::uint16_t>(i),
                                        run.lineSelectionTable->data(), &line, &colour);
        if (stopSeen(run)) break;

        SlotTable* plane = nullptr;
        SlotFlags* flags = nullptr;
        switch (colour) {
        case kColourBlue: plane = &run.blueLines; flags = &run.blueSlotEmpty; break;
        case kColourGreen: plane = &run.greenLines; flags = &run.greenSlotEmpty; break;
        case kColourRed: plane = &run.redLines; flags = &run.redSlotEmpty; break;
        default: continue;  // no raw line is placed for this entry
        }

        const std::size_t slot = line % kRingSlots;
        std::atomic<std::int32_t>& flag = (*flags)[slot];
        if (!waitForEmptySlot(run, flag)) break;
        std::uint32_t got = 0;
        const bool ok = reader.readImageBytes((*plane)[slot], lineBytes, &got);
        if (!lineReadOk(run, ok, got, lineBytes)) break;
        if (colour == kColourRed) run.slotLine[slot] = line;
        publishFlag(flag, 0);
    }
    reader.close();
}

void acquireMonoLines(ScanRun& run) {
    usb::BulkReader reader;
    const std::uint32_t lineBytes = run.rawLinePixels;
    const std::uint32_t lines = run.lineCount;
    if (!beginReading(run, reader, lineBytes * lines, lineBytes)) return;

    // One transfer for every line of the plain-read service mode.
    usb::Transfer plainRead;
    for (std::uint32_t n = 0; n < lines; ++n) {
        if (stopSeen(run)) break;
        const std::size_t slot = n % kRingSlots;
        std::atomic<std::int32_t>& flag = run.redSlotEmpty[slot];
        if (!waitForEmptySlot(run, flag)) break;

        std::uint8_t* destination = run.lineRing + slot * lineBytes;
        std::uint32_t got = 0;
        const bool ok = run.plainRead
                            ? usb::readBulkOnce(plainRead, run.deviceHandle, destination,
                                                lineBytes, &got, &run.cancel)
                            : reader.readImageBytes(destination, lineBytes, &got);
        if (!lineReadOk(run, ok, got, lineBytes)) break;
        run.slotLine[slot] = static_cast<std::uint16_t>(n);
        publishFlag(flag, 0);
        // The service pause follows every line of a plain-read scan while the phase is 0.
        if (run.servicePause) (void)run.cancel.pause(kServicePauseMs);
    }
    reader.close();
}

void threadMain(void* argument) {
    ScanRun& run = *static_cast<ScanRun*>(argument);
    runGuarded(run, [&run] { run.acquisitionRoutine(run); });
}

}  // namespace

void AcquireColourLines(ScanRun& run) { acquireColourLines(run); }

void AcquireMonoLines(ScanRun& run) { acquireMonoLines(run); }

bool startAcquisitionThread(ScanRun& run) {
    run.acquisitionEnded.store(0, std::memory_order_release);
    if (run.acquisitionRoutine != nullptr && run.startThread(threadMain, &run)) return true;
    run.acquisitionFailed.store(1, std::memory_order_release);
    run.abandonSlots();
    return false;
}

}  // namespace rmspi::pipeline
