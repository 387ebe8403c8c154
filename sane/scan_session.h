// One scan at a time through the library: start, line-by-line delivery, cancel and stop.
#pragma once

#include <sane/sane.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "options.h"
#include "rmspi_host.hpp"

namespace rmspi::sane {

class ScanSession {
public:
    explicit ScanSession(const host::Exports& library) : library_(library) {}
    ~ScanSession() { stop(); }
    ScanSession(const ScanSession&) = delete;
    ScanSession& operator=(const ScanSession&) = delete;

    // The image a scan of `settings` delivers; while a frame is being read, that frame's.
    SANE_Status parameters(const ScanSettings& settings, SANE_Parameters& parameters);
    SANE_Status start(const ScanSettings& settings);
    SANE_Status read(SANE_Byte* data, SANE_Int maxLength, SANE_Int* length);
    // Turns a cancel request into the end of the scan; every call but the cancel itself
    // starts with it.
    void settle();
    // Ends whatever scan runs (closing the device, leaving the backend).
    void stop();
    // Lines are being delivered: the options must stay as they are.
    bool delivering() const { return state_ == State::Delivering; }

private:
    enum class State {
        Idle,        // no scan since the last cancel
        Delivering,  // started; bytes of the frame remain to be handed on
        Finished,    // every byte handed on: sane_read answers EOF
        Cancelled,   // sane_read answers CANCELLED
        Failed,      // sane_read answers IO_ERROR
    };

    SANE_Status fetchLines();
    void stopLibraryScan();
    // Whole lines the frontend has had of the frame being delivered.
    std::uint32_t linesHandedOn() const;
    // SetParameters and GetParameters for `settings`; nothing when the library refuses.
    std::optional<RmspiScanGeometry> askLibrary(const ScanSettings& settings, std::uint16_t& status);

    const host::Exports& library_;
    State state_ = State::Idle;
    bool libraryScanRunning_ = false;  // StopScan is owed
    SANE_Parameters scanParameters_{};
    // The host gamma table of the scan: the library reads it until StopScan.
    std::array<std::uint16_t, kLibraryGammaEntries> gamma_{};
    std::uint16_t scanMode_ = 0;

    // Lines taken from the library and not yet handed on, a bounded number at a time.
    std::vector<SANE_Byte> lines_;
    std::size_t linePosition_ = 0;
    std::size_t lineEnd_ = 0;
    std::uint32_t chunkLines_ = 0;
    std::uint32_t linesFetched_ = 0;

    // The last estimate before a scan, kept while the settings that decide it stay.
    std::optional<ScanSettings> estimatedFor_;
    SANE_Parameters estimate_{};
};

}  // namespace rmspi::sane
