// Animated PNG: an APNG frame source under the shared player, and the
// piece that decodes one frame's image through libpng.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "anim/anim_player.h"

// A frame's delay of num / den seconds (den 0 meaning 100) in hundredths of
// a second, the unit of the timeline, by the rule WebP durations follow: no
// delay counts as 10, any other is rounded to the nearest hundredth and is
// at least 1.
int32_t ApngHundredths(uint16_t num, uint16_t den);

// What every frame's image shares with the file: IHDR's depth, colour type
// and interlace method, and the PLTE and tRNS chunks as the file holds them.
struct PngLayout {
    uint8_t depth = 0;
    uint8_t colorType = 0;
    uint8_t interlace = 0;
    std::vector<uint8_t> plte;  // chunk data only
    std::vector<uint8_t> trns;
    bool hasPlte = false;
    bool hasTrns = false;
};

// The bytes of a PNG that holds one frame's image alone, produced as they
// are asked for: the signature, an IHDR with the frame's size and the file's
// layout, the file's PLTE and tRNS, the frame's data chunks (IDAT, or fdAT
// without their sequence numbers) as IDAT chunks with fresh CRCs, and IEND.
// The data is read from the stream, which stands at the frame's first data
// chunk, one chunk at a time; the run of data chunks ends at the first
// chunk of another type. A data chunk whose own CRC is wrong gets a wrong
// one here too, so that the frame fails there as a still PNG would.
class FramePngBytes {
public:
    FramePngBytes(ImageStream* stream, const PngLayout& layout, uint32_t width, uint32_t height,
                  bool fdat);
    // Fills exactly count bytes; false when the frame's bytes end first.
    bool Read(uint8_t* out, size_t count);

private:
    void NextChunk();
    void FinishChunk();
    void Emit(const uint8_t* bytes, size_t count);
    void EmitEnd();

    ImageStream* stream_;
    bool fdat_;
    std::vector<uint8_t> pending_;  // synthesized bytes not handed out yet
    size_t pendingAt_ = 0;
    uint32_t remaining_ = 0;  // payload of the current data chunk still to read
    uint32_t fileCrc_ = 0;    // of the chunk as the file has it
    uint32_t freshCrc_ = 0;   // of the chunk as it is handed out
    bool ended_ = false;      // IEND is queued: no more data
};

// Decodes the PNG that bytes produce (an image of width x height) into B,G,R,A
// rows of stride bytes at pixels, with the conversions of the PNG codec. Rows
// decoded before an error stay. Partial when the data is damaged or ends
// early, Failed without memory.
DrawResult DecodeFramePng(FramePngBytes& bytes, uint32_t width, uint32_t height, uint8_t* pixels,
                          size_t stride);

// APNG frames. Open reads the signature, IHDR and then chunk headers only
// (the payloads of acTL, fcTL, PLTE, tRNS, and the sequence number of each
// fdAT; image data is skipped), so its cost follows the chunk count. Frames
// are decoded when drawn: blend op source replaces the rectangle, over
// blends by alpha; dispose ops none, background (transparent black) and
// previous are the player's.
//
// Damage is met as the APNG test suite asks browsers to meet it: an
// animation whose chunks break its rules is not played, and the PNG is a
// still, its default image the one frame, of no duration. Such faults: an
// acTL after the image data (ignored, as a decoder without APNG support
// would) or given twice, a sequence number out of order, a rectangle
// outside the image, an fdAT without its fcTL, a frame without data,
// another frame count than acTL's, a damaged fcTL or acTL. A file that
// ends early (no IEND) plays the frames it holds, and a frame whose data is
// cut short or damaged is drawn as far as it decodes: finding that out
// takes inflating, which the scan does not do. The acTL play count is not
// used: looping is the host's choice. Positions are counted from where the
// stream stood at Open.
class ApngFrames : public FrameSource {
public:
    // Canvases above this in either dimension are refused, as GIF screens.
    static constexpr int32_t kMaxScreen = 4096;

    ApngFrames() = default;
    ApngFrames(const ApngFrames&) = delete;
    ApngFrames& operator=(const ApngFrames&) = delete;

    bool Open(ImageStream* stream, AnimIndex& index) override;
    void Close() override { open_ = false; }
    bool IsOpen() const override { return open_; }
    bool SeekFrame(int32_t k, const FrameEntry& entry) override;
    bool ReadFrameHeader(FrameHeader& header) override;
    DrawResult DrawFrame(const CanvasView& canvas) override;
    // Deflate makes at most 1032 bytes per byte it reads, and a row byte
    // holds up to eight pixels (one bit each).
    uint64_t WorkPerByte() const override { return 8 * 1032; }

    // The file's animation was read; false for a still, a PNG whose
    // animation could not be played included.
    bool animated() const { return animated_; }
    // Open failed for lack of memory, not for what the file holds.
    bool outOfMemory() const { return outOfMemory_; }
    // The image has an alpha channel (colour type 4 or 6).
    bool hasAlpha() const { return (layout_.colorType & 4) != 0; }

private:
    struct Frame {
        FrameRect rect;
        Dispose dispose = Dispose::Keep;
        bool blendOver = false;
        bool fdat = false;       // its data is fdAT chunks, not IDAT
        uint32_t position = 0;   // of its first data chunk, from the start
        uint32_t dataBytes = 0;  // image data, without sequence numbers
        int32_t duration = 0;
    };

    bool Scan();
    bool Index(AnimIndex& index);
    bool ReadAt(int64_t position, uint8_t* out, int32_t count);

    ImageStream* stream_ = nullptr;
    int32_t base_ = 0;  // the stream position of the PNG signature
    int32_t width_ = 0, height_ = 0;
    PngLayout layout_;
    std::vector<Frame> frames_;
    int32_t next_ = 0;  // the frame the reader stands at
    bool open_ = false;
    bool animated_ = false;
    bool outOfMemory_ = false;
    std::vector<uint8_t> decoded_;  // an over-blended frame's pixels before blending
};

// The APNG player behind the animation exports and the PNG codec.
class ApngAnim : public AnimPlayer {
public:
    // The base keeps a reference to frames_, which it uses only after
    // construction and never in its destructor.
    ApngAnim() : AnimPlayer(frames_) {}
    ApngFrames& frames() { return frames_; }

private:
    ApngFrames frames_;
};
