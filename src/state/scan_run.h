// One scan, from its StartScan to the moment its last user lets go of it: the line ring, the
// correction tables, the white sums, the acquisition thread and the cancel of its device work.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/platform.h"
#include "rmspi.h"
#include "state/correction_tables.h"
#include "state/scan_limits.h"
#include "state/scan_plan.h"
#include "usb/cancel_token.h"
#include "usb/kernel_driver.h"

namespace rmspi {

// Slot flags: 1 empty (free for the acquisition thread), 0 filled (waits for conversion).
// Every transition has one writer; stores are release, loads acquire.
using SlotFlags = std::array<std::atomic<std::int32_t>, kRingSlots>;
using SlotTable = std::array<std::uint8_t*, kRingSlots>;

// The 48-bit white sums, one 32-bit sum per raw line pixel of each colour (so that the sum
// of 256 readings of a host gamma table's 16-bit values cannot wrap).
struct WhiteSums {
    std::unique_ptr<std::uint32_t[]> red;
    std::unique_ptr<std::uint32_t[]> green;
    std::unique_ptr<std::uint32_t[]> blue;
    std::uint16_t pixels = 0;

    // `pixels` zeros each (at least one), replacing any before; false, all three empty, when
    // memory runs out.
    bool allocate(std::uint16_t pixels);
    std::uint32_t* of(int colour) const {
        return (colour == 0 ? red : colour == 1 ? green : blue).get();
    }
};

// A scan's memory lives as long as any thread uses it: StartScan makes the run and the
// process-wide state holds it until StopScan; a delivery (ReadScannedData) holds it while it
// reads, so a StopScan from another thread never frees what a delivery is reading. Its
// acquisition thread is joined before the run goes (StopScan joins it; the destructor joins
// one that nobody stopped).
//
// Who touches what: the fields up to `thread` are written by StartScan before the thread
// starts and only read after; the ring's lines and slot flags are handed over between the
// thread and the delivery by the flags; the delivery fields belong to the one delivery that
// runs at a time; the atomics are shared.
class ScanRun;
// The acquisition thread's routine of a scan's mode.
using AcquisitionRoutine = void (*)(ScanRun& run);

class ScanRun {
public:
    ScanRun(std::shared_ptr<const ScanPlan> plan, std::atomic<std::int32_t>& lastResult);
    ~ScanRun();
    ScanRun(const ScanRun&) = delete;
    ScanRun& operator=(const ScanRun&) = delete;

    const ScanPlan& plan() const { return *plan_; }
    std::shared_ptr<const ScanPlan> sharedPlan() const { return plan_; }

    // Allocates the line ring (zero-filled) and the correction tables (identities), taking
    // the blocks a scan before gave back when there are any. False when memory runs out
    // (what was had is released with the run).
    bool allocateBuffers();
    bool hasBuffers() const { return lineRing != nullptr; }

    // The cancel of the run's device work: StartScan's and the acquisition thread's.
    usb::CancelToken cancel;

    // ---- Written by StartScan before the thread starts. ----
    usb::DeviceHandle deviceHandle = usb::kInvalidHandle;
    std::uint32_t portType = 4;
    // The geometry keys of the settings file, read by this StartScan (600-dpi units).
    std::uint16_t kStartY = 0;
    std::uint16_t leftAdd = 0;
    std::uint16_t topAdd = 0;
    std::uint16_t taLeftAdd = 0;
    std::uint16_t taTopAdd = 0;
    std::uint16_t taKStartY = 0;
    std::uint32_t scanOptions = 0;
    // The scan's line selection.
    std::uint16_t leadIn600 = 0;
    std::uint16_t windowSensorPixels = 0;
    std::uint16_t windowMotorLines = 0;
    std::uint16_t rawLinePixels = 0;
    std::uint16_t lineCount = 0;
    std::unique_ptr<std::array<std::uint16_t, kLineSelectionEntries>> lineSelectionTable;
    // Fixed for the scan when its thread starts: the plain-read service mode and its phase.
    bool plainRead = false;
    bool servicePause = false;
    CorrectionTables tables;
    WhiteSums whiteSums;
    // The ring: 3 planes of 100 slots of 5120 bytes in one block; the slot tables point into
    // it (one-plane scans use it as one sequential ring of rawLinePixels-byte slots).
    std::uint8_t* lineRing = nullptr;
    SlotTable redLines{};
    SlotTable greenLines{};
    SlotTable blueLines{};
    SlotFlags redSlotEmpty{};
    SlotFlags greenSlotEmpty{};
    SlotFlags blueSlotEmpty{};
    // The line each slot's red plane (the one plane of one-colour scans) holds, written by the
    // acquisition thread before it hands the slot over. A delivery takes a slot only for the
    // line it expects: a child made by fork() between a delivery taking a line and giving its
    // slot back must not take that old line for the one the slot would hold a lap later.
    std::array<std::uint16_t, kRingSlots> slotLine{};
    RmspiProgressRoutine progressCallback = nullptr;

    // ---- The acquisition thread and what it shares. ----
    AcquisitionRoutine acquisitionRoutine = nullptr;
    std::atomic<std::int32_t> stopRequested{0};
    std::atomic<std::int32_t> acquisitionFailed{0};
    // Set by the acquisition thread as it ends (every line read, stopped or failed): from then
    // on no slot is filled again, so a delivery must not wait for one.
    std::atomic<std::int32_t> acquisitionEnded{0};
    // The session's result of the latest device operation, written after every line.
    std::atomic<std::int32_t>& lastResult;

    // ---- The delivery's. ----
    // The next line of the ring to convert. The delivery's one count: what it has dropped and
    // what it still owes follow from it, so that a child made by fork() in the middle of a
    // line finds them agreeing.
    std::uint16_t readLineIndex = 0;
    // The lead-in lines are still to be dropped (the first delivery drops them first).
    bool firstRead() const { return readLineIndex < kLeadInLines; }
    // Lines of the scan still owed to the host: imageLines (what GetParameters promised) until
    // the lead-in is dropped, then one fewer for every line converted. The scan reads one line
    // more than that, which is never delivered.
    std::uint16_t linesToDeliver() const {
        const std::uint32_t done = readLineIndex > kLeadInLines ? readLineIndex - kLeadInLines : 0u;
        return done < plan_->imageLines ? static_cast<std::uint16_t>(plan_->imageLines - done) : 0;
    }
    std::int32_t redPos = 0;
    std::int32_t greenPos = 1;
    std::int32_t bluePos = 2;

    // Empties every slot (the ring is handed to the acquisition thread).
    void emptyAllSlots();
    // Marks every slot not yet handed over as abandoned and wakes both sides: after a stop or
    // a failure a side that waits for a slot looks at once at why.
    void abandonSlots();

    // Asks the scan to stop: raises the stop request, cancels its device work (the transfers
    // in flight end at once) and wakes both sides. Any thread.
    void requestStop();
    // Starts the acquisition thread running `routine(argument)`. False when the OS refuses.
    bool startThread(platform::Thread::Routine routine, void* argument);
    // Waits for the acquisition thread to end (every wait of the thread is bounded and ends on
    // the stop, so this ends) and lets its handle go. Any thread but the acquisition thread;
    // two joins at once wait for each other.
    void joinThread();
    // The thread was started in this process and not yet joined (a child made by fork() has
    // none). Any thread: it does not touch the thread's handle, which a join may be replacing.
    bool threadExists() const;
    // The thread may still hand lines over: it exists, has not ended and has not failed.
    bool threadRuns() const;

    // The deliveries inside the run (a delivery, and one made from its progress routine).
    void deliveryEntered();
    void deliveryLeft();
    // Waits up to `ms` for every delivery to leave. True when none is inside.
    bool awaitDeliveriesGone(std::uint32_t ms);

private:
    std::shared_ptr<const ScanPlan> plan_;
    // The thread's handle, touched only by startThread and joinThread (under joinMutex_); the
    // process that started it (0 once joined) for everyone else.
    platform::Thread thread_;
    std::mutex joinMutex_;
    std::atomic<std::uint32_t> threadProcess_{0};
    // Counted per process: a child made by fork() while a thread of the parent delivered has
    // no such thread, so the count it inherited means nothing there.
    std::atomic<std::int32_t> deliveries_{0};
    std::atomic<std::uint32_t> deliveryProcess_{0};
    platform::Event deliveriesGone_{true, true};
};

// A slot flag's third value: neither side hands the slot over any more (the scan was
// stopped or failed). Written by abandonSlots only.
inline constexpr std::int32_t kSlotAbandoned = 2;

}  // namespace rmspi
