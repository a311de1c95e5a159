/*
 * Tries the stream as an animation first and otherwise hands it to the still PNG codec; whether
 * player is null after ReadInfo decides which of the two serves later frame reads.
 */
#include "codecs/apng_codec.h"

#include <new>

#include "anim/apng_anim.h"
#include "api/stream_io.h"

ApngCodec::~ApngCodec() { delete player; }

bool ApngCodec::ReadInfo(ImageDecoder& decoder) {
    const int32_t start = kt::Tell(decoder.stream);
    player = new (std::nothrow) ApngAnim();
    if (player == nullptr) return false;
    const bool opened = player->Open(decoder.stream, true);
    if (opened && player->frames().animated()) {
        // A failure here leaves the player allocated; Close or the destructor frees it.
        if (!player->GetSize(&width, &height)) return false;
        decoder.width = width;
        decoder.height = height;
        decoder.hasAlpha = player->frames().hasAlpha() ? 1 : 0;
        return CopyTimeline(*player, decoder);
    }
    // Running out of memory says nothing about the file, so it must not turn an animation into a
    // still.
    if (!opened && player->frames().outOfMemory()) return false;
    delete player;
    player = nullptr;
    kt::Seek(decoder.stream, start, 0);
    return still.ReadInfo(decoder);
}

bool ApngCodec::ReadFrame(ImageDecoder& decoder) { return ReadFrameAt(decoder, 0); }

bool ApngCodec::ReadFrameAt(ImageDecoder& decoder, int32_t index) {
    if (player == nullptr) return still.ReadFrameAt(decoder, index);
    // The buffer was sized from the reported size; never draw more.
    if (decoder.width != width || decoder.height != height) return false;
    return player->SetCurrFrame(index, decoder.pixels, decoder.stride);
}

bool ApngCodec::Close(ImageDecoder& decoder) {
    delete player;
    // Nulled so that the destructor, or a second Close, does not delete it again.
    player = nullptr;
    delete[] decoder.frameTimes;
    decoder.frameTimes = nullptr;
    return still.Close(decoder);
}
