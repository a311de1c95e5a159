// LZW decoding of a GIF image's data, straight onto canvas rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// The image's data in file order: its sub-blocks, or longer runs of their
// bytes joined up.
class GifBlockReader {
public:
    virtual ~GifBlockReader() = default;
    // The next bytes of the data, at least one; size 0 at the block
    // terminator. False when the data cannot be read.
    virtual bool Next(const uint8_t** data, int32_t* size) = 0;
};

// Told of each image row (0 at the image's top) just before it is drawn.
class LzwRowHook {
public:
    virtual ~LzwRowHook() = default;
    virtual void BeforeRow(int32_t row) = 0;
};

// Where the pixels go and how palette indices become pixels.
struct LzwTarget {
    uint32_t* pixels = nullptr;  // the image's top left pixel
    size_t pitch = 0;            // pixels from one row to the next
    int32_t width = 0, height = 0;
    bool interlaced = false;     // rows arrive in the four GIF passes
    const uint32_t* colours = nullptr;  // 256 pixel words, B,G,R,A in memory order
    int32_t colourCount = 0;     // an index at or above this stops the image
    int32_t transparent = -1;    // this index leaves its pixel alone
    LzwRowHook* rowHook = nullptr;  // optional
    // Optional: each row's indices are copied here as it is drawn, at
    // row * width, so that the image can be drawn again without decoding.
    uint8_t* keep = nullptr;
};

// Draws one row of width indices kept from a decode, as Decode drew it.
// Returns how many pixels came before an index beyond the colours.
int32_t DrawIndexRow(const uint8_t* indices, uint32_t* dst, const LzwTarget& target);

enum class LzwResult : uint8_t {
    Complete,    // every pixel decoded; data after the last one is ignored
    Damaged,     // the codes ended early or broke off, or an index lay
                 // beyond the colours: the image stops there
    ReadFailed,  // a sub-block could not be read
};

struct LzwOutcome {
    LzwResult result = LzwResult::Complete;
    uint64_t pixels = 0;  // pixels decoded, in data order
    // Pixels decoded before the first code read with the table full and no
    // clear code since, or the first code beyond the next free entry; ~0
    // when there was none. (Readers differ there; the tests compare up to it.)
    uint64_t firstUnusual = ~uint64_t(0);
};

// Decodes the codes as GIF89a defines them: a clear code resets the table
// and the code width, the width grows when the next free entry reaches its
// limit, up to 12 bits. Once all 4096 entries are taken, codes go on with
// the table as it stands until a clear code. A code beyond the next free
// entry is damage. After the image ends, for whatever reason, the rest of
// its sub-blocks are read up to the terminator, so that the next record
// follows; only a failed read leaves the reader inside the image.
//
// Rows are drawn whole, each as soon as its last index is known, so a row
// the data breaks off in is not drawn; in a row with an index beyond the
// colours, the pixels before it are.
class GifLzw {
public:
    // Images of up to this many pixels keep all their indices; larger ones
    // a window of the recent ones.
    static constexpr uint64_t kWholePixels = 512000;

    // minCodeSize: the byte in front of the sub-blocks; 0 to 11 decode (as
    // browsers do, a literal above 255 stands for its low eight bits),
    // others are damage.
    LzwOutcome Decode(int minCodeSize, GifBlockReader& blocks, const LzwTarget& target);

    // Gives up the buffers; the next Decode allocates them again.
    void Release();

private:
    template <bool kWindowed>
    LzwOutcome DecodeWith(size_t windowSize, int minCodeSize, GifBlockReader& blocks,
                          const LzwTarget& target);
    size_t Compact(uint32_t clear, uint32_t next, size_t keepBy, size_t wr, size_t windowSize,
                   bool ordered, bool* dropped);
    void Reserve(size_t indices, bool windowed);

    // Every string is a copy of an earlier place in the decoded indices, so
    // a code needs only where its string starts and how long it is, packed
    // into one 32-bit entry.
    // The indices start with one byte per literal, so that a literal is a
    // string of length 1 like any other. One entry more than codes: the
    // entry the next code will make is written there ahead of it, which
    // makes a code equal to the next free entry an ordinary one too.
    // A small image keeps all its indices; a large one keeps a window of
    // the recent ones, and an entry whose string has left it is rebuilt
    // from its prefix entry and last index.
    std::unique_ptr<uint32_t[]> entries_;
    std::unique_ptr<uint16_t[]> prefixes_;
    std::unique_ptr<uint8_t[]> lasts_;
    std::unique_ptr<uint8_t[]> indices_;
    size_t indicesSize_ = 0;
};
