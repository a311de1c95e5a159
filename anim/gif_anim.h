// The GIF animation player: a GIF frame source under the shared player.
#pragma once

#include <cstdint>
#include <memory>

#include "anim/anim_player.h"
#include "anim/gif_lzw.h"

// Reads from the host stream through a buffer that exists only while a
// call reads, so that nothing but the position is kept between calls.
// Reading ahead stops at a limit (the end of the frame being read) where
// one is known, so that the stream stands where the next frame starts.
class GifInput {
public:
    static constexpr size_t kBufferSize = 16384;

    // The stream stands at position, the next byte to read.
    void Start(ImageStream* stream, int64_t position);
    void SetLimit(int64_t limit) { limit_ = limit; }
    int64_t Position() const { return position_; }

    bool Read(uint8_t* out, size_t n);
    bool Skip(size_t n);
    // The next data sub-block, joined with the whole sub-blocks after it
    // that are already buffered; size 0 at the terminator.
    bool NextData(const uint8_t** data, int32_t* size);
    // Gives up the buffer; the position stays.
    void Release();

private:
    bool Fill(size_t need);

    ImageStream* stream_ = nullptr;
    std::unique_ptr<uint8_t[]> buffer_;
    size_t begin_ = 0, end_ = 0;  // the buffered bytes
    int64_t position_ = 0;        // the stream offset of buffer_[begin_]
    int64_t streamAt_ = -1;       // where the stream stands; -1 unknown
    int64_t limit_ = INT64_MAX;
};

// GIF frames read from the records as GIF89a lays them out. Open scans
// every record once without decoding pixels: one frame per image, its key
// time including the delay of the control extension in front of it, where
// its records start, its disposal, and whether it is opaque and covers the
// screen. An image the player cannot draw (a rectangle outside the screen,
// a screen above kMaxScreen, a descriptor that cannot be read, an LZW code
// size above 11) ends the scan: it is not counted, the frames before it
// are, and the timeline ends with them.
//
// Between calls the source keeps the screen's colours, the position of the
// next record and the control state; the read buffer and the LZW tables
// live only while a frame is read.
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
    bool IsOpen() const override { return open_; }
    bool SeekFrame(int32_t k, const FrameEntry& entry) override;
    bool ReadFrameHeader(FrameHeader& header) override;
    DrawResult DrawFrame(const CanvasView& canvas) override;
    bool ReportsRows() const override { return true; }
    // An LZW code of at most 12 bits stands for a string of at most 4096
    // pixels, and a string that long needs a table built from thousands of
    // codes before it: a GIF's data holds well under 4096 pixels per byte.
    uint64_t WorkPerByte() const override { return 4096; }
    // Keeps the palette indices of frames that decoded in full, a byte per
    // pixel of their rectangle: compositing them again costs a fraction of
    // decoding.
    uint64_t KeepDecoded(uint64_t bytes) override;

    // Draws frame 0 alone into rows of pitch pixels, over transparent
    // black: what the player would deliver for it. False when it did not
    // decode in full over a buffer left as it was (the player's way then
    // gives the picture).
    bool DrawOnly(uint32_t* pixels, size_t pitch);

private:
    bool Scan(AnimIndex& index);
    bool ReadImageDesc(bool keepColours);
    bool ReadExtension(int32_t* delay);
    bool SkipSubBlocks();
    void ResetControl();
    DrawResult DrawOnto(uint32_t* pixels, size_t pitch, RowGuard* guard = nullptr,
                        uint8_t* keep = nullptr);
    DrawResult DrawKept(const CanvasView& canvas, const uint8_t* indices);

    ImageStream* stream_ = nullptr;
    const AnimIndex* index_ = nullptr;  // the player's, filled by Open
    GifInput input_;
    int64_t base_ = 0;        // the stream position of the GIF's first byte
    bool open_ = false;
    bool lost_ = false;       // a failed read left the reader inside an image
    int32_t frame_ = -1;      // the frame whose records the reader stands at
    int32_t screenWidth_ = 0;
    int32_t screenHeight_ = 0;
    uint32_t global_[256] = {};  // the global colour table as pixel words
    int32_t globalSize_ = 0;

    // From the graphic control extension in front of the next image only.
    bool transparent_ = false;
    int32_t transparentIndex_ = -1;
    uint8_t disposal_ = 0;

    // The image whose descriptor was read last.
    FrameRect rect_;
    bool interlaced_ = false;
    int32_t imageTransparent_ = -1;
    uint8_t imageDisposal_ = 0;
    int32_t codeSize_ = 0;
    uint32_t table_[256] = {};  // its colours as pixel words
    int32_t tableSize_ = 0;
    GifLzw lzw_;

    // Per frame, its indices once decoded in full, while the player lets
    // them be kept; keptBytes_ counts them and the table, up to keepLimit_.
    std::vector<std::unique_ptr<uint8_t[]>> kept_;
    uint64_t keptBytes_ = 0;
    uint64_t keepLimit_ = 0;
};

// The GIF player behind the animation exports and the GIF codec.
class GifAnim : public AnimPlayer {
public:
    static constexpr int32_t kMaxScreen = GifFrames::kMaxScreen;

    // The base keeps a reference to frames_, which it uses only after
    // construction and never in its destructor.
    GifAnim() : AnimPlayer(frames_) {}

    // A GIF of one frame drawn straight into the host's buffer, without
    // the canvas: false when this way does not apply (more frames, a
    // buffer not aligned to pixel words) or did not give the picture, and
    // the player's way is to be taken.
    bool DrawStill(uint8_t* buffer, int32_t stride);

private:
    GifFrames frames_;
};
