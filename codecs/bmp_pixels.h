// Row conversions of the BMP reader: one function per stored pixel kind, each
// turning one file row into width B,G,R,A pixels with alpha 255.
#pragma once

#include <cstdint>

namespace kt {
namespace bmp {

// Vector paths for the 24- and 32-bit rows, picked at run time.
enum class SimdLevel { Portable = 0, Ssse3 = 1, Avx2 = 2 };

// The best level this processor runs (Portable off x86).
SimdLevel DetectSimd();

// How the vector paths store a row: through the cache, or streamed past it
// (non-temporal) for outputs too large to stay cached, which spares reading
// every destination line in before it is overwritten. After streamed rows,
// call StoreFence once before the pixels are handed over.
enum class RowStore { Cached, Streamed };

// 24 bits: B, G, R bytes per pixel. Reads 3 x width bytes of src.
void Row24(const uint8_t* src, uint8_t* dst, int32_t width, SimdLevel level,
           RowStore store = RowStore::Cached);
// 32 bits: B, G, R and an ignored byte. Reads 4 x width bytes of src.
void Row32(const uint8_t* src, uint8_t* dst, int32_t width, SimdLevel level,
           RowStore store = RowStore::Cached);
// Orders streamed stores before later ones; nothing to do off x86 or when
// no vector path ran.
void StoreFence(SimdLevel level);

// One channel of a masked pixel: the masked bits moved so that the mask's top
// bit lands on bit 7 of the channel byte (zeros below; a channel wider than
// 8 bits keeps its top 8 bits). Held as a left and a right shift so that the
// per-pixel work has no branch.
struct ChannelShift {
    uint32_t mask = 0;
    uint32_t left = 0;
    uint32_t right = 0;
};
struct PixelMasks {
    ChannelShift red, green, blue;
};
PixelMasks MakeMasks(uint32_t red, uint32_t green, uint32_t blue);

// 16 bits (little-endian words) and 32 bits (little-endian double words)
// decoded by masks.
void RowMasked16(const uint8_t* src, uint8_t* dst, int32_t width, const PixelMasks& masks);
void RowMasked32(const uint8_t* src, uint8_t* dst, int32_t width, const PixelMasks& masks);

// Palette indices, packed most significant bits first; table holds 256
// ready B,G,R,A pixels (little-endian words).
void RowIndexed8(const uint8_t* src, uint8_t* dst, int32_t width, const uint32_t* table);
void RowIndexed4(const uint8_t* src, uint8_t* dst, int32_t width, const uint32_t* table);
void RowIndexed1(const uint8_t* src, uint8_t* dst, int32_t width, const uint32_t* table);

}  // namespace bmp
}  // namespace kt
