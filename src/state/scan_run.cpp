// One scan's memory, thread and cancel, alive while any thread uses it.
#include "state/scan_run.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "state/slot_handover.h"
#include "state/spare_block.h"

namespace rmspi {

namespace {

constexpr std::size_t kTableBytes = 256;
constexpr std::size_t kTablesPerColour = kMaxRawLinePixels;

// How long stopping waits for the acquisition thread before it waits for its end alone.
constexpr std::uint32_t kThreadStopWaitMs = 5000;

void fillIdentity(std::uint8_t* block) {
    for (std::size_t v = 0; v < kTableBytes; ++v) block[v] = static_cast<std::uint8_t>(v);
    // Doubling copies: a few large copies instead of 15,359 small ones.
    for (std::size_t done = kTableBytes; done < kTableBlockBytes;) {
        const std::size_t next = std::min(done, kTableBlockBytes - done);
        std::memcpy(block + done, block, next);
        done += next;
    }
}

// A stop abandons every slot (both sides stop handing over); a failure only the empty ones,
// so that the lines the thread read before it failed are still delivered. A side blocked on a
// flag is woken by the change (and only then is a wake-up sent).
void abandon(SlotFlags& flags, bool filledToo) {
    for (auto& flag : flags) {
        if (replaceFlag(flag, 1, kSlotAbandoned) || !filledToo) continue;
        (void)replaceFlag(flag, 0, kSlotAbandoned);
    }
}

}  // namespace

bool WhiteSums::allocate(std::uint16_t count) {
    // At least one entry each, so that an empty window still has valid arrays.
    const std::size_t entries = count == 0 ? 1 : count;
    red.reset(new (std::nothrow) std::uint32_t[entries]());
    green.reset(new (std::nothrow) std::uint32_t[entries]());
    blue.reset(new (std::nothrow) std::uint32_t[entries]());
    pixels = count;
    if (red && green && blue) return true;
    red.reset();
    green.reset();
    blue.reset();
    pixels = 0;
    return false;
}

ScanRun::ScanRun(std::shared_ptr<const ScanPlan> plan, std::atomic<std::int32_t>& sessionResult)
    : lastResult(sessionResult), plan_(std::move(plan)) {
    emptyAllSlots();
}

ScanRun::~ScanRun() {
    // A run nobody stopped (the library is unloaded with a scan running, or a start replaced
    // one whose thread had ended) takes its thread with it: no thread may be left reading
    // memory that goes with the run. At the exit of the process on Windows the thread is
    // already gone, wherever it stood, and touching anything could wait for ever.
    if (platform::processEnding()) return;
    if (threadExists()) {
        requestStop();
        joinThread();
    }
    spareTableBlock.give(tables.red[0]);  // the one block of all 15,360 tables
    spareRingBlock.give(lineRing);
}

bool ScanRun::allocateBuffers() {
    // Called again, the run gives back what it had first.
    spareTableBlock.give(tables.red[0]);
    spareRingBlock.give(lineRing);
    tables.red.fill(nullptr);
    tables.green.fill(nullptr);
    tables.blue.fill(nullptr);
    lineRing = nullptr;
    std::uint8_t* block = spareTableBlock.take();
    if (block != nullptr) {
        fillIdentity(block);
        for (std::size_t p = 0; p < kTablesPerColour; ++p) {
            tables.red[p] = block + p * kTableBytes;
            tables.green[p] = block + (kTablesPerColour + p) * kTableBytes;
            tables.blue[p] = block + (2 * kTablesPerColour + p) * kTableBytes;
        }
    }
    tables.resetNumbers();
    std::uint8_t* ring = spareRingBlock.take();
    if (ring == nullptr || block == nullptr) {
        spareRingBlock.give(ring);
        return false;
    }
    std::memset(ring, 0, kRingBytes);
    lineRing = ring;
    for (std::size_t s = 0; s < kRingSlots; ++s) {
        redLines[s] = ring + s * kMaxRawLinePixels;
        greenLines[s] = ring + kPlaneBytes + s * kMaxRawLinePixels;
        blueLines[s] = ring + 2 * kPlaneBytes + s * kMaxRawLinePixels;
    }
    return true;
}

void ScanRun::emptyAllSlots() {
    for (int s = 0; s < kRingSlots; ++s) {
        redSlotEmpty[s].store(1, std::memory_order_release);
        greenSlotEmpty[s].store(1, std::memory_order_release);
        blueSlotEmpty[s].store(1, std::memory_order_release);
    }
}

void ScanRun::abandonSlots() {
    const bool stopped = stopRequested.load(std::memory_order_acquire) != 0;
    abandon(redSlotEmpty, stopped);
    abandon(greenSlotEmpty, stopped);
    abandon(blueSlotEmpty, stopped);
}

void ScanRun::requestStop() {
    stopRequested.store(1, std::memory_order_release);
    // The run's device work is this process's own unless the run came with a fork() (the
    // parent's thread, its transfers and the token's lock, which that thread may have held,
    // are not here): then nothing is in flight to cancel.
    const std::uint32_t process = threadProcess_.load(std::memory_order_acquire);
    if (process == 0 || process == platform::processId()) (void)cancel.cancel();
    abandonSlots();
}

bool ScanRun::startThread(platform::Thread::Routine routine, void* argument) {
    std::lock_guard lock(joinMutex_);
    threadProcess_.store(platform::processId(), std::memory_order_release);
    if (thread_.start(routine, argument)) return true;
    threadProcess_.store(0, std::memory_order_release);
    return false;
}

void ScanRun::joinThread() {
    // None here: never started, joined already, or the parent's (in a child made by fork(),
    // where a join of the parent may even have held the lock below when it forked).
    if (!threadExists()) return;
    std::lock_guard lock(joinMutex_);
    if (!thread_.running()) return;
    // Every wait of the thread is bounded and ends on the stop, so waiting on past the first
    // limit ends.
    if (!thread_.join(kThreadStopWaitMs)) (void)thread_.join(platform::kInfinite);
    threadProcess_.store(0, std::memory_order_release);
}

bool ScanRun::threadExists() const {
    const std::uint32_t process = threadProcess_.load(std::memory_order_acquire);
    return process != 0 && process == platform::processId();
}

bool ScanRun::threadRuns() const {
    // A thread that has failed hands nothing over any more, even while it is still closing
    // its reader.
    return threadExists() && acquisitionEnded.load(std::memory_order_acquire) == 0 &&
           acquisitionFailed.load(std::memory_order_acquire) == 0;
}

void ScanRun::deliveryEntered() {
    const std::uint32_t self = platform::processId();
    const std::uint32_t before = deliveryProcess_.exchange(self, std::memory_order_acq_rel);
    if (before != self) {
        deliveries_.store(0, std::memory_order_release);
        // A delivery of the parent's (fork()) may have held the event's lock: a new one.
        if (before != 0) new (&deliveriesGone_) platform::Event(true, true);
    }
    if (deliveries_.fetch_add(1, std::memory_order_acq_rel) == 0) deliveriesGone_.reset();
}

void ScanRun::deliveryLeft() {
    if (deliveries_.fetch_sub(1, std::memory_order_acq_rel) == 1) deliveriesGone_.set();
}

bool ScanRun::awaitDeliveriesGone(std::uint32_t ms) {
    if (deliveries_.load(std::memory_order_acquire) == 0 ||
        deliveryProcess_.load(std::memory_order_acquire) != platform::processId())
        return true;
    return deliveriesGone_.wait(ms) && deliveries_.load(std::memory_order_acquire) == 0;
}

}  // namespace rmspi
