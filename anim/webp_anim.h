// WebP files in memory, and the animated WebP player: a WebP frame source
// under the shared player.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "anim/anim_player.h"

struct WebPDemuxer;

// Largest RIFF file held in memory: the 8-byte RIFF header plus the size
// its header gives. A file that claims more is refused.
constexpr uint32_t kMaxWebpFileBytes = 64u << 20;

// True for "RIFF", any size, "WEBP": the first twelve bytes of a WebP file.
bool IsWebpHeader(const uint8_t* bytes);

// A WebP file held in memory. Its buffer grows by realloc as bytes arrive
// (never to more than four times what the stream delivered, so a size the
// stream does not back costs nothing) and is never cleared first: every
// byte in it came from the stream.
class WebpFile {
public:
    WebpFile() = default;
    WebpFile(const WebpFile&) = delete;
    WebpFile& operator=(const WebpFile&) = delete;
    ~WebpFile() { Release(); }

    // Reads a whole WebP file from the stream's position: "RIFF", its size
    // and "WEBP", then up to the size the RIFF header gives. What arrives
    // before the stream runs dry is kept; libwebp judges whether it is
    // enough. False for a RIFF file of another kind, a size above
    // kMaxWebpFileBytes, or no memory.
    bool Read(ImageStream* stream);
    void Release();
    void Swap(WebpFile& other);

    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    bool Grow(size_t capacity);

    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// A WebP frame's duration in milliseconds as hundredths of a second, the
// unit of the timeline: 0 ms counts as 10, any other duration is rounded
// to the nearest hundredth and is at least 1.
int32_t WebpHundredths(uint32_t milliseconds);

// WebP frames through libwebp's demuxer, over the whole file in memory.
// Open reads the file (or takes one already read, see Adopt), indexes every
// frame and rewinds the stream to where it stood. A still WebP is one frame
// of no duration, as a still GIF is. Frames are decoded by libwebp and
// composited here: blended over the canvas by alpha or replacing it, as the
// frame says; a frame disposed to background leaves transparent black. The
// ANIM chunk's background colour and loop count are not used: looping is
// the host's choice, and the background is transparent black as for GIF.
class WebpFrames : public FrameSource {
public:
    // Canvases above this in either dimension are refused, as GIF screens.
    static constexpr int32_t kMaxScreen = 4096;

    WebpFrames() = default;
    WebpFrames(const WebpFrames&) = delete;
    WebpFrames& operator=(const WebpFrames&) = delete;
    ~WebpFrames() override;

    // Hands over a file already read from the stream; Open then uses it
    // instead of reading the stream.
    void Adopt(WebpFile& file) { file_.Swap(file); }

    bool Open(ImageStream* stream, AnimIndex& index) override;
    void Close() override;
    bool IsOpen() const override { return demux_ != nullptr; }
    bool SeekFrame(int32_t k, const FrameEntry& entry) override;
    bool ReadFrameHeader(FrameHeader& header) override;
    DrawResult DrawFrame(const CanvasView& canvas) override;

private:
    struct Frame {
        FrameRect rect;
        Dispose dispose = Dispose::Keep;
        bool blend = false;
        bool hasAlpha = false;
        const uint8_t* data = nullptr;  // the frame's ALPH and VP8, or VP8L, chunks
        size_t size = 0;
    };

    bool Demux();
    bool Index(AnimIndex& index);

    WebpFile file_;
    WebPDemuxer* demux_ = nullptr;
    std::vector<Frame> frames_;
    int32_t next_ = 0;  // the frame the reader stands at
    std::vector<uint8_t> decoded_;  // a blended frame's pixels before blending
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
