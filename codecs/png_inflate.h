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

// Buffers of the size of an image: plain blocks whose whole 2 MiB pages are
// asked to be huge on Linux, which spares a page fault per 4 KiB where the
// pages are new. Released with FreeLarge; nullptr when memory runs out.
uint8_t* AllocateLarge(size_t size);
void FreeLarge(uint8_t* p);

// True when libdeflate is built in.
bool HaveInflater();

// Room for the compressed data of an image of size filtered bytes that any
// stream inflating to it fits (stored blocks cost 5 bytes per 65535), so
// that a sound file is gathered without a copy; pages never written cost
// nothing.
size_t GatherRoom(size_t size);

// Reads the IDAT chunks from the input's place in the first one up to and
// including the header of the first chunk after them, each CRC checked, into
// room (GatherRoom(size) bytes; a larger stream moves to a buffer of its
// own), and inflates them into out (room for size + kInflateSlack bytes).
// True when every chunk was sound and the zlib stream complete and sound
// with at least size bytes: out then holds the filtered image. Otherwise
// every byte read is handed back to the input for replay (nothing is lost),
// and false.
bool GatherAndInflate(ChunkInput& input, uint8_t* out, size_t size, uint8_t* room);

}  // namespace png
}  // namespace kt
