// The image data of the own PNG reader: every IDAT chunk gathered into
// memory and inflated in one call (libdeflate).
#pragma once

#include <cstddef>
#include <cstdint>

#include "codecs/png_chunks.h"

namespace kt {
namespace png {

// Largest inflated image (filter bytes included) and largest compressed data
// the own reader takes; larger images stay with libpng's streaming read.
constexpr size_t kMaxFilteredBytes = size_t(64) << 20;
constexpr size_t kMaxCompressedBytes = size_t(64) << 20;

// Room inflating may use past the image: libdeflate refuses rather than cuts
// a stored block or match that does not fit, so only with this much more does
// a stream that goes on past the image still deliver every image byte.
constexpr size_t kInflateSlack = 65536 + 258;

// Buffers of the size of an image: on Linux, of whole 2 MiB pages where the
// system gives them on request, which spares a page fault per 4 KiB when
// they are first written. Released with FreeLarge; nullptr when memory runs
// out.
uint8_t* AllocateLarge(size_t size);
void FreeLarge(uint8_t* p);

// True when libdeflate is built in.
bool HaveInflater();

// Reads the IDAT chunks from the input's place in the first one up to and
// including the header of the first chunk after them, each CRC checked, and
// inflates them into out (room for size + kInflateSlack bytes). True when
// every chunk was sound and the zlib stream complete and sound with at least
// size bytes: out then holds the filtered image. Otherwise every byte read is
// handed back to the input for replay (nothing is lost), and false.
bool GatherAndInflate(ChunkInput& input, uint8_t* out, size_t size);

}  // namespace png
}  // namespace kt
