// Reader of the library's container format: a 20-byte header, a chunk area
// of layout metadata and one wrapped image of any readable format, which is
// decoded through a nested decoder record over an offset stream.
#pragma once

#include <cstdint>

#include "api/image_codec.h"
#include "container/offset_stream.h"

namespace wrz {

constexpr uint32_t kHeaderSize = 20;
constexpr uint32_t kMaxChunkArea = 0x3FFF;
constexpr uint32_t kMinChunkSize = 8;
// How deep containers may nest, the outermost counting as one. Each level
// costs a codec, a record and a stack frame of the decoder exports.
constexpr int kMaxNesting = 8;

}  // namespace wrz

// Insets: a border wider than the image, or negative, becomes 0; the right
// and bottom borders then shrink so that opposite borders fit the image.
void ClampNinePatch(WrzRect& ninePatch, int32_t width, int32_t height);
// Rectangles: an edge outside the image moves to the nearer image edge
// (left, top to 0; right, bottom to width, height).
void ClampRect(WrzRect& rect, int32_t width, int32_t height);

struct WrzCodec : ImageCodec {
    bool ReadInfo(ImageDecoder& decoder) override;
    bool ReadFrame(ImageDecoder& decoder) override;
    bool Close(ImageDecoder& decoder) override;

    ImageDecoder nested{};       // decodes the wrapped image; Fresh from the start
    ImageStream offsetStream{};  // the wrapped image as a stream of its own
    OffsetContext offsetContext{};
    uint8_t header[wrz::kHeaderSize]{};

private:
    bool ReadChunkArea(ImageDecoder& decoder, uint32_t size);
    bool WalkChunks(const uint8_t* area, uint32_t size);
    bool BuildTimeline(ImageDecoder& decoder);

    // What this codec allocated; Close releases exactly these.
    WrzInfo* info_ = nullptr;
    WrzRect* rects_ = nullptr;
    uint8_t* extra_ = nullptr;
    int32_t* frameTimes_ = nullptr;
};
