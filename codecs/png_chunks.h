// The PNG chunk layer under both PNG readers: a byte source that knows where
// every chunk of the bytes it has passed begins and ends, and the read of the
// chunks after the image data up to IEND.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ktimage.h"

namespace kt {
namespace png {

constexpr uint32_t ChunkName(char a, char b, char c, char d) {
    return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) |
           (uint32_t(uint8_t(c)) << 8) | uint32_t(uint8_t(d));
}
constexpr uint32_t kIhdr = ChunkName('I', 'H', 'D', 'R');
constexpr uint32_t kPlte = ChunkName('P', 'L', 'T', 'E');
constexpr uint32_t kIdat = ChunkName('I', 'D', 'A', 'T');
constexpr uint32_t kIend = ChunkName('I', 'E', 'N', 'D');

inline uint32_t LoadBe32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
// Bit 5 of the first letter: lower case marks an ancillary chunk.
inline bool IsCritical(uint32_t name) { return (name & 0x20000000u) == 0; }

// The chunk CRC (libdeflate's where it is built in, else zlib's).
uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t size);

// Where the bytes passed so far leave the chunk structure.
struct ChunkPosition {
    enum Part : uint8_t { Signature, Header, Data, Crc };
    Part part = Signature;
    uint32_t done = 0;    // bytes of the current part already passed
    uint32_t length = 0;  // data length of the current chunk
    uint32_t name = 0;
    uint32_t crc = 0;     // CRC of the name and the data passed so far
    uint8_t bytes[8] = {};  // the header (or CRC) bytes of the current part
    bool sawPlte = false;   // a PLTE header has passed
    // The chunk whose CRC passed last, and whether the CRC matched.
    uint32_t lastName = 0;
    bool lastCrcOk = true;
};

// Reads a host stream for the PNG readers. Bytes handed back with Replay
// are served again first. After ArmImageEnd, once MarkImageComplete has been
// called, reads of IDAT data beyond a small budget stop the read: the rest of
// the compressed data would only inflate to bytes past the image.
class ChunkInput {
public:
    ChunkInput() = default;
    ~ChunkInput();
    ChunkInput(const ChunkInput&) = delete;
    ChunkInput& operator=(const ChunkInput&) = delete;

    void Reset(ImageStream* stream);

    // Exactly size bytes into data; false on a short read (the bytes that
    // did come are consumed and tracked).
    bool Read(uint8_t* data, size_t size) { return ReadSome(data, size) == size; }
    // Up to size bytes; the count that came (less only at a short read).
    size_t ReadSome(uint8_t* data, size_t size);
    // After bytes read could not be kept for replay: every later read fails.
    void Break() { broken_ = true; }

    const ChunkPosition& Position() const { return position_; }

    // Takes over a malloc'ed buffer of bytes read since the position
    // `from`: they are served again, from that position, before the stream.
    void Replay(uint8_t* bytes, size_t size, const ChunkPosition& from);

    // The end-of-image budget (see above). Until MarkImageComplete, nothing
    // is stopped; afterwards StopRead reports whether the next read of size
    // bytes must not happen.
    void MarkImageComplete() { complete_ = true; }
    // For a last row that holds image data: the row's end (RowDone, called
    // once libpng has its samples) completes the image.
    void ArmLastRow() { armed_ = true; }
    void RowDone() { complete_ = complete_ || armed_; }
    // After the rows: reads are no longer stopped.
    void EndRows() { armed_ = complete_ = false; }
    bool ImageComplete() const { return complete_; }
    bool StopRead(size_t size);
    bool Stopped() const { return stopped_; }

    // IDAT data that may still be read after the last row: room for the end
    // of any encoder's stream (the last block's end and the check value),
    // while what libpng already holds and this inflate to at most about
    // 10 MB.
    static constexpr size_t kAfterImageBudget = 1024;

private:
    size_t ReadRaw(uint8_t* data, size_t size);
    void Track(const uint8_t* data, size_t size);

    ImageStream* stream_ = nullptr;
    ChunkPosition position_;
    uint8_t* replay_ = nullptr;
    size_t replaySize_ = 0;
    size_t replayPos_ = 0;
    bool armed_ = false;
    bool complete_ = false;
    bool stopped_ = false;
    bool broken_ = false;
    size_t afterImage_ = 0;
};

// What the reading after the image data needs to know of the chunks before.
struct EndRules {
    bool havePlte = false;
};

// The checks libpng makes of a chunk header read after the image data:
// length, letters, and the chunks that may not come there at all.
bool HeaderAllowedAfterImage(const uint8_t* header, const EndRules& rules);

// Reads what is left of the current chunk and the chunks after it up to and
// including IEND, checking CRCs and chunk order the way libpng's end-of-image
// read does with this library's settings: true where libpng's read would
// succeed. Compressed data left in IDAT chunks is skipped, not inflated.
bool ReadToEnd(ChunkInput& input, const EndRules& rules);

}  // namespace png
}  // namespace kt
