/*
 * Serialises a WrzInfo into the front of a container: a 20-byte header, then a chunk for each
 * piece of metadata that is set. The header goes out twice, because its data offset is only known
 * once the chunks are written. The first pass reserves the space, and the second fills in the
 * stream position reached. The stream must therefore start at position 0 and be able to seek back.
 */
#include "container/wrz_writer.h"

#include <cstring>

#include "api/stream_io.h"

namespace {

void StoreTag(uint8_t* p, const char (&tag)[5]) { std::memcpy(p, tag, 4); }

void FillHeader(uint8_t (&header)[20], const WrzInfo& info, uint32_t dataOffset) {
    std::memset(header, 0, sizeof header);
    StoreTag(header, "WRZ\0");
    kt::StoreU16(header + 12, info.headerWord0);
    kt::StoreU16(header + 14, info.headerWord1);
    kt::StoreU32(header + 16, dataOffset);
}

// Chunk heads: tag, then the whole chunk's size.
void StoreChunkHead(uint8_t* p, const char (&tag)[5], uint32_t size) {
    StoreTag(p, tag);
    kt::StoreU32(p + 4, size);
}

// Edges and insets keep their low 16 bits.
void StoreEdges(uint8_t* p, const WrzRect& r) {
    // A negative edge wraps: -1 is stored as 65535, which the reader's clamp then treats as
    // outside the image.
    kt::StoreU16(p, static_cast<uint32_t>(r.left));
    kt::StoreU16(p + 2, static_cast<uint32_t>(r.top));
    kt::StoreU16(p + 4, static_cast<uint32_t>(r.right));
    kt::StoreU16(p + 6, static_cast<uint32_t>(r.bottom));
}

}  // namespace

// One write per byte group; no result of the stream is consulted, and no size
// is limited (the reader refuses chunk areas above 16383 bytes).
int WriteWrzMetadata(ImageEncoder& encoder) {
    if (encoder.wrzInfo == nullptr) return 0;
    const WrzInfo& info = *encoder.wrzInfo;
    ImageStream* stream = encoder.stream;

    uint8_t header[20];
    FillHeader(header, info, 0);
    kt::WriteBytes(stream, header, sizeof header);

    const WrzRect& nine = info.ninePatch;
    // An all-zero value gets no chunk; the reader starts from a zeroed WrzInfo, so absence reads
    // back the same.
    if (nine.left != 0 || nine.top != 0 || nine.right != 0 || nine.bottom != 0) {
        uint8_t chunk[16];
        StoreChunkHead(chunk, "NINE", 16);
        StoreEdges(chunk + 8, nine);
        kt::WriteBytes(stream, chunk, sizeof chunk);
    }
    if (info.key[0] != 0 || info.key[1] != 0 || info.key[2] != 0 || info.key[3] != 0) {
        uint8_t chunk[12];
        StoreChunkHead(chunk, "KEY\0", 12);
        std::memcpy(chunk + 8, info.key, 4);
        kt::WriteBytes(stream, chunk, sizeof chunk);
    }
    if (info.rectCount > 0 && info.rects != nullptr) {
        uint8_t chunk[12];
        // The size covers the entries written separately below, and the reader drops the chunk
        // unless it matches exactly: 3 rectangles give 8 * 3 + 12 = 36.
        StoreChunkHead(chunk, "UV\0\0", 8u * info.rectCount + 12u);
        kt::StoreU16(chunk + 8, info.rectCount);
        kt::StoreU16(chunk + 10, 0);
        kt::WriteBytes(stream, chunk, sizeof chunk);
        for (uint32_t i = 0; i < info.rectCount; ++i) {
            uint8_t entry[8];
            StoreEdges(entry, info.rects[i]);
            kt::WriteBytes(stream, entry, sizeof entry);
        }
    }
    if (info.frameInterval != 0) {
        // Written as given; the reader raises intervals below 100.
        uint8_t chunk[12];
        StoreChunkHead(chunk, "AC\0\0", 12);
        kt::StoreU16(chunk + 8, info.frameInterval);
        kt::StoreU16(chunk + 10, 0);
        kt::WriteBytes(stream, chunk, sizeof chunk);
    }
    if (info.clrzFlag != 0) {
        uint8_t chunk[12];
        StoreChunkHead(chunk, "CLRZ", 12);
        kt::StoreU32(chunk + 8, info.clrzFlag);
        kt::WriteBytes(stream, chunk, sizeof chunk);
    }
    // These bytes must already be whole chunks with their own heads, since the reader steps
    // through them by their size fields.
    if (info.extraChunks != nullptr && info.extraSize > 0)
        kt::WriteBytes(stream, info.extraChunks, info.extraSize);

    // The container starts at position 0: complete the header there.
    const int32_t p = kt::Tell(stream);
    // With only a key set, p is 20 + 12 = 32.
    FillHeader(header, info, static_cast<uint32_t>(p));
    kt::Seek(stream, 0, 0);
    kt::WriteBytes(stream, header, sizeof header);
    // Without this, whatever is written next would land at 20, over the chunks.
    kt::Seek(stream, p, 0);
    return 1;
}
