#include "codecs/gif_codec.h"

bool GifCodec::ReadInfo(ImageDecoder&) { return false; }
bool GifCodec::ReadFrame(ImageDecoder&) { return false; }
bool GifCodec::Close(ImageDecoder&) { return true; }

