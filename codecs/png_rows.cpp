#include "codecs/png_rows.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#define KT_PNG_X86 1
#include <immintrin.h>
#endif

namespace kt {
namespace png {

namespace {

constexpr uint32_t kOpaque = 0xFF000000u;

// Pixels are little-endian words (B, G, R, A in memory); every target of the
// library is little-endian.
inline void StorePixel(uint8_t* dst, uint32_t v) { std::memcpy(dst, &v, 4); }

// The predictor of filter type 4: of left, above and upper left, the one
// closest to left + above - upper left, ties in that order.
inline uint8_t Paeth(int a, int b, int c) {
    const int pa = std::abs(b - c);
    const int pb = std::abs(a - c);
    const int pc = std::abs(a + b - 2 * c);
    if (pa <= pb && pa <= pc) return uint8_t(a);
    return uint8_t(pb <= pc ? b : c);
}

void UnfilterPortable(int filter, uint8_t* row, const uint8_t* prev, size_t n, int bpp) {
    const size_t k = size_t(bpp);
    switch (filter) {
        case 1:
            for (size_t i = k; i < n; ++i) row[i] = uint8_t(row[i] + row[i - k]);
            break;
        case 2:
            for (size_t i = 0; i < n; ++i) row[i] = uint8_t(row[i] + prev[i]);
            break;
        case 3:
            for (size_t i = 0; i < k && i < n; ++i) row[i] = uint8_t(row[i] + (prev[i] >> 1));
            for (size_t i = k; i < n; ++i)
                row[i] = uint8_t(row[i] + ((row[i - k] + prev[i]) >> 1));
            break;
        case 4:
            for (size_t i = 0; i < k && i < n; ++i) row[i] = uint8_t(row[i] + prev[i]);
            for (size_t i = k; i < n; ++i)
                row[i] = uint8_t(row[i] + Paeth(row[i - k], prev[i], prev[i - k]));
            break;
        default:
            break;
    }
}

#if KT_PNG_X86

// One pixel of 3 or 4 bytes in the low lanes. A 3-byte pixel is loaded as
// 4 bytes and stored back with its fourth byte unchanged: that byte belongs
// to the next pixel (or the next row's filter byte, or the buffer's slack),
// which is not yet unfiltered.
__attribute__((target("sse2"))) inline __m128i LoadPixel(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}
template <int kBpp>
__attribute__((target("sse2"))) inline void StorePixelVec(uint8_t* p, __m128i v) {
    int32_t x = _mm_cvtsi128_si32(v);
    if (kBpp == 3) {
        int32_t old;
        std::memcpy(&old, p, 4);
        x = (x & 0x00FFFFFF) | (old & int32_t(0xFF000000u));
    }
    std::memcpy(p, &x, 4);
}

__attribute__((target("sse2"))) void UpSse2(uint8_t* row, const uint8_t* prev, size_t n) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), _mm_add_epi8(x, b));
    }
    for (; i < n; ++i) row[i] = uint8_t(row[i] + prev[i]);
}

template <int kBpp>
__attribute__((target("sse2"))) void SubSse2(uint8_t* row, size_t n) {
    __m128i a = _mm_setzero_si128();
    size_t i = 0;
    for (; i + kBpp <= n; i += kBpp) {
        a = _mm_add_epi8(a, LoadPixel(row + i));
        StorePixelVec<kBpp>(row + i, a);
    }
}

template <int kBpp>
__attribute__((target("sse2"))) void AvgSse2(uint8_t* row, const uint8_t* prev, size_t n) {
    const __m128i one = _mm_set1_epi8(1);
    __m128i a = _mm_setzero_si128();
    size_t i = 0;
    for (; i + kBpp <= n; i += kBpp) {
        const __m128i b = LoadPixel(prev + i);
        // floor((a + b) / 2): the rounded-up mean less the dropped low bit.
        const __m128i mean =
            _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
        a = _mm_add_epi8(LoadPixel(row + i), mean);
        StorePixelVec<kBpp>(row + i, a);
    }
}

template <int kBpp>
__attribute__((target("sse2"))) void PaethSse2(uint8_t* row, const uint8_t* prev, size_t n) {
    const __m128i zero = _mm_setzero_si128();
    __m128i a = zero;  // 16-bit lanes from here on
    __m128i c = zero;
    size_t i = 0;
    for (; i + kBpp <= n; i += kBpp) {
        const __m128i b = _mm_unpacklo_epi8(LoadPixel(prev + i), zero);
        const __m128i x = LoadPixel(row + i);
        // pa = |b - c|, pb = |a - c|, pc = |a + b - 2c| = |(b - c) + (a - c)|.
        const __m128i bc = _mm_sub_epi16(b, c);
        const __m128i ac = _mm_sub_epi16(a, c);
        const __m128i s = _mm_add_epi16(bc, ac);
        const __m128i pa = _mm_max_epi16(bc, _mm_sub_epi16(zero, bc));
        const __m128i pb = _mm_max_epi16(ac, _mm_sub_epi16(zero, ac));
        const __m128i pc = _mm_max_epi16(s, _mm_sub_epi16(zero, s));
        // a where pa <= pb and pa <= pc; else b where pb <= pc; else c.
        const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
        const __m128i useC = _mm_cmpgt_epi16(pb, pc);
        const __m128i bOrC = _mm_or_si128(_mm_and_si128(useC, c), _mm_andnot_si128(useC, b));
        const __m128i pred = _mm_or_si128(_mm_and_si128(notA, bOrC), _mm_andnot_si128(notA, a));
        const __m128i out = _mm_add_epi8(x, _mm_packus_epi16(pred, pred));
        StorePixelVec<kBpp>(row + i, out);
        a = _mm_unpacklo_epi8(out, zero);
        c = b;
    }
}

__attribute__((target("ssse3"))) void RgbSsse3(const uint8_t* src, uint8_t* dst, uint32_t w) {
    const __m128i spread =
        _mm_setr_epi8(2, 1, 0, -128, 5, 4, 3, -128, 8, 7, 6, -128, 11, 10, 9, -128);
    const __m128i alpha = _mm_set1_epi32(int(kOpaque));
    uint32_t x = 0;
    for (; x + 4 <= w; x += 4, src += 12, dst += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                         _mm_or_si128(_mm_shuffle_epi8(v, spread), alpha));
    }
    for (; x < w; ++x, src += 3, dst += 4)
        StorePixel(dst, kOpaque | (uint32_t(src[0]) << 16) | (uint32_t(src[1]) << 8) | src[2]);
}

__attribute__((target("ssse3"))) void RgbaSsse3(const uint8_t* src, uint8_t* dst, uint32_t w) {
    const __m128i swap = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
    uint32_t x = 0;
    for (; x + 4 <= w; x += 4, src += 16, dst += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_shuffle_epi8(v, swap));
    }
    for (; x < w; ++x, src += 4, dst += 4)
        StorePixel(dst, (uint32_t(src[3]) << 24) | (uint32_t(src[0]) << 16) |
                            (uint32_t(src[1]) << 8) | src[2]);
}

__attribute__((target("ssse3"))) void GreyAlphaSsse3(const uint8_t* src, uint8_t* dst,
                                                     uint32_t w) {
    const __m128i spread = _mm_setr_epi8(0, 0, 0, 1, 2, 2, 2, 3, 4, 4, 4, 5, 6, 6, 6, 7);
    uint32_t x = 0;
    for (; x + 4 <= w; x += 4, src += 8, dst += 16) {
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_shuffle_epi8(v, spread));
    }
    for (; x < w; ++x, src += 2, dst += 4)
        StorePixel(dst, (uint32_t(src[1]) << 24) | (uint32_t(src[0]) * 0x010101u));
}

#endif  // KT_PNG_X86

void RgbPortable(const uint8_t* src, uint8_t* dst, uint32_t w) {
    for (uint32_t x = 0; x < w; ++x, src += 3, dst += 4)
        StorePixel(dst, kOpaque | (uint32_t(src[0]) << 16) | (uint32_t(src[1]) << 8) | src[2]);
}
void RgbaPortable(const uint8_t* src, uint8_t* dst, uint32_t w) {
    for (uint32_t x = 0; x < w; ++x, src += 4, dst += 4)
        StorePixel(dst, (uint32_t(src[3]) << 24) | (uint32_t(src[0]) << 16) |
                            (uint32_t(src[1]) << 8) | src[2]);
}
void GreyAlphaPortable(const uint8_t* src, uint8_t* dst, uint32_t w) {
    for (uint32_t x = 0; x < w; ++x, src += 2, dst += 4)
        StorePixel(dst, (uint32_t(src[1]) << 24) | (uint32_t(src[0]) * 0x010101u));
}

}  // namespace

RowSimd DetectRowSimd() {
#if KT_PNG_X86
    if (__builtin_cpu_supports("ssse3")) return RowSimd::Ssse3;
    if (__builtin_cpu_supports("sse2")) return RowSimd::Sse2;
#endif
    return RowSimd::Portable;
}

void Unfilter(int filter, uint8_t* row, const uint8_t* prev, size_t rowBytes, int bpp,
              RowSimd simd) {
#if KT_PNG_X86
    if (simd != RowSimd::Portable) {
        if (filter == 2) return UpSse2(row, prev, rowBytes);
        if (bpp == 3 || bpp == 4) {
            // The pixel loops stop before a partial pixel; rows hold whole
            // pixels at these sizes.
            if (bpp == 3) {
                if (filter == 1) return SubSse2<3>(row, rowBytes);
                if (filter == 3) return AvgSse2<3>(row, prev, rowBytes);
                if (filter == 4) return PaethSse2<3>(row, prev, rowBytes);
            } else {
                if (filter == 1) return SubSse2<4>(row, rowBytes);
                if (filter == 3) return AvgSse2<4>(row, prev, rowBytes);
                if (filter == 4) return PaethSse2<4>(row, prev, rowBytes);
            }
        }
    }
#else
    (void)simd;
#endif
    UnfilterPortable(filter, row, prev, rowBytes, bpp);
}

void RgbRow(const uint8_t* src, uint8_t* dst, uint32_t width, RowSimd simd) {
#if KT_PNG_X86
    if (simd == RowSimd::Ssse3) return RgbSsse3(src, dst, width);
#else
    (void)simd;
#endif
    RgbPortable(src, dst, width);
}

void RgbaRow(const uint8_t* src, uint8_t* dst, uint32_t width, RowSimd simd) {
#if KT_PNG_X86
    if (simd == RowSimd::Ssse3) return RgbaSsse3(src, dst, width);
#else
    (void)simd;
#endif
    RgbaPortable(src, dst, width);
}

void GreyAlphaRow(const uint8_t* src, uint8_t* dst, uint32_t width, RowSimd simd) {
#if KT_PNG_X86
    if (simd == RowSimd::Ssse3) return GreyAlphaSsse3(src, dst, width);
#else
    (void)simd;
#endif
    GreyAlphaPortable(src, dst, width);
}

void RgbKeyRow(const uint8_t* src, uint8_t* dst, uint32_t width, const uint8_t key[3]) {
    for (uint32_t x = 0; x < width; ++x, src += 3, dst += 4) {
        const bool clear = src[0] == key[0] && src[1] == key[1] && src[2] == key[2];
        StorePixel(dst, (clear ? 0u : kOpaque) | (uint32_t(src[0]) << 16) |
                            (uint32_t(src[1]) << 8) | src[2]);
    }
}

void IndexedRow(const uint8_t* src, uint8_t* dst, uint32_t width, int bitDepth,
                const uint32_t* table) {
    if (bitDepth == 8) {
        uint32_t x = 0;
        for (; x + 4 <= width; x += 4, src += 4, dst += 16) {
            StorePixel(dst, table[src[0]]);
            StorePixel(dst + 4, table[src[1]]);
            StorePixel(dst + 8, table[src[2]]);
            StorePixel(dst + 12, table[src[3]]);
        }
        for (; x < width; ++x, dst += 4) StorePixel(dst, table[*src++]);
        return;
    }
    const int perByte = 8 / bitDepth;
    const unsigned mask = (1u << bitDepth) - 1;
    uint32_t x = 0;
    while (x < width) {
        const unsigned byte = *src++;
        for (int k = 0; k < perByte && x < width; ++k, ++x, dst += 4)
            StorePixel(dst, table[(byte >> (8 - bitDepth * (k + 1))) & mask]);
    }
}

}  // namespace png
}  // namespace kt
