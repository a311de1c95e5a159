// Placeholder: the JpegCodec arrives with its own change.
#pragma once

#include "api/image_codec.h"

bool IsJpegSignature(const uint8_t* bytes);
int WriteJpeg(ImageEncoder& encoder);

struct JpegCodec : ImageCodec {
    bool ReadInfo(ImageDecoder& decoder) override;
    bool ReadFrame(ImageDecoder& decoder) override;
    bool Close(ImageDecoder& decoder) override;
};
