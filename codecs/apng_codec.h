// PNG through the decoder record: an animated PNG plays through a player,
// as a GIF does; any other PNG (a damaged animation falling back to its
// default image included) is the still PNG codec's.
#pragma once

#include "api/image_codec.h"
#include "codecs/png_codec.h"

class ApngAnim;

struct ApngCodec : ImageCodec {
    ApngCodec() = default;
    ApngCodec(const ApngCodec&) = delete;
    ApngCodec& operator=(const ApngCodec&) = delete;
    ~ApngCodec() override;

    bool ReadInfo(ImageDecoder& decoder) override;
    bool ReadFrame(ImageDecoder& decoder) override;
    // Animations: the index wraps modulo the frame count, and the frame
    // arrives composited over the frames before it. Stills: index 0 only.
    bool ReadFrameAt(ImageDecoder& decoder, int32_t index) override;
    bool Close(ImageDecoder& decoder) override;

private:
    PngCodec still;
    ApngAnim* player = nullptr;
    // The canvas size reported to the host, which frame reads must match.
    int32_t width = 0;
    int32_t height = 0;
};
