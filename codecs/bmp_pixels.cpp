/*
 * Turns one stored row at a time into 32-bit pixels, forcing alpha to 255 except for indexed rows,
 * which copy ready entries from a table. Row24 and Row32 pick a template by SimdLevel and
 * RowStore; it does single pixels up to an aligned address where it needs one, then vector blocks,
 * then leaves the tail to the portable loop. Masked rows use shifts that MakeMasks works out
 * beforehand. Callers obtain the level from DetectSimd and, after streamed rows, pass that same
 * level to StoreFence.
 */
#include "codecs/bmp_pixels.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#define KT_BMP_X86 1
#include <immintrin.h>
#endif

namespace kt {
namespace bmp {

namespace {

constexpr uint32_t kOpaque = 0xFF000000u;

// Pixels are stored as little-endian words (B, G, R, A in memory); every
// target of the library is little-endian.
inline void StorePixel(uint8_t* dst, uint32_t v) { std::memcpy(dst, &v, 4); }

// With shifts from MakeShift the mask's top bit lands on bit 7, so the result never exceeds 255
// and MaskedPixel can OR the channels together without overlap.
inline uint32_t Channel(uint32_t value, const ChannelShift& c) {
    return ((value & c.mask) << c.left) >> c.right;
}

inline uint32_t MaskedPixel(uint32_t value, const PixelMasks& m) {
    return kOpaque | (Channel(value, m.red) << 16) | (Channel(value, m.green) << 8) |
           Channel(value, m.blue);
}

void Row24Portable(const uint8_t* src, uint8_t* dst, int32_t width) {
    for (int32_t x = 0; x < width; ++x, src += 3, dst += 4)
        StorePixel(dst, kOpaque | (uint32_t(src[2]) << 16) | (uint32_t(src[1]) << 8) | src[0]);
}

void Row32Portable(const uint8_t* src, uint8_t* dst, int32_t width) {
    for (int32_t x = 0; x < width; ++x, src += 4, dst += 4) {
        uint32_t v;
        // Copying through memcpy lets src sit at any byte address; the OR below then overrides
        // whatever the fourth byte held.
        std::memcpy(&v, src, 4);
        StorePixel(dst, v | kOpaque);
    }
}

#if KT_BMP_X86

// Pixels before the first align-byte boundary of dst: a store that
// straddles two cache lines costs about twice one that does not, hosts'
// buffers are often only 16-byte aligned, and streamed stores need the
// boundary. A dst not on a pixel boundary stays as is.
inline int32_t LeadIn(const uint8_t* dst, int32_t width, uintptr_t align) {
    uintptr_t a = reinterpret_cast<uintptr_t>(dst);
    // Whole 4-byte pixels can never reach the boundary from such an address, so the callers'
    // Aligned test fails and they keep to unaligned stores.
    if (a & 3) return 0;
    // With dst 20 bytes past a 32-byte boundary, (32 - 20) & 31 leaves 12 bytes, so 3 pixels. The
    // outer mask turns a full 32 into 0 when dst is already aligned, and min stops a short row
    // from being overrun.
    return std::min<int32_t>(width, int32_t(((align - (a & (align - 1))) & (align - 1)) / 4));
}

inline bool Aligned(const uint8_t* dst, uintptr_t align) {
    return (reinterpret_cast<uintptr_t>(dst) & (align - 1)) == 0;
}

// A streamed store faults unless dst is 16-byte aligned, so stream may be true only after Aligned
// has confirmed it.
__attribute__((target("ssse3"))) inline void Put16(uint8_t* dst, __m128i v, bool stream) {
    if (stream)
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst), v);
    else
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
}

// Same condition as Put16, but the streamed form needs a 32-byte boundary.
__attribute__((target("avx2"))) inline void Put32(uint8_t* dst, __m256i v, bool stream) {
    if (stream)
        _mm256_stream_si256(reinterpret_cast<__m256i*>(dst), v);
    else
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), v);
}

// Spreads four 3-byte pixels over four 4-byte slots; the alpha slots get 0
// and are then set by the OR.
#define KT_SPREAD24 \
    _mm_setr_epi8(0, 1, 2, -128, 3, 4, 5, -128, 6, 7, 8, -128, 9, 10, 11, -128)

template <bool kStream>
__attribute__((target("ssse3"))) void Row24Ssse3(const uint8_t* src, uint8_t* dst,
                                                 int32_t width) {
    const __m128i spread = KT_SPREAD24;
    const __m128i alpha = _mm_set1_epi32(int32_t(kOpaque));
    // Only streamed stores depend on the boundary here, so the cached variant starts its blocks at
    // pixel 0.
    int32_t x = kStream ? LeadIn(dst, width, 16) : 0;
    Row24Portable(src, dst, x);
    src += 3 * x;
    dst += 4 * x;
    // Tested again because LeadIn returns 0 for a dst off the pixel grid; such a row is stored
    // through the cache even when streaming was asked for.
    const bool stream = kStream && Aligned(dst, 16);
    // 16 pixels from exactly 48 source bytes: no load passes the row.
    for (; x + 16 <= width; x += 16, src += 48, dst += 64) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
        // Pixels straddle the 16-byte loads, so each shuffle first needs its 12 bytes at the
        // bottom of a register: p0 takes source bytes 0-11, p1 12-23 from a and b, p2 24-35 from b
        // and c, p3 36-47 from c alone.
        __m128i p0 = _mm_shuffle_epi8(a, spread);
        __m128i p1 = _mm_shuffle_epi8(_mm_alignr_epi8(b, a, 12), spread);
        __m128i p2 = _mm_shuffle_epi8(_mm_alignr_epi8(c, b, 8), spread);
        __m128i p3 = _mm_shuffle_epi8(_mm_srli_si128(c, 4), spread);
        Put16(dst, _mm_or_si128(p0, alpha), stream);
        Put16(dst + 16, _mm_or_si128(p1, alpha), stream);
        Put16(dst + 32, _mm_or_si128(p2, alpha), stream);
        Put16(dst + 48, _mm_or_si128(p3, alpha), stream);
    }
    Row24Portable(src, dst, width - x);
}

template <bool kStream>
__attribute__((target("avx2"))) void Row24Avx2(const uint8_t* src, uint8_t* dst,
                                               int32_t width) {
    const __m256i spread = _mm256_broadcastsi128_si256(KT_SPREAD24);
    const __m256i alpha = _mm256_set1_epi32(int32_t(kOpaque));
    // Aligns for cached stores too: from an unaligned start, every second 32-byte store would
    // straddle a 64-byte cache line.
    int32_t x = LeadIn(dst, width, 32);
    Row24Portable(src, dst, x);
    src += 3 * x;
    dst += 4 * x;
    const bool stream = kStream && Aligned(dst, 32);
    // Each 128-bit lane takes four pixels from its own 16-byte load (12
    // bytes used), so one in-lane shuffle spreads eight pixels. The last load
    // ends 52 bytes into the 48 bytes of an iteration: keep 18 pixels ahead.
    for (; x + 18 <= width; x += 16, src += 48, dst += 64) {
        // The low lane gets pixels 0-3 and the high lane pixels 4-7, from source bytes 0 and 12; b
        // does the same for pixels 8-15 from bytes 24 and 36.
        __m256i a = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 12)), 1);
        __m256i b = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 24))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 36)), 1);
        Put32(dst, _mm256_or_si256(_mm256_shuffle_epi8(a, spread), alpha), stream);
        Put32(dst + 32, _mm256_or_si256(_mm256_shuffle_epi8(b, spread), alpha), stream);
    }
    // Up to 17 pixels can be left, since the loop also stops when 16 or 17 remain.
    Row24Portable(src, dst, width - x);
}

#undef KT_SPREAD24

template <bool kStream>
__attribute__((target("ssse3"))) void Row32Ssse3(const uint8_t* src, uint8_t* dst,
                                                 int32_t width) {
    const __m128i alpha = _mm_set1_epi32(int32_t(kOpaque));
    int32_t x = kStream ? LeadIn(dst, width, 16) : 0;
    Row32Portable(src, dst, x);
    src += 4 * x;
    dst += 4 * x;
    const bool stream = kStream && Aligned(dst, 16);
    for (; x + 8 <= width; x += 8, src += 32, dst += 32) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
        Put16(dst, _mm_or_si128(a, alpha), stream);
        Put16(dst + 16, _mm_or_si128(b, alpha), stream);
    }
    Row32Portable(src, dst, width - x);
}

template <bool kStream>
__attribute__((target("avx2"))) void Row32Avx2(const uint8_t* src, uint8_t* dst,
                                               int32_t width) {
    const __m256i alpha = _mm256_set1_epi32(int32_t(kOpaque));
    int32_t x = LeadIn(dst, width, 32);
    Row32Portable(src, dst, x);
    src += 4 * x;
    dst += 4 * x;
    const bool stream = kStream && Aligned(dst, 32);
    // Source and destination pixels are the same size, so a block reads exactly its own 64 bytes
    // and needs no spare pixels ahead, unlike the 24-bit loop.
    for (; x + 16 <= width; x += 16, src += 64, dst += 64) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32));
        Put32(dst, _mm256_or_si256(a, alpha), stream);
        Put32(dst + 32, _mm256_or_si256(b, alpha), stream);
    }
    Row32Portable(src, dst, width - x);
}

#endif  // KT_BMP_X86

ChannelShift MakeShift(uint32_t mask) {
    ChannelShift c;
    // An absent channel keeps zero mask and shifts and so decodes as 0. The return also protects
    // the search below, which needs a set bit to stop.
    if (mask == 0) return c;
    int top = 31;
    while (!(mask & (1u << top))) --top;
    c.mask = mask;
    // Mask 0xF800 has top 15, so right is 8 and a full channel becomes 0xF8. Mask 0x1F has top 4,
    // so left is 3 and a full channel again becomes 0xF8, not 0xFF.
    if (top >= 7)
        c.right = uint32_t(top - 7);
    else
        c.left = uint32_t(7 - top);
    return c;
}

}  // namespace

SimdLevel DetectSimd() {
#if KT_BMP_X86
    // Widest first, because a processor with AVX2 also reports SSSE3 and would otherwise stop at
    // the narrower path.
    if (__builtin_cpu_supports("avx2")) return SimdLevel::Avx2;
    if (__builtin_cpu_supports("ssse3")) return SimdLevel::Ssse3;
#endif
    return SimdLevel::Portable;
}

void Row24(const uint8_t* src, uint8_t* dst, int32_t width, SimdLevel level, RowStore store) {
#if KT_BMP_X86
    const bool stream = store == RowStore::Streamed;
    // The level is not checked against the processor here, so it must be one that DetectSimd could
    // return on it. Portable passes both tests and ignores store.
    if (level == SimdLevel::Avx2)
        return stream ? Row24Avx2<true>(src, dst, width) : Row24Avx2<false>(src, dst, width);
    if (level == SimdLevel::Ssse3)
        return stream ? Row24Ssse3<true>(src, dst, width) : Row24Ssse3<false>(src, dst, width);
#else
    (void)level;
    (void)store;
#endif
    Row24Portable(src, dst, width);
}

void Row32(const uint8_t* src, uint8_t* dst, int32_t width, SimdLevel level, RowStore store) {
#if KT_BMP_X86
    const bool stream = store == RowStore::Streamed;
    if (level == SimdLevel::Avx2)
        return stream ? Row32Avx2<true>(src, dst, width) : Row32Avx2<false>(src, dst, width);
    if (level == SimdLevel::Ssse3)
        return stream ? Row32Ssse3<true>(src, dst, width) : Row32Ssse3<false>(src, dst, width);
#else
    (void)level;
    (void)store;
#endif
    Row32Portable(src, dst, width);
}

#if KT_BMP_X86
namespace {
__attribute__((target("sse2"))) void Sfence() { _mm_sfence(); }
}  // namespace
#endif

void StoreFence(SimdLevel level) {
#if KT_BMP_X86
    // Decided by level alone, so the fence also runs after cached rows, where it changes no pixel.
    if (level != SimdLevel::Portable) Sfence();
#else
    (void)level;
#endif
}

PixelMasks MakeMasks(uint32_t red, uint32_t green, uint32_t blue) {
    PixelMasks m;
    m.red = MakeShift(red);
    m.green = MakeShift(green);
    m.blue = MakeShift(blue);
    return m;
}

void RowMasked16(const uint8_t* src, uint8_t* dst, int32_t width, const PixelMasks& masks) {
    for (int32_t x = 0; x < width; ++x, src += 2, dst += 4)
        StorePixel(dst, MaskedPixel(uint32_t(src[0]) | (uint32_t(src[1]) << 8), masks));
}

void RowMasked32(const uint8_t* src, uint8_t* dst, int32_t width, const PixelMasks& masks) {
    for (int32_t x = 0; x < width; ++x, src += 4, dst += 4) {
        // Joining single bytes puts no alignment demand on src.
        uint32_t v = uint32_t(src[0]) | (uint32_t(src[1]) << 8) | (uint32_t(src[2]) << 16) |
                     (uint32_t(src[3]) << 24);
        StorePixel(dst, MaskedPixel(v, masks));
    }
}

void RowIndexed8(const uint8_t* src, uint8_t* dst, int32_t width, const uint32_t* table) {
    for (int32_t x = 0; x < width; ++x, dst += 4) StorePixel(dst, table[src[x]]);
}

void RowIndexed4(const uint8_t* src, uint8_t* dst, int32_t width, const uint32_t* table) {
    int32_t x = 0;
    for (; x + 2 <= width; x += 2, ++src, dst += 8) {
        // The high half is the left pixel: byte 0xA3 gives entry 10, then entry 3.
        StorePixel(dst, table[*src >> 4]);
        StorePixel(dst + 4, table[*src & 15]);
    }
    // An odd width ends in the high half of one more byte, whose low half is ignored; an even
    // width does not touch src again.
    if (x < width) StorePixel(dst, table[*src >> 4]);
}

void RowIndexed1(const uint8_t* src, uint8_t* dst, int32_t width, const uint32_t* table) {
    // One bit can select only entries 0 and 1, so both are loaded once for the row.
    const uint32_t off = table[0], on = table[1];
    int32_t x = 0;
    for (; x + 8 <= width; x += 8, ++src, dst += 32) {
        uint32_t bits = *src;
        for (int b = 0; b < 8; ++b) StorePixel(dst + 4 * b, (bits >> (7 - b)) & 1 ? on : off);
    }
    // Width 10 takes 8 pixels from the first byte, then bits 7 and 6 of the second. When width is
    // a multiple of 8 the loop does not run, so the byte after the row is never read.
    for (int b = 0; x < width; ++x, ++b, dst += 4)
        StorePixel(dst, (*src >> (7 - b)) & 1 ? on : off);
}

}  // namespace bmp
}  // namespace kt
