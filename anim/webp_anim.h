// The WebP player: a WebP frame source under the shared player.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "anim/anim_player.h"

// True for "RIFF", any size, "WEBP": the first twelve bytes of a WebP file.
bool IsWebpHeader(const uint8_t* bytes);

// A WebP frame's duration in milliseconds as hundredths of a second, the
// unit of the timeline: 0 ms counts as 10, any other duration is rounded
// to the nearest hundredth and is at least 1.
int32_t WebpHundredths(uint32_t milliseconds);

// Sets alpha 255 in height rows of width B,G,R,A pixels. A lossless
// bitstream whose header says it uses no alpha is shown opaque, as libwebp's
// own tools show it, whatever alpha its pixels decode to.
void MakeWebpRowsOpaque(uint8_t* rows, size_t pitch, int32_t width, int32_t height);

// WebP frames read from the stream. Open walks the RIFF chunks once,
// reading chunk headers and the first bytes of each bitstream and seeking
// over payloads, and keeps per frame where its bitstream lies (the ALPH and
// VP8 chunks, or the VP8L chunk), its rectangle and its flags; DrawFrame
// reads that range into a buffer reused from frame to frame and decodes it
// with libwebp. A still WebP is one frame of no duration, as a still GIF is.
// A frame is blended over the canvas by alpha or replaces it, as it says; a
// frame disposed to background leaves transparent black. The ANIM chunk's
// background colour and loop count are not used: looping is the host's
// choice, and the background is transparent black as for GIF.
//
// The walk refuses what libwebp's demuxer refuses: a chunk reaching past
// the RIFF size, a file shorter than its RIFF size, a second VP8X, frames
// without an ANIM chunk before them or outside an animation, a frame
// without a bitstream or with an ALPH chunk before VP8L, a bitstream whose
// header libwebp does not accept, a frame outside the canvas, a still whose
// size is not the canvas's, reserved VP8X flags. Positions are counted from
// where the stream stood at Open, which is where it is left.
class WebpFrames : public FrameSource {
public:
    // Canvases above this in either dimension are refused, as GIF screens.
    static constexpr int32_t kMaxScreen = 4096;

    WebpFrames() = default;
    WebpFrames(const WebpFrames&) = delete;
    WebpFrames& operator=(const WebpFrames&) = delete;
    ~WebpFrames() override;

    bool Open(ImageStream* stream, AnimIndex& index) override;
    void Close() override;
    bool IsOpen() const override { return open_; }
    bool SeekFrame(int32_t k, const FrameEntry& entry) override;
    bool ReadFrameHeader(FrameHeader& header) override;
    DrawResult DrawFrame(const CanvasView& canvas) override;

    // Whether a picture may hold a pixel below alpha 255: the VP8X alpha
    // flag, or a canvas the frames may leave (partly) transparent.
    bool HasAlpha() const { return hasAlpha_; }

private:
    struct Frame {
        FrameRect rect;
        uint32_t offset = 0;  // of the first chunk of its bitstream
        uint32_t size = 0;    // up to the end of the VP8 or VP8L chunk, padding included
        Dispose dispose = Dispose::Keep;
        bool blend = false;
        bool hasAlpha = false;  // an ALPH chunk or the VP8L alpha bit
        bool lossless = false;
    };

    bool ReadAt(uint32_t offset, void* buffer, uint32_t count);
    bool Index(AnimIndex& index);
    enum class Bitstream : uint8_t { Found, Missing, Bad };
    Bitstream ReadBitstream(uint32_t offset, uint32_t limit, Frame& frame,
                            uint32_t* image = nullptr);
    void AddFrame(const Frame& frame, uint32_t milliseconds, uint32_t dataBytes, AnimIndex& index);
    void TrackAlpha(const Frame& frame);

    ImageStream* stream_ = nullptr;
    int32_t base_ = 0;  // the stream position of "RIFF"
    int64_t at_ = -1;   // the offset the stream stands at while indexing, -1 when unknown
    bool open_ = false;
    bool animated_ = false;
    int32_t width_ = 0, height_ = 0;
    std::vector<Frame> frames_;
    int32_t next_ = 0;  // the frame the reader stands at
    // The frame data read last; it only grows, to the largest frame's bytes.
    uint8_t* data_ = nullptr;
    size_t capacity_ = 0;
    // For HasAlpha: the box around every part of the canvas that may not be
    // opaque after the frames indexed so far, and what the VP8X flag says.
    FrameRect holes_;
    bool hasAlpha_ = false;
};

// The WebP player behind the animation exports and the WebP codec.
class WebpAnim : public AnimPlayer {
public:
    // The base keeps a reference to frames_, which it uses only after
    // construction and never in its destructor.
    WebpAnim() : AnimPlayer(frames_) {}
    WebpFrames& frames() { return frames_; }

private:
    WebpFrames frames_;
};
