// Placeholder: the BmpCodec arrives with its own change.
#pragma once

#include "api/image_codec.h"

struct BmpCodec : ImageCodec {
    bool ReadInfo(ImageDecoder& decoder) override;
    bool ReadFrame(ImageDecoder& decoder) override;
    bool Close(ImageDecoder& decoder) override;
};
