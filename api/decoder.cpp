// The four decoder exports and the format test.
#include <cstring>
#include <new>

#include "codecs/bmp_codec.h"
#include "codecs/gif_codec.h"
#include "codecs/jpeg_codec.h"
#include "codecs/png_codec.h"
#include "codecs/webp_codec.h"
#include "container/wrz_codec.h"
#include "image_codec.h"
#include "ktimage.h"
#include "stream_io.h"

namespace {

bool IsContainerSignature(const uint8_t* b) {
    return b[0] == 'W' && b[1] == 'R' && b[2] == 'Z' && b[3] == 0;
}
bool IsBmpSignature(const uint8_t* b) { return b[0] == 0x42 && b[1] == 0x4D; }
bool IsGifSignature(const uint8_t* b) { return b[0] == 'G' && b[1] == 'I' && b[2] == 'F'; }

// Picks the codec by magic, in the order container, PNG, JPEG, BMP, GIF,
// RIFF (WebP).
// Lack of memory counts as no format matched.
ImageCodec* CreateCodecFor(const uint8_t* peek) {
    if (IsContainerSignature(peek)) return new (std::nothrow) WrzCodec();
    if (IsPngSignature(peek)) return new (std::nothrow) PngCodec();
    if (IsJpegSignature(peek)) return new (std::nothrow) JpegCodec();
    if (IsBmpSignature(peek)) return new (std::nothrow) BmpCodec();
    if (IsGifSignature(peek)) return new (std::nothrow) GifCodec();
    if (IsRiffSignature(peek)) return new (std::nothrow) WebpCodec();
    return nullptr;
}

int ReadImageInfo(ImageDecoder* decoder) {
    if (decoder->state != Fresh || decoder->stream == nullptr) return 0;
    uint8_t peek[8] = {};
    // The peek's seek back moves by what the read really delivered.
    int32_t got = kt::ReadUpTo(decoder->stream, peek, 8);
    kt::Seek(decoder->stream, -got, 1);
    ImageCodec* codec = got < 8 ? nullptr : CreateCodecFor(peek);
    decoder->codec = codec;
    if (codec == nullptr) {
        decoder->state = Spent;
        return 0;
    }
    bool ok = false;
    try {
        ok = codec->ReadInfo(*decoder);
    } catch (...) {
        ok = false;
    }
    decoder->state = ok ? Ready : Spent;
    return ok ? 1 : 0;
}

int ReadImageFrame(ImageDecoder* decoder, int32_t index) {
    if (decoder->state != Ready) return 0;
    if (decoder->stream == nullptr || decoder->pixels == nullptr) return 0;
    if (decoder->codec == nullptr) {
        decoder->state = Spent;
        return 0;
    }
    bool ok = false;
    try {
        ok = decoder->codec->ReadFrameAt(*decoder, index);
    } catch (...) {
        ok = false;
    }
    if (!ok) decoder->state = Spent;
    return ok ? 1 : 0;
}

}  // namespace

extern "C" {

KTIMAGE_API int ktCreateDecoder(ImageDecoder* decoder) {
    if (decoder == nullptr) return 0;
    std::memset(decoder, 0, sizeof(*decoder));
    return 1;
}

KTIMAGE_API int ktReadImageInfo(ImageDecoder* decoder) {
    if (decoder == nullptr) return 0;
    try {
        return ReadImageInfo(decoder);
    } catch (...) {
        decoder->state = Spent;
        return 0;
    }
}

KTIMAGE_API int ktReadImageFrame(ImageDecoder* decoder, int32_t index) {
    if (decoder == nullptr) return 0;
    try {
        return ReadImageFrame(decoder, index);
    } catch (...) {
        decoder->state = Spent;
        return 0;
    }
}

KTIMAGE_API void ktDestroyDecoder(ImageDecoder* decoder) {
    if (decoder == nullptr) return;
    if (ImageCodec* codec = decoder->codec) {
        try {
            codec->Close(*decoder);
        } catch (...) {
        }
        delete codec;
    }
    std::memset(decoder, 0, sizeof(*decoder));
    decoder->state = Spent;
}

}  // extern "C"
