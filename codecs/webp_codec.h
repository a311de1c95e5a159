// WebP reading (WebpCodec) and lossless writing (WriteWebp) through libwebp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "anim/webp_anim.h"
#include "api/image_codec.h"

// Settings of the writer: lossless, with the colour of transparent pixels
// kept, at libwebp's fastest method.
constexpr int kWebpWriteMethod = 0;
constexpr float kWebpWriteQuality = 25.0f;

// True when the first four of the eight peeked bytes are "RIFF". Whether the
// RIFF file holds a WebP image is the header read's business.
bool IsRiffSignature(const uint8_t* bytes);

// Writes the record's B,G,R,A rows as a lossless WebP, every pixel exact
// (fully transparent ones included). 1 on success, 0 on a refused record
// (nothing written), a write the stream refuses, or lack of memory.
int WriteWebp(ImageEncoder& encoder);

// Decodes a still WebP (lossy, lossy with alpha, lossless) straight into the
// host's buffer as B,G,R,A. The header read takes the first bytes only; a
// frame read reads the file from the stream and lets it go when it ends. An animated WebP goes through a player reading
// its frames from the stream, as a GIF does: frame k arrives composited over
// the frames before it.
struct WebpCodec : ImageCodec {
    WebpCodec() = default;
    WebpCodec(const WebpCodec&) = delete;
    WebpCodec& operator=(const WebpCodec&) = delete;
    ~WebpCodec() override;

    bool ReadInfo(ImageDecoder& decoder) override;
    bool ReadFrame(ImageDecoder& decoder) override;
    // Still images: index 0 only. Animations: the index wraps modulo the
    // frame count.
    bool ReadFrameAt(ImageDecoder& decoder, int32_t index) override;
    bool Close(ImageDecoder& decoder) override;

    WebpAnim* player = nullptr;
    // A still is read from the stream at each frame read: from start, where
    // "RIFF" stands, up to the size its RIFF header gives.
    ImageStream* stream = nullptr;
    int32_t start = 0;
    uint64_t fileBytes = 0;
    // The size reported to the host, which frame reads must match.
    int32_t width = 0;
    int32_t height = 0;
    bool opaque = false;  // a lossless still without alpha: delivered opaque
};
