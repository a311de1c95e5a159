#include "codecs/bmp_codec.h"

bool BmpCodec::ReadInfo(ImageDecoder&) { return false; }
bool BmpCodec::ReadFrame(ImageDecoder&) { return false; }
bool BmpCodec::Close(ImageDecoder&) { return true; }

