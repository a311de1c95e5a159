// The ten animation exports: a GIF, WebP or APNG player over a host stream, no
// record.
#include <new>

#include "anim/apng_anim.h"
#include "anim/gif_anim.h"
#include "anim/webp_anim.h"
#include "api/ktimage.h"
#include "api/stream_io.h"
#include "codecs/png_codec.h"

namespace {

// Nothing thrown inside a player may cross the boundary.
template <typename Result, typename Call>
Result Guard(Result failure, Call call) {
    try {
        return call();
    } catch (...) {
        return failure;
    }
}

// Every call on a player runs with its mark set: a call on the same player
// from inside one of its stream callbacks gets the failure value, and a
// release from there is carried out once the running call is done, which
// then fails too.
template <typename Result, typename Call>
Result RunMarked(ImageAnim* anim, Result failure, Call call) {
    if (anim == nullptr || anim->callMark.inCall) return failure;
    Result result = failure;
    {
        CallScope scope(anim->callMark);
        result = Guard(failure, call);
    }
    if (anim->callMark.destroyRequested) {
        delete anim;
        return failure;
    }
    return result;
}

KtBool AsBool(bool value) { return value ? 1 : 0; }

// A stream that starts with "RIFF", a size and "WEBP" gets the WebP player,
// one with the PNG signature the APNG player, any other the GIF player. The
// peek leaves the stream where it stood.
ImageAnim* NewPlayerFor(ImageStream* stream) {
    if (stream != nullptr) {
        uint8_t peek[12] = {};
        const int32_t got = kt::ReadUpTo(stream, peek, 12);
        kt::Seek(stream, -got, 1);
        if (got == 12 && IsWebpHeader(peek)) return new (std::nothrow) WebpAnim();
        if (got >= 8 && IsPngSignature(peek)) return new (std::nothrow) ApngAnim();
    }
    return new (std::nothrow) GifAnim();
}

}  // namespace

extern "C" {

KTIMAGE_API ImageAnim* ktCreateAnim(ImageStream* stream, KtBool loop) {
    ImageAnim* player = NewPlayerFor(stream);
    if (player == nullptr) return nullptr;
    const bool opened = Guard(false, [&] { return player->Open(stream, loop != 0); });
    if (!opened) {
        delete player;
        return nullptr;
    }
    return player;
}

KTIMAGE_API KtBool ktReleaseAnim(ImageAnim* anim) {
    if (anim == nullptr) return 0;
    if (anim->callMark.inCall) {
        anim->callMark.destroyRequested = true;  // the running call releases it
        return 1;
    }
    // Marked while it is torn down, so a release from a callback there is moot.
    anim->callMark.inCall = true;
    delete anim;
    return 1;
}

KTIMAGE_API KtBool ktGetAnimSize(ImageAnim* anim, int32_t* width, int32_t* height) {
    return AsBool(RunMarked(anim, false, [&] { return anim->GetSize(width, height); }));
}

KTIMAGE_API int32_t ktGetAnimLength(ImageAnim* anim) {
    return RunMarked(anim, int32_t(0), [&] { return anim->GetLength(); });
}

KTIMAGE_API KtBool ktSetAnimLoop(ImageAnim* anim, KtBool loop) {
    return AsBool(RunMarked(anim, false, [&] {
        anim->SetLoop(loop != 0);
        return true;
    }));
}

KTIMAGE_API int32_t ktGetAnimFrameCount(ImageAnim* anim) {
    return RunMarked(anim, int32_t(0), [&] { return anim->GetFrameCount(); });
}

KTIMAGE_API KtBool ktGetAnimKeyFrameTime(ImageAnim* anim, int32_t* destination, int32_t first,
                                         int32_t count) {
    return AsBool(RunMarked(
        anim, false, [&] { return anim->GetKeyFrameTimes(destination, first, count); }));
}

KTIMAGE_API KtBool ktUpdateAnim(ImageAnim* anim, uint32_t time, uint8_t* buffer, int32_t stride) {
    return AsBool(RunMarked(anim, false, [&] { return anim->Update(time, buffer, stride); }));
}

KTIMAGE_API KtBool SetAnimCurrFrame(ImageAnim* anim, int32_t index, uint8_t* buffer,
                                    int32_t stride) {
    return AsBool(
        RunMarked(anim, false, [&] { return anim->SetCurrFrame(index, buffer, stride); }));
}

KTIMAGE_API int32_t GetAnimCurrFrame(ImageAnim* anim) {
    return RunMarked(anim, int32_t(0), [&] { return anim->GetCurrFrame(); });
}

}  // extern "C"
