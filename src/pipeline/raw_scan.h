// Driving one scan through the pipeline: the pieces of the scan exports, and a raw scan built from them.
#pragma once

#include <cstdint>

#include "rmspi.h"

namespace rmspi::pipeline {

// Lines the first delivery of a scan drops: the lead-in above the window.
inline constexpr std::uint16_t kLeadInLines = 10;
// Setting defaults the raw scan uses in place of a settings file (600-dpi units).
inline constexpr std::uint16_t kDefaultLeftAdd = 0;
inline constexpr std::uint16_t kDefaultTopAdd = 120;
// How long stopping waits for the acquisition thread before it waits for its end alone.
inline constexpr std::uint32_t kThreadStopWaitMs = 5000;

// Every piece below runs on the host's thread and works on `scanner`.

// Lead-in in 600-dpi units for a resolution: ten lines at that resolution.
std::uint16_t leadInForResolution(std::uint16_t resolution);

// Marks what a delivery reads as replaced (deliveryEpoch): a delivery whose progress routine
// did this ends when the routine returns. SetParameters, prepareScanBuffers (a scan's start),
// stopAcquisition (its stop) and deliverLines call it.
void markDeliveryReplaced();

// Allocates the line ring and the identity correction tables into `scanner` (taking over
// those of a scan that was never stopped) and zero-fills the ring. False when the ring
// cannot be allocated (tables already made stay for endScan to release).
bool prepareScanBuffers();

// Sets the lead-in, marks the first read, owes the host imageLines lines, and builds the
// scan's line selection: line count, raw line pixels, the window's sensor pixels and motor
// lines and the table.
void setUpLineSelection();

// Vertical start of the scan window in 600-dpi units: the window's top plus topAdd (a signed
// 16-bit offset) less the lead-in, never below 0 and at most 0xFFFF, past the bed (kStartY
// for service scans).
std::uint16_t scanStartY();

// Programs the scan window as a scan uses it (lineCount + 4 lines to deliver). The result
// goes to lastResult and is returned.
bool programScanWindow(std::uint16_t startX, std::uint16_t startY, std::uint8_t taFlag);

// Clears the stop request, sends the start command (result into lastResult) and sets
// readLineIndex to 0. Returns the command's result.
bool startScanner();

// Starts acquisitionRoutine on a new thread kept in threadHandle. False when there is no
// routine or the OS refuses; the acquisition is then marked failed so that no delivery waits
// for lines that cannot come.
bool startAcquisitionThread();

// True while an acquisition thread of a scan that has not been stopped exists.
bool acquisitionThreadExists();

// True while the acquisition thread may still hand lines over: it exists, has not ended and
// has not failed.
bool acquisitionThreadRuns();

// True when SetParameters has prepared a scan that was not stopped since: a gamma table,
// a line converter and an acquisition routine are in place.
bool scanParametersSet();

// ReadScannedData's delivery: status 0, 29 or 42 into the record, lines converted with
// lineConverter, the first call dropping the lead-in lines, the progress routine every 100
// lines. Returns 0 when the acquisition had already failed, else 1. A record asking for
// lines with no buffer, or for more lines than the scan has, gets status 29 instead of a
// crash or a wait that cannot end; so does one past the imageLines lines the scan owes the
// host, and one whose progress routine replaced what it reads (markDeliveryReplaced). A
// null record returns 0.
int deliverLines(RmspiReadScannedData* record);

// Raises the stop request, waits kThreadStopWaitMs for the thread and then until it ends
// (the buffers it uses may only go once it has), and releases its handle.
void stopAcquisition();

// Sends the end-scan command (result into lastResult) and releases the scan buffers.
// Returns the command's result.
bool endScan();

// A raw scan: everything StartScan does except reading settings (the defaults above are
// used), calibrating, and programming the front end and the exposure. The per-pixel tables
// stay identities; in 48-bit colour the white sums are those of a strip reading 255 in every
// line (256 x 255 per pixel), so that a sample's 16-bit value is its gamma value / 255.
// Refuses (false, nothing touched) while a scan's thread still exists, and after a stop
// until SetParameters has run again. `progress` is the host's progress routine or null.
// Returns the start command's result, or false when the ring cannot be allocated.
bool startRawScan(RmspiProgressRoutine progress = nullptr);

// ReadScannedData on a raw scan (deliverLines).
int readRawLines(RmspiReadScannedData* record);

// StopScan on a raw scan: stops the thread, ends the scan and releases the buffers.
// Returns the end-scan command's result.
bool stopRawScan();

}  // namespace rmspi::pipeline
