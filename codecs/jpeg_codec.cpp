#include "codecs/jpeg_codec.h"

bool JpegCodec::ReadInfo(ImageDecoder&) { return false; }
bool JpegCodec::ReadFrame(ImageDecoder&) { return false; }
bool JpegCodec::Close(ImageDecoder&) { return true; }
bool IsJpegSignature(const uint8_t*) { return false; }
int WriteJpeg(ImageEncoder&) { return 0; }
