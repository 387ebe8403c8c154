// One scan at a time through the library: start, line-by-line delivery, cancel and stop.
#include "scan_session.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

#include "cancel_request.h"
#include "debug.h"
#include "start_watch.h"

namespace rmspi::sane {

namespace {

// The progress routine: the library calls it on the first line of every delivery and stops
// the delivery when it answers 0.
std::int32_t RMSPI_CALL keepDelivering(std::int32_t) { return cancelRequested() ? 0 : 1; }

// Lines asked of the library in one delivery: bounded in bytes and in count, so that memory
// stays small whatever the page and a cancel is seen after at most this many lines.
constexpr std::size_t kChunkBytes = 256 * 1024;
constexpr std::uint32_t kMaxChunkLines = 64;

int bitsPerPixel(std::uint16_t libraryMode) {
    switch (libraryMode) {
        case RmspiModeLineart: return 1;
        case RmspiModeGrey8: return 8;
        case RmspiModeColour24: return 24;
        default: return 48;
    }
}

SANE_Parameters saneParameters(std::uint16_t libraryMode, std::uint32_t bytesPerLine, std::uint32_t lines) {
    SANE_Parameters p{};
    const bool colour = libraryMode == RmspiModeColour24 || libraryMode == RmspiModeColour48;
    p.format = colour ? SANE_FRAME_RGB : SANE_FRAME_GRAY;
    p.last_frame = SANE_TRUE;
    p.depth = libraryMode == RmspiModeLineart ? 1 : libraryMode == RmspiModeColour48 ? 16 : 8;
    p.bytes_per_line = static_cast<SANE_Int>(bytesPerLine);
    p.pixels_per_line = static_cast<SANE_Int>(std::uint64_t{bytesPerLine} * 8 / bitsPerPixel(libraryMode));
    p.lines = static_cast<SANE_Int>(lines);
    return p;
}

// The library's own arithmetic for a window it does not need to clip; used only when it
// cannot be asked (the scanner is gone).
SANE_Parameters computedParameters(const ScanSettings& s) {
    const std::uint32_t width = s.right - s.left;
    const std::uint32_t height = s.bottom - s.top;
    std::uint32_t pixels = width * s.resolution / 300;
    std::uint32_t lines = height * s.resolution / 300;
    if (pixels == 0 || lines == 0) pixels = lines = 0;
    const std::uint16_t mode = s.libraryMode();
    if (mode == RmspiModeLineart) pixels = (pixels + 7) / 8 * 8;
    return saneParameters(mode, pixels * static_cast<std::uint32_t>(bitsPerPixel(mode)) / 8, lines);
}

}  // namespace

std::optional<RmspiScanGeometry> ScanSession::askLibrary(const ScanSettings& settings, std::uint16_t& status) {
    RmspiScanParameters record{};
    record.status = host::kStatusNotWritten;
    record.left = settings.left;
    record.top = settings.top;
    record.right = settings.right;
    record.bottom = settings.bottom;
    record.resolution = settings.resolution;
    record.colourMode = settings.libraryMode();
    record.threshold = settings.threshold;
    record.source = settings.source == Source::Adapter ? 1 : 0;
    record.gammaTable = gamma_.data();
    const std::int32_t result = library_.setParameters(&record);
    status = record.status;
    if (result == 0 || record.status != StatusOk) return std::nullopt;
    RmspiScanGeometry geometry{};
    library_.getParameters(&geometry);
    return geometry;
}

void ScanSession::settle() {
    if (!takeCancelRequest() || state_ == State::Idle) return;
    // Frontends cancel after every scan, a complete one too: that is its normal end, which
    // was told when its last byte went. Only a frame cut short was cancelled.
    if (state_ == State::Delivering)
        debug(kDebugInfo, "scan cancelled after %u of %d lines", linesHandedOn(), scanParameters_.lines);
    stopLibraryScan();
    state_ = State::Cancelled;
}

std::uint32_t ScanSession::linesHandedOn() const {
    // A line partly handed on counts as not yet delivered.
    const auto lineBytes = static_cast<std::size_t>(scanParameters_.bytes_per_line);
    const std::size_t waiting = lineBytes == 0 ? 0 : (lineEnd_ - linePosition_ + lineBytes - 1) / lineBytes;
    return linesFetched_ - static_cast<std::uint32_t>(waiting);
}

void ScanSession::stopLibraryScan() {
    if (!libraryScanRunning_) return;
    libraryScanRunning_ = false;
    RmspiStatusRecord record{};
    if (library_.stopScan(&record) == 0) debug(kDebugInfo, "the scanner did not confirm the end of the scan");
}

void ScanSession::stop() {
    stopLibraryScan();
    state_ = State::Idle;
    clearCancelRequest();
}

SANE_Status ScanSession::parameters(const ScanSettings& settings, SANE_Parameters& parameters) {
    settle();
    // Only a frame being read keeps its own parameters: once its last byte has gone, the
    // options (which may change again) describe the next scan.
    if (state_ == State::Delivering) {
        parameters = scanParameters_;
        return SANE_STATUS_GOOD;
    }
    if (!estimatedFor_ || !estimatedFor_->sameGeometry(settings)) {
        // The library clips what one scan cannot carry: it alone knows the exact image.
        std::uint16_t status = host::kStatusNotWritten;
        if (const auto geometry = askLibrary(settings, status)) {
            estimate_ = saneParameters(settings.libraryMode(), geometry->bytesPerLine, geometry->imageLines);
            estimatedFor_ = settings;
        } else {
            debug(kDebugInfo, "the library gave no parameters (status %u); computed instead", status);
            parameters = computedParameters(settings);
            return SANE_STATUS_GOOD;
        }
    }
    parameters = estimate_;
    return SANE_STATUS_GOOD;
}

SANE_Status ScanSession::start(const ScanSettings& settings) {
    settle();
    if (state_ == State::Delivering) {
        debug(kDebugError, "sane_start: the scan in progress has not ended");
        return SANE_STATUS_DEVICE_BUSY;
    }
    // A cancel from here on is this scan's.
    clearCancelRequest();
    state_ = State::Idle;
    if (settings.left >= settings.right || settings.top >= settings.bottom) {
        debug(kDebugError, "sane_start: the scan area is empty");
        return SANE_STATUS_INVAL;
    }
    gamma_ = settings.gamma;
    scanMode_ = settings.libraryMode();
    std::uint16_t status = host::kStatusNotWritten;
    const auto geometry = askLibrary(settings, status);
    if (!geometry) {
        if (status == StatusNoMemory) {
            debug(kDebugError, "sane_start: out of memory for the gamma table");
            return SANE_STATUS_NO_MEM;
        }
        debug(kDebugError, "sane_start: %s",
              status == StatusNoDevice ? "no scanner found (was it unplugged?)"
                                       : "the scanner could not be prepared for the scan");
        return SANE_STATUS_IO_ERROR;
    }
    if (geometry->bytesPerLine == 0 || geometry->imageLines == 0) {
        debug(kDebugError, "sane_start: the scan area holds no whole pixel or line at %u dpi",
              unsigned{geometry->resolutionX});
        return SANE_STATUS_INVAL;
    }
    scanParameters_ = saneParameters(scanMode_, geometry->bytesPerLine, geometry->imageLines);
    chunkLines_ = static_cast<std::uint32_t>(std::clamp<std::size_t>(kChunkBytes / geometry->bytesPerLine, 1, kMaxChunkLines));
    chunkLines_ = std::min(chunkLines_, std::uint32_t{geometry->imageLines});
    try {
        lines_.assign(std::size_t{chunkLines_} * geometry->bytesPerLine, 0);
    } catch (const std::bad_alloc&) {
        debug(kDebugError, "sane_start: out of memory for %u lines", chunkLines_);
        return SANE_STATUS_NO_MEM;
    }

    debug(kDebugInfo, "calibrating and starting: library mode %u, %u dpi, %d x %d pixels",
          unsigned{scanMode_}, unsigned{geometry->resolutionX}, scanParameters_.pixels_per_line,
          scanParameters_.lines);
    if (takeCancelRequest()) {
        state_ = State::Cancelled;
        debug(kDebugInfo, "scan cancelled before the scanner started");
        return SANE_STATUS_CANCELLED;
    }
    RmspiStartScan record{};
    record.status = host::kStatusNotWritten;
    record.progress = keepDelivering;
    // StopScan is owed from the call on, whatever becomes of the start.
    libraryScanRunning_ = true;
    bool started = false;
    {
        // A cancel during the calibration stops it rather than waiting for its end.
        StartWatch watch(library_);
        started = library_.startScan(&record) != 0;
    }
    if (takeCancelRequest()) {
        // Whatever the start came to, the frontend asked for no scan: a start the cancel
        // ended has failed with a status of its own, which is no device fault.
        stopLibraryScan();
        state_ = State::Cancelled;
        debug(kDebugInfo, "scan cancelled before its first line (the start %s, status %u)",
              started ? "had succeeded" : "was ended", unsigned{record.status});
        return SANE_STATUS_CANCELLED;
    }
    if (!started) {
        stopLibraryScan();
        if (record.status == StatusNoMemory) {
            debug(kDebugError, "sane_start: out of memory for the scan buffers");
            return SANE_STATUS_NO_MEM;
        }
        debug(kDebugError, "sane_start: the scan could not be started (calibration or device failure, status %u)",
              unsigned{record.status});
        return SANE_STATUS_IO_ERROR;
    }
    state_ = State::Delivering;
    linesFetched_ = 0;
    linePosition_ = lineEnd_ = 0;
    return SANE_STATUS_GOOD;
}

SANE_Status ScanSession::fetchLines() {
    const auto total = static_cast<std::uint32_t>(scanParameters_.lines);
    const auto lineBytes = static_cast<std::size_t>(scanParameters_.bytes_per_line);
    const std::uint32_t wanted = std::min(chunkLines_, total - linesFetched_);
    RmspiReadScannedData record{};
    record.status = host::kStatusNotWritten;
    record.colourOrder = 0;  // red, green, blue
    record.linesWanted = static_cast<std::uint16_t>(wanted);
    record.buffer = lines_.data();
    const std::int32_t result = library_.readScannedData(&record);
    debug(kDebugRead, "read %u of %u lines: result %d, status %u", unsigned{record.linesDelivered},
          wanted, result, unsigned{record.status});

    // A cancel wins over whatever the delivery came to: it may have cut the delivery short.
    if (takeCancelRequest() || record.status == StatusCancelled) {
        stopLibraryScan();
        state_ = State::Cancelled;
        debug(kDebugInfo, "scan cancelled after %u of %u lines", linesHandedOn(), total);
        return SANE_STATUS_CANCELLED;
    }
    if (result == 0 || record.status != StatusOk || record.linesDelivered != wanted) {
        debug(kDebugError, "sane_read: the scanner stopped delivering data after %u of %u lines (status %u)",
              linesFetched_ + (record.linesDelivered <= wanted ? record.linesDelivered : 0u), total,
              unsigned{record.status});
        stopLibraryScan();
        state_ = State::Failed;
        return SANE_STATUS_IO_ERROR;
    }

    const std::size_t bytes = std::size_t{wanted} * lineBytes;
    if (scanMode_ == RmspiModeLineart) {
        // The library sets a bit for a pixel brighter than the threshold; SANE's 1 is black.
        for (std::size_t i = 0; i < bytes; ++i) lines_[i] = static_cast<SANE_Byte>(~lines_[i]);
    } else if (scanMode_ == RmspiModeColour48 && std::endian::native == std::endian::big) {
        // The library writes little-endian samples; SANE wants the machine's order.
        for (std::size_t i = 0; i + 1 < bytes; i += 2) std::swap(lines_[i], lines_[i + 1]);
    }
    linePosition_ = 0;
    lineEnd_ = bytes;
    linesFetched_ += wanted;
    // Everything is here: the scanner is free while the frontend takes the last lines.
    if (linesFetched_ == total) stopLibraryScan();
    return SANE_STATUS_GOOD;
}

SANE_Status ScanSession::read(SANE_Byte* data, SANE_Int maxLength, SANE_Int* length) {
    if (length != nullptr) *length = 0;
    if (length == nullptr || maxLength < 0 || (data == nullptr && maxLength > 0)) return SANE_STATUS_INVAL;
    settle();
    switch (state_) {
        case State::Idle: return SANE_STATUS_INVAL;
        case State::Cancelled: return SANE_STATUS_CANCELLED;
        case State::Failed: return SANE_STATUS_IO_ERROR;
        case State::Finished: return SANE_STATUS_EOF;
        case State::Delivering: break;
    }
    // While delivering, lines remain to be fetched whenever the fetched ones are handed on.
    if (linePosition_ == lineEnd_) {
        if (maxLength == 0) return SANE_STATUS_GOOD;
        const SANE_Status status = fetchLines();
        if (status != SANE_STATUS_GOOD) return status;
    }
    const std::size_t count = std::min(static_cast<std::size_t>(maxLength), lineEnd_ - linePosition_);
    if (count > 0) std::memcpy(data, lines_.data() + linePosition_, count);
    linePosition_ += count;
    *length = static_cast<SANE_Int>(count);
    // The frame's last byte has gone: the frame is read, whether or not the frontend goes on
    // to ask for the end of file, and the options are free for the next scan.
    if (linePosition_ == lineEnd_ && linesFetched_ == static_cast<std::uint32_t>(scanParameters_.lines)) {
        stopLibraryScan();
        state_ = State::Finished;
        debug(kDebugInfo, "scan complete: %d lines", scanParameters_.lines);
    }
    return SANE_STATUS_GOOD;
}

}  // namespace rmspi::sane
