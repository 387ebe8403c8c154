// Line arithmetic of the fast converters: correction entries computed from the shading
// numbers and 48-bit scaling, several pixels at a time where the processor allows.
#pragma once

#include <array>
#include <cstdint>

#include "state/scanner_state.h"

namespace rmspi::pipeline {

// Instruction sets the line arithmetic can use. Every level gives the same bytes.
enum class VectorLevel { Portable, Sse2, Avx2 };

// The widest level this build and this processor can run: AVX2 when the processor has it
// (x86 builds only, chosen at run time), else SSE2 on x86, else the portable code.
VectorLevel BestVectorLevel();

// Makes the line arithmetic use `level`, or the best level below it that runs here, and
// returns the level now in use. For tests and benchmarks; the default is BestVectorLevel().
// Host's thread, while no converter runs.
VectorLevel UseVectorLevel(VectorLevel level);

// Corrected values of pixels 0..pixels-1 of one raw line of one colour: entry raw[p] of the
// table of pixel p, computed from `numbers` (ShadingNumbers). Reads exactly `pixels` raw
// bytes and numbers and writes exactly `pixels` bytes; pixels at most kMaxRawLinePixels.
void CorrectLine(const std::uint8_t* raw, const ShadingNumbers& numbers, std::uint32_t pixels,
                 std::uint8_t* corrected);

// 48-bit samples of one colour (gamma, clipped share of the white, 16-bit scaling): for each pixel p, gamma value
// g = gammaValues[p] and white sum W = whiteSums[p] (below 2^24), min(g x 256 / W, 1) in
// single precision times 65535, truncated; W = 0 gives 65535 for g > 0 and 0 for g = 0.
// Reads and writes exactly `pixels` entries; `samples` may be `gammaValues` itself.
void ScaleLine48(const std::uint16_t* gammaValues, const std::uint32_t* whiteSums,
                 std::uint32_t pixels, std::uint16_t* samples);

// One colour of a 48-bit line: its raw bytes, shading numbers, the 256 gamma values of its
// section of the gamma table and its white sums, each read for pixels 0..pixels-1 only.
struct Colour48Source {
    const std::uint8_t* raw;
    const ShadingNumbers* numbers;
    const std::uint16_t* gamma;
    const std::uint32_t* whiteSums;
};

// Pixels 0..pixels-1 of a 48-bit host line: the sample of colour byPosition[k] of pixel p,
// the sample ScaleLine48 gives for gamma[CorrectLine's entry] and the pixel's white sum, as
// a little-endian word at bytes 6p + 2k. Each block of pixels goes from raw bytes to host
// bytes in registers. Writes exactly 6 x pixels bytes; pixels at most kMaxRawLinePixels.
void ConvertLine48(const std::array<Colour48Source, 3>& byPosition, std::uint32_t pixels,
                   std::uint8_t* hostLine);

}  // namespace rmspi::pipeline
