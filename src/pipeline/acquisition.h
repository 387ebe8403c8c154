// The acquisition thread routines that fill the line ring from the bulk pipe.
#pragma once

namespace rmspi::pipeline {

// Thread routines (argument unused). Colour: three planes placed by the line-selection table.
// Mono: one sequential ring of raw lines. A failed line read sets scanner.acquisitionFailed
// and ends the thread.
void AcquireColourLines(void* unused);
void AcquireMonoLines(void* unused);

}  // namespace rmspi::pipeline
