// The player machinery every animated format shares: the timeline, seeking
// by frame and by time, the canvas frames are composited on, start points
// and snapshots for seeks, and the copy into the host's buffer. A format
// adds a FrameSource that indexes its frames and draws one frame at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "anim/image_anim.h"

// A frame's rectangle on the screen, in pixels.
struct FrameRect {
    int32_t left = 0, top = 0, width = 0, height = 0;
};

// What becomes of a frame's rectangle before the next frame is drawn.
enum class Dispose : uint8_t {
    Keep,        // stays as drawn
    Background,  // goes back to transparent black (all four bytes zero)
    Previous,    // goes back to what it was before the frame was drawn
};

// One frame as the open scan found it, without decoding pixels.
struct FrameEntry {
    // Where the source finds the frame's records, in the source's own terms
    // (GIF: bytes from the GIF's first byte to the first record that belongs
    // to the frame, its control extension included).
    uint32_t position = 0;
    Dispose dispose = Dispose::Keep;
    bool coversScreen = false;  // the rectangle is the whole screen
    // Every pixel of the rectangle is drawn opaque, unless its data turns
    // out damaged (DrawFrame then reports Partial). GIF: no transparent
    // index. WebP: no alpha, or blending off with all alpha 255.
    bool opaque = false;
    // The frame's encoded bytes: what the source reads to draw it.
    uint32_t dataBytes = 0;
};

// What the open scan leaves for the player. Frame k becomes current at
// keyTimes[k] (hundredths of a second); length is the whole animation.
struct AnimIndex {
    int32_t width = 0, height = 0;  // the screen every frame is drawn on
    std::vector<FrameEntry> frames;
    std::vector<int32_t> keyTimes;  // one per frame
    int32_t length = 0;
};

// The records of the frame the reader stands at, read up to its pixels.
struct FrameHeader {
    FrameRect rect;  // inside the screen (the source refuses any other)
    Dispose dispose = Dispose::Keep;
};

// The canvas a source draws on: height rows of width pixels, one 32-bit
// word per pixel holding the bytes B, G, R, A in memory order, rows packed.
struct CanvasView {
    uint32_t* pixels = nullptr;
    int32_t width = 0, height = 0;
    uint32_t* Row(int32_t y) const { return pixels + size_t(y) * size_t(width); }
};

enum class DrawResult : uint8_t {
    Complete,  // every pixel the frame's data holds was decoded and drawn
    Partial,   // the data broke off or was damaged: drawn as far as it
               // decodes, the reader is at the next frame's records
    Failed,    // the reader cannot go on; the player closes it
};

// One format's frames. The player calls, in this order:
//   Open once; then for every drawing pass SeekFrame(k) (the reader is put
//   at frame k's records, reopening it if it was closed), and per frame
//   ReadFrameHeader, then DrawFrame, which leaves the reader at the next
//   frame's records. Close gives the reader up after a failure; the next
//   SeekFrame reopens it.
// DrawFrame composites the frame's pixels onto the canvas, inside
// header.rect only, by its own rules: a GIF writes palette colours and
// leaves transparent indices alone; a WebP frame with blending on blends
// its BGRA rows over the canvas by alpha, with blending off it replaces
// them. The player has already applied the previous frame's disposal and
// kept what a Previous disposal needs, so a source never looks outside its
// rectangle and never keeps a canvas of its own.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    // Reads the header and indexes every frame. Fills index; false when
    // the data is no animation of this format. The stream stands where the
    // animation starts; positions are counted from there.
    virtual bool Open(ImageStream* stream, AnimIndex& index) = 0;
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
    virtual bool SeekFrame(int32_t k, const FrameEntry& entry) = 0;
    virtual bool ReadFrameHeader(FrameHeader& header) = 0;
    virtual DrawResult DrawFrame(const CanvasView& canvas) = 0;
};

// The player behind the animation exports, over one frame source.
//
// The canvas starts as transparent black for every pass from frame 0 and
// always holds the picture last drawn; a frame's disposal is applied just
// before the next frame is drawn. So the picture of frame k does not
// depend on how it was reached, and no host buffer is kept or read.
//
// Seeks start from whichever is cheapest: the current frame when the
// target lies ahead, a keyframe (a frame whose picture does not depend on
// the canvas below it: frame 0, a frame drawn over a canvas that is known
// to be transparent black, an opaque frame covering the screen once it has
// decoded in full), or a snapshot. Snapshots are canvases kept after the
// host first seeks backward to a frame other than 0; at most kMaxSnapshots
// of them, together at most kSnapshotBudget bytes, so that a 32-bit host
// keeps its address space. A player that only plays forward keeps none.
class AnimPlayer : public ImageAnim {
public:
    static constexpr int32_t kMaxSnapshots = 16;
    static constexpr uint64_t kSnapshotBudget = uint64_t(16) << 20;

    explicit AnimPlayer(FrameSource& source) : source_(source) {}
    AnimPlayer(const AnimPlayer&) = delete;
    AnimPlayer& operator=(const AnimPlayer&) = delete;
    ~AnimPlayer() override = default;

    bool Open(ImageStream* stream, bool loop) override;
    // Gives up the reader; the timeline, the canvas and the loop flag stay.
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
    int32_t TimeToFrame(uint32_t time) const;
    uint32_t WrapTime(uint32_t time) const;

private:
    // Per frame, what the player has learnt about it as a start point.
    enum Mark : uint8_t {
        kClearBelow = 1,  // the canvas under it is transparent black
        kCandidate = 2,   // opaque and covering the screen; dropped when a
                          // seek from it finds its data damaged
    };
    struct Snapshot {
        int32_t frame = -1;
        std::vector<uint32_t> canvas;  // the picture of frame
        FrameHeader pending;           // its disposal, applied before frame + 1
        std::vector<uint32_t> saved;   // its rectangle before it was drawn (Previous)
    };

    bool Reach(int32_t target);
    bool DrawFrom(int32_t from, int32_t target);
    DrawResult DrawNext(int32_t k);
    void ApplyPending();
    bool IsStart(int32_t frame, int32_t target) const;
    int32_t PlanSnapshots(int32_t from, int32_t target, int32_t* plan) const;
    void TakeSnapshot(int32_t frame, int32_t target);
    int32_t SnapshotCapacity() const;
    static uint64_t HeldBytes(const Snapshot& s);
    int32_t Spacing() const;
    const Snapshot* NearestSnapshot(int32_t target) const;
    void MarkFrames();
    bool Fail();
    void CopyOut(uint8_t* buffer, int32_t stride) const;
    CanvasView View() { return {canvas_.data(), index_.width, index_.height}; }

    FrameSource& source_;
    AnimIndex index_;
    std::vector<uint8_t> marks_;
    bool loop_ = false;
    int32_t currFrame_ = -1;  // the frame the last successful seek reached
    int32_t drawn_ = -1;      // the frame whose picture the canvas holds
    int32_t readerAt_ = -1;   // the frame whose records the reader stands at
    bool continuable_ = false;  // frames after drawn_ can be drawn over it
    std::vector<uint32_t> canvas_;
    FrameHeader pending_;          // disposal of the frame drawn last
    std::vector<uint32_t> saved_;  // its rectangle before it was drawn
    bool snapshotting_ = false;    // the host has seeked backward
    bool steppedBack_ = false;     // the last seek went back by at most a spacing
    bool walkingBack_ = false;     // ... and so did the one before
    std::vector<Snapshot> snapshots_;  // by frame
    Snapshot spare_;                   // buffers for the next snapshot
    uint64_t snapshotBytes_ = 0;      // held by snapshots_ and spare_
};
