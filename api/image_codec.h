// The codec interface behind every decoder record.
#pragma once

#include "call_mark.h"
#include "ktimage.h"

// One codec per file format. The front end creates it after the magic test,
// calls ReadInfo once, ReadFrameAt per frame and Close exactly once from
// ktDestroyDecoder. A codec starts with every member empty, so Close and the
// destructor are safe after a ReadInfo that failed at any step.
struct ImageCodec {
    virtual ~ImageCodec() = default;
    virtual bool ReadInfo(ImageDecoder& decoder);
    virtual bool ReadFrame(ImageDecoder& decoder);
    virtual bool ReadFrameAt(ImageDecoder& decoder, int32_t index);
    virtual bool Close(ImageDecoder& decoder);

    // Set by the decoder exports while a call on the record runs.
    CallMark callMark;
};

// For codecs that play their frames through an animation player: copies the
// player's length, frame count and key times into the record. frameTimes is
// allocated here and belongs to the codec, whose Close releases it.
bool CopyTimeline(ImageAnim& player, ImageDecoder& decoder);
