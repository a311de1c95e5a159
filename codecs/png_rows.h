// Row functions of the own PNG reader: reversing a row's filter and turning
// the unfiltered samples into B,G,R,A pixels. Each has a plain version and,
// where it pays, SSE2 or SSSE3 ones picked at run time; all give the same
// bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kt {
namespace png {

enum class RowSimd { Portable = 0, Sse2 = 1, Ssse3 = 2 };

// The best level this processor runs (Portable off x86).
RowSimd DetectRowSimd();

// Bytes the row functions may read past the end of their input row (they
// never write past it). Buffers handed to them carry this much more.
constexpr size_t kRowOverread = 16;

// Reverses filter type filter (0 to 4; others are refused by the caller)
// of one row in place. prev holds the previous row's unfiltered bytes, all
// zero for the first row; bpp is the bytes per complete pixel (1 for sample
// depths below 8).
void Unfilter(int filter, uint8_t* row, const uint8_t* prev, size_t rowBytes, int bpp,
              RowSimd simd);

// 8-bit samples to B,G,R,A: width pixels from src into dst.
void RgbRow(const uint8_t* src, uint8_t* dst, uint32_t width, RowSimd simd);
void RgbaRow(const uint8_t* src, uint8_t* dst, uint32_t width, RowSimd simd);
void GreyAlphaRow(const uint8_t* src, uint8_t* dst, uint32_t width, RowSimd simd);
// RGB with a transparent colour (key: red, green, blue): alpha 0 there.
void RgbKeyRow(const uint8_t* src, uint8_t* dst, uint32_t width, const uint8_t key[3]);
// Palette indices or grey levels of bitDepth 1, 2, 4 or 8 bits, packed most
// significant bits first, looked up in table (256 B,G,R,A pixels as
// little-endian words).
void IndexedRow(const uint8_t* src, uint8_t* dst, uint32_t width, int bitDepth,
                const uint32_t* table);

}  // namespace png
}  // namespace kt
