#include "codecs/gif_codec.h"

#include <cstdint>
#include <limits>
#include <new>

#include "anim/gif_anim.h"

GifCodec::~GifCodec() { delete player; }

bool GifCodec::ReadInfo(ImageDecoder& decoder) {
    player = new (std::nothrow) GifAnim();
    if (player == nullptr) return false;
    if (!player->Open(decoder.stream, true)) return false;
    if (!player->GetSize(&decoder.width, &decoder.height)) return false;
    screenWidth = decoder.width;
    screenHeight = decoder.height;
    decoder.length = player->GetLength();
    decoder.frameCount = player->GetFrameCount();
    if (decoder.frameCount == 0) return true;
    // A count whose byte size does not fit in 32 bits cannot be allocated.
    const uint64_t bytes = uint64_t(uint32_t(decoder.frameCount)) * sizeof(int32_t);
    if (bytes > std::numeric_limits<uint32_t>::max()) return false;
    decoder.frameTimes = new (std::nothrow) int32_t[size_t(decoder.frameCount)];
    if (decoder.frameTimes == nullptr) return false;
    return player->GetKeyFrameTimes(decoder.frameTimes, 0, decoder.frameCount);
}

bool GifCodec::ReadFrame(ImageDecoder& decoder) { return ReadFrameAt(decoder, 0); }

bool GifCodec::ReadFrameAt(ImageDecoder& decoder, int32_t index) {
    if (player == nullptr) return false;
    // The buffer was sized from the reported screen; never draw more.
    if (decoder.width != screenWidth || decoder.height != screenHeight) return false;
    return player->SetCurrFrame(index, decoder.pixels, decoder.stride);
}

bool GifCodec::Close(ImageDecoder& decoder) {
    delete player;
    player = nullptr;
    delete[] decoder.frameTimes;
    decoder.frameTimes = nullptr;
    return true;
}
