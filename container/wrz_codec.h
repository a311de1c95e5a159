// Placeholder: the WrzCodec arrives with its own change.
#pragma once

#include "api/image_codec.h"

struct WrzCodec : ImageCodec {
    bool ReadInfo(ImageDecoder& decoder) override;
    bool ReadFrame(ImageDecoder& decoder) override;
    bool Close(ImageDecoder& decoder) override;
};
