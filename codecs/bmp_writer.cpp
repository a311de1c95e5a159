#include "codecs/bmp_writer.h"

#include <cstdint>

#include "api/stream_io.h"

int WriteBmp(ImageEncoder& encoder) {
    // Unsigned arithmetic: the record is trusted, so its sizes only shape
    // the header fields, wrapping as they would in 32 bits.
    const uint32_t w = static_cast<uint32_t>(encoder.width);
    const uint32_t h = static_cast<uint32_t>(encoder.height);
    const uint32_t rowBytes = 4u * w;

    uint8_t fileHeader[14] = {'B', 'M'};
    kt::StoreU32(fileHeader + 2, h * rowBytes + 54);
    kt::StoreU32(fileHeader + 10, 54);

    uint8_t infoHeader[40] = {};
    kt::StoreU32(infoHeader + 0, 40);
    kt::StoreU32(infoHeader + 4, w);
    kt::StoreU32(infoHeader + 8, 0u - h);  // negative height: top row first
    kt::StoreU16(infoHeader + 12, 1);
    kt::StoreU16(infoHeader + 14, 32);

    kt::WriteBytes(encoder.stream, fileHeader, sizeof fileHeader);
    kt::WriteBytes(encoder.stream, infoHeader, sizeof infoHeader);
    if (encoder.width > 0 && encoder.height > 0 && encoder.pixels != nullptr) {
        for (int32_t y = 0; y < encoder.height; ++y)
            kt::WriteBytes(encoder.stream, encoder.pixels + int64_t(y) * encoder.stride,
                           static_cast<int32_t>(rowBytes));
    }
    return 1;
}
