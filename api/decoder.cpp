// The four decoder exports and the format test.
#include <cstring>
#include <new>

#include "codecs/apng_codec.h"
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
    if (IsPngSignature(peek)) return new (std::nothrow) ApngCodec();
    if (IsJpegSignature(peek)) return new (std::nothrow) JpegCodec();
    if (IsBmpSignature(peek)) return new (std::nothrow) BmpCodec();
    if (IsGifSignature(peek)) return new (std::nothrow) GifCodec();
    if (IsRiffSignature(peek)) return new (std::nothrow) WebpCodec();
    return nullptr;
}

// Releases the codec and clears the record. The codec stays marked while
// it closes, so a destroy asked for from a callback there changes nothing.
void DestroyNow(ImageDecoder* decoder) {
    if (ImageCodec* codec = decoder->codec) {
        {
            CallScope scope(codec->callMark);
            try {
                codec->Close(*decoder);
            } catch (...) {
            }
        }
        delete codec;
    }
    std::memset(decoder, 0, sizeof(*decoder));
    decoder->state = Spent;
}

bool InCall(const ImageDecoder* decoder) {
    return decoder->codec != nullptr && decoder->codec->callMark.inCall;
}

// Runs one codec operation with the codec marked. A destroy asked for from
// inside is carried out here, and the call then fails.
template <typename Operation>
bool RunMarked(ImageDecoder* decoder, ImageCodec* codec, Operation operation) {
    bool ok = false;
    {
        CallScope scope(codec->callMark);
        try {
            ok = operation();
        } catch (...) {
            ok = false;
        }
    }
    if (codec->callMark.destroyRequested) {
        DestroyNow(decoder);
        return false;
    }
    return ok;
}

// Reads the eight bytes of the format test and seeks back by what the read
// really delivered. Before the codec exists, a stand-in in `codec` carries
// the record's mark.
int32_t Peek(ImageDecoder* decoder, uint8_t (&peek)[8], bool& destroyed) {
    ImageCodec standIn;
    decoder->codec = &standIn;
    int32_t got = 0;
    {
        CallScope scope(standIn.callMark);
        try {
            got = kt::ReadUpTo(decoder->stream, peek, 8);
            kt::Seek(decoder->stream, -got, 1);
        } catch (...) {
            got = 0;  // the stand-in must leave the record on every way out
        }
    }
    destroyed = standIn.callMark.destroyRequested;
    decoder->codec = nullptr;
    if (destroyed) DestroyNow(decoder);
    return got;
}

int ReadImageInfo(ImageDecoder* decoder) {
    if (InCall(decoder)) return 0;
    if (decoder->state != Fresh || decoder->stream == nullptr) return 0;
    uint8_t peek[8] = {};
    bool destroyed = false;
    const int32_t got = Peek(decoder, peek, destroyed);
    if (destroyed) return 0;
    ImageCodec* codec = got < 8 ? nullptr : CreateCodecFor(peek);
    decoder->codec = codec;
    if (codec == nullptr) {
        decoder->state = Spent;
        return 0;
    }
    if (!RunMarked(decoder, codec, [&] { return codec->ReadInfo(*decoder); })) {
        // A record destroyed from inside is already Spent and empty.
        decoder->state = Spent;
        return 0;
    }
    decoder->state = Ready;
    return 1;
}

int ReadImageFrame(ImageDecoder* decoder, int32_t index) {
    if (InCall(decoder)) return 0;
    if (decoder->state != Ready) return 0;
    if (decoder->stream == nullptr || decoder->pixels == nullptr) return 0;
    ImageCodec* codec = decoder->codec;
    if (codec == nullptr) {
        decoder->state = Spent;
        return 0;
    }
    if (!RunMarked(decoder, codec, [&] { return codec->ReadFrameAt(*decoder, index); })) {
        decoder->state = Spent;
        return 0;
    }
    return 1;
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
    // From inside a call on this record: the running call destroys it.
    if (InCall(decoder)) {
        decoder->codec->callMark.destroyRequested = true;
        return;
    }
    DestroyNow(decoder);
}

}  // extern "C"
