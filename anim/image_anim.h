// The animation player interface behind the animation exports.
#pragma once

#include <cstdint>

#include "api/call_mark.h"
#include "api/ktimage.h"

// Declared at global scope to match the opaque handle of the public header.
// Times are hundredths of a second. Drawing calls take the host's buffer
// and row pitch; a null buffer or a stride of 0 advances without drawing.
struct ImageAnim {
    virtual ~ImageAnim() = default;
    virtual bool Open(ImageStream* stream, bool loop) = 0;
    virtual bool Close() = 0;
    virtual bool GetSize(int32_t* width, int32_t* height) = 0;
    virtual int32_t GetFrameCount() = 0;
    virtual int32_t GetLength() = 0;
    virtual bool GetKeyFrameTimes(int32_t* destination, int32_t first, int32_t count) = 0;
    virtual bool Update(uint32_t time, uint8_t* buffer, int32_t stride) = 0;
    virtual void SetLoop(bool loop) = 0;
    virtual int32_t GetCurrFrame() = 0;
    virtual bool SetCurrFrame(int32_t index, uint8_t* buffer, int32_t stride) = 0;

    // Set by the animation exports while a call on the player runs.
    CallMark callMark;
};
