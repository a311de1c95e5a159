// The GIF animation player: frame scan, compositing, seeking and looping.
#pragma once

#include <cstdint>
#include <vector>

#include "anim/image_anim.h"

struct GifFileType;

// Plays a GIF over a host stream. Open scans every record once to build the
// timeline (one key time per image, each including the delay of the control
// extension in front of it), then reopens the reader at the first record.
//
// Frames are composited onto the player's own canvas, which starts as
// transparent black at every pass from frame 0 and always holds the picture
// last shown; a frame's disposal is applied just before the next frame is
// drawn. So the picture of frame k does not depend on how it was reached, and
// the player never keeps a pointer to a host buffer.
class GifAnim : public ImageAnim {
public:
    // Screens above this in either dimension are refused when drawn.
    static constexpr int32_t kMaxScreen = 4096;

    GifAnim() = default;
    GifAnim(const GifAnim&) = delete;
    GifAnim& operator=(const GifAnim&) = delete;
    ~GifAnim() override;

    bool Open(ImageStream* stream, bool loop) override;
    bool Close() override;
    bool GetSize(int32_t* width, int32_t* height) override;
    int32_t GetFrameCount() override;
    int32_t GetLength() override;
    bool GetKeyFrameTimes(int32_t* destination, int32_t first, int32_t count) override;
    bool Update(uint32_t time, uint8_t* buffer, int32_t stride) override;
    void SetLoop(bool loop) override;
    int32_t GetCurrFrame() override;
    bool SetCurrFrame(int32_t index, uint8_t* buffer, int32_t stride) override;

protected:
    virtual bool ScanFrames();
    // Reads the image record giflib just reported. draw false: checks the
    // descriptor and skips the compressed data; draw true: composites the
    // image onto the canvas.
    virtual bool DecodeImage(bool draw);
    virtual bool ReadExtension(int32_t* delay);
    virtual int32_t TimeToFrame(uint32_t time);
    // Reads records up to and including the next image and composites it.
    virtual bool StepFrame();
    virtual uint32_t WrapTime(uint32_t time);
    // Brings the canvas to the state the current image is drawn over.
    virtual bool UpdateCanvas();

private:
    struct Rect {
        int32_t left = 0, top = 0, width = 0, height = 0;
    };

    bool Rewind();
    bool SkipImageData();
    void DrawRows(bool interlaced, const uint32_t* table, int32_t tableSize,
                  int32_t transparentIndex);
    void CopyOut(uint8_t* buffer, int32_t stride) const;
    void ResetControl();

    ImageStream* stream_ = nullptr;
    GifFileType* gif_ = nullptr;
    bool loop_ = false;
    // From the graphic control extension in front of the next image only.
    bool transparent_ = false;
    int32_t transparentIndex_ = -1;
    uint8_t disposal_ = 0;
    int32_t currFrame_ = -1;
    int32_t length_ = 0;
    std::vector<int32_t> keyFrameTimes_;

    // Screen size from the logical screen descriptor, kept across Close so
    // that stride checks need no reader.
    int32_t screenWidth_ = 0;
    int32_t screenHeight_ = 0;
    uint64_t canvasBytes_ = 0;

    std::vector<uint32_t> canvas_;   // B,G,R,A bytes per pixel, rows of screen width
    std::vector<uint8_t> row_;       // one row of palette indices
    std::vector<uint32_t> saved_;    // rectangle kept for a restore-to-previous frame
    bool freshPass_ = false;         // the next image drawn is frame 0 of a pass
    bool shown_ = false;             // the canvas holds the picture of currFrame_
    bool damaged_ = false;           // the last image's data broke off
    Rect currRect_;                  // the image being drawn
    uint8_t currDisposal_ = 0;
    uint8_t pendingDisposal_ = 0;    // disposal of the image drawn before it
    Rect pendingRect_;
};
