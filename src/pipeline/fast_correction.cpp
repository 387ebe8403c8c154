// Line arithmetic of the fast converters: one portable version of each operation, and SSE2
// and AVX2 versions that do the same single-precision operations in the same order, lane by
// lane, so that every level gives the same bytes. Built with floating-point contraction off
// (a fused multiply-add would round once where these formulas round twice).
#include "pipeline/fast_correction.h"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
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
void scalePortable(const std::uint16_t* gammaValues, const std::uint32_t* whiteSums,
                   std::uint32_t first, std::uint32_t pixels, std::uint16_t* samples) {
    for (std::uint32_t p = first; p < pixels; ++p) {
        const float divisor = std::max(static_cast<float>(whiteSums[p]), 0.5f);
        const float ratio = std::min(static_cast<float>(gammaValues[p]) * 256.0f / divisor, 1.0f);
        const float scaled = ratio * 65536.0f;
        const auto whole = static_cast<std::int32_t>(scaled);
        const float fraction = scaled - static_cast<float>(whole);
        samples[p] = static_cast<std::uint16_t>(whole - (fraction < ratio ? 1 : 0));
    }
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

__attribute__((target("sse2"))) void scaleSse2(const std::uint16_t* gammaValues,
                                               const std::uint32_t* whiteSums,
                                               std::uint32_t pixels, std::uint16_t* samples) {
    const __m128i zero = _mm_setzero_si128();
    const __m128 one = _mm_set1_ps(1.0f);
    std::uint32_t p = 0;
    for (; p + 4 <= pixels; p += 4) {
        const __m128i gamma = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(gammaValues + p));
        const __m128 values =
            _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(gamma, zero)), _mm_set1_ps(256.0f));
        const __m128 sums =
            _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(whiteSums + p)));
        const __m128 divisors = _mm_max_ps(sums, _mm_set1_ps(0.5f));
        const __m128 ratio = _mm_min_ps(_mm_div_ps(values, divisors), one);
        const __m128 scaled = _mm_mul_ps(ratio, _mm_set1_ps(65536.0f));
        const __m128i whole = _mm_cvttps_epi32(scaled);
        const __m128 fraction = _mm_sub_ps(scaled, _mm_cvtepi32_ps(whole));
        const __m128i below = _mm_castps_si128(_mm_cmplt_ps(fraction, ratio));  // -1 or 0
        const __m128i sample = _mm_add_epi32(whole, below);                     // 0..65535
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

__attribute__((target("avx2"))) void scaleAvx2(const std::uint16_t* gammaValues,
                                               const std::uint32_t* whiteSums,
                                               std::uint32_t pixels, std::uint16_t* samples) {
    const __m256 one = _mm256_set1_ps(1.0f);
    std::uint32_t p = 0;
    for (; p + 8 <= pixels; p += 8) {
        const __m128i gamma = _mm_loadu_si128(reinterpret_cast<const __m128i*>(gammaValues + p));
        const __m256 values =
            _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(gamma)), _mm256_set1_ps(256.0f));
        const __m256 sums = _mm256_cvtepi32_ps(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(whiteSums + p)));
        const __m256 divisors = _mm256_max_ps(sums, _mm256_set1_ps(0.5f));
        const __m256 ratio = _mm256_min_ps(_mm256_div_ps(values, divisors), one);
        const __m256 scaled = _mm256_mul_ps(ratio, _mm256_set1_ps(65536.0f));
        const __m256i whole = _mm256_cvttps_epi32(scaled);
        const __m256 fraction = _mm256_sub_ps(scaled, _mm256_cvtepi32_ps(whole));
        const __m256i below = _mm256_castps_si256(_mm256_cmp_ps(fraction, ratio, _CMP_LT_OQ));
        const __m256i sample = _mm256_add_epi32(whole, below);  // 0..65535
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

#endif  // RMSPI_X86

// The functions of one level.
struct LevelFunctions {
    VectorLevel level;
    void (*correctLine)(const std::uint8_t*, const ShadingNumbers&, std::uint32_t, std::uint8_t*);
    void (*scaleLine)(const std::uint16_t*, const std::uint32_t*, std::uint32_t, std::uint16_t*);
};

constexpr LevelFunctions kPortable{VectorLevel::Portable, correctLinePortable, scaleLinePortable};
#if defined(RMSPI_X86)
constexpr LevelFunctions kSse2{VectorLevel::Sse2, correctLineSse2, scaleSse2};
constexpr LevelFunctions kAvx2{VectorLevel::Avx2, correctLineAvx2, scaleAvx2};
#endif

LevelFunctions functionsFor(VectorLevel level) {
#if defined(RMSPI_X86)
    // Asked of the processor (SSE2 too: an i686 build need not assume it). May run before
    // static constructors, so the processor's features are read here first.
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

}  // namespace rmspi::pipeline
