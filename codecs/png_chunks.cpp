/*
 * Serves PNG bytes, replayed ones first and the host stream after them, and runs each byte served
 * through a state machine of signature, header, data and CRC. Requests may cut a chunk anywhere,
 * because the half-read state is kept in the position record between calls. ReadToEnd steers by
 * that same record: it asks for the rest of the current part, and the read itself moves the record
 * on. Reset has to come before the first read, as it supplies the stream.
 */
#include "codecs/png_chunks.h"

#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#ifdef KTIMAGE_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include "api/stream_io.h"

namespace kt {
namespace png {

uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t size) {
#ifdef KTIMAGE_HAVE_LIBDEFLATE
    return libdeflate_crc32(crc, data, size);
#else
    while (size > 0) {
        // zlib counts in uInt, which can be narrower than size_t, so the data goes in parts of at
        // most 1 GiB, each result seeding the next.
        const uInt part = size > (1u << 30) ? (1u << 30) : uInt(size);
        crc = uint32_t(crc32(crc, data, part));
        data += part;
        size -= part;
    }
    return crc;
#endif
}

ChunkInput::~ChunkInput() { std::free(replay_); }

void ChunkInput::Reset(ImageStream* stream) {
    std::free(replay_);
    stream_ = stream;
    position_ = ChunkPosition();
    replay_ = nullptr;
    replaySize_ = replayPos_ = 0;
    armed_ = complete_ = stopped_ = broken_ = false;
    afterImage_ = 0;
}

// Asked before a read and charges the whole request in advance; a refused request is not charged.
// With 1000 of the 1024 bytes used, a request for 24 passes and one for 25 stops. Header and CRC
// bytes cost nothing.
bool ChunkInput::StopRead(size_t size) {
    if (!complete_) return false;
    if (position_.part != ChunkPosition::Data || position_.name != kIdat) return false;
    // afterImage_ never exceeds the budget, so the subtraction cannot wrap, as adding a huge size
    // to it could.
    if (size > kAfterImageBudget - afterImage_) {
        stopped_ = true;
        return true;
    }
    afterImage_ += size;
    return false;
}

// Drops whatever an earlier replay had left. The position has to go back with the bytes, since
// Track counts them a second time when they are served again.
void ChunkInput::Replay(uint8_t* bytes, size_t size, const ChunkPosition& from) {
    std::free(replay_);
    replay_ = bytes;
    replaySize_ = size;
    replayPos_ = 0;
    position_ = from;
}

// One call may take the end of the replay buffer and go on into the stream.
size_t ChunkInput::ReadRaw(uint8_t* data, size_t size) {
    size_t got = 0;
    if (replayPos_ < replaySize_) {
        got = replaySize_ - replayPos_ < size ? replaySize_ - replayPos_ : size;
        std::memcpy(data, replay_ + replayPos_, got);
        replayPos_ += got;
        if (replayPos_ == replaySize_) {
            std::free(replay_);
            replay_ = nullptr;
            replaySize_ = replayPos_ = 0;
        }
    }
    // Stream counts are 32-bit: a larger request is served in parts; a
    // short part ends the read.
    while (got < size) {
        const size_t left = size - got;
        const int32_t part = left > INT32_MAX ? INT32_MAX : int32_t(left);
        const int32_t n = kt::ReadUpTo(stream_, data + got, part);
        got += size_t(n);
        if (n < part) break;
    }
    return got;
}

size_t ChunkInput::ReadSome(uint8_t* data, size_t size) {
    if (broken_) return 0;
    const size_t got = ReadRaw(data, size);
    // Only the bytes that came are tracked, so the position stays exact after a short read.
    Track(data, got);
    return got;
}

// Each turn takes no more than the current part still lacks, so one call can pass several chunks:
// the 12 bytes of an IEND go as 8 of header and 4 of CRC.
void ChunkInput::Track(const uint8_t* data, size_t size) {
    ChunkPosition& p = position_;
    while (size > 0) {
        size_t take = 0;
        switch (p.part) {
            case ChunkPosition::Signature:
                take = size < 8 - p.done ? size : 8 - p.done;
                p.done += uint32_t(take);
                if (p.done == 8) {
                    p.part = ChunkPosition::Header;
                    p.done = 0;
                }
                break;
            case ChunkPosition::Header:
                take = size < 8 - p.done ? size : 8 - p.done;
                std::memcpy(p.bytes + p.done, data, take);
                p.done += uint32_t(take);
                if (p.done == 8) {
                    p.length = LoadBe32(p.bytes);
                    p.name = LoadBe32(p.bytes + 4);
                    // The CRC leaves out the length field: it starts over the four name bytes and
                    // the data carries it on.
                    p.crc = Crc32(0, p.bytes + 4, 4);
                    if (p.name == kPlte) p.sawPlte = true;
                    // An empty chunk must skip Data: ReadToEnd would otherwise ask for 0 bytes
                    // there forever.
                    p.part = p.length > 0 ? ChunkPosition::Data : ChunkPosition::Crc;
                    p.done = 0;
                }
                break;
            case ChunkPosition::Data:
                take = size < p.length - p.done ? size : p.length - p.done;
                p.crc = Crc32(p.crc, data, take);
                p.done += uint32_t(take);
                if (p.done == p.length) {
                    p.part = ChunkPosition::Crc;
                    p.done = 0;
                }
                break;
            case ChunkPosition::Crc:
                take = size < 4 - p.done ? size : 4 - p.done;
                // Overwrites the first four header bytes; length and name were already taken out
                // of them.
                std::memcpy(p.bytes + p.done, data, take);
                p.done += uint32_t(take);
                if (p.done == 4) {
                    // Kept apart from name, which the next header replaces, possibly within this
                    // same call.
                    p.lastName = p.name;
                    p.lastCrcOk = LoadBe32(p.bytes) == p.crc;
                    p.part = ChunkPosition::Header;
                    p.done = 0;
                }
                break;
        }
        data += take;
        size -= take;
    }
}

namespace {

// Chunk type letters are ASCII letters.
bool ValidName(uint32_t name) {
    for (int i = 0; i < 4; ++i, name >>= 8) {
        const uint32_t c = name & 0xFF;
        // The last test shuts out the six characters between 'Z' and 'a', such as '_'.
        if (c < 'A' || c > 'z' || (c > 'Z' && c < 'a')) return false;
    }
    return true;
}

bool KnownCritical(uint32_t name) {
    return name == kIhdr || name == kPlte || name == kIdat || name == kIend;
}

}  // namespace

bool HeaderAllowedAfterImage(const uint8_t* header, const EndRules& rules) {
    const uint32_t length = LoadBe32(header);
    const uint32_t name = LoadBe32(header + 4);
    if (length > 0x7FFFFFFFu || !ValidName(name)) return false;
    return name != kIhdr && !(name == kPlte && rules.havePlte);
}

// May start in the middle of any part after the signature. A header that has already passed is not
// checked here, so the caller does that first. StopRead is not consulted, so the after-image
// budget does not limit these reads.
bool ReadToEnd(ChunkInput& input, const EndRules& rules) {
    uint8_t buffer[4096];
    for (;;) {
        // A reference to the input's own record, so each Read below changes p.
        const ChunkPosition& p = input.Position();
        switch (p.part) {
            case ChunkPosition::Signature:
                return false;
            case ChunkPosition::Header: {
                // Completing the header moves p on to the next part, but p.bytes still holds all 8
                // header bytes for the check.
                if (!input.Read(buffer, 8 - p.done)) return false;
                // A header that starts here is checked before its data is
                // read: length, letters, then chunks that may not come
                // after the image data at all.
                if (!HeaderAllowedAfterImage(p.bytes, rules)) return false;
                break;
            }
            case ChunkPosition::Data:
                // Track leaves Data with the last byte, which ends the loop: 10000 bytes go as
                // 4096, 4096 and 1808.
                while (p.part == ChunkPosition::Data) {
                    const uint32_t left = p.length - p.done;
                    if (!input.Read(buffer, left < sizeof buffer ? left : sizeof buffer))
                        return false;
                }
                break;
            case ChunkPosition::Crc: {
                if (!input.Read(buffer, 4 - p.done)) return false;
                // Ancillary chunks with a bad CRC are dropped; critical
                // ones fail, and so does a critical chunk libpng does not
                // know, whatever its CRC.
                const uint32_t name = p.lastName;
                if (IsCritical(name) && (!p.lastCrcOk || !KnownCritical(name))) return false;
                // Reached only once IEND's CRC has matched; bytes after it stay unread.
                if (name == kIend) return true;
                break;
            }
        }
    }
}

}  // namespace png
}  // namespace kt
