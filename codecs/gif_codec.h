// GIF through the decoder record: a player whose frame reads are seeks.
#pragma once

#include "api/image_codec.h"

class GifAnim;

struct GifCodec : ImageCodec {
    GifCodec() = default;
    GifCodec(const GifCodec&) = delete;
    GifCodec& operator=(const GifCodec&) = delete;
    ~GifCodec() override;

    bool ReadInfo(ImageDecoder& decoder) override;
    bool ReadFrame(ImageDecoder& decoder) override;
    // The index wraps modulo the frame count; the frame arrives composited
    // over the frames before it.
    bool ReadFrameAt(ImageDecoder& decoder, int32_t index) override;
    bool Close(ImageDecoder& decoder) override;

private:
    GifAnim* player = nullptr;
    // The screen size reported to the host, which frame reads must match.
    int32_t screenWidth = 0;
    int32_t screenHeight = 0;
};
