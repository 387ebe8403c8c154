// Storage of the process-wide state, and what happens to a running scan at unload.
#include "state/scanner_state.h"

#include <mutex>
#include <new>

#include "state/spare_block.h"

namespace rmspi {

namespace {

// The state's lock is held only for a few instructions and nothing else is taken while it is
// held: taken around fork(), so that no other thread is in the middle of changing the state
// when the child is made. The child's one thread is not the one that took it as far as the
// lock can tell (a recursive lock knows its owner), so the child gets a new, free one.
void lockForFork() { scanner.mutex.lock(); }
void unlockInParent() { scanner.mutex.unlock(); }
void freeInChild() { new (&scanner.mutex) platform::RecursiveMutex(); }

}  // namespace

ScannerState::ScannerState() { (void)platform::atFork(lockForFork, unlockInParent, freeInChild); }

ScannerState::~ScannerState() {
    // A scan never stopped goes with the state: its run stops and joins its thread (see
    // ~ScanRun) and gives its blocks back, before the blocks' own storage goes.
    run.reset();
}

std::shared_ptr<const ScanPlan> ScannerState::currentPlan() const {
    std::lock_guard lock(mutex);
    return plan;
}

std::shared_ptr<ScanRun> ScannerState::currentRun() const {
    std::lock_guard lock(mutex);
    return run;
}

// The spare blocks a run keeps between scans are defined here, before the state: static
// objects of one file go in the reverse order of their definitions, so a run the state still
// holds at unload can give its blocks back.
SpareBlock spareTableBlock(kTableBlockBytes);
SpareBlock spareRingBlock(kRingBytes);

ScannerState scanner;

}  // namespace rmspi
