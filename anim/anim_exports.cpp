// Placeholder: the animation player arrives with its own change.
#include "api/ktimage.h"

extern "C" {

KTIMAGE_API ImageAnim* ktCreateAnim(ImageStream*, KtBool) { return nullptr; }
KTIMAGE_API KtBool ktReleaseAnim(ImageAnim* anim) { return anim != nullptr; }
KTIMAGE_API KtBool ktGetAnimSize(ImageAnim*, int32_t*, int32_t*) { return 0; }
KTIMAGE_API int32_t ktGetAnimLength(ImageAnim*) { return 0; }
KTIMAGE_API KtBool ktSetAnimLoop(ImageAnim* anim, KtBool) { return anim != nullptr; }
KTIMAGE_API int32_t ktGetAnimFrameCount(ImageAnim*) { return 0; }
KTIMAGE_API KtBool ktGetAnimKeyFrameTime(ImageAnim*, int32_t*, int32_t, int32_t) { return 0; }
KTIMAGE_API KtBool ktUpdateAnim(ImageAnim*, uint32_t, uint8_t*, int32_t) { return 0; }
KTIMAGE_API KtBool SetAnimCurrFrame(ImageAnim*, int32_t, uint8_t*, int32_t) { return 0; }
KTIMAGE_API int32_t GetAnimCurrFrame(ImageAnim*) { return 0; }

}  // extern "C"
