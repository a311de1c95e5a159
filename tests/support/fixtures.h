// Building test files byte by byte, and encoding through the exports.
#pragma once

#include <cstdint>
#include <vector>

#include "ktimage.h"

namespace kttest {

using Bytes = std::vector<uint8_t>;

// Little-endian appenders.
inline void Put16(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
inline void Put32(Bytes& b, uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}
inline void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
inline Bytes Tag(const char (&t)[5]) { return Bytes(t, t + 4); }

// Rows of pseudo-random bytes for the writers: height rows of stride bytes,
// the first 4 x width of each from the seed, the rest 0xEE.
inline Bytes TestPixels(int width, int height, int stride, uint32_t seed) {
    Bytes pixels(size_t(stride) * size_t(height), 0xEE);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width * 4; ++x) {
            seed = seed * 1103515245u + 12345u;
            pixels[size_t(y) * size_t(stride) + size_t(x)] = uint8_t(seed >> 16);
        }
    return pixels;
}

// A created encoder record for one image; raw, if given, is what FormatRaw
// writes.
inline ImageEncoder EncoderRecord(ImageStream* stream, int format, int width, int height,
                                  uint8_t* pixels, int stride, WrzInfo* wrzInfo = nullptr,
                                  Bytes* raw = nullptr) {
    ImageEncoder e;
    ktCreateEncoder(&e);
    e.stream = stream;
    e.format = format;
    e.width = width;
    e.height = height;
    e.pixels = pixels;
    e.stride = stride;
    e.wrzInfo = wrzInfo;
    if (raw != nullptr) {
        e.rawData = raw->data();
        e.rawSize = int32_t(raw->size());
    }
    return e;
}

// One ktWriteImageFrame call with a fresh encoder record.
inline int EncodeImage(ImageStream* stream, int format, int width, int height, uint8_t* pixels,
                       int stride, WrzInfo* wrzInfo = nullptr) {
    ImageEncoder e = EncoderRecord(stream, format, width, height, pixels, stride, wrzInfo);
    int result = ktWriteImageFrame(&e);
    ktDestroyEncoder(&e);
    return result;
}

// One FormatRaw ktWriteImageFrame call: payload goes into the container as
// the image's bytes.
inline int EncodeRaw(ImageStream* stream, const Bytes& payload, WrzInfo* wrzInfo) {
    ImageEncoder e;
    ktCreateEncoder(&e);
    e.stream = stream;
    e.format = FormatRaw;
    e.rawData = const_cast<uint8_t*>(payload.data());
    e.rawSize = int32_t(payload.size());
    e.wrzInfo = wrzInfo;
    int result = ktWriteImageFrame(&e);
    ktDestroyEncoder(&e);
    return result;
}

}  // namespace kttest
