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

// The image data of one image, gathered and inflated. It lives through the
// rows: the zlib check value is compared once they have summed the image,
// and where it is wrong the bytes still go back to the input for libpng.
class ImageData {
public:
    ImageData() = default;
    ImageData(const ImageData&) = delete;
    ImageData& operator=(const ImageData&) = delete;

    // Reads the IDAT chunks from the input's place in the first one up to
    // and including the header of the first chunk after them, each CRC
    // checked, into room (GatherRoom(size) bytes; a larger stream moves to a
    // buffer of its own), and inflates them into out (room for size +
    // kInflateSlack bytes). True when every chunk was sound and the deflate
    // data complete with at least size bytes, followed by its check value:
    // out then holds the filtered image. Otherwise every byte read is handed
    // back to the input for replay (nothing is lost), and false.
    bool GatherAndInflate(ChunkInput& input, uint8_t* out, size_t size, uint8_t* room);

    // After GatherAndInflate: whether the check value matches everything
    // inflated, given the Adler32 of the image's size bytes.
    bool CheckValueMatches(uint32_t imageAdler) const;

    // After GatherAndInflate: every byte read handed back to the input.
    void GiveBack(ChunkInput& input);

    // A growable byte buffer (AllocateLarge), or room lent by the caller;
    // no exceptions, false when memory runs out.
    struct ByteBuffer {
        uint8_t* data = nullptr;
        size_t size = 0;
        size_t capacity = 0;
        bool owned = true;

        ~ByteBuffer();
        void Lend(uint8_t* room, size_t roomSize) {
            data = room;
            capacity = roomSize;
            owned = false;
        }
        bool Reserve(size_t more);
    };

    // Everything read, in order, as runs of compressed data (kept contiguous
    // for the inflater) and of chunk headers and CRCs, so that the bytes can
    // be laid out again as they came.
    struct Gathered {
        ByteBuffer data;   // the compressed data
        ByteBuffer other;  // headers and CRCs
        ByteBuffer runs;   // per run: a tag byte and a 4-byte length

        bool AddRun(bool isData, size_t length);
        // The bytes in the order they were read, as one malloc'ed buffer.
        uint8_t* Replayed(size_t* size) const;
    };

private:
    Gathered gathered_;
    ChunkPosition start_;
    const uint8_t* out_ = nullptr;
    size_t size_ = 0;
    size_t produced_ = 0;
    uint32_t checkValue_ = 0;
};

// The Adler32 sum of zlib streams, from 1.
uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t size);

}  // namespace png
}  // namespace kt
