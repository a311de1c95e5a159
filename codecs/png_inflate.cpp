#include "codecs/png_inflate.h"

#include <cstdlib>
#include <cstring>

#ifdef KTIMAGE_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif
#ifdef __linux__
#include <sys/mman.h>
#endif

namespace kt {
namespace png {

uint8_t* AllocateLarge(size_t size) {
    auto* p = static_cast<uint8_t*>(std::malloc(size > 0 ? size : 1));
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // A plain block, so that the allocator hands the same mapped pages to
    // the next image of the size; its whole 2 MiB pages asked to be huge,
    // which spares a fault per 4 KiB where the pages are new.
    constexpr uintptr_t kHuge = uintptr_t(2) << 20;
    if (p != nullptr && size >= 2 * kHuge) {
        const uintptr_t from = (uintptr_t(p) + kHuge - 1) & ~(kHuge - 1);
        const uintptr_t to = (uintptr_t(p) + size) & ~(kHuge - 1);
        if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    }
#endif
    return p;
}

void FreeLarge(uint8_t* p) { std::free(p); }

#ifndef KTIMAGE_HAVE_LIBDEFLATE

bool HaveInflater() { return false; }
size_t GatherRoom(size_t) { return 0; }
ImageData::ByteBuffer::~ByteBuffer() {}
uint32_t Adler32(uint32_t adler, const uint8_t*, size_t) { return adler; }
bool ImageData::GatherAndInflate(ChunkInput&, uint8_t*, size_t, uint8_t*) { return false; }
bool ImageData::CheckValueMatches(uint32_t) const { return false; }
void ImageData::GiveBack(ChunkInput&) {}

#else

bool HaveInflater() { return true; }

namespace {

// Hands every byte read back to the input, from where the gathering began.
bool HandBack(ChunkInput& input, const ImageData::Gathered& g, const ChunkPosition& start) {
    size_t size = 0;
    uint8_t* bytes = g.Replayed(&size);
    if (bytes == nullptr) {
        input.Break();
        return false;
    }
    input.Replay(bytes, size, start);
    return false;
}

// Reads size bytes into the buffer as one run; false on a short read or
// when memory runs out (what came is kept either way).
bool ReadRun(ChunkInput& input, ImageData::Gathered& g, bool isData, size_t size, bool* memoryOk) {
    ImageData::ByteBuffer& to = isData ? g.data : g.other;
    if (!to.Reserve(size)) {
        *memoryOk = false;
        return false;
    }
    const size_t got = input.ReadSome(to.data + to.size, size);
    to.size += got;
    if (!g.AddRun(isData, got)) {
        *memoryOk = false;
        return false;
    }
    return got == size;
}

// Reads the IDAT chunks; true when all came whole with sound CRCs and the
// header after them has been read.
bool Gather(ChunkInput& input, ImageData::Gathered& g, bool* memoryOk) {
    for (;;) {
        const ChunkPosition& p = input.Position();
        switch (p.part) {
            case ChunkPosition::Signature:
                return false;
            case ChunkPosition::Data: {
                const size_t left = p.length - p.done;
                if (left > kMaxCompressedBytes - g.data.size) return false;
                if (!ReadRun(input, g, true, left, memoryOk)) return false;
                break;
            }
            case ChunkPosition::Crc:
                if (!ReadRun(input, g, false, 4 - p.done, memoryOk)) return false;
                if (!p.lastCrcOk) return false;
                break;
            case ChunkPosition::Header:
                if (!ReadRun(input, g, false, 8 - p.done, memoryOk)) return false;
                if (p.name != kIdat) return true;
                if (p.length > 0x7FFFFFFFu) return false;
                break;
        }
    }
}

}  // namespace

size_t GatherRoom(size_t size) {
    const size_t room = size + size / 8192 + 65536;
    return room < kMaxCompressedBytes ? room : kMaxCompressedBytes;
}

ImageData::ByteBuffer::~ByteBuffer() {
    if (owned) FreeLarge(data);
}

bool ImageData::ByteBuffer::Reserve(size_t more) {
    if (more <= capacity - size) return true;
    size_t next = capacity < 4096 ? 4096 : capacity;
    while (next - size < more) {
        if (next > SIZE_MAX / 2) return false;
        next *= 2;
    }
    uint8_t* grown = AllocateLarge(next);
    if (grown == nullptr) return false;
    if (size > 0) std::memcpy(grown, data, size);
    if (owned) FreeLarge(data);
    data = grown;
    capacity = next;
    owned = true;
    return true;
}

bool ImageData::Gathered::AddRun(bool isData, size_t length) {
    if (length == 0) return true;
    if (!runs.Reserve(5)) return false;
    runs.data[runs.size] = isData ? 1 : 0;
    const uint32_t n = uint32_t(length);
    std::memcpy(runs.data + runs.size + 1, &n, 4);
    runs.size += 5;
    return true;
}

uint8_t* ImageData::Gathered::Replayed(size_t* size) const {
    const size_t total = data.size + other.size;
    auto* out = static_cast<uint8_t*>(std::malloc(total > 0 ? total : 1));
    if (out == nullptr) return nullptr;
    size_t at = 0, fromData = 0, fromOther = 0;
    for (size_t r = 0; r < runs.size; r += 5) {
        uint32_t n;
        std::memcpy(&n, runs.data + r + 1, 4);
        if (runs.data[r] != 0) {
            std::memcpy(out + at, data.data + fromData, n);
            fromData += n;
        } else {
            std::memcpy(out + at, other.data + fromOther, n);
            fromOther += n;
        }
        at += n;
    }
    *size = total;
    return out;
}

uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t size) {
    return libdeflate_adler32(adler, data, size);
}

bool ImageData::GatherAndInflate(ChunkInput& input, uint8_t* out, size_t size, uint8_t* room) {
    start_ = input.Position();
    gathered_.data.Lend(room, GatherRoom(size));
    bool memoryOk = true;
    const bool whole = Gather(input, gathered_, &memoryOk);
    if (!whole) return HandBack(input, gathered_, start_);

    // The zlib header: libdeflate always allows 32 KiB back; zlib, which
    // libpng uses, only the window the header names, and no preset
    // dictionary, so other headers stay with libpng, as do headers zlib
    // refuses (the check bits).
    const uint8_t* z = gathered_.data.data;
    const size_t zSize = gathered_.data.size;
    if (zSize < 6 || z[0] != 0x78 || (z[1] & 0x20) != 0 || ((0x7800u | z[1]) % 31) != 0)
        return HandBack(input, gathered_, start_);
    libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
    if (inflater == nullptr) return HandBack(input, gathered_, start_);
    // The deflate data alone, the 4-byte check value kept out of its reach;
    // the check waits for the rows, which sum the image while it is in the
    // cache.
    size_t used = 0;
    produced_ = 0;
    const libdeflate_result result = libdeflate_deflate_decompress_ex(
        inflater, z + 2, zSize - 6, out, size + kInflateSlack, &used, &produced_);
    libdeflate_free_decompressor(inflater);
    if (result != LIBDEFLATE_SUCCESS || produced_ < size) return HandBack(input, gathered_, start_);
    out_ = out;
    size_ = size;
    checkValue_ = LoadBe32(z + 2 + used);
    return true;
}

bool ImageData::CheckValueMatches(uint32_t imageAdler) const {
    return Adler32(imageAdler, out_ + size_, produced_ - size_) == checkValue_;
}

void ImageData::GiveBack(ChunkInput& input) { HandBack(input, gathered_, start_); }

#endif  // KTIMAGE_HAVE_LIBDEFLATE

}  // namespace png
}  // namespace kt
