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

// Sub, Average and Paeth chain every pixel to the one before, so they run
// pixel by pixel in the low lanes, four pixels (12 or 16 bytes) per group:
// one load of the group's filtered bytes and of the row above, one store of
// the results. Loading each pixel from the row just written would wait on
// the store before it (a 3-byte pixel's load overlaps it).

__attribute__((target("sse2"))) inline __m128i PixelMask(int bpp) {
    return _mm_cvtsi32_si128(bpp == 3 ? 0x00FFFFFF : -1);
}

// The group's result (pixels placed at their offsets) stored: 12 or 16
// bytes.
template <int kBpp>
__attribute__((target("sse2"))) inline void StoreGroup(uint8_t* p, __m128i v) {
    if (kBpp == 4) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    } else {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
        const int32_t tail = _mm_cvtsi128_si32(_mm_srli_si128(v, 8));
        std::memcpy(p + 8, &tail, 4);
    }
}

// The pixel functions take the pixel's filtered bytes x and the bytes above
// b in the low lanes and carry the previous result a (and, for Paeth, the
// previous pixel above c) along.
struct SubStep {
    __m128i a;
    __attribute__((target("sse2"))) __m128i operator()(__m128i x, __m128i) {
        a = _mm_add_epi8(a, x);
        return a;
    }
};

struct AvgStep {
    // Carried complemented: with n = ~a, ~out = avg(n, ~b) - x, because
    // floor((a + b) / 2) = 255 - avg(~a, ~b) (avg rounds up). That leaves
    // two instructions between one pixel and the next.
    __m128i n;
    __attribute__((target("sse2"))) __m128i operator()(__m128i x, __m128i b) {
        const __m128i ones = _mm_set1_epi8(-1);
        n = _mm_sub_epi8(_mm_avg_epu8(n, _mm_xor_si128(b, ones)), x);
        return _mm_xor_si128(n, ones);
    }
};

struct PaethStep {
    __m128i a;  // 16-bit lanes
    __m128i c;  // 16-bit lanes
    __attribute__((target("sse2"))) __m128i operator()(__m128i x, __m128i b8) {
        const __m128i zero = _mm_setzero_si128();
        const __m128i b = _mm_unpacklo_epi8(b8, zero);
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
        a = _mm_unpacklo_epi8(out, zero);
        c = b;
        return out;
    }
};

template <int kBpp, typename Step>
__attribute__((target("sse2"))) void ChainSse2(uint8_t* row, const uint8_t* prev, size_t n,
                                               Step step) {
    const __m128i mask = PixelMask(kBpp);
    size_t i = 0;
    // Whole groups; the loads reach up to 4 bytes past a 3-byte group.
    for (; i + 4 * kBpp <= n; i += 4 * kBpp) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
        __m128i out = _mm_and_si128(step(x, b), mask);
        out = _mm_or_si128(out, _mm_slli_si128(_mm_and_si128(step(_mm_srli_si128(x, kBpp),
                                                                  _mm_srli_si128(b, kBpp)),
                                                             mask),
                                               kBpp));
        out = _mm_or_si128(out, _mm_slli_si128(_mm_and_si128(step(_mm_srli_si128(x, 2 * kBpp),
                                                                  _mm_srli_si128(b, 2 * kBpp)),
                                                             mask),
                                               2 * kBpp));
        out = _mm_or_si128(out, _mm_slli_si128(_mm_and_si128(step(_mm_srli_si128(x, 3 * kBpp),
                                                                  _mm_srli_si128(b, 3 * kBpp)),
                                                             mask),
                                               3 * kBpp));
        StoreGroup<kBpp>(row + i, out);
    }
    // The last pixels one at a time, each stored before the next is read.
    for (; i + kBpp <= n; i += kBpp) {
        int32_t xv, bv;
        std::memcpy(&xv, row + i, 4);
        std::memcpy(&bv, prev + i, 4);
        const int32_t v = _mm_cvtsi128_si32(step(_mm_cvtsi32_si128(xv), _mm_cvtsi32_si128(bv)));
        std::memcpy(row + i, &v, size_t(kBpp));
    }
}

// Paeth with SSSE3: absolute values in one instruction, and the chain kept
// in 16-bit lanes (the sum masked to 8 bits instead of packed and widened
// again), which shortens the dependency from one pixel to the next. On
// complemented bytes (the wide rows) the distances are the same, so the
// same neighbour is chosen, and the result is the prediction less the
// filtered byte.
template <bool kComplemented>
struct PaethStepSsse3T {
    __m128i a;  // 16-bit lanes
    __m128i c;  // 16-bit lanes
    __attribute__((target("ssse3"))) __m128i operator()(__m128i x8, __m128i b8) {
        const __m128i zero = _mm_setzero_si128();
        const __m128i b = _mm_unpacklo_epi8(b8, zero);
        const __m128i x = _mm_unpacklo_epi8(x8, zero);
        const __m128i bc = _mm_sub_epi16(b, c);
        const __m128i pa = _mm_abs_epi16(bc);
        const __m128i ac = _mm_sub_epi16(a, c);
        const __m128i pb = _mm_abs_epi16(ac);
        const __m128i pc = _mm_abs_epi16(_mm_add_epi16(bc, ac));
        const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
        const __m128i useC = _mm_cmpgt_epi16(pb, pc);
        const __m128i bOrC = _mm_or_si128(_mm_and_si128(useC, c), _mm_andnot_si128(useC, b));
        const __m128i pred = _mm_or_si128(_mm_and_si128(notA, bOrC), _mm_andnot_si128(notA, a));
        const __m128i sum = kComplemented ? _mm_sub_epi16(pred, x) : _mm_add_epi16(x, pred);
        a = _mm_and_si128(sum, _mm_set1_epi16(0xFF));
        c = b;
        return _mm_packus_epi16(a, a);
    }
};
using PaethStepSsse3 = PaethStepSsse3T<false>;

// ChainSse2 for steps that need SSSE3.
template <int kBpp, typename Step>
__attribute__((target("ssse3"))) void ChainSsse3(uint8_t* row, const uint8_t* prev, size_t n,
                                                 Step step) {
    const __m128i mask = PixelMask(kBpp);
    size_t i = 0;
    for (; i + 4 * kBpp <= n; i += 4 * kBpp) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
        __m128i out = _mm_and_si128(step(x, b), mask);
        out = _mm_or_si128(out, _mm_slli_si128(_mm_and_si128(step(_mm_srli_si128(x, kBpp),
                                                                  _mm_srli_si128(b, kBpp)),
                                                             mask),
                                               kBpp));
        out = _mm_or_si128(out, _mm_slli_si128(_mm_and_si128(step(_mm_srli_si128(x, 2 * kBpp),
                                                                  _mm_srli_si128(b, 2 * kBpp)),
                                                             mask),
                                               2 * kBpp));
        out = _mm_or_si128(out, _mm_slli_si128(_mm_and_si128(step(_mm_srli_si128(x, 3 * kBpp),
                                                                  _mm_srli_si128(b, 3 * kBpp)),
                                                             mask),
                                               3 * kBpp));
        if (kBpp == 4) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), out);
        } else {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(row + i), out);
            const int32_t tail = _mm_cvtsi128_si32(_mm_srli_si128(out, 8));
            std::memcpy(row + i + 8, &tail, 4);
        }
    }
    for (; i + kBpp <= n; i += kBpp) {
        int32_t xv, bv;
        std::memcpy(&xv, row + i, 4);
        std::memcpy(&bv, prev + i, 4);
        const int32_t v = _mm_cvtsi128_si32(step(_mm_cvtsi32_si128(xv), _mm_cvtsi32_si128(bv)));
        std::memcpy(row + i, &v, size_t(kBpp));
    }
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
__attribute__((target("sse2"))) void ChainFilterSse2(int filter, uint8_t* row, const uint8_t* prev,
                                                     size_t n, bool ssse3) {
    const __m128i zero = _mm_setzero_si128();
    if (filter == 1) ChainSse2<kBpp>(row, prev, n, SubStep{zero});
    if (filter == 3) ChainSse2<kBpp>(row, prev, n, AvgStep{_mm_set1_epi8(-1)});
    if (filter == 4) {
        if (ssse3)
            ChainSsse3<kBpp>(row, prev, n, PaethStepSsse3{zero, zero});
        else
            ChainSse2<kBpp>(row, prev, n, PaethStep{zero, zero});
    }
}

// Out-of-place chains, one pixel a step: the filtered bytes and the bytes
// above loaded as 4 bytes each and the result stored as 4 bytes, the byte
// past a 3-byte pixel rewritten by the next pixel's store (the last one
// lands in the destination's overread room). Nothing is stored and loaded
// again, so no load waits on a store.
__attribute__((target("sse2"))) inline __m128i Load32(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}
__attribute__((target("sse2"))) inline void Store32(uint8_t* p, __m128i v) {
    const int32_t x = _mm_cvtsi128_si32(v);
    std::memcpy(p, &x, 4);
}

// Wide rows: 3- and 4-byte pixels each in a 4-byte slot of its own, so that
// every step of a chain loads and stores one pixel apart from its
// neighbours (4-byte stores at 3-byte steps, each overlapping the one
// before, cost a third more), and every byte kept complemented: then
// Average takes the row above and hands on its result as they are (with
// ~a = 255 - a, floor((a + b) / 2) = 255 - avg(~a, ~b), which rounds up),
// the other filters subtract the filtered byte where they added it, and
// Paeth picks among complemented bytes as among the bytes (distances and
// their order stay).

// Each step takes the pixel's filtered bytes x and the complemented bytes
// above nb in the low lanes and returns the complemented result, carrying
// the complemented result before (and, for Paeth, the complemented pixel
// above left) along. Every chain starts from complemented zeros.
struct WideSubStep {
    __m128i n;
    __attribute__((target("sse2"))) __m128i operator()(__m128i x, __m128i) {
        n = _mm_sub_epi8(n, x);
        return n;
    }
};

struct WideAvgStep {
    __m128i n;
    __attribute__((target("sse2"))) __m128i operator()(__m128i x, __m128i nb) {
        n = _mm_sub_epi8(_mm_avg_epu8(n, nb), x);
        return n;
    }
};

using WidePaethStep = PaethStepSsse3T<true>;

__attribute__((target("sse2"))) inline WideSubStep WideSub() {
    return WideSubStep{_mm_set1_epi8(-1)};
}
__attribute__((target("sse2"))) inline WideAvgStep WideAvg() {
    return WideAvgStep{_mm_set1_epi8(-1)};
}
__attribute__((target("sse2"))) inline WidePaethStep WidePaeth() {
    return WidePaethStep{_mm_set1_epi16(0xFF), _mm_set1_epi16(0xFF)};
}

template <int kBpp, typename Step>
__attribute__((target("ssse3"))) void WideChain(const uint8_t* src, const uint8_t* prev,
                                                uint8_t* dst, uint32_t width, Step step) {
    for (uint32_t x = 0; x < width; ++x)
        Store32(dst + 4 * x, step(Load32(src + kBpp * x), Load32(prev + 4 * x)));
}

// Two rows at once, the second one pixel behind the first and taking the
// first's result as its row above straight from the register: two
// independent chains for the processor to overlap, where one row alone
// waits on every pixel before. Two pixels a round, which spares the loop's
// own instructions.
template <int kBpp, typename StepA, typename StepB>
__attribute__((target("ssse3"))) void WidePairChain(const uint8_t* srcA, const uint8_t* srcB,
                                                    const uint8_t* prev, uint8_t* dstA,
                                                    uint8_t* dstB, uint32_t width, StepA stepA,
                                                    StepB stepB) {
    __m128i above = stepA(Load32(srcA), Load32(prev));
    Store32(dstA, above);
    uint32_t x = 1;
    for (; x + 2 <= width; x += 2) {
        const __m128i a1 = stepA(Load32(srcA + kBpp * x), Load32(prev + 4 * x));
        Store32(dstA + 4 * x, a1);
        Store32(dstB + 4 * (x - 1), stepB(Load32(srcB + kBpp * (x - 1)), above));
        const __m128i a2 = stepA(Load32(srcA + kBpp * (x + 1)), Load32(prev + 4 * (x + 1)));
        Store32(dstA + 4 * (x + 1), a2);
        Store32(dstB + 4 * x, stepB(Load32(srcB + kBpp * x), a1));
        above = a2;
    }
    for (; x < width; ++x) {
        const __m128i a = stepA(Load32(srcA + kBpp * x), Load32(prev + 4 * x));
        Store32(dstA + 4 * x, a);
        Store32(dstB + 4 * (x - 1), stepB(Load32(srcB + kBpp * (x - 1)), above));
        above = a;
    }
    Store32(dstB + 4 * (x - 1), stepB(Load32(srcB + kBpp * (x - 1)), above));
}

template <int kBpp, typename StepA>
__attribute__((target("ssse3"))) void WidePairSecond(int filterB, const uint8_t* srcA,
                                                     const uint8_t* srcB, const uint8_t* prev,
                                                     uint8_t* dstA, uint8_t* dstB, uint32_t width,
                                                     StepA stepA) {
    if (filterB == 1) WidePairChain<kBpp>(srcA, srcB, prev, dstA, dstB, width, stepA, WideSub());
    if (filterB == 3) WidePairChain<kBpp>(srcA, srcB, prev, dstA, dstB, width, stepA, WideAvg());
    if (filterB == 4) WidePairChain<kBpp>(srcA, srcB, prev, dstA, dstB, width, stepA, WidePaeth());
}

template <int kBpp>
__attribute__((target("ssse3"))) void WidePair(int filterA, int filterB, const uint8_t* srcA,
                                               const uint8_t* srcB, const uint8_t* prev,
                                               uint8_t* dstA, uint8_t* dstB, uint32_t width) {
    if (filterA == 1) WidePairSecond<kBpp>(filterB, srcA, srcB, prev, dstA, dstB, width, WideSub());
    if (filterA == 3) WidePairSecond<kBpp>(filterB, srcA, srcB, prev, dstA, dstB, width, WideAvg());
    if (filterA == 4)
        WidePairSecond<kBpp>(filterB, srcA, srcB, prev, dstA, dstB, width, WidePaeth());
}

__attribute__((target("ssse3"))) void WideToBgraSsse3(const uint8_t* src, uint8_t* dst,
                                                      uint32_t w, bool opaque) {
    const __m128i swap = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
    const __m128i ones = _mm_set1_epi8(-1);
    const __m128i alpha = _mm_set1_epi32(opaque ? int(kOpaque) : 0);
    uint32_t x = 0;
    for (; x + 4 <= w; x += 4) {
        const __m128i v = _mm_xor_si128(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * x)), ones);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * x),
                         _mm_or_si128(_mm_shuffle_epi8(v, swap), alpha));
    }
    for (; x < w; ++x) {
        const uint8_t* p = src + 4 * x;
        StorePixel(dst + 4 * x, (opaque ? kOpaque : uint32_t(uint8_t(~p[3])) << 24) |
                                    (uint32_t(uint8_t(~p[0])) << 16) |
                                    (uint32_t(uint8_t(~p[1])) << 8) | uint8_t(~p[2]));
    }
}

// None and Up: the filtered bytes complemented, less the complemented row
// above for Up; 3-byte pixels spread to 4-byte slots. With bgra, the row's
// B,G,R,A pixels too, from the same registers.
template <int kBpp, bool kUp>
__attribute__((target("ssse3"))) void WideStraight(const uint8_t* src, const uint8_t* prev,
                                                   uint8_t* dst, uint32_t width, uint8_t* bgra,
                                                   bool opaque) {
    const __m128i spread = kBpp == 3 ? _mm_setr_epi8(0, 1, 2, -128, 3, 4, 5, -128, 6, 7, 8, -128,
                                                     9, 10, 11, -128)
                                     : _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                                                     13, 14, 15);
    const __m128i swap = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
    const __m128i ones = _mm_set1_epi8(-1);
    const __m128i alpha = _mm_set1_epi32(opaque ? int(kOpaque) : 0);
    const uint8_t* end = src + size_t(kBpp) * (width & ~3u);
    uint8_t* to = dst;
    uint8_t* out = bgra;
    for (const uint8_t* at = src; at != end; at += 4 * kBpp, prev += 16, to += 16) {
        const __m128i v =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), spread);
        const __m128i nb = kUp ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev)) : ones;
        const __m128i n = _mm_sub_epi8(nb, v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), n);
        if (out != nullptr) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                             _mm_or_si128(_mm_shuffle_epi8(_mm_xor_si128(n, ones), swap), alpha));
            out += 16;
        }
    }
    for (uint32_t x = width & ~3u; x < width; ++x, prev += 4)
        for (int c = 0; c < kBpp; ++c)
            dst[4 * x + c] = uint8_t((kUp ? prev[c] : 0xFF) - src[kBpp * x + c]);
    if (bgra != nullptr)
        WideToBgraSsse3(dst + 4 * (width & ~3u), out, width & 3u, opaque);
}

template <int kBpp>
__attribute__((target("ssse3"))) void WideFilter(int filter, const uint8_t* src,
                                                 const uint8_t* prev, uint8_t* dst,
                                                 uint32_t width, uint8_t* bgra, bool opaque) {
    if (filter == 0) return WideStraight<kBpp, false>(src, prev, dst, width, bgra, opaque);
    if (filter == 2) return WideStraight<kBpp, true>(src, prev, dst, width, bgra, opaque);
    if (filter == 1) WideChain<kBpp>(src, prev, dst, width, WideSub());
    if (filter == 3) WideChain<kBpp>(src, prev, dst, width, WideAvg());
    if (filter == 4) WideChain<kBpp>(src, prev, dst, width, WidePaeth());
    if (bgra != nullptr) WideToBgraSsse3(dst, bgra, width, opaque);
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
        // Rows of 3- and 4-byte pixels hold whole pixels.
        const bool ssse3 = simd == RowSimd::Ssse3;
        if (bpp == 3 && filter != 0) return ChainFilterSse2<3>(filter, row, prev, rowBytes, ssse3);
        if (bpp == 4 && filter != 0) return ChainFilterSse2<4>(filter, row, prev, rowBytes, ssse3);
    }
#else
    (void)simd;
#endif
    UnfilterPortable(filter, row, prev, rowBytes, bpp);
}

const uint8_t* UnfilterRow(int filter, const uint8_t* src, uint8_t* dst, const uint8_t* prev,
                           size_t rowBytes, int bpp, RowSimd simd) {
    if (filter == 0) return src;
    std::memcpy(dst, src, rowBytes);
    Unfilter(filter, dst, prev, rowBytes, bpp, simd);
    return dst;
}

namespace {

void UnfilterWidePortable(int filter, const uint8_t* src, uint8_t* dst, const uint8_t* prev,
                          uint32_t width, int bpp) {
    for (uint32_t x = 0; x < width; ++x)
        for (int c = 0; c < bpp; ++c) {
            const uint8_t v = src[size_t(bpp) * x + c];
            const int a = x > 0 ? uint8_t(~dst[4 * (x - 1) + c]) : 0;
            const int b = uint8_t(~prev[4 * x + c]);
            const int ul = x > 0 ? uint8_t(~prev[4 * (x - 1) + c]) : 0;
            const int pred = filter == 1   ? a
                             : filter == 2 ? b
                             : filter == 3 ? (a + b) >> 1
                             : filter == 4 ? Paeth(a, b, ul)
                                           : 0;
            dst[4 * x + c] = uint8_t(~(v + pred));
        }
}

}  // namespace

void UnfilterWide(int filter, const uint8_t* src, uint8_t* dst, const uint8_t* prev,
                  uint32_t width, int bpp, RowSimd simd) {
    UnfilterWideRow(filter, src, dst, prev, width, bpp, nullptr, false, simd);
}

void UnfilterWideRow(int filter, const uint8_t* src, uint8_t* dst, const uint8_t* prev,
                     uint32_t width, int bpp, uint8_t* bgra, bool opaque, RowSimd simd) {
#if KT_PNG_X86
    if (simd == RowSimd::Ssse3 && bpp == 3)
        return WideFilter<3>(filter, src, prev, dst, width, bgra, opaque);
    if (simd == RowSimd::Ssse3 && bpp == 4)
        return WideFilter<4>(filter, src, prev, dst, width, bgra, opaque);
#endif
    UnfilterWidePortable(filter, src, dst, prev, width, bpp);
    if (bgra != nullptr) WideRow(dst, bgra, width, opaque, simd);
}

bool UnfilterWidePair(int filterA, int filterB, const uint8_t* srcA, const uint8_t* srcB,
                      const uint8_t* prev, uint8_t* dstA, uint8_t* dstB, uint32_t width, int bpp,
                      RowSimd simd) {
#if KT_PNG_X86
    const auto chained = [](int f) { return f == 1 || f == 3 || f == 4; };
    if (simd != RowSimd::Ssse3 || !chained(filterA) || !chained(filterB) || width == 0)
        return false;
    if (bpp == 3) {
        WidePair<3>(filterA, filterB, srcA, srcB, prev, dstA, dstB, width);
        return true;
    }
    if (bpp == 4) {
        WidePair<4>(filterA, filterB, srcA, srcB, prev, dstA, dstB, width);
        return true;
    }
#else
    (void)filterA, (void)filterB, (void)srcA, (void)srcB, (void)prev, (void)dstA, (void)dstB,
        (void)width, (void)bpp, (void)simd;
#endif
    return false;
}

void WideRow(const uint8_t* src, uint8_t* dst, uint32_t width, bool opaque, RowSimd simd) {
#if KT_PNG_X86
    if (simd == RowSimd::Ssse3) return WideToBgraSsse3(src, dst, width, opaque);
#else
    (void)simd;
#endif
    for (uint32_t x = 0; x < width; ++x, src += 4, dst += 4)
        StorePixel(dst, (opaque ? kOpaque : uint32_t(uint8_t(~src[3])) << 24) |
                            (uint32_t(uint8_t(~src[0])) << 16) |
                            (uint32_t(uint8_t(~src[1])) << 8) | uint8_t(~src[2]));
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
