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

// Reverses filter type filter (0 to 4) of the row src into dst (rowBytes +
// kRowOverread bytes, src left as it is) and returns where the unfiltered
// row is: src itself for filter type 0, else dst.
const uint8_t* UnfilterRow(int filter, const uint8_t* src, uint8_t* dst, const uint8_t* prev,
                           size_t rowBytes, int bpp, RowSimd simd);

// Wide rows, for 3- and 4-byte pixels: each unfiltered pixel in a 4-byte
// slot of its own (red, green, blue, then alpha or, for 3-byte pixels, a
// byte of no meaning), every byte complemented, the form the vector chains
// run fastest on. src is the filtered row (width pixels of bpp bytes,
// followed by kRowOverread readable bytes); prev the row above in wide form
// (for the first row, 0xFF bytes: complemented zeros); dst gets width * 4
// bytes.
void UnfilterWide(int filter, const uint8_t* src, uint8_t* dst, const uint8_t* prev,
                  uint32_t width, int bpp, RowSimd simd);

// UnfilterWide, then WideRow into bgra (in one pass for None and Up).
void UnfilterWideRow(int filter, const uint8_t* src, uint8_t* dst, const uint8_t* prev,
                     uint32_t width, int bpp, uint8_t* bgra, bool opaque, RowSimd simd);

// Two consecutive rows at once (srcA, then srcB, whose row above is srcA's
// result) into dstA and dstB, where both filter types chain every pixel to
// the one before (Sub, Average, Paeth) and the level has a version that
// overlaps the two chains; false, with nothing written, otherwise.
bool UnfilterWidePair(int filterA, int filterB, const uint8_t* srcA, const uint8_t* srcB,
                      const uint8_t* prev, uint8_t* dstA, uint8_t* dstB, uint32_t width, int bpp,
                      RowSimd simd);

// Wide pixels to B,G,R,A; alpha 0xFF where opaque, else the fourth byte's.
void WideRow(const uint8_t* src, uint8_t* dst, uint32_t width, bool opaque, RowSimd simd);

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
