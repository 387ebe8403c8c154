// One image scanned through the library: its window set, its geometry read back, its lines
// read in strips and the scan stopped, however it ends.
#ifndef RMSPI_TWAIN_SCAN_JOB_H
#define RMSPI_TWAIN_SCAN_JOB_H

#include <cstdint>

#include "rmspi_host.hpp"
#include "scan_settings.h"
#include "twain_api.h"

namespace rmspi::twain {

struct ImageGeometry {
    std::uint32_t bytesPerLine = 0;
    std::uint32_t lines = 0;
    std::uint32_t pixels = 0;
    std::uint16_t resolution = 0;
    std::uint16_t mode = 0;       // the library's colour mode
    unsigned bitsPerPixel = 0;
    unsigned samplesPerPixel = 0;
    unsigned bitsPerSample = 0;
};

class ScanJob {
public:
    explicit ScanJob(const host::Exports& library) : library_(library) {}
    ~ScanJob() { stop(); }
    ScanJob(const ScanJob&) = delete;
    ScanJob& operator=(const ScanJob&) = delete;

    // Sets the library's parameters for `settings` and reads what the scan will deliver.
    // Returns TWCC_SUCCESS or the condition that stopped it.
    TW_UINT16 prepare(const ScanSettings& settings);
    bool prepared() const { return prepared_; }
    const ImageGeometry& geometry() const { return geometry_; }

    TW_UINT16 start();
    bool started() const { return started_; }
    // Reads up to `lines` lines (whole lines, `colourOrder` as ReadScannedData takes it).
    TW_UINT16 read(std::uint8_t* buffer, std::uint32_t lines, std::uint16_t colourOrder,
                   std::uint32_t& delivered);
    std::uint32_t linesRead() const { return linesRead_; }
    bool complete() const { return prepared_ && linesRead_ == geometry_.lines; }

    // Stops a started scan (a cancel mid-image included); the geometry stays readable.
    void stop();
    // Stops and forgets the preparation: the next image is prepared afresh.
    void forget();

private:
    const host::Exports& library_;
    ImageGeometry geometry_;
    bool prepared_ = false;
    bool started_ = false;
    std::uint32_t linesRead_ = 0;
};

}  // namespace rmspi::twain

#endif
