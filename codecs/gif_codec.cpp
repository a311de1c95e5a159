#include "codecs/gif_codec.h"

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
    return CopyTimeline(*player, decoder);
}

bool GifCodec::ReadFrame(ImageDecoder& decoder) { return ReadFrameAt(decoder, 0); }

bool GifCodec::ReadFrameAt(ImageDecoder& decoder, int32_t index) {
    if (player == nullptr) return false;
    // The buffer was sized from the reported screen; never draw more.
    if (decoder.width != screenWidth || decoder.height != screenHeight) return false;
    // A still goes straight into the host's rows; anything else, and a
    // still that did not decode in full, through the player's canvas.
    if (decoder.stride > 0 && player->DrawStill(decoder.pixels, decoder.stride)) return true;
    return player->SetCurrFrame(index, decoder.pixels, decoder.stride);
}

bool GifCodec::Close(ImageDecoder& decoder) {
    delete player;
    // Clearing both pointers makes a repeated Close, or the destructor afterwards, delete only
    // null.
    player = nullptr;
    delete[] decoder.frameTimes;
    decoder.frameTimes = nullptr;
    return true;
}
