#include "image_codec.h"

bool ImageCodec::ReadInfo(ImageDecoder&) { return false; }

bool ImageCodec::ReadFrame(ImageDecoder&) { return false; }

bool ImageCodec::ReadFrameAt(ImageDecoder& decoder, int32_t index) {
    return index == 0 ? ReadFrame(decoder) : false;
}

bool ImageCodec::Close(ImageDecoder&) { return false; }
