#include "codecs/bmp_codec.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "api/record_limits.h"
#include "api/stream_io.h"
#include "codecs/bmp_pixels.h"

namespace {

using kt::bmp::PixelMasks;
using kt::bmp::RowStore;
using kt::bmp::SimdLevel;

constexpr uint32_t kInfoHeaderSize = 40;
constexpr uint32_t kMaskBytes = 12;

// Uncompressed rows are fetched several at a time, in blocks of about this
// size (at least one row): few callbacks, and the block stays in the first
// level cache between the host's copy and the conversion.
constexpr int64_t kRowBlockBytes = 16 * 1024;
// Outputs from this size on are written with streamed stores: with the file
// being read beside them they cannot stay in a last level cache of usual
// size, and stores through the cache would first read every line in.
constexpr int64_t kStreamedOutputBytes = 24 * 1024 * 1024;
// Run-length data is fetched in chunks of this size.
constexpr int32_t kRleChunk = 1024;

struct Header {
    uint32_t dataOffset;
    uint32_t headerSize;
    int32_t width;
    int32_t height;
    uint16_t bitsPerPixel;
    uint32_t compression;
    uint32_t coloursUsed;
};

Header ParseHeader(const uint8_t* file, const uint8_t* info) {
    Header h;
    h.dataOffset = kt::LoadU32(file + 10);
    h.headerSize = kt::LoadU32(info + 0);
    h.width = kt::LoadI32(info + 4);
    h.height = kt::LoadI32(info + 8);
    h.bitsPerPixel = kt::LoadU16(info + 14);
    h.compression = kt::LoadU32(info + 16);
    h.coloursUsed = kt::LoadU32(info + 32);
    return h;
}

// Stream positions are unsigned 32-bit; seek takes their bit pattern.
void SeekTo(ImageStream* stream, uint32_t position) {
    kt::Seek(stream, static_cast<int32_t>(position), 0);
}

// Bytes between position and the pixel data (0 when the data starts at or
// before position).
uint64_t RoomBefore(uint32_t dataOffset, uint64_t position) {
    return dataOffset > position ? dataOffset - position : 0;
}

// Where stored row y lands: bottom-up files are written straight to their
// mirrored row, so the image is never flipped afterwards and no byte outside
// the 4 x width pixel bytes of a row is touched.
struct Target {
    uint8_t* pixels;
    int64_t stride;
    int32_t rows;
    bool bottomUp;
    uint8_t* Row(int32_t y) const {
        return pixels + (bottomUp ? rows - 1 - y : y) * stride;
    }
};

// Fills up to count bytes, calling read until it delivers nothing more; a
// host may hand over less than asked without being at the end.
int64_t Fill(ImageStream* stream, uint8_t* buffer, int64_t count) {
    int64_t got = 0;
    while (got < count) {
        int32_t want = static_cast<int32_t>(std::min<int64_t>(count - got, 0x40000000));
        int32_t n = kt::ReadUpTo(stream, buffer + got, want);
        if (n <= 0) break;
        got += n;
    }
    return got;
}

// Uncompressed rows: each stored row of rowBytes goes through convert. Rows
// that cannot be read whole end the pass, which still succeeds.
template <typename Convert>
bool DecodeRows(ImageStream* stream, const Target& target, int64_t rowBytes, Convert convert) {
    int64_t blockRows = std::max<int64_t>(1, std::min<int64_t>(target.rows, kRowBlockBytes / rowBytes));
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[size_t(blockRows * rowBytes)]);
    if (!block) return false;
    for (int32_t y = 0; y < target.rows;) {
        int64_t rowsNow = std::min<int64_t>(blockRows, target.rows - y);
        int64_t want = rowsNow * rowBytes;
        int64_t got = Fill(stream, block.get(), want);
        int64_t complete = got / rowBytes;
        for (int64_t i = 0; i < complete; ++i, ++y) convert(block.get() + i * rowBytes, target.Row(y));
        if (got < want) break;
    }
    return true;
}

// The pixel data of a run-length image as one continuous byte sequence,
// fetched chunk by chunk; an empty fetch ends it.
class RleInput {
public:
    RleInput(ImageStream* stream, uint8_t* buffer) : stream_(stream), buffer_(buffer) {}

    bool Next(uint8_t& byte) {
        if (pos_ == len_ && !Refill()) return false;
        byte = buffer_[pos_++];
        return true;
    }
    bool Skip(int32_t count) {
        while (count > 0) {
            if (pos_ == len_ && !Refill()) return false;
            int32_t take = std::min(count, len_ - pos_);
            pos_ += take;
            count -= take;
        }
        return true;
    }
    // Bytes available in the current chunk without a fetch.
    int32_t Ready() const { return len_ - pos_; }
    const uint8_t* Take(int32_t count) {
        const uint8_t* p = buffer_ + pos_;
        pos_ += count;
        return p;
    }

private:
    bool Refill() {
        len_ = kt::ReadUpTo(stream_, buffer_, kRleChunk);
        pos_ = 0;
        return len_ > 0;
    }
    ImageStream* stream_;
    uint8_t* buffer_;
    int32_t len_ = 0;
    int32_t pos_ = 0;
};

inline void Put(uint8_t* row, int32_t x, uint32_t pixel) { std::memcpy(row + 4 * x, &pixel, 4); }

// Run-length data, 8 bits (fourBit false) or 4 bits per index. Every way of
// ending, the data running out included, is a success.
bool DecodeRle(ImageStream* stream, const Target& target, int32_t width, bool fourBit,
               const uint32_t* table) {
    std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[kRleChunk]);
    if (!chunk) return false;
    RleInput in(stream, chunk.get());
    int32_t x = 0, y = 0;
    uint8_t* row = target.Row(0);
    for (;;) {
        uint8_t count, value;
        if (!in.Next(count) || !in.Next(value)) break;
        if (count > 0) {
            // Encoded run, clipped at the row's end.
            int32_t draw = std::min<int32_t>(count, width - x);
            if (!fourBit) {
                const uint32_t pixel = table[value];
                for (int32_t i = 0; i < draw; ++i) Put(row, x + i, pixel);
            } else {
                const uint32_t pair[2] = {table[value >> 4], table[value & 15]};
                for (int32_t i = 0; i < draw; ++i) Put(row, x + i, pair[i & 1]);
            }
            x += draw;
        } else if (value == 0) {  // end of line
            if (++y >= target.rows) break;
            x = 0;
            row = target.Row(y);
        } else if (value == 1) {  // end of bitmap
            break;
        } else if (value == 2) {  // delta
            uint8_t dx, dy;
            if (!in.Next(dx) || !in.Next(dy)) break;
            x += dx;
            if (x >= width) {
                ++y;
                x = 0;
            }
            y += dy;
            if (y >= target.rows) break;
            row = target.Row(y);
        } else {
            // Absolute run of value indices; the ones past the row's end are
            // not taken, and decoding resumes after the padding of the taken
            // ones to a 2-byte boundary.
            int32_t take = std::min<int32_t>(value, width - x);
            bool ended = false;
            if (!fourBit) {
                if (in.Ready() >= take) {
                    kt::bmp::RowIndexed8(in.Take(take), row + 4 * x, take, table);
                    x += take;
                } else {
                    for (int32_t i = 0; i < take; ++i) {
                        uint8_t index;
                        if (!in.Next(index)) {
                            ended = true;
                            break;
                        }
                        Put(row, x++, table[index]);
                    }
                }
                if (!ended && (take & 1) && !in.Skip(1)) ended = true;
            } else {
                int32_t bytes = (take + 1) / 2;
                for (int32_t i = 0; i < bytes && !ended; ++i) {
                    uint8_t pair;
                    if (!in.Next(pair)) {
                        ended = true;
                        break;
                    }
                    Put(row, x++, table[pair >> 4]);
                    if (2 * i + 1 < take) Put(row, x++, table[pair & 15]);
                }
                int32_t padded = (take + 3) / 4 * 2;
                if (!ended && !in.Skip(padded - bytes)) ended = true;
            }
            if (ended) break;
        }
    }
    return true;
}

// The palette as ready pixels; entries the file does not supply are black.
void BuildTable(const uint8_t* entries, uint32_t count, uint32_t* table) {
    for (uint32_t i = 0; i < 256; ++i) table[i] = 0xFF000000u;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = entries + 4 * i;
        table[i] = 0xFF000000u | (uint32_t(e[2]) << 16) | (uint32_t(e[1]) << 8) | e[0];
    }
}

}  // namespace

bool BmpCodec::ReadInfo(ImageDecoder& decoder) {
    if (!kt::ReadExact(decoder.stream, fileHeader_, sizeof fileHeader_)) return false;
    if (!kt::ReadExact(decoder.stream, infoHeader_, sizeof infoHeader_)) return false;
    const Header h = ParseHeader(fileHeader_, infoHeader_);
    if (h.width <= 0) return false;
    if (h.height < -kt::kMaxDimension || h.height > kt::kMaxDimension) return false;
    switch (h.bitsPerPixel) {
        case 1: case 4: case 8: case 16: case 24: case 32: break;
        default: return false;
    }
    decoder.width = h.width;
    decoder.height = h.height < 0 ? -h.height : h.height;
    return true;
}

bool BmpCodec::ReadFrame(ImageDecoder& decoder) {
    if (!kt::FrameRecordOk(decoder)) return false;
    const Header h = ParseHeader(fileHeader_, infoHeader_);
    const int32_t width = h.width;
    const int32_t rows = h.height < 0 ? -h.height : h.height;
    // The buffer was sized from the reported size; never decode more.
    if (decoder.width != width || decoder.height != rows) return false;
    ImageStream* stream = decoder.stream;
    const Target target{decoder.pixels, decoder.stride, rows, h.height >= 0};
    const int bpp = h.bitsPerPixel;

    // Masks and palette are read from their fixed place, so that every frame
    // read finds them, whatever an earlier read left the stream at. That
    // place is behind the information header, which the first frame read
    // finds the stream standing at: 54 when the file starts at position 0,
    // further on when the positions count bytes in front of the file (a
    // container with no chunk area).
    if (!infoEndKnown_) {
        infoEnd_ = static_cast<uint32_t>(kt::Tell(stream));
        infoEndKnown_ = true;
    }
    const uint64_t maskPosition = infoEnd_;
    bool haveMasks = false;
    uint32_t red = 0, green = 0, blue = 0;
    if (bpp == 16 && h.compression == 0) {
        red = 0x7C00;
        green = 0x03E0;
        blue = 0x001F;
        haveMasks = true;
    } else if ((bpp == 16 || bpp == 32) && h.compression == 3) {
        uint8_t masks[kMaskBytes];
        if (RoomBefore(h.dataOffset, maskPosition) < kMaskBytes) return false;
        SeekTo(stream, static_cast<uint32_t>(maskPosition));
        if (!kt::ReadExact(stream, masks, kMaskBytes)) return false;
        red = kt::LoadU32(masks);
        green = kt::LoadU32(masks + 4);
        blue = kt::LoadU32(masks + 8);
        haveMasks = true;
    }
    // 16 bits with any other compression keeps all masks 0: every pixel black.

    uint32_t table[256];
    bool rle = false;
    if (bpp <= 8) {
        if (h.compression == 1 && bpp == 8)
            rle = true;
        else if (h.compression == 2 && bpp == 4)
            rle = true;
        else if (h.compression != 0)
            return false;
        uint32_t entries = 1u << bpp;
        if (h.coloursUsed != 0 && h.coloursUsed < entries) entries = h.coloursUsed;
        // Larger information headers put the palette behind their real size.
        const uint64_t position = h.headerSize > kInfoHeaderSize
                                      ? maskPosition + (h.headerSize - kInfoHeaderSize)
                                      : maskPosition;
        if (RoomBefore(h.dataOffset, position) < 4u * entries) return false;
        uint8_t palette[1024];
        SeekTo(stream, static_cast<uint32_t>(position));
        if (!kt::ReadExact(stream, palette, int32_t(4 * entries))) return false;
        BuildTable(palette, entries, table);
    }

    SeekTo(stream, h.dataOffset);
    if (rle) return DecodeRle(stream, target, width, bpp == 4, table);

    const int64_t rowBytes = ((int64_t(bpp) * width + 31) & ~int64_t(31)) / 8;
    // 32-bit files with the standard masks are plain B, G, R bytes too.
    const bool plain32 = !haveMasks || (red == 0xFF0000 && green == 0xFF00 && blue == 0xFF);
    if (bpp == 24 || (bpp == 32 && plain32)) {
        const SimdLevel level = kt::bmp::DetectSimd();
        const RowStore store = 4 * int64_t(width) * rows >= kStreamedOutputBytes
                                   ? RowStore::Streamed
                                   : RowStore::Cached;
        bool ok;
        if (bpp == 24)
            ok = DecodeRows(stream, target, rowBytes, [&](const uint8_t* src, uint8_t* dst) {
                kt::bmp::Row24(src, dst, width, level, store);
            });
        else
            ok = DecodeRows(stream, target, rowBytes, [&](const uint8_t* src, uint8_t* dst) {
                kt::bmp::Row32(src, dst, width, level, store);
            });
        if (store == RowStore::Streamed) kt::bmp::StoreFence(level);
        return ok;
    }
    if (bpp == 16 || bpp == 32) {
        const PixelMasks masks = kt::bmp::MakeMasks(red, green, blue);
        if (bpp == 16)
            return DecodeRows(stream, target, rowBytes, [&](const uint8_t* src, uint8_t* dst) {
                kt::bmp::RowMasked16(src, dst, width, masks);
            });
        return DecodeRows(stream, target, rowBytes, [&](const uint8_t* src, uint8_t* dst) {
            kt::bmp::RowMasked32(src, dst, width, masks);
        });
    }
    if (bpp == 8)
        return DecodeRows(stream, target, rowBytes, [&](const uint8_t* src, uint8_t* dst) {
            kt::bmp::RowIndexed8(src, dst, width, table);
        });
    if (bpp == 4)
        return DecodeRows(stream, target, rowBytes, [&](const uint8_t* src, uint8_t* dst) {
            kt::bmp::RowIndexed4(src, dst, width, table);
        });
    return DecodeRows(stream, target, rowBytes, [&](const uint8_t* src, uint8_t* dst) {
        kt::bmp::RowIndexed1(src, dst, width, table);
    });
}

bool BmpCodec::Close(ImageDecoder&) { return true; }
