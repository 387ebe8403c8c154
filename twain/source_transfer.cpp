// The image operations of an open source: geometry, memory and native transfers, and the
// end of each transfer.
#include <algorithm>
#include <cstring>

#include "native_image.h"
#include "rmspi.h"
#include "source.h"
#include "units.h"

namespace rmspi::twain {

namespace {

constexpr std::uint16_t kRedFirst = 0;  // memory transfers carry RGB samples in that order
// The strip the source prefers: about this many bytes of whole lines.
constexpr std::uint32_t kPreferredStripBytes = 256 * 1024;
constexpr std::uint32_t kMaxStripBytes = 16 * 1024 * 1024;

}  // namespace

TW_UINT16 Source::setupMemXfer(TW_MEMREF data) {
    if (state_ < 4 || state_ > 6) return fail(TWCC_SEQERROR);
    const TW_UINT16 prepared = ensurePrepared();
    if (prepared != TWCC_SUCCESS) return fail(prepared);
    const std::uint32_t line = job_.geometry().bytesPerLine;
    auto* setup = static_cast<TW_SETUPMEMXFER*>(data);
    setup->MinBufSize = line;
    setup->MaxBufSize = std::max(line, kMaxStripBytes / line * line);
    const std::uint32_t lines = std::clamp<std::uint32_t>(kPreferredStripBytes / line, 1, job_.geometry().lines);
    setup->Preferred = lines * line;
    return TWRC_SUCCESS;
}

TW_UINT16 Source::imageInfo(TW_MEMREF data) {
    if (state_ != 6 && state_ != 7) return fail(TWCC_SEQERROR);
    const TW_UINT16 prepared = ensurePrepared();
    if (prepared != TWCC_SUCCESS) return fail(prepared);
    const ImageGeometry& g = job_.geometry();
    auto* info = static_cast<TW_IMAGEINFO*>(data);
    std::memset(info, 0, sizeof *info);
    info->XResolution = toFix32(g.resolution);
    info->YResolution = toFix32(g.resolution);
    info->ImageWidth = static_cast<TW_INT32>(g.pixels);
    info->ImageLength = static_cast<TW_INT32>(g.lines);
    info->SamplesPerPixel = static_cast<TW_INT16>(g.samplesPerPixel);
    for (unsigned i = 0; i < g.samplesPerPixel; ++i) info->BitsPerSample[i] = static_cast<TW_INT16>(g.bitsPerSample);
    info->BitsPerPixel = static_cast<TW_INT16>(g.bitsPerPixel);
    info->Planar = FALSE;
    info->PixelType = static_cast<TW_INT16>(g.mode == RmspiModeLineart ? TWPT_BW
                                            : g.mode == RmspiModeGrey8 ? TWPT_GRAY
                                                                       : TWPT_RGB);
    info->Compression = TWCP_NONE;
    return TWRC_SUCCESS;
}

TW_UINT16 Source::memoryTransfer(TW_MEMREF data) {
    if (state_ != 6 && state_ != 7) return fail(TWCC_SEQERROR);
    if (settings_.xferMech != TWSX_MEMORY) return fail(TWCC_SEQERROR);
    // After the last strip the transfer is over until the application ends it.
    if (state_ == 7 && (!job_.started() || job_.complete())) return fail(TWCC_SEQERROR);
    const TW_UINT16 prepared = ensurePrepared();
    if (prepared != TWCC_SUCCESS) return fail(prepared);
    auto* transfer = static_cast<TW_IMAGEMEMXFER*>(data);
    const ImageGeometry& g = job_.geometry();
    if (transfer->Memory.TheMem == nullptr || transfer->Memory.Length < g.bytesPerLine ||
        (transfer->Memory.Flags & (TWMF_POINTER | TWMF_HANDLE)) == 0)
        return fail(TWCC_BADVALUE);
    const bool handle = (transfer->Memory.Flags & TWMF_HANDLE) != 0;
    auto* buffer = static_cast<std::uint8_t*>(handle ? GlobalLock(transfer->Memory.TheMem) : transfer->Memory.TheMem);
    if (buffer == nullptr) return fail(TWCC_BADVALUE);
    // A handle tells its own size: a length beyond it would write past the block.
    if (handle && GlobalSize(transfer->Memory.TheMem) < transfer->Memory.Length) {
        GlobalUnlock(transfer->Memory.TheMem);
        return fail(TWCC_BADVALUE);
    }
    TW_UINT16 condition = job_.start();
    if (condition == TWCC_SUCCESS) state_ = 7;
    const std::uint32_t first = job_.linesRead();
    std::uint32_t delivered = 0;
    if (condition == TWCC_SUCCESS)
        condition = job_.read(buffer, transfer->Memory.Length / g.bytesPerLine, kRedFirst, delivered);
    if (handle) GlobalUnlock(transfer->Memory.TheMem);
    transfer->Compression = TWCP_NONE;
    transfer->BytesPerRow = g.bytesPerLine;
    transfer->Columns = g.pixels;
    transfer->Rows = delivered;
    transfer->XOffset = 0;
    transfer->YOffset = first;
    transfer->BytesWritten = delivered * g.bytesPerLine;
    if (condition != TWCC_SUCCESS) return fail(condition);
    if (!job_.complete()) return TWRC_SUCCESS;
    // The whole image is here: the scanner is free while the application takes it.
    job_.stop();
    return TWRC_XFERDONE;
}

TW_UINT16 Source::nativeTransfer(TW_MEMREF data) {
    if (state_ != 6) return fail(TWCC_SEQERROR);
    if (settings_.xferMech != TWSX_NATIVE) return fail(TWCC_SEQERROR);
    const TW_UINT16 prepared = ensurePrepared();
    if (prepared != TWCC_SUCCESS) return fail(prepared);
    HGLOBAL bitmap = nullptr;
    const TW_UINT16 condition = scanToBitmap(job_, bitmap);
    job_.stop();
    if (condition != TWCC_SUCCESS) {
        // Nothing was handed over: the transfer can be tried again or ended.
        if (job_.linesRead() == 0) job_.forget();
        state_ = job_.linesRead() == 0 ? 6 : 7;
        return fail(condition);
    }
    // A handle as wide as the platform's: a TW_UINT32 on 32-bit Windows.
    *static_cast<TW_HANDLE*>(data) = bitmap;
    state_ = 7;
    return TWRC_XFERDONE;
}

TW_UINT16 Source::pendingTransfers(TW_UINT16 message, TW_MEMREF data) {
    auto* pending = static_cast<TW_PENDINGXFERS*>(data);
    switch (message) {
        case MSG_GET:
            if (state_ < 4) return fail(TWCC_SEQERROR);
            pending->Count = state_ >= 6 ? pendingImages_ : 0;
            pending->u.EOJ = 0;
            return TWRC_SUCCESS;
        case MSG_ENDXFER:
            if (state_ != 6 && state_ != 7) return fail(TWCC_SEQERROR);
            // Ends the image, a scan still reading included; the next one is scanned afresh.
            job_.forget();
            if (pendingImages_ > 0) --pendingImages_;
            pending->Count = pendingImages_;
            pending->u.EOJ = 0;
            state_ = pendingImages_ != 0 ? 6 : 5;
            return TWRC_SUCCESS;
        case MSG_RESET:
            if (state_ != 6 && state_ != 7) return fail(TWCC_SEQERROR);
            job_.forget();
            pendingImages_ = 0;
            pending->Count = 0;
            pending->u.EOJ = 0;
            state_ = 5;
            return TWRC_SUCCESS;
        default: return fail(TWCC_BADPROTOCOL);
    }
}

}  // namespace rmspi::twain
