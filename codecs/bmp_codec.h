// Windows bitmap reader: 1, 4, 8 (plain and run-length), 16, 24 and 32 bits
// per pixel with a 40-byte (or larger) information header.
#pragma once

#include <cstdint>

#include "api/image_codec.h"

struct BmpCodec : ImageCodec {
    bool ReadInfo(ImageDecoder& decoder) override;
    bool ReadFrame(ImageDecoder& decoder) override;
    bool Close(ImageDecoder& decoder) override;

private:
    // The file header and the first 40 bytes of the information header, as
    // read, and where those 40 bytes end in the stream (learnt by the first
    // frame read); everything else lives only for one frame read.
    uint8_t fileHeader_[14] = {};
    uint8_t infoHeader_[40] = {};
    uint32_t infoEnd_ = 0;
    bool infoEndKnown_ = false;
};
