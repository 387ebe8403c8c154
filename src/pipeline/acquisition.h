// The acquisition thread routines that fill a scan's line ring from the bulk pipe.
#pragma once

#include "state/scan_run.h"

namespace rmspi::pipeline {

// Thread routines. Colour: three planes placed by the line-selection table. Mono: one
// sequential ring of raw lines. Each waits for the scanner to be ready, then reads the
// scan's lines into the ring as the slots come free. A failed line read marks the run's
// acquisition failed and ends the thread; a stop (or the run's cancel) ends it quietly.
void AcquireColourLines(ScanRun& run);
void AcquireMonoLines(ScanRun& run);

// Starts the run's acquisitionRoutine on the run's thread. False when there is none or the OS
// refuses; the acquisition is then marked failed so that no delivery waits for lines that
// cannot come.
bool startAcquisitionThread(ScanRun& run);

}  // namespace rmspi::pipeline
