/*
 * Gives codecs refusing defaults, so each overrides just what it supports, and copies an animation
 * player's timeline into the decoder record.
 */
#include "image_codec.h"

#include <cstdint>
#include <limits>
#include <new>

#include "anim/image_anim.h"

bool ImageCodec::ReadInfo(ImageDecoder&) { return false; }

bool ImageCodec::ReadFrame(ImageDecoder&) { return false; }

bool ImageCodec::ReadFrameAt(ImageDecoder& decoder, int32_t index) {
    // A codec with a single picture need only override ReadFrame; other indexes fail.
    return index == 0 ? ReadFrame(decoder) : false;
}

bool ImageCodec::Close(ImageDecoder&) { return false; }

bool CopyTimeline(ImageAnim& player, ImageDecoder& decoder) {
    decoder.length = player.GetLength();
    decoder.frameCount = player.GetFrameCount();
    if (decoder.frameCount == 0) return true;
    // A count whose byte size does not fit in 32 bits cannot be allocated.
    const uint64_t bytes = uint64_t(uint32_t(decoder.frameCount)) * sizeof(int32_t);
    // Negative counts fail here too: -1 becomes 4294967295, times 4 is over the limit.
    if (bytes > std::numeric_limits<uint32_t>::max()) return false;
    decoder.frameTimes = new (std::nothrow) int32_t[size_t(decoder.frameCount)];
    if (decoder.frameTimes == nullptr) return false;
    // On failure the array stays in the record for Close.
    return player.GetKeyFrameTimes(decoder.frameTimes, 0, decoder.frameCount);
}
