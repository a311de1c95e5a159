// Placeholder: the PngCodec arrives with its own change.
#pragma once

#include "api/image_codec.h"

bool IsPngSignature(const uint8_t* bytes);
int WritePng(ImageEncoder& encoder);

struct PngCodec : ImageCodec {
    bool ReadInfo(ImageDecoder& decoder) override;
    bool ReadFrame(ImageDecoder& decoder) override;
    bool Close(ImageDecoder& decoder) override;
};
