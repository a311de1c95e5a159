#include "codecs/png_codec.h"

bool PngCodec::ReadInfo(ImageDecoder&) { return false; }
bool PngCodec::ReadFrame(ImageDecoder&) { return false; }
bool PngCodec::Close(ImageDecoder&) { return true; }
bool IsPngSignature(const uint8_t*) { return false; }
int WritePng(ImageEncoder&) { return 0; }
