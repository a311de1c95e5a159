#include "container/wrz_codec.h"

bool WrzCodec::ReadInfo(ImageDecoder&) { return false; }
bool WrzCodec::ReadFrame(ImageDecoder&) { return false; }
bool WrzCodec::Close(ImageDecoder&) { return true; }

