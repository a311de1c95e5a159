// Placeholder: the GifCodec arrives with its own change.
#pragma once

#include "api/image_codec.h"

struct GifCodec : ImageCodec {
    bool ReadInfo(ImageDecoder& decoder) override;
    bool ReadFrame(ImageDecoder& decoder) override;
    bool Close(ImageDecoder& decoder) override;
};
