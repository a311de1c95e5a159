#include "codecs/bmp_writer.h"

#include <cstdint>

#include "api/stream_io.h"

namespace {

constexpr uint32_t kHeaderBytes = 14 + 40;

}  // namespace

int WriteBmp(ImageEncoder& encoder) {
    // Every size must fit the field it goes into: width and height (stored
    // negated) as signed 32-bit values, the row byte count as the stream's
    // signed 32-bit count, and the file size as an unsigned 32-bit value.
    // Anything larger would wrap, so it is refused before a byte is written.
    if (encoder.width < 0 || encoder.height < 0) return 0;
    const uint64_t rowBytes = 4 * uint64_t(encoder.width);
    if (rowBytes > uint64_t(INT32_MAX)) return 0;
    const uint64_t fileSize = uint64_t(encoder.height) * rowBytes + kHeaderBytes;
    if (fileSize > uint64_t(UINT32_MAX)) return 0;

    uint8_t fileHeader[14] = {'B', 'M'};
    kt::StoreU32(fileHeader + 2, static_cast<uint32_t>(fileSize));
    kt::StoreU32(fileHeader + 10, kHeaderBytes);

    uint8_t infoHeader[40] = {};
    kt::StoreU32(infoHeader + 0, 40);
    kt::StoreU32(infoHeader + 4, static_cast<uint32_t>(encoder.width));
    kt::StoreU32(infoHeader + 8, 0u - static_cast<uint32_t>(encoder.height));  // top row first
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
