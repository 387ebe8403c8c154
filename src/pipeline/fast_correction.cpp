// Line arithmetic of the fast converters: one portable version of each operation, and SSE2
// and AVX2 versions that do the same single-precision operations in the same order, lane by
// lane, so that every level gives the same bytes. Built with floating-point contraction off
// (a fused multiply-add would round once where these formulas round twice).
#include "pipeline/fast_correction.h"

#include <algorithm>
#include <bit>
#include <cstring>

// The vector levels where the compiler may use SSE2 (every x86-64 build, and 32-bit builds made
// with -msse2, as the DLL is): vector arguments of the inline helpers need its registers. A
// 32-bit build without it has the portable code alone.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__SSE2__)
#define RMSPI_X86 1
#include <immintrin.h>
#endif

namespace rmspi::pipeline {

namespace {

// ---- Portable: one pixel at a time; also the tail of the vector versions. ----

// Clamped to 0..255 (NaN, from 0 / 0 in the transparency form, to 0) and truncated.
inline std::uint8_t clampTruncate(float t) {
    t = t > 0.0f ? t : 0.0f;
    t = t < 255.0f ? t : 255.0f;
    return static_cast<std::uint8_t>(static_cast<std::int32_t>(t));
}

template <bool Transparency>
void correctPortable(const std::uint8_t* raw, const float* dark, const float* factor,
                     std::uint32_t first, std::uint32_t pixels, std::uint8_t* corrected) {
    for (std::uint32_t p = first; p < pixels; ++p) {
        const float x = static_cast<float>(raw[p]) - dark[p];
        corrected[p] = clampTruncate(Transparency ? x * 255.0f / factor[p]
                                                  : x * factor[p] + kFlatbedHalf);
    }
}

// g x 256 (below 2^24) and the sum are exact in single precision, so the division gives the
// correctly rounded ratio t. t x 65535 = t x 65536 - t, where t x 65536 is exact: its whole
// part less one when its fraction is below t is that product truncated, with no rounding on
// the way. A white sum of 0 is divided as 0.5, which gives full scale for g > 0 and 0 for
// g = 0.
// `value` is g x 256.
inline std::uint16_t scaleOne(float value, std::uint32_t whiteSum) {
    const float divisor = std::max(static_cast<float>(whiteSum), 0.5f);
    const float ratio = std::min(value / divisor, 1.0f);
    const float scaled = ratio * 65536.0f;
    const auto whole = static_cast<std::int32_t>(scaled);
    const float fraction = scaled - static_cast<float>(whole);
    return static_cast<std::uint16_t>(whole - (fraction < ratio ? 1 : 0));
}

void scalePortable(const std::uint16_t* gammaValues, const std::uint32_t* whiteSums,
                   std::uint32_t first, std::uint32_t pixels, std::uint16_t* samples) {
    for (std::uint32_t p = first; p < pixels; ++p)
        samples[p] = scaleOne(static_cast<float>(gammaValues[p]) * 256.0f, whiteSums[p]);
}

// Host samples are little-endian 16-bit words.
inline void storeWord(std::uint8_t* destination, std::uint16_t word) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(destination, &word, 2);
    } else {
        destination[0] = static_cast<std::uint8_t>(word & 0xFF);
        destination[1] = static_cast<std::uint8_t>(word >> 8);
    }
}

// Pixels first..pixels-1 of a 48-bit line, one at a time: the entry as correctPortable
// computes it, its gamma value, the sample as scalePortable computes it.
void line48Portable(const std::array<Colour48Source, 3>& byPosition, std::uint32_t first,
                    std::uint32_t pixels, std::uint8_t* hostLine) {
    for (std::uint32_t p = first; p < pixels; ++p) {
        for (std::uint32_t k = 0; k < 3; ++k) {
            const Colour48Source& source = byPosition[k];
            const float x = static_cast<float>(source.raw[p]) - source.numbers->dark[p];
            const float factor = source.numbers->factor[p];
            const std::uint8_t entry = clampTruncate(source.numbers->transparency
                                                         ? x * 255.0f / factor
                                                         : x * factor + kFlatbedHalf);
            const float value = static_cast<float>(source.gamma[entry]) * 256.0f;
            storeWord(hostLine + 6 * p + 2 * k, scaleOne(value, source.whiteSums[p]));
        }
    }
}

void convertLine48Portable(const std::array<Colour48Source, 3>& byPosition, std::uint32_t pixels,
                           std::uint8_t* hostLine) {
    line48Portable(byPosition, 0, pixels, hostLine);
}

void correctLinePortable(const std::uint8_t* raw, const ShadingNumbers& numbers,
                         std::uint32_t pixels, std::uint8_t* corrected) {
    if (numbers.transparency)
        correctPortable<true>(raw, numbers.dark.data(), numbers.factor.data(), 0, pixels,
                              corrected);
    else
        correctPortable<false>(raw, numbers.dark.data(), numbers.factor.data(), 0, pixels,
                               corrected);
}

void scaleLinePortable(const std::uint16_t* gammaValues, const std::uint32_t* whiteSums,
                       std::uint32_t pixels, std::uint16_t* samples) {
    scalePortable(gammaValues, whiteSums, 0, pixels, samples);
}

// Each colour's 256 gamma values times 256, in single precision (exact: below 2^24), for
// the vector versions' look-ups. Made for every line: the gamma table may change between
// lines, and 768 conversions are little beside a line's samples.
using ScaledGamma = std::array<std::array<float, 256>, 3>;

// One colour of a 48-bit line as the vector versions read it, held in locals: the host line
// is written byte-wise, and its stores could otherwise alias the pointers.
struct Plane48 {
    const std::uint8_t* raw;
    const float* dark;
    const float* factor;
    const std::uint32_t* whiteSums;
    const float* table;  // g x 256 of entries 0..255
    bool transparency;
};

// The forms of a line's three colours: one form for all (what a calibration leaves), the
// loops specialised for it, or each colour's own, looked at block by block.
enum class Forms { Flatbed, Transparency, Mixed };

constexpr std::array<std::uint16_t, 256> kIdentitySection = [] {
    std::array<std::uint16_t, 256> section{};
    for (std::uint32_t v = 0; v < 256; ++v) section[v] = static_cast<std::uint16_t>(v);
    return section;
}();

// A line as the vector versions see it. When every colour's gamma section is the identity
// (the table the library installs when the host brings none) an entry is its own gamma
// value, and the look-ups are left out.
struct Line48 {
    std::array<Plane48, 3> planes;
    Forms forms;
    bool identity;
};

Line48 lineOf(const std::array<Colour48Source, 3>& byPosition, ScaledGamma& tables) {
    Line48 line{};
    bool identity = true;
    for (std::uint32_t k = 0; k < 3; ++k) {
        const Colour48Source& source = byPosition[k];
        for (std::uint32_t v = 0; v < 256; ++v)
            tables[k][v] = static_cast<float>(source.gamma[v]) * 256.0f;
        identity = identity && std::equal(kIdentitySection.begin(), kIdentitySection.end(),
                                          source.gamma);
        line.planes[k] = {source.raw, source.numbers->dark.data(), source.numbers->factor.data(),
                          source.whiteSums, tables[k].data(), source.numbers->transparency};
    }
    const bool first = line.planes[0].transparency;
    if (line.planes[1].transparency != first || line.planes[2].transparency != first)
        line.forms = Forms::Mixed;
    else
        line.forms = first ? Forms::Transparency : Forms::Flatbed;
    line.identity = identity;
    return line;
}

// The block loop of a level for each kind of line; returns the pixels it has stored.
using Blocks48 = std::uint32_t (*)(const std::array<Plane48, 3>&, std::uint32_t, std::uint8_t*);

template <template <Forms, bool> class Loop>
std::uint32_t runBlocks(const Line48& line, std::uint32_t pixels, std::uint8_t* hostLine) {
    static constexpr Blocks48 kLoops[2][3] = {
        {Loop<Forms::Flatbed, false>::run, Loop<Forms::Transparency, false>::run,
         Loop<Forms::Mixed, false>::run},
        {Loop<Forms::Flatbed, true>::run, Loop<Forms::Transparency, true>::run,
         Loop<Forms::Mixed, true>::run}};
    return kLoops[line.identity ? 1 : 0][static_cast<int>(line.forms)](line.planes, pixels,
                                                                       hostLine);
}

#if defined(RMSPI_X86)

// ---- SSE2: four lanes. _mm_max_ps(t, 0) gives its second operand, 0, for a NaN t. ----

template <bool Transparency>
__attribute__((target("sse2"))) inline __m128i correct4(__m128i values, const float* dark,
                                                        const float* factor) {
    const __m128 x = _mm_sub_ps(_mm_cvtepi32_ps(values), _mm_loadu_ps(dark));
    const __m128 t =
        Transparency ? _mm_div_ps(_mm_mul_ps(x, _mm_set1_ps(255.0f)), _mm_loadu_ps(factor))
                     : _mm_add_ps(_mm_mul_ps(x, _mm_loadu_ps(factor)), _mm_set1_ps(kFlatbedHalf));
    const __m128 clamped = _mm_min_ps(_mm_max_ps(t, _mm_setzero_ps()), _mm_set1_ps(255.0f));
    return _mm_cvttps_epi32(clamped);
}

template <bool Transparency>
__attribute__((target("sse2"))) void correctSse2(const std::uint8_t* raw, const float* dark,
                                                 const float* factor, std::uint32_t pixels,
                                                 std::uint8_t* corrected) {
    const __m128i zero = _mm_setzero_si128();
    std::uint32_t p = 0;
    for (; p + 8 <= pixels; p += 8) {
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(raw + p));
        const __m128i words = _mm_unpacklo_epi8(bytes, zero);
        const __m128i low = correct4<Transparency>(_mm_unpacklo_epi16(words, zero), dark + p,
                                                   factor + p);
        const __m128i high = correct4<Transparency>(_mm_unpackhi_epi16(words, zero),
                                                    dark + p + 4, factor + p + 4);
        const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(low, high), zero);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(corrected + p), packed);
    }
    correctPortable<Transparency>(raw, dark, factor, p, pixels, corrected);
}

// Samples 0..65535 of four pixels from their g x 256 and their white sums (below 2^24, so
// they convert exactly).
__attribute__((target("sse2"))) inline __m128i scale4(__m128 values, const std::uint32_t* whiteSums) {
    const __m128 sums =
        _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(whiteSums)));
    const __m128 divisors = _mm_max_ps(sums, _mm_set1_ps(0.5f));
    const __m128 ratio = _mm_min_ps(_mm_div_ps(values, divisors), _mm_set1_ps(1.0f));
    const __m128 scaled = _mm_mul_ps(ratio, _mm_set1_ps(65536.0f));
    const __m128i whole = _mm_cvttps_epi32(scaled);
    const __m128 fraction = _mm_sub_ps(scaled, _mm_cvtepi32_ps(whole));
    const __m128i below = _mm_castps_si128(_mm_cmplt_ps(fraction, ratio));  // -1 or 0
    return _mm_add_epi32(whole, below);
}

__attribute__((target("sse2"))) void scaleSse2(const std::uint16_t* gammaValues,
                                               const std::uint32_t* whiteSums,
                                               std::uint32_t pixels, std::uint16_t* samples) {
    const __m128i zero = _mm_setzero_si128();
    std::uint32_t p = 0;
    for (; p + 4 <= pixels; p += 4) {
        const __m128i gamma = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(gammaValues + p));
        const __m128 values =
            _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(gamma, zero)), _mm_set1_ps(256.0f));
        const __m128i sample = scale4(values, whiteSums + p);  // 0..65535
        // Narrowed to 16 bits: shifted into the signed range, packed, shifted back.
        const __m128i narrowed = _mm_packs_epi32(_mm_sub_epi32(sample, _mm_set1_epi32(32768)), zero);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(samples + p),
                         _mm_xor_si128(narrowed, _mm_set1_epi16(static_cast<short>(0x8000))));
    }
    scalePortable(gammaValues, whiteSums, p, pixels, samples);
}

__attribute__((target("sse2"))) void correctLineSse2(const std::uint8_t* raw,
                                                     const ShadingNumbers& numbers,
                                                     std::uint32_t pixels,
                                                     std::uint8_t* corrected) {
    if (numbers.transparency)
        correctSse2<true>(raw, numbers.dark.data(), numbers.factor.data(), pixels, corrected);
    else
        correctSse2<false>(raw, numbers.dark.data(), numbers.factor.data(), pixels, corrected);
}

// Entries 0..255 of four pixels to their g x 256, one look-up each (SSE2 has no gather).
__attribute__((target("sse2"))) inline __m128 lookUp4(const float* table, __m128i entries) {
    alignas(16) std::int32_t stored[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(stored), entries);
    const volatile std::int32_t* entry = stored;
    return _mm_setr_ps(table[entry[0]], table[entry[1]], table[entry[2]], table[entry[3]]);
}

// Samples of pixels p..p+7 of one colour, in two vectors of four.
template <Forms F, bool Identity>
__attribute__((target("sse2"))) inline void samples8Sse2(const Plane48& plane, std::uint32_t p,
                                                         __m128i& low, __m128i& high) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(plane.raw + p));
    const __m128i words = _mm_unpacklo_epi8(bytes, zero);
    const __m128i lowValues = _mm_unpacklo_epi16(words, zero);
    const __m128i highValues = _mm_unpackhi_epi16(words, zero);
    const float* dark = plane.dark + p;
    const float* factor = plane.factor + p;
    __m128i lowEntries;
    __m128i highEntries;
    if (F == Forms::Transparency || (F == Forms::Mixed && plane.transparency)) {
        lowEntries = correct4<true>(lowValues, dark, factor);
        highEntries = correct4<true>(highValues, dark + 4, factor + 4);
    } else {
        lowEntries = correct4<false>(lowValues, dark, factor);
        highEntries = correct4<false>(highValues, dark + 4, factor + 4);
    }
    const auto valuesOf = [&plane](__m128i entries) {
        return Identity ? _mm_mul_ps(_mm_cvtepi32_ps(entries), _mm_set1_ps(256.0f))
                        : lookUp4(plane.table, entries);
    };
    low = scale4(valuesOf(lowEntries), plane.whiteSums + p);
    high = scale4(valuesOf(highEntries), plane.whiteSums + p + 4);
}

// Four pixels' samples (0..65535 in 32-bit lanes) stored as pixels at `out`: each pixel's
// three words and two bytes of padding in one 8-byte store, the padding overwritten by the
// next pixel's store. Writes 6 x 3 + 8 = 26 bytes.
__attribute__((target("sse2"))) inline void store4Sse2(__m128i first, __m128i second,
                                                       __m128i third, std::uint8_t* out) {
    const __m128i pairs = _mm_or_si128(first, _mm_slli_epi32(second, 16));
    const __m128i pixels01 = _mm_unpacklo_epi32(pairs, third);  // words a b c 0 a b c 0
    const __m128i pixels23 = _mm_unpackhi_epi32(pairs, third);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), pixels01);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 6), _mm_unpackhi_epi64(pixels01, pixels01));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 12), pixels23);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 18), _mm_unpackhi_epi64(pixels23, pixels23));
}

// Blocks of eight pixels while at least one pixel follows the block (its stores write two
// bytes past the block), the rest one at a time.
template <Forms F, bool Identity>
struct Blocks48Sse2 {
    __attribute__((target("sse2"))) static std::uint32_t run(const std::array<Plane48, 3>& planes,
                                                             std::uint32_t pixels,
                                                             std::uint8_t* hostLine) {
        const Plane48 first = planes[0];
        const Plane48 second = planes[1];
        const Plane48 third = planes[2];
        std::uint32_t p = 0;
        for (; p + 8 < pixels; p += 8) {
            __m128i low[3];
            __m128i high[3];
            samples8Sse2<F, Identity>(first, p, low[0], high[0]);
            samples8Sse2<F, Identity>(second, p, low[1], high[1]);
            samples8Sse2<F, Identity>(third, p, low[2], high[2]);
            store4Sse2(low[0], low[1], low[2], hostLine + 6 * p);
            store4Sse2(high[0], high[1], high[2], hostLine + 6 * p + 24);
        }
        return p;
    }
};

__attribute__((target("sse2"))) void convertLine48Sse2(
    const std::array<Colour48Source, 3>& byPosition, std::uint32_t pixels, std::uint8_t* hostLine) {
    alignas(16) ScaledGamma tables;
    const Line48 line = lineOf(byPosition, tables);
    line48Portable(byPosition, runBlocks<Blocks48Sse2>(line, pixels, hostLine), pixels, hostLine);
}

// ---- AVX2: eight lanes; the same operations as SSE2. ----

template <bool Transparency>
__attribute__((target("avx2"))) inline __m256i correct8(const std::uint8_t* raw,
                                                        const float* dark, const float* factor) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(raw));
    const __m256 x = _mm256_sub_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)),
                                   _mm256_loadu_ps(dark));
    const __m256 t = Transparency ? _mm256_div_ps(_mm256_mul_ps(x, _mm256_set1_ps(255.0f)),
                                                  _mm256_loadu_ps(factor))
                                  : _mm256_add_ps(_mm256_mul_ps(x, _mm256_loadu_ps(factor)),
                                                  _mm256_set1_ps(kFlatbedHalf));
    const __m256 clamped =
        _mm256_min_ps(_mm256_max_ps(t, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
    return _mm256_cvttps_epi32(clamped);
}

template <bool Transparency>
__attribute__((target("avx2"))) void correctAvx2(const std::uint8_t* raw, const float* dark,
                                                 const float* factor, std::uint32_t pixels,
                                                 std::uint8_t* corrected) {
    std::uint32_t p = 0;
    for (; p + 16 <= pixels; p += 16) {
        const __m256i low = correct8<Transparency>(raw + p, dark + p, factor + p);
        const __m256i high = correct8<Transparency>(raw + p + 8, dark + p + 8, factor + p + 8);
        // packs works within 128-bit halves: low 0-3, high 0-3 | low 4-7, high 4-7; the
        // permute puts the words back in pixel order before they are narrowed to bytes.
        const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(low, high), 0xD8);
        const __m128i bytes =
            _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(corrected + p), bytes);
    }
    correctPortable<Transparency>(raw, dark, factor, p, pixels, corrected);
}

__attribute__((target("avx2"))) inline __m256i scale8(__m256 values,
                                                      const std::uint32_t* whiteSums) {
    const __m256 sums = _mm256_cvtepi32_ps(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(whiteSums)));
    const __m256 divisors = _mm256_max_ps(sums, _mm256_set1_ps(0.5f));
    const __m256 ratio = _mm256_min_ps(_mm256_div_ps(values, divisors), _mm256_set1_ps(1.0f));
    const __m256 scaled = _mm256_mul_ps(ratio, _mm256_set1_ps(65536.0f));
    const __m256i whole = _mm256_cvttps_epi32(scaled);
    const __m256 fraction = _mm256_sub_ps(scaled, _mm256_cvtepi32_ps(whole));
    const __m256i below = _mm256_castps_si256(_mm256_cmp_ps(fraction, ratio, _CMP_LT_OQ));
    return _mm256_add_epi32(whole, below);
}

__attribute__((target("avx2"))) void scaleAvx2(const std::uint16_t* gammaValues,
                                               const std::uint32_t* whiteSums,
                                               std::uint32_t pixels, std::uint16_t* samples) {
    std::uint32_t p = 0;
    for (; p + 8 <= pixels; p += 8) {
        const __m128i gamma = _mm_loadu_si128(reinterpret_cast<const __m128i*>(gammaValues + p));
        const __m256 values =
            _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(gamma)), _mm256_set1_ps(256.0f));
        const __m256i sample = scale8(values, whiteSums + p);  // 0..65535
        // packus works within 128-bit halves; the permute brings the two halves together.
        const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(sample, sample), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(samples + p), _mm256_castsi256_si128(words));
    }
    scalePortable(gammaValues, whiteSums, p, pixels, samples);
}

__attribute__((target("avx2"))) void correctLineAvx2(const std::uint8_t* raw,
                                                     const ShadingNumbers& numbers,
                                                     std::uint32_t pixels,
                                                     std::uint8_t* corrected) {
    if (numbers.transparency)
        correctAvx2<true>(raw, numbers.dark.data(), numbers.factor.data(), pixels, corrected);
    else
        correctAvx2<false>(raw, numbers.dark.data(), numbers.factor.data(), pixels, corrected);
}

// Samples of pixels p..p+7 of one colour: entries, their g x 256 gathered from the table
// (entries are 0..255, so every lane reads inside it), scaled.
template <Forms F, bool Identity>
__attribute__((target("avx2"))) inline __m256i samples8Avx2(const Plane48& plane,
                                                            std::uint32_t p) {
    const __m256i entries =
        F == Forms::Transparency || (F == Forms::Mixed && plane.transparency)
            ? correct8<true>(plane.raw + p, plane.dark + p, plane.factor + p)
            : correct8<false>(plane.raw + p, plane.dark + p, plane.factor + p);
    if (Identity)
        return scale8(_mm256_mul_ps(_mm256_cvtepi32_ps(entries), _mm256_set1_ps(256.0f)),
                      plane.whiteSums + p);
    alignas(32) std::int32_t stored[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(stored), entries);
    const volatile std::int32_t* entry = stored;
    const float* table = plane.table;
    const __m256 values = _mm256_setr_ps(table[entry[0]], table[entry[1]], table[entry[2]],
                                         table[entry[3]], table[entry[4]], table[entry[5]],
                                         table[entry[6]], table[entry[7]]);
    return scale8(values, plane.whiteSums + p);
}

// Blocks of eight pixels while at least one pixel follows the block. A block's three colours
// are interleaved into pixels with byte shuffles: two pixels in the first 12 bytes of each
// 16-byte store, whose last 4 bytes the next store (or the next block's) overwrites; the
// block writes 52 bytes.
template <Forms F, bool Identity>
struct Blocks48Avx2 {
__attribute__((target("avx2"))) static std::uint32_t run(const std::array<Plane48, 3>& planes,
                                                         std::uint32_t pixels,
                                                         std::uint8_t* hostLine) {
    const Plane48 firstPlane = planes[0];
    const Plane48 secondPlane = planes[1];
    const Plane48 thirdPlane = planes[2];
    // Words a b c 0 a b c 0 of two pixels to a b c a b c, in each 128-bit half.
    const __m256i squeeze = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, -1, -1, -1, -1,
                                             0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, -1, -1, -1, -1);
    std::uint32_t p = 0;
    for (; p + 8 < pixels; p += 8) {
        const __m256i first = samples8Avx2<F, Identity>(firstPlane, p);
        const __m256i second = samples8Avx2<F, Identity>(secondPlane, p);
        const __m256i third = samples8Avx2<F, Identity>(thirdPlane, p);
        const __m256i pairs = _mm256_or_si256(first, _mm256_slli_epi32(second, 16));
        // Pixels 0 1 | 4 5 and 2 3 | 6 7.
        const __m256i outer = _mm256_shuffle_epi8(_mm256_unpacklo_epi32(pairs, third), squeeze);
        const __m256i inner = _mm256_shuffle_epi8(_mm256_unpackhi_epi32(pairs, third), squeeze);
        std::uint8_t* out = hostLine + 6 * p;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(outer));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm256_castsi256_si128(inner));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 24), _mm256_extracti128_si256(outer, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 36), _mm256_extracti128_si256(inner, 1));
    }
    return p;
}
};

__attribute__((target("avx2"))) void convertLine48Avx2(
    const std::array<Colour48Source, 3>& byPosition, std::uint32_t pixels, std::uint8_t* hostLine) {
    alignas(32) ScaledGamma tables;
    const Line48 line = lineOf(byPosition, tables);
    line48Portable(byPosition, runBlocks<Blocks48Avx2>(line, pixels, hostLine), pixels, hostLine);
}

#endif  // RMSPI_X86

// The functions of one level.
struct LevelFunctions {
    VectorLevel level;
    void (*correctLine)(const std::uint8_t*, const ShadingNumbers&, std::uint32_t, std::uint8_t*);
    void (*scaleLine)(const std::uint16_t*, const std::uint32_t*, std::uint32_t, std::uint16_t*);
    void (*convertLine48)(const std::array<Colour48Source, 3>&, std::uint32_t, std::uint8_t*);
};

constexpr LevelFunctions kPortable{VectorLevel::Portable, correctLinePortable, scaleLinePortable,
                                   convertLine48Portable};
#if defined(RMSPI_X86)
constexpr LevelFunctions kSse2{VectorLevel::Sse2, correctLineSse2, scaleSse2, convertLine48Sse2};
constexpr LevelFunctions kAvx2{VectorLevel::Avx2, correctLineAvx2, scaleAvx2, convertLine48Avx2};
#endif

LevelFunctions functionsFor(VectorLevel level) {
#if defined(RMSPI_X86)
    // Asked of the processor. May run before static constructors, so the processor's
    // features are read here first.
    __builtin_cpu_init();
    if (level == VectorLevel::Avx2 && __builtin_cpu_supports("avx2")) return kAvx2;
    if (level != VectorLevel::Portable && __builtin_cpu_supports("sse2")) return kSse2;
#else
    (void)level;
#endif
    return kPortable;
}

LevelFunctions inUse = functionsFor(VectorLevel::Avx2);

}  // namespace

VectorLevel BestVectorLevel() { return functionsFor(VectorLevel::Avx2).level; }

VectorLevel UseVectorLevel(VectorLevel level) {
    inUse = functionsFor(level);
    return inUse.level;
}

void CorrectLine(const std::uint8_t* raw, const ShadingNumbers& numbers, std::uint32_t pixels,
                 std::uint8_t* corrected) {
    inUse.correctLine(raw, numbers, pixels, corrected);
}

void ScaleLine48(const std::uint16_t* gammaValues, const std::uint32_t* whiteSums,
                 std::uint32_t pixels, std::uint16_t* samples) {
    inUse.scaleLine(gammaValues, whiteSums, pixels, samples);
}

void ConvertLine48(const std::array<Colour48Source, 3>& byPosition, std::uint32_t pixels,
                   std::uint8_t* hostLine) {
    inUse.convertLine48(byPosition, pixels, hostLine);
}

}  // namespace rmspi::pipeline
