// The ten animation exports: a GIF player over a host stream, no record.
#include <new>

#include "anim/gif_anim.h"
#include "api/ktimage.h"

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

}  // namespace

extern "C" {

KTIMAGE_API ImageAnim* ktCreateAnim(ImageStream* stream, KtBool loop) {
    GifAnim* player = new (std::nothrow) GifAnim();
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
    delete anim;
    return 1;
}

KTIMAGE_API KtBool ktGetAnimSize(ImageAnim* anim, int32_t* width, int32_t* height) {
    if (anim == nullptr) return 0;
    return Guard(false, [&] { return anim->GetSize(width, height); }) ? 1 : 0;
}

KTIMAGE_API int32_t ktGetAnimLength(ImageAnim* anim) {
    if (anim == nullptr) return 0;
    return Guard(int32_t(0), [&] { return anim->GetLength(); });
}

KTIMAGE_API KtBool ktSetAnimLoop(ImageAnim* anim, KtBool loop) {
    if (anim == nullptr) return 0;
    anim->SetLoop(loop != 0);
    return 1;
}

KTIMAGE_API int32_t ktGetAnimFrameCount(ImageAnim* anim) {
    if (anim == nullptr) return 0;
    return Guard(int32_t(0), [&] { return anim->GetFrameCount(); });
}

KTIMAGE_API KtBool ktGetAnimKeyFrameTime(ImageAnim* anim, int32_t* destination, int32_t first,
                                         int32_t count) {
    if (anim == nullptr) return 0;
    return Guard(false, [&] { return anim->GetKeyFrameTimes(destination, first, count); }) ? 1
                                                                                             : 0;
}

KTIMAGE_API KtBool ktUpdateAnim(ImageAnim* anim, uint32_t time, uint8_t* buffer, int32_t stride) {
    if (anim == nullptr) return 0;
    return Guard(false, [&] { return anim->Update(time, buffer, stride); }) ? 1 : 0;
}

KTIMAGE_API KtBool SetAnimCurrFrame(ImageAnim* anim, int32_t index, uint8_t* buffer,
                                    int32_t stride) {
    if (anim == nullptr) return 0;
    return Guard(false, [&] { return anim->SetCurrFrame(index, buffer, stride); }) ? 1 : 0;
}

KTIMAGE_API int32_t GetAnimCurrFrame(ImageAnim* anim) {
    if (anim == nullptr) return 0;
    return anim->GetCurrFrame();
}

}  // extern "C"
