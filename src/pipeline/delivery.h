// ReadScannedData's delivery: the host's lines converted from a scan's ring.
#pragma once

#include <atomic>
#include <cstdint>

#include "pipeline/mode_table.h"
#include "rmspi.h"
#include "state/scan_run.h"

namespace rmspi::pipeline {

using ::rmspi::kLeadInLines;

// The progress routine is called on lines 0, 100, 200, ... of a delivery.
inline constexpr std::uint32_t kProgressInterval = 100;

// Delivers the lines `record` asks for from `run`, each converted by `convert` (the run's
// mode's), the first delivery dropping the lead-in lines, the run's progress routine called
// every 100 lines. Status 0, 29 or 42 into the record; linesDelivered counts the lines it
// wrote, and only those. Returns 0 when the acquisition had already failed before the call
// (and no line it read is left), else 1. Status 29 also for: a record asking for lines
// without a buffer, or past the imageLines the scan owes the host (the lines left are
// delivered first); a stop of the scan (from another thread, or from the progress routine);
// a progress routine that replaced what the delivery reads (`epoch`, the process-wide
// delivery epoch, moved on across its call). The delivery's thread holds the run.
int deliverLines(ScanRun& run, LineConverter convert, RmspiReadScannedData& record,
                 std::atomic<std::uint32_t>& epoch);

}  // namespace rmspi::pipeline
