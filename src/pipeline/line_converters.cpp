// Host line converters: take a line from the ring, correct, gamma and pack it per mode.
#include "pipeline/line_converters.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>

#include "pipeline/fast_correction.h"
#include "state/slot_handover.h"
#include "state/scan_run.h"

// SSE2 is part of every x86-64 target and of the 32-bit targets the library is built for.
#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define RMSPI_CONVERTERS_SSE2 1
#include <emmintrin.h>
#endif

namespace rmspi::pipeline {

namespace {

constexpr std::uint32_t kGreenGammaBase = 256;
constexpr std::uint32_t kBlueGammaBase = 512;

// White sums of a 48-bit scan whose sums were never measured: 0 gives full scale for every
// nonzero value, as a measured sum of 0 does.
constexpr std::array<std::uint32_t, kMaxRawLinePixels> kMissingWhiteSums{};

enum class SlotWait { Ready, Stopped, Failed };

// Lines a converter that has to wait lets arrive before it wakes: one wake-up, and one
// kernel round trip on each side, for several lines instead of one per raw line.
constexpr std::uint32_t kWakeBatch = 8;

// The flag a waiting converter blocks on: the red flag of the line kWakeBatch - 1 after the
// current one, or of the scan's last line when that comes sooner. Lines arrive in order and
// red last of a line's planes (one-plane scans use the red flags alone), so once that flag
// is filled so are all the lines before it. The slot still holds no older line: the ring is
// 100 lines long and every line before the current one has been converted.
std::atomic<std::int32_t>& batchFlag(ScanRun& run) {
    const std::uint32_t line = run.readLineIndex;
    const std::uint32_t last = run.lineCount > line ? run.lineCount - 1u : line;
    return run.redSlotEmpty[std::min(line + kWakeBatch - 1, last) % kRingSlots];
}

// Waits until every flag of the slot reads 0 (filled). Blocks on the batch's flag while it
// is empty (else on the first flag of the slot not yet filled) until it changes: the thread
// fills it, or a stop or a failure abandons it (and wakes this side). A stop ends the wait
// with Stopped, whatever the slot holds. A slot still empty once the thread has failed, or
// ended, or when no thread reads for this process (a child made by fork()), is not waited
// for: the lines the thread handed over before are delivered, however the host's calls fall,
// none after.
template <std::size_t N>
SlotWait waitForSlot(ScanRun& run, const std::array<std::atomic<std::int32_t>*, N>& flags) {
    for (;;) {
        if (run.stopRequested.load(std::memory_order_acquire) != 0) return SlotWait::Stopped;
        // Looked at before the flags: every line the thread handed over before it failed or
        // ended is seen below, and taken.
        const bool ended = run.acquisitionFailed.load(std::memory_order_acquire) != 0 ||
                           run.acquisitionEnded.load(std::memory_order_acquire) != 0;
        std::atomic<std::int32_t>* pending = nullptr;
        std::int32_t pendingValue = 0;
        for (std::atomic<std::int32_t>* flag : flags) {
            pendingValue = flag->load(std::memory_order_acquire);
            if (pendingValue != 0) {
                pending = flag;
                break;
            }
        }
        if (pending == nullptr) return SlotWait::Ready;
        // A line the thread never handed over will not come, nor one no thread reads.
        if (ended || pendingValue == kSlotAbandoned || !run.threadExists()) return SlotWait::Failed;
        std::atomic<std::int32_t>& batch = batchFlag(run);
        if (batch.load(std::memory_order_acquire) == 1)
            waitWhileFlag(batch, 1);
        else
            waitWhileFlag(*pending, pendingValue);
    }
}

// Host pixels and the slot in use, read once per line. The clamps keep every read inside the
// ring and the 5120 per-pixel tables whatever the geometry fields hold.
std::uint32_t hostPixels(const ScanRun& run) {
    return std::min<std::uint32_t>(run.plan().pixelsPerLine, kMaxRawLinePixels);
}

std::uint32_t currentSlot(const ScanRun& run) { return run.readLineIndex % kRingSlots; }

const std::uint16_t* gammaInUse(const ScanRun& run) { return run.plan().gammaTable; }

// ---- Reference line bodies: one pass, two look-ups per sample, nothing decided per pixel. ----

void lineartLine(const ScanRun& run, const std::uint8_t* raw, std::uint8_t* hostLine,
                 std::uint32_t pixels) {
    std::uint8_t* const* lut = run.tables.green.data();
    const std::uint32_t threshold = run.plan().threshold;
    // Bit 7 - b of a byte for pixel j + b, each judged on its own so that the eight are
    // independent of one another.
    const auto bit = [&](std::uint32_t j, std::uint32_t b) {
        return (lut[j + b][raw[j + b]] > threshold ? 1u : 0u) << (7 - b);
    };
    const std::uint32_t bytes = pixels / 8;
    for (std::uint32_t k = 0; k < bytes; ++k) {
        const std::uint32_t j = 8 * k;
        hostLine[k] = static_cast<std::uint8_t>(bit(j, 0) | bit(j, 1) | bit(j, 2) | bit(j, 3) |
                                                bit(j, 4) | bit(j, 5) | bit(j, 6) | bit(j, 7));
    }
}

void greyLine(const ScanRun& run, const std::uint8_t* raw, std::uint8_t* hostLine,
              std::uint32_t pixels) {
    std::uint8_t* const* lut = run.tables.green.data();
    const std::uint16_t* gamma = gammaInUse(run);
    for (std::uint32_t i = 0; i < pixels; ++i)
        hostLine[i] = static_cast<std::uint8_t>(gamma[lut[i][raw[i]]]);
}

struct ColourPlanes {
    const std::uint8_t* red;
    const std::uint8_t* green;
    const std::uint8_t* blue;
};

void colour24Line(const ScanRun& run, const ColourPlanes& planes, std::uint8_t* hostLine,
                  std::uint32_t pixels) {
    // Everything the loop reads is held in locals: the host line is written byte by byte,
    // and a byte store could otherwise alias any of these.
    const std::uint8_t* const red = planes.red;
    const std::uint8_t* const green = planes.green;
    const std::uint8_t* const blue = planes.blue;
    std::uint8_t* const* redLut = run.tables.red.data();
    std::uint8_t* const* greenLut = run.tables.green.data();
    std::uint8_t* const* blueLut = run.tables.blue.data();
    const std::uint16_t* redGamma = gammaInUse(run);
    const std::uint16_t* greenGamma = redGamma + kGreenGammaBase;
    const std::uint16_t* blueGamma = redGamma + kBlueGammaBase;
    std::uint8_t* redOut = hostLine + run.redPos;
    std::uint8_t* greenOut = hostLine + run.greenPos;
    std::uint8_t* blueOut = hostLine + run.bluePos;
    for (std::uint32_t i = 0; i < pixels; ++i) {
        blueOut[3 * i] = static_cast<std::uint8_t>(blueGamma[blueLut[i][blue[i]]]);
        greenOut[3 * i] = static_cast<std::uint8_t>(greenGamma[greenLut[i][green[i]]]);
        redOut[3 * i] = static_cast<std::uint8_t>(redGamma[redLut[i][red[i]]]);
    }
}

// 48-bit samples are computed for a run of pixels at a time: the table look-ups one by one,
// then the arithmetic over the whole run, four lanes at once where SSE2 is there.
constexpr std::uint32_t kRun = 16;

// One run of 16-bit samples of one colour: the gamma value g over the pixel's mean white
// (white sum / 256), clipped at 1, times 65535 truncated. g x 256 (below 2^24) and the sum
// are exact in single precision, so the single-precision division gives the correctly
// rounded ratio t. t x 65535 = t x 65536 - t, where t x 65536 is exact: its whole part less
// one when its fraction is below t is that product truncated, with no rounding on the way.
// A white sum of 0 is divided as 0.5, which gives full scale for g > 0 and 0 for g = 0.
#if defined(RMSPI_CONVERTERS_SSE2)
void scaleRun(const std::uint16_t* gammaValues, const std::uint32_t* whiteSums,
              std::uint16_t* samples) {
    static_assert(kRun % 4 == 0);
    const __m128i zero = _mm_setzero_si128();
    const __m128 times256 = _mm_set1_ps(256.0f);
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 times65536 = _mm_set1_ps(65536.0f);
    const auto toFloats = [zero](const std::uint16_t* words) {
        const __m128i packed = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(words));
        return _mm_cvtepi32_ps(_mm_unpacklo_epi16(packed, zero));
    };
    for (std::uint32_t k = 0; k < kRun; k += 4) {
        const __m128 values = _mm_mul_ps(toFloats(gammaValues + k), times256);
        // Sums stay below 2^24 (256 x 65535), so they convert exactly.
        const __m128 sums = _mm_cvtepi32_ps(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(whiteSums + k)));
        const __m128 divisors = _mm_max_ps(sums, half);
        const __m128 ratio = _mm_min_ps(_mm_div_ps(values, divisors), one);
        const __m128 scaled = _mm_mul_ps(ratio, times65536);
        const __m128i whole = _mm_cvttps_epi32(scaled);
        const __m128 fraction = _mm_sub_ps(scaled, _mm_cvtepi32_ps(whole));
        const __m128i below = _mm_castps_si128(_mm_cmplt_ps(fraction, ratio));  // -1 or 0
        const __m128i sample = _mm_add_epi32(whole, below);                     // 0..65535
        // Narrow to 16 bits: shifted into the signed range, packed, shifted back.
        const __m128i bias = _mm_set1_epi32(32768);
        const __m128i narrowed = _mm_packs_epi32(_mm_sub_epi32(sample, bias), zero);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(samples + k),
                         _mm_xor_si128(narrowed, _mm_set1_epi16(static_cast<short>(0x8000))));
    }
}
#else
void scaleRun(const std::uint16_t* gammaValues, const std::uint32_t* whiteSums,
              std::uint16_t* samples) {
    for (std::uint32_t k = 0; k < kRun; ++k) {
        const float divisor = std::max(static_cast<float>(whiteSums[k]), 0.5f);
        const float ratio =
            std::min(static_cast<float>(gammaValues[k]) * 256.0f / divisor, 1.0f);
        const float scaled = ratio * 65536.0f;
        const std::int32_t whole = static_cast<std::int32_t>(scaled);
        const float fraction = scaled - static_cast<float>(whole);
        samples[k] = static_cast<std::uint16_t>(whole - (fraction < ratio ? 1 : 0));
    }
}
#endif

struct Channel48 {
    const std::uint8_t* raw;
    std::uint8_t* const* lut;
    const std::uint16_t* gamma;  // start of the colour's gamma section
    const std::uint32_t* white;
    std::uint32_t position;      // sample of the colour inside a pixel: 0, 1 or 2
};

// Host samples are little-endian 16-bit words.
inline void storeSample(std::uint8_t* destination, std::uint16_t sample) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(destination, &sample, 2);
    } else {
        destination[0] = static_cast<std::uint8_t>(sample & 0xFF);
        destination[1] = static_cast<std::uint8_t>(sample >> 8);
    }
}

void colour48Line(const ScanRun& run, const ColourPlanes& planes, std::uint8_t* hostLine,
                  std::uint32_t pixels) {
    const std::uint16_t* gamma = gammaInUse(run);
    const auto whiteOf = [](const std::uint32_t* sums) {
        return sums != nullptr ? sums : kMissingWhiteSums.data();
    };
    const std::array<Channel48, 3> channels{{
        {planes.red, run.tables.red.data(), gamma, whiteOf(run.whiteSums.red.get()),
         static_cast<std::uint32_t>(run.redPos)},
        {planes.green, run.tables.green.data(), gamma + kGreenGammaBase,
         whiteOf(run.whiteSums.green.get()), static_cast<std::uint32_t>(run.greenPos)},
        {planes.blue, run.tables.blue.data(), gamma + kBlueGammaBase, whiteOf(run.whiteSums.blue.get()),
         static_cast<std::uint32_t>(run.bluePos)},
    }};
    // Lanes past the end of a short last run hold values of the run before; never stored.
    std::uint16_t gammaValues[kRun] = {};
    std::uint32_t lastWhiteSums[kRun] = {};
    std::uint16_t samples[kRun] = {};
    // One colour at a time over the whole line: its table look-ups follow one another
    // without the arithmetic of the other colours in between.
    for (const Channel48& channel : channels) {
        std::uint8_t* out = hostLine + 2 * channel.position;
        for (std::uint32_t first = 0; first < pixels; first += kRun) {
            const std::uint32_t count = std::min(kRun, pixels - first);
            const std::uint8_t* raw = channel.raw + first;
            std::uint8_t* const* lut = channel.lut + first;
            for (std::uint32_t k = 0; k < count; ++k)
                gammaValues[k] = channel.gamma[lut[k][raw[k]]];
            // The sums hold one entry per pixel; a short last run reads them from a copy.
            const std::uint32_t* whiteSums = channel.white + first;
            if (count < kRun) whiteSums = std::copy_n(whiteSums, count, lastWhiteSums) - count;
            scaleRun(gammaValues, whiteSums, samples);
            for (std::uint32_t k = 0; k < count; ++k)
                storeSample(out + 6 * (first + k), samples[k]);
        }
    }
}

// ---- Fast line bodies: each colour's entries computed from its shading numbers for the
// whole line (fast_correction), then the gamma look-ups. The same bytes as the reference. ----

using CorrectedLine = std::array<std::uint8_t, kMaxRawLinePixels>;

void fastLineartLine(const ScanRun& run, const std::uint8_t* raw, std::uint8_t* hostLine,
                     std::uint32_t pixels) {
    const std::uint32_t bytes = pixels / 8;
    CorrectedLine corrected;
    CorrectLine(raw, run.tables.greenShading, 8 * bytes, corrected.data());
    const std::uint32_t threshold = run.plan().threshold;
    for (std::uint32_t k = 0; k < bytes; ++k) {
        const std::uint8_t* eight = corrected.data() + 8 * k;
        std::uint32_t byte = 0;  // pixel 8k ends in bit 7
        for (std::uint32_t b = 0; b < 8; ++b) byte = byte << 1 | (eight[b] > threshold ? 1u : 0u);
        hostLine[k] = static_cast<std::uint8_t>(byte);
    }
}

void fastGreyLine(const ScanRun& run, const std::uint8_t* raw, std::uint8_t* hostLine,
                  std::uint32_t pixels) {
    CorrectedLine corrected;
    CorrectLine(raw, run.tables.greenShading, pixels, corrected.data());
    const std::uint16_t* gamma = gammaInUse(run);
    for (std::uint32_t i = 0; i < pixels; ++i)
        hostLine[i] = static_cast<std::uint8_t>(gamma[corrected[i]]);
}

void fastColour24Line(const ScanRun& run, const ColourPlanes& planes, std::uint8_t* hostLine,
                      std::uint32_t pixels) {
    CorrectedLine red;
    CorrectedLine green;
    CorrectedLine blue;
    CorrectLine(planes.red, run.tables.redShading, pixels, red.data());
    CorrectLine(planes.green, run.tables.greenShading, pixels, green.data());
    CorrectLine(planes.blue, run.tables.blueShading, pixels, blue.data());
    const std::uint16_t* redGamma = gammaInUse(run);
    const std::uint16_t* greenGamma = redGamma + kGreenGammaBase;
    const std::uint16_t* blueGamma = redGamma + kBlueGammaBase;
    std::uint8_t* redOut = hostLine + run.redPos;
    std::uint8_t* greenOut = hostLine + run.greenPos;
    std::uint8_t* blueOut = hostLine + run.bluePos;
    for (std::uint32_t i = 0; i < pixels; ++i) {
        blueOut[3 * i] = static_cast<std::uint8_t>(blueGamma[blue[i]]);
        greenOut[3 * i] = static_cast<std::uint8_t>(greenGamma[green[i]]);
        redOut[3 * i] = static_cast<std::uint8_t>(redGamma[red[i]]);
    }
}

void fastColour48Line(const ScanRun& run, const ColourPlanes& planes, std::uint8_t* hostLine,
                      std::uint32_t pixels) {
    struct Channel {
        const std::uint8_t* raw;
        const ShadingNumbers& numbers;
        const std::uint16_t* gamma;  // start of the colour's gamma section
        const std::uint32_t* white;
        std::int32_t position;       // sample of the colour inside a pixel: 0, 1 or 2
    };
    const std::uint16_t* gamma = gammaInUse(run);
    const auto whiteOf = [](const std::uint32_t* sums) {
        return sums != nullptr ? sums : kMissingWhiteSums.data();
    };
    const std::array<Channel, 3> channels{{
        {planes.red, run.tables.redShading, gamma, whiteOf(run.whiteSums.red.get()), run.redPos},
        {planes.green, run.tables.greenShading, gamma + kGreenGammaBase, whiteOf(run.whiteSums.green.get()),
         run.greenPos},
        {planes.blue, run.tables.blueShading, gamma + kBlueGammaBase, whiteOf(run.whiteSums.blue.get()),
         run.bluePos},
    }};
    // Positions 0, 1 and 2 in some order: the whole line a block of pixels at a time, every
    // colour of the block from raw bytes to host bytes.
    std::array<Colour48Source, 3> byPosition{};
    std::array<bool, 3> taken{};
    bool positionsDistinct = true;
    for (const Channel& channel : channels) {
        const auto position = static_cast<std::uint32_t>(channel.position);
        if (position < 3 && !taken[position]) {
            taken[position] = true;
            byPosition[position] = {channel.raw, &channel.numbers, channel.gamma, channel.white};
        } else
            positionsDistinct = false;
    }
    if (positionsDistinct) {
        ConvertLine48(byPosition, pixels, hostLine);
        return;
    }
    // Other positions (never set so by ReadScannedData): each colour's samples for the whole
    // line (gamma values, scaled in place), stored where its position says, the later colour
    // winning, as in the reference.
    CorrectedLine corrected;
    std::array<std::uint16_t, kMaxRawLinePixels> samples;
    for (const Channel& channel : channels) {
        CorrectLine(channel.raw, channel.numbers, pixels, corrected.data());
        for (std::uint32_t i = 0; i < pixels; ++i) samples[i] = channel.gamma[corrected[i]];
        ScaleLine48(samples.data(), channel.white, pixels, samples.data());
        std::uint8_t* out = hostLine + 2 * channel.position;
        for (std::uint32_t i = 0; i < pixels; ++i) storeSample(out + 6 * i, samples[i]);
    }
}

// ---- Hand-over around the bodies. ----

using MonoBody = void (*)(const ScanRun& run, const std::uint8_t* raw, std::uint8_t* hostLine,
                          std::uint32_t pixels);
using ColourBody = void (*)(const ScanRun& run, const ColourPlanes& planes, std::uint8_t* hostLine,
                            std::uint32_t pixels);

// Modes 0 and 1: one sequential ring, slot s at s x rawLinePixels.
LineResult convertMonoLine(MonoBody body, ScanRun& run, std::uint8_t* hostLine) {
    // A failed acquisition still delivers the lines it read before the failure: waitForSlot
    // finds them filled, and reports the failure at the first line that never came.
    if (run.lineRing == nullptr) return LineResult::Failed;  // nothing will ever arrive
    const std::uint32_t slot = currentSlot(run);
    std::atomic<std::int32_t>& flag = run.redSlotEmpty[slot];
    switch (waitForSlot<1>(run, {&flag})) {
        case SlotWait::Stopped: return LineResult::Stopped;
        case SlotWait::Failed: return LineResult::Failed;
        case SlotWait::Ready: break;
    }
    if (run.slotLine[slot] != run.readLineIndex) return LineResult::Failed;
    const std::uint32_t stride = std::min<std::uint32_t>(run.rawLinePixels, kMaxRawLinePixels);
    body(run, run.lineRing + slot * stride, hostLine, hostPixels(run));
    // The line is taken before its slot is given back: a child made by fork() between the
    // two finds the next line to take, never the line the thread refills the slot with.
    ++run.readLineIndex;
    publishFlag(flag, 1);
    return LineResult::Delivered;
}

// Modes 2 and 10: three planes, the line ready when all three slots are filled.
LineResult convertColourLine(ColourBody body, ScanRun& run, std::uint8_t* hostLine) {
    if (run.lineRing == nullptr) return LineResult::Failed;
    const std::uint32_t slot = currentSlot(run);
    std::atomic<std::int32_t>& red = run.redSlotEmpty[slot];
    std::atomic<std::int32_t>& green = run.greenSlotEmpty[slot];
    std::atomic<std::int32_t>& blue = run.blueSlotEmpty[slot];
    // Red arrives last of the three, so looking at it first finds a line not yet complete
    // with one load.
    switch (waitForSlot<3>(run, {&red, &green, &blue})) {
        case SlotWait::Stopped: return LineResult::Stopped;
        case SlotWait::Failed: return LineResult::Failed;
        case SlotWait::Ready: break;
    }
    // Red is written last of a line's planes: holding the expected line, so do the others.
    if (run.slotLine[slot] != run.readLineIndex) return LineResult::Failed;
    const ColourPlanes planes{run.redLines[slot], run.greenLines[slot], run.blueLines[slot]};
    body(run, planes, hostLine, hostPixels(run));
    // Taken before the slot is given back (see convertMonoLine).
    ++run.readLineIndex;
    publishFlag(red, 1);
    publishFlag(green, 1);
    publishFlag(blue, 1);
    return LineResult::Delivered;
}

}  // namespace

LineResult ConvertLineartLine(ScanRun& run, std::uint8_t* hostLine) {
    return convertMonoLine(fastLineartLine, run, hostLine);
}

LineResult ConvertGreyLine(ScanRun& run, std::uint8_t* hostLine) {
    return convertMonoLine(fastGreyLine, run, hostLine);
}

LineResult ConvertColour24Line(ScanRun& run, std::uint8_t* hostLine) {
    return convertColourLine(fastColour24Line, run, hostLine);
}

LineResult ConvertColour48Line(ScanRun& run, std::uint8_t* hostLine) {
    return convertColourLine(fastColour48Line, run, hostLine);
}

LineResult ConvertLineartLineReference(ScanRun& run, std::uint8_t* hostLine) {
    return convertMonoLine(lineartLine, run, hostLine);
}

LineResult ConvertGreyLineReference(ScanRun& run, std::uint8_t* hostLine) {
    return convertMonoLine(greyLine, run, hostLine);
}

LineResult ConvertColour24LineReference(ScanRun& run, std::uint8_t* hostLine) {
    return convertColourLine(colour24Line, run, hostLine);
}

LineResult ConvertColour48LineReference(ScanRun& run, std::uint8_t* hostLine) {
    return convertColourLine(colour48Line, run, hostLine);
}

}  // namespace rmspi::pipeline
