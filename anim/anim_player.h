// The player machinery every animated format shares: the timeline, seeking
// by frame and by time, the canvas frames are composited on, start points
// and snapshots for seeks, and the copy into the host's buffer. A format
// adds a FrameSource that indexes its frames and draws one frame at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "anim/image_anim.h"

// Memory for canvases and snapshots: large blocks come from the system with
// their pages already mapped, which costs far less than a fault per page on
// first write. Throws std::bad_alloc.
void* AllocatePixels(size_t bytes);
void FreePixels(void* p, size_t bytes) noexcept;

// Leaves the elements a vector grows by uninitialised: pixel buffers that
// are filled by a copy right after they grow need no zeroing first.
template <typename T>
struct UninitAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <typename U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    T* allocate(size_t n) { return static_cast<T*>(AllocatePixels(n * sizeof(T))); }
    void deallocate(T* p, size_t n) noexcept { FreePixels(p, n * sizeof(T)); }
};
using PixelBuffer = std::vector<uint32_t, UninitAllocator<uint32_t>>;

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
    // The frame's encoded bytes in the file, its records included: what
    // drawing it reads, which sets the work a seek through it may cost.
    uint32_t dataBytes = 0;
    // The pixels of the frame's rectangle (at most UINT32_MAX): what keeping
    // the frame's rows costs, known before it is drawn.
    uint32_t rectPixels = 0;
};

inline uint32_t RectPixels(int64_t width, int64_t height) {
    const int64_t area = width > 0 && height > 0 ? width * height : 0;
    return area > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(area);
}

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

// Told of each canvas row just before a source first writes into it while
// drawing a frame, so that the player keeps only what a frame changes.
class RowGuard {
public:
    virtual ~RowGuard() = default;
    virtual void BeforeRow(int32_t y) = 0;
};

// The canvas a source draws on: height rows of width pixels, one 32-bit
// word per pixel holding the bytes B, G, R, A in memory order, rows packed.
struct CanvasView {
    uint32_t* pixels = nullptr;
    int32_t width = 0, height = 0;
    // Set for sources that report their rows (FrameSource::ReportsRows).
    RowGuard* guard = nullptr;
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
    // True when DrawFrame calls canvas.guard->BeforeRow for every row before
    // it writes into it; otherwise the player takes the whole rectangle as
    // written.
    virtual bool ReportsRows() const { return false; }
    // The most pixels a frame's data can make per byte in this format, as
    // far as the player's work bound needs it: a seek may draw this many
    // pixels per byte it reads (plus a few canvases). Formats whose coding
    // has a fixed largest ratio give it, so that no valid file is refused;
    // the default holds the others to about a byte per thousand pixels.
    virtual uint64_t WorkPerByte() const { return 1024; }
    // Lets the source keep what it decodes of the frames it draws, up to
    // bytes in all, so that drawing them again costs less (the player has
    // seeked backward); returns the bytes it may hold, 0 when it keeps
    // nothing. KeepDecoded(0) gives it all up.
    virtual uint64_t KeepDecoded(uint64_t bytes) {
        (void)bytes;
        return 0;
    }
};

// The player behind the animation exports, over one frame source.
//
// The canvas starts as transparent black for every pass from frame 0 and
// always holds the picture last drawn; a frame's disposal is applied just
// before the next frame is drawn. So the picture of frame k does not
// depend on how it was reached, and no host buffer is kept or read.
//
// The player tracks the box of the canvas that frames may have left
// non-zero (the dirty box): clearing the canvas, a disposal to background
// and a snapshot touch only that box, and a frame that restores to
// previous keeps only the rows it really writes (as its source reports
// them), so that a frame without pixel data costs next to nothing however
// large its rectangle.
//
// Seeks start from whichever is cheapest: the current frame when the
// target lies ahead, a keyframe (a frame whose picture does not depend on
// the canvas below it: frame 0, a frame drawn over a canvas that is known
// to be transparent black, an opaque frame covering the screen once it has
// decoded in full), a snapshot, or the undo of the steps up to the frame on
// the canvas. Once the host first seeks backward to a frame other than 0,
// the player keeps, together at most kSnapshotBudget bytes so that a 32-bit
// host keeps its address space: snapshots (copies of the dirty box, at
// most kMaxSnapshots, on a fixed grid over the animation); while the host
// walks backward, the undo of the steps it draws (what each step changed,
// as it was), so that a step back is a small copy, as many as fit beside
// the snapshots that split the frames below into stretches, each drawn
// again with its undo when the walk gets there; and what the source
// keeps of the frames it decoded (KeepDecoded), a quarter of the budget at
// most where the canvas takes an eighth of it at most. A player that only
// plays forward keeps none of it.
//
// Work per call: a seek that has to draw many frames may move at most
// kWorkCanvases canvases plus kWorkPixels pixels plus the source's
// WorkPerByte() pixels per byte of the frames it reads; past that it stops between two frames
// and fails, the frame it drew last becoming the current one, and the host's
// buffer untouched. A step to the next frame, and a redraw of the current
// one, are never refused.
class AnimPlayer : public ImageAnim {
public:
    static constexpr int32_t kMaxSnapshots = 16;
    static constexpr uint64_t kSnapshotBudget = uint64_t(16) << 20;
    static constexpr uint64_t kWorkCanvases = 2;
    static constexpr uint64_t kWorkPixels = uint64_t(4) << 20;

    explicit AnimPlayer(FrameSource& source) : source_(source), guard_(*this) {}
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
    // Writes nothing when the time maps to the frame this player last
    // delivered into this buffer at this stride, with no delivery since.
    bool Update(uint32_t time, uint8_t* buffer, int32_t stride) override;
    void SetLoop(bool loop) override;
    int32_t GetCurrFrame() override;
    // Always delivers the frame into a given buffer.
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
    // A box of canvas pixels, right and bottom exclusive; empty when
    // right <= left or bottom <= top.
    struct Box {
        int32_t left = 0, top = 0, right = 0, bottom = 0;
        bool Empty() const { return right <= left || bottom <= top; }
        uint64_t Area() const { return Empty() ? 0 : uint64_t(right - left) * uint64_t(bottom - top); }
    };
    // What a frame that restores to previous needs: the rows it wrote, as
    // they were before. A row outside the dirty box was transparent black
    // and is kept as its number only.
    struct Saved {
        std::vector<int32_t> rows;     // canvas rows in the order written; ~y: was clear
        std::vector<uint32_t> pixels;  // the kept rows' pixels in the frame's columns
        Box dirtyBefore;               // the dirty box before the frame was drawn
    };
    // The disposal waiting to be applied before the next frame is drawn.
    struct Pending {
        FrameHeader header;
        Saved saved;  // Previous only
    };
    // Takes the canvas from the picture of a frame back to that of the
    // frame before: the pixels the step between them changed, as they were.
    struct Undo {
        Pending before;     // the disposal that was pending before the step
        Box dirtyBefore;
        Box disposed;       // what that disposal changed, and its pixels
        std::vector<uint32_t> disposedPixels;
        // The rows the frame wrote, as they were; held by the pending
        // disposal instead when the frame restores to previous.
        Saved drawn;
    };
    struct Snapshot {
        int32_t frame = -1;
        Box dirty;                     // the box the copy covers
        PixelBuffer pixels;            // the picture of frame inside the box
        Pending pending;               // its disposal, applied before frame + 1
    };
    // Notes the rows a frame writes while it is drawn.
    class Guard : public RowGuard {
    public:
        explicit Guard(AnimPlayer& player) : player_(player) {}
        void BeforeRow(int32_t y) override;

    private:
        AnimPlayer& player_;
    };

    bool Reach(int32_t target);
    bool DrawFrom(int32_t from, int32_t target);
    DrawResult DrawNext(int32_t k);
    void ApplyPending();
    void ClearCanvas();
    void ClearBox(const Box& box);
    bool IsStart(int32_t frame, int32_t target) const;
    int32_t PlanSnapshots(int32_t from, int32_t target, int32_t* plan) const;
    bool Walking() const { return walkingBack_ || steppedBack_ == 1; }
    bool DrawWalking(int32_t from, int32_t target);
    uint64_t UndoEstimate(int32_t k) const;
    uint64_t StretchRoom() const;
    bool EndsStretch(int32_t k, uint64_t room, uint64_t& since) const;
    int32_t LastStepWithoutUndo(int32_t from, int32_t target, uint64_t total) const;
    void RecordStep(Undo& u);
    void UndoStep();
    void TrimUndo(uint64_t room);
    void ClearUndo();
    size_t UndoCount() const { return undo_.size() - undoFirst_; }
    static uint64_t HeldBytes(const Undo& u);
    void RestoreRows(const Saved& s, const FrameRect& fr);
    void TakeSnapshot(int32_t frame, int32_t target);
    void KeepSpare(Snapshot&& spare);
    bool StartFromSnapshot(const Snapshot& snap);
    int32_t SnapshotCapacity() const;
    static uint64_t HeldBytes(const Snapshot& s);
    // What snapshots and undo may hold together.
    uint64_t Budget() const { return kSnapshotBudget - keptAllowance_; }
    int32_t Spacing() const;
    const Snapshot* NearestSnapshot(int32_t target) const;
    bool HasSnapshot(int32_t frame) const;
    void MarkFrames();
    bool Fail();
    bool OverBudget() const { return budgeted_ && work_ > budget_; }
    bool Refuse() {
        refused_ = true;
        return false;
    }
    void CopyOut(uint8_t* buffer, int32_t stride);
    CanvasView View() { return {canvas_.data(), index_.width, index_.height, &guard_}; }

    FrameSource& source_;
    Guard guard_;
    AnimIndex index_;
    std::vector<uint8_t> marks_;
    bool loop_ = false;
    int32_t currFrame_ = -1;  // the frame the last successful seek reached
    int32_t drawn_ = -1;      // the frame whose picture the canvas holds
    int32_t readerAt_ = -1;   // the frame whose records the reader stands at
    bool continuable_ = false;  // frames after drawn_ can be drawn over it
    PixelBuffer canvas_;
    Box dirty_;                    // outside it the canvas is transparent black
    Pending pending_;              // disposal of the frame drawn last
    // While a frame is drawn: its rectangle, whether its rows are kept for
    // a restore, the rows it has written so far.
    FrameRect drawing_;
    Saved* keep_ = nullptr;  // where the rows' old pixels go, if anywhere
    int32_t writtenTop_ = 0, writtenBottom_ = 0;
    uint64_t writtenRows_ = 0;
    // The current call's work and what it may reach, in pixels moved.
    bool budgeted_ = false;
    bool refused_ = false;  // the call stopped for its work
    uint64_t work_ = 0;
    uint64_t budget_ = 0;
    bool snapshotting_ = false;    // the host has seeked backward
    uint64_t keptAllowance_ = 0;   // of the budget, what the source may keep
    int32_t steppedBack_ = 0;      // the last seek went back by this many, at most a spacing
    bool walkingBack_ = false;     // ... and so did the one before, by as many
    // While walking backward: how to undo each step up to undoTop_, valid
    // while the canvas holds the picture of undoTop_; those before
    // undoFirst_ are given up.
    std::vector<Undo> undo_;
    size_t undoFirst_ = 0;
    int32_t undoTop_ = -1;
    uint64_t undoBytes_ = 0;
    bool recording_ = false;       // the frames drawn now keep their undo
    std::vector<Snapshot> snapshots_;  // by frame
    std::vector<Snapshot> spares_;     // buffers for the next snapshots
    uint64_t snapshotBytes_ = 0;      // held by snapshots_ and spares_
    // The last delivery into a host buffer; frame -1 when there is none.
    struct Delivery {
        const uint8_t* buffer = nullptr;
        int32_t stride = 0;
        int32_t frame = -1;
    } delivered_;
};
