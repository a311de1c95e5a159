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
bool GatherAndInflate(ChunkInput&, uint8_t*, size_t, uint8_t*) { return false; }

#else

bool HaveInflater() { return true; }

namespace {

// A growable byte buffer (AllocateLarge); no exceptions, false when memory
// runs out.
struct ByteBuffer {
    uint8_t* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;
    bool owned = true;  // false while data is room lent by the caller

    ~ByteBuffer() {
        if (owned) FreeLarge(data);
    }
    void Lend(uint8_t* room, size_t roomSize) {
        data = room;
        capacity = roomSize;
        owned = false;
    }
    bool Reserve(size_t more) {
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
};

// Everything read, in order, as runs of compressed data (kept contiguous
// for the inflater) and of chunk headers and CRCs, so that the bytes can be
// laid out again as they came.
struct Gathered {
    ByteBuffer data;   // the compressed data
    ByteBuffer other;  // headers and CRCs
    ByteBuffer runs;   // per run: a tag byte and a 4-byte length

    bool AddRun(bool isData, size_t length) {
        if (length == 0) return true;
        if (!runs.Reserve(5)) return false;
        runs.data[runs.size] = isData ? 1 : 0;
        const uint32_t n = uint32_t(length);
        std::memcpy(runs.data + runs.size + 1, &n, 4);
        runs.size += 5;
        return true;
    }

    // The bytes in the order they were read, as one malloc'ed buffer.
    uint8_t* Replayed(size_t* size) const {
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
};

// Hands every byte read back to the input, from where the gathering began.
bool GiveBack(ChunkInput& input, const Gathered& g, const ChunkPosition& start) {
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
bool ReadRun(ChunkInput& input, Gathered& g, bool isData, size_t size, bool* memoryOk) {
    ByteBuffer& to = isData ? g.data : g.other;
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
bool Gather(ChunkInput& input, Gathered& g, bool* memoryOk) {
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

bool GatherAndInflate(ChunkInput& input, uint8_t* out, size_t size, uint8_t* room) {
    const ChunkPosition start = input.Position();
    Gathered g;
    g.data.Lend(room, GatherRoom(size));
    bool memoryOk = true;
    const bool whole = Gather(input, g, &memoryOk);
    if (!whole) return GiveBack(input, g, start);

    // libdeflate always allows 32 KiB back; zlib, which libpng uses, only
    // the window the header names, and no preset dictionary. Other headers
    // stay with libpng.
    if (g.data.size < 2 || g.data.data[0] != 0x78 || (g.data.data[1] & 0x20) != 0)
        return GiveBack(input, g, start);
    libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
    if (inflater == nullptr) return GiveBack(input, g, start);
    size_t produced = 0;
    const libdeflate_result result = libdeflate_zlib_decompress_ex(
        inflater, g.data.data, g.data.size, out, size + kInflateSlack, nullptr, &produced);
    libdeflate_free_decompressor(inflater);
    if (result != LIBDEFLATE_SUCCESS || produced < size) return GiveBack(input, g, start);
    return true;
}

#endif  // KTIMAGE_HAVE_LIBDEFLATE

}  // namespace png
}  // namespace kt
