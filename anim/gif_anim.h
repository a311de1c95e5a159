// The GIF animation player: a GIF frame source under the shared player.
#pragma once

#include <cstdint>
#include <vector>

#include "anim/anim_player.h"
#include "anim/gif_lzw.h"

struct GifFileType;

// An image's sub-blocks through giflib's DGifGetCodeNext, the first one
// already read by DGifGetCode together with the code size.
class GiflibBlocks : public GifBlockReader {
public:
    GiflibBlocks(GifFileType* gif, uint8_t* first) : gif_(gif), block_(first) {}
    bool Next(const uint8_t** data, int32_t* size) override;

private:
    GifFileType* gif_;
    uint8_t* block_;
    bool started_ = false;
};

// GIF frames through giflib's record reader. Open scans every record once
// without decoding pixels: one frame per image, its key time including the
// delay of the control extension in front of it, where its records start,
// its disposal, and whether it is opaque and covers the screen. An image
// the player cannot draw (a rectangle outside the screen, a screen above
// kMaxScreen, a descriptor that cannot be read) ends the scan: it is not
// counted, the frames before it are, and the timeline ends with them.
//
// Positions are counted from where the stream stood at Open, so a GIF
// wrapped in another stream plays wherever it starts.
class GifFrames : public FrameSource {
public:
    // Screens above this in either dimension are refused.
    static constexpr int32_t kMaxScreen = 4096;

    GifFrames() = default;
    GifFrames(const GifFrames&) = delete;
    GifFrames& operator=(const GifFrames&) = delete;
    ~GifFrames() override;

    bool Open(ImageStream* stream, AnimIndex& index) override;
    void Close() override;
    bool IsOpen() const override { return gif_ != nullptr; }
    bool SeekFrame(int32_t k, const FrameEntry& entry) override;
    bool ReadFrameHeader(FrameHeader& header) override;
    DrawResult DrawFrame(const CanvasView& canvas) override;
    bool ReportsRows() const override { return true; }

private:
    bool Reopen();
    bool Scan(AnimIndex& index);
    bool ReadImageDesc();
    bool ReadExtension(int32_t* delay);
    bool SkipImageData();
    void ResetControl();
    int32_t Position() const;

    ImageStream* stream_ = nullptr;
    GifFileType* gif_ = nullptr;
    int32_t base_ = 0;        // the stream position of the GIF's first byte
    bool betweenRecords_ = false;  // the reader may be moved to any record
    int32_t screenWidth_ = 0;
    int32_t screenHeight_ = 0;

    // From the graphic control extension in front of the next image only.
    bool transparent_ = false;
    int32_t transparentIndex_ = -1;
    uint8_t disposal_ = 0;

    // The image whose descriptor was read last.
    FrameRect rect_;
    bool interlaced_ = false;
    int32_t imageTransparent_ = -1;
    uint8_t imageDisposal_ = 0;
    uint32_t table_[256] = {};  // its colours as pixel words
    int32_t tableSize_ = 0;
    GifLzw lzw_;
};

// The GIF player behind the animation exports and the GIF codec.
class GifAnim : public AnimPlayer {
public:
    static constexpr int32_t kMaxScreen = GifFrames::kMaxScreen;

    // The base keeps a reference to frames_, which it uses only after
    // construction and never in its destructor.
    GifAnim() : AnimPlayer(frames_) {}

private:
    GifFrames frames_;
};
