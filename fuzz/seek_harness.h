// fuzz_anim_seek: seeks compared with forward play. The body is header-only
// so that tests/anim_seek_test.cpp and the regression suite run the same
// checks as the fuzzer.
//
// Input: byte 0 mode (bits 0-1: 0 a generated GIF, 1 a generated WebP, 2
// and 3 the rest of the input as a file, GIF, WebP or APNG; bit 2 the loop
// flag), byte 1 the number of calls (at most 64), 2 bytes per call, then
// the generator's bytes or the file. The generated files have screens of
// 1000 to 2048 pixels a side, so that one or two canvases reach the
// player's snapshot budget, and few frames that cost little to decode:
// small rectangles, frames over the whole screen whose data breaks off
// after a few rows (many restoring to previous), and solid frames over the
// whole screen.
//
// The file is played forward once, each frame's picture hashed; then every
// call of the script (jumps, walks backward, repeats into a fresh buffer,
// steps, times with and without looping, a new player in between) must
// deliver the picture forward play had for the frame it lands on. A call
// may fail only where a seek would exceed the player's work budget: the
// host's buffer then keeps its picture, and the step to the frame after
// the current one still works.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "fuzz/harness.h"

namespace ktfuzz {

// A fast hash of a picture, eight bytes at a time.
inline uint64_t PictureHash(const uint8_t* p, size_t n) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        std::memcpy(&v, p + i, 8);
        h = (h ^ v) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 29;
    }
    for (; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}

// Bits packed from the lowest bit of each byte up, as LZW codes and the
// lossless WebP bitstream want them.
class BitWriter {
public:
    void Put(uint32_t value, int bits) {
        for (int b = 0; b < bits; ++b) {
            if (used_ == 0) bytes.push_back(0);
            bytes.back() = uint8_t(bytes.back() | (((value >> b) & 1u) << used_));
            used_ = (used_ + 1) & 7;
        }
    }
    std::vector<uint8_t> bytes;

private:
    int used_ = 0;
};

inline void PutLe(std::vector<uint8_t>& b, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// An LZW encoder for GIF image data with a code size of 2 (palette indices
// 0 to 3): a table of children per code, a clear code when it is full.
inline std::vector<uint8_t> LzwEncode(const std::vector<uint8_t>& indices) {
    const uint32_t clear = 4, end = 5;
    std::vector<uint16_t> child(4096 * 4, 0);
    BitWriter out;
    uint32_t next = 6;
    int width = 3;
    out.Put(clear, width);
    if (!indices.empty()) {
        uint32_t prefix = indices[0] & 3u;
        for (size_t i = 1; i < indices.size(); ++i) {
            const uint32_t c = indices[i] & 3u;
            const uint16_t known = child[prefix * 4 + c];
            if (known != 0) {
                prefix = known;
                continue;
            }
            out.Put(prefix, width);
            if (next < 4096) {
                child[prefix * 4 + c] = uint16_t(next);
                if (next == (1u << width) && width < 12) ++width;
                ++next;
            } else {
                out.Put(clear, width);
                std::fill(child.begin(), child.end(), 0);
                next = 6;
                width = 3;
            }
            prefix = c;
        }
        out.Put(prefix, width);
    }
    out.Put(end, width);
    std::vector<uint8_t> data = {2};
    for (size_t at = 0; at < out.bytes.size(); at += 255) {
        const size_t n = std::min<size_t>(255, out.bytes.size() - at);
        data.push_back(uint8_t(n));
        data.insert(data.end(), out.bytes.begin() + long(at), out.bytes.begin() + long(at + n));
    }
    data.push_back(0);
    return data;
}

// A GIF of 2 to 24 frames over a screen of 1000 to 2048 pixels a side.
inline std::vector<uint8_t> MakeSeekGif(Bytes& in) {
    const int32_t w = 1000 + in.U16() % 1049, h = 1000 + in.U16() % 1049;
    const int frames = 2 + in.U8() % 23;
    std::vector<uint8_t> g = {'G', 'I', 'F', '8', '9', 'a'};
    PutLe(g, uint32_t(w), 2);
    PutLe(g, uint32_t(h), 2);
    g.insert(g.end(), {0xF1, 0, 0});  // a global table of four colours
    g.insert(g.end(), {255, 0, 0, 0, 255, 0, 0, 0, 255, 250, 250, 40});
    for (int k = 0; k < frames; ++k) {
        const uint8_t kind = in.U8();
        const uint8_t look = in.U8();
        int32_t left = 0, top = 0, fw = w, fh = h;
        int disposal = (look >> 2) & 3;
        const bool transparent = (look & 0x10) != 0;
        std::vector<uint8_t> indices;
        switch (kind % 4) {
            case 0: {  // a small rectangle anywhere
                fw = 1 + in.U8() % 32;
                fh = 1 + in.U8() % 32;
                left = int32_t(in.U16() % uint32_t(w - fw + 1));
                top = int32_t(in.U16() % uint32_t(h - fh + 1));
                for (int32_t i = 0; i < fw * fh; ++i) indices.push_back(uint8_t((i * 7 + look) % 4));
                break;
            }
            case 1:    // the whole screen restoring to previous, a few rows
            case 3: {  // the whole screen, any disposal, a few rows
                if (kind % 4 == 1) disposal = 3;
                const int32_t rows = in.U8() % 4;
                for (int32_t i = 0; i < rows * fw; ++i) indices.push_back(uint8_t((i / 5 + look) % 4));
                break;
            }
            default: {  // the whole screen in two colours, complete
                const int32_t split = int32_t(in.U16() % uint32_t(h + 1));
                indices.resize(size_t(fw) * size_t(fh));
                std::fill(indices.begin(), indices.begin() + long(size_t(split) * size_t(fw)),
                          uint8_t(look & 3));
                std::fill(indices.begin() + long(size_t(split) * size_t(fw)), indices.end(),
                          uint8_t((look >> 5) & 3));
                break;
            }
        }
        const uint8_t delay = uint8_t(in.U8() % 8);
        g.insert(g.end(), {0x21, 0xF9, 4, uint8_t((disposal << 2) | (transparent ? 1 : 0)), delay, 0,
                           uint8_t(look >> 6), 0});
        g.push_back(0x2C);
        PutLe(g, uint32_t(left), 2);
        PutLe(g, uint32_t(top), 2);
        PutLe(g, uint32_t(fw), 2);
        PutLe(g, uint32_t(fh), 2);
        g.push_back(0);
        const std::vector<uint8_t> data = LzwEncode(indices);
        g.insert(g.end(), data.begin(), data.end());
    }
    g.push_back(0x3B);
    return g;
}

// A lossless WebP bitstream of one colour however large: no transforms,
// no colour cache, five prefix codes of one symbol each, so that every
// pixel takes no bits.
inline std::vector<uint8_t> SolidLossless(int32_t w, int32_t h, const uint8_t bgra[4]) {
    BitWriter b;
    b.Put(0x2F, 8);
    b.Put(uint32_t(w - 1), 14);
    b.Put(uint32_t(h - 1), 14);
    b.Put(bgra[3] != 255 ? 1 : 0, 1);
    b.Put(0, 3);  // version
    b.Put(0, 1);  // no transform
    b.Put(0, 1);  // no colour cache
    b.Put(0, 1);  // no meta prefix codes
    const uint8_t symbols[4] = {bgra[1], bgra[2], bgra[0], bgra[3]};  // green, red, blue, alpha
    for (uint8_t s : symbols) {
        b.Put(1, 1);  // simple code
        b.Put(0, 1);  // one symbol
        b.Put(1, 1);  // of eight bits
        b.Put(s, 8);
    }
    b.Put(1, 1);  // distance: one symbol of one bit, 0
    b.Put(0, 1);
    b.Put(0, 1);
    b.Put(0, 1);
    return b.bytes;
}

inline void PutChunk(std::vector<uint8_t>& out, const char* tag, const std::vector<uint8_t>& payload) {
    out.insert(out.end(), tag, tag + 4);
    PutLe(out, uint32_t(payload.size()), 4);
    out.insert(out.end(), payload.begin(), payload.end());
    if (payload.size() % 2) out.push_back(0);
}

// An animated WebP of 2 to 24 solid frames over a canvas of 1000 to 2048
// pixels a side: small or whole, blended or not, disposed or not.
inline std::vector<uint8_t> MakeSeekWebp(Bytes& in) {
    const int32_t w = 1000 + in.U16() % 1049, h = 1000 + in.U16() % 1049;
    const int frames = 2 + in.U8() % 23;
    std::vector<uint8_t> chunks, vp8x = {0x12, 0, 0, 0};  // animation, alpha
    PutLe(vp8x, uint32_t(w - 1), 3);
    PutLe(vp8x, uint32_t(h - 1), 3);
    PutChunk(chunks, "VP8X", vp8x);
    PutChunk(chunks, "ANIM", {0, 0, 0, 0, 0, 0});
    for (int k = 0; k < frames; ++k) {
        const uint8_t kind = in.U8();
        const uint8_t look = in.U8();
        int32_t x = 0, y = 0, fw = w, fh = h;
        if (kind & 1) {
            fw = 1 + in.U8() % 64;
            fh = 1 + in.U8() % 64;
            x = int32_t(in.U16() % uint32_t(w - fw + 1)) & ~1;
            y = int32_t(in.U16() % uint32_t(h - fh + 1)) & ~1;
        }
        static const uint8_t kAlphas[4] = {255, 255, 128, 0};
        const uint8_t colour[4] = {uint8_t(look * 37), uint8_t(look * 91), uint8_t(look * 13),
                                   kAlphas[(kind >> 1) & 3]};
        std::vector<uint8_t> anmf;
        PutLe(anmf, uint32_t(x / 2), 3);
        PutLe(anmf, uint32_t(y / 2), 3);
        PutLe(anmf, uint32_t(fw - 1), 3);
        PutLe(anmf, uint32_t(fh - 1), 3);
        PutLe(anmf, 10u * (1 + (look & 7)), 3);
        // Bit 1: no blending; bit 0: dispose to background.
        anmf.push_back(uint8_t(((kind >> 3) & 2) | ((kind >> 5) & 1)));
        PutChunk(anmf, "VP8L", SolidLossless(fw, fh, colour));
        PutChunk(chunks, "ANMF", anmf);
    }
    std::vector<uint8_t> file = {'R', 'I', 'F', 'F'};
    PutLe(file, uint32_t(4 + chunks.size()), 4);
    file.insert(file.end(), {'W', 'E', 'B', 'P'});
    file.insert(file.end(), chunks.begin(), chunks.end());
    return file;
}

struct SeekStats {
    int frames = 0;    // frames played forward
    int calls = 0;     // calls checked against forward play
    int refused = 0;   // seeks refused for their work
};

// The frame a time maps to, by the player's rules.
inline int32_t FrameAtTime(const std::vector<int32_t>& keys, int32_t length, bool loop, uint32_t t) {
    const size_t n = keys.size();
    if (length == 0 || n <= 1) return 0;
    if (loop && t >= uint32_t(length)) t %= uint32_t(length);
    for (size_t i = 0; i < n; ++i)
        if (uint32_t(keys[i]) > t) return int32_t(i);
    return int32_t(n - 1);
}

inline SeekStats CheckSeeks(const std::vector<uint8_t>& file, Bytes& script, int calls, bool loop) {
    SeekStats stats;
    kthost::MemoryStream source(file.data(), file.size());
    ImageAnim* anim = ktCreateAnim(source.stream(), loop ? 1 : 0);
    if (anim == nullptr) return stats;
    int32_t width = 0, height = 0;
    const int32_t n = ktGetAnimFrameCount(anim);
    if (!ktGetAnimSize(anim, &width, &height) || n <= 0 || width <= 0 || height <= 0 ||
        uint64_t(width) * uint64_t(height) * 4 > kMaxAnimBuffer) {
        ktReleaseAnim(anim);
        return stats;
    }
    const int32_t stride = width * 4;
    const size_t bytes = size_t(stride) * size_t(height);
    std::vector<uint8_t> buffer(bytes, 0xCD);
    auto hash = [&](const std::vector<uint8_t>& px) { return PictureHash(px.data(), px.size()); };

    // Forward play, one step at a time; frames after a failed step are not
    // checked (a damaged file may close the player there).
    std::vector<uint64_t> played;
    for (int32_t k = 0; k < n; ++k) {
        if (SetAnimCurrFrame(anim, k, buffer.data(), stride) != 1) break;
        played.push_back(hash(buffer));
    }
    stats.frames = int32_t(played.size());
    const int32_t playable = int32_t(played.size());
    std::vector<int32_t> keys(size_t(n), 0);
    KT_FUZZ_CHECK(ktGetAnimKeyFrameTime(anim, keys.data(), 0, n) == 1);
    const int32_t length = ktGetAnimLength(anim);
    // A fresh player: the checks start without snapshots.
    ktReleaseAnim(anim);
    source.Rewind();
    anim = ktCreateAnim(source.stream(), loop ? 1 : 0);
    KT_FUZZ_CHECK(anim != nullptr);
    if (playable == 0) {
        ktReleaseAnim(anim);
        return stats;
    }
    bool looping = loop;
    int32_t delivered = -1;  // the frame the shared buffer holds

    // Delivers frame k into the buffer (or a fresh one) and checks it; a
    // failure must be a refusal that leaves the player able to step on.
    auto seek = [&](int32_t k, bool fresh) {
        if (k < 0 || k >= playable) return;
        const int32_t before = GetAnimCurrFrame(anim);
        std::vector<uint8_t> other;
        uint8_t* px = buffer.data();
        if (fresh) {
            other.assign(bytes, 0xCD);
            px = other.data();
        }
        if (SetAnimCurrFrame(anim, k, px, stride) == 1) {
            ++stats.calls;
            KT_FUZZ_CHECK(GetAnimCurrFrame(anim) == k);
            KT_FUZZ_CHECK(PictureHash(px, bytes) == played[size_t(k)]);
            if (!fresh) delivered = k;
            return;
        }
        ++stats.refused;
        // The player stands at the frame it reached; the buffer is not
        // written.
        const int32_t at = GetAnimCurrFrame(anim);
        KT_FUZZ_CHECK(at == before || (at >= 0 && at < playable));
        if (!fresh && before >= 0 && delivered >= 0)
            KT_FUZZ_CHECK(PictureHash(px, bytes) == played[size_t(delivered)]);
        // Never refused: the next frame, or the first.
        const int32_t step = at + 1 < playable ? at + 1 : 0;
        KT_FUZZ_CHECK(SetAnimCurrFrame(anim, step, buffer.data(), stride) == 1);
        KT_FUZZ_CHECK(PictureHash(buffer.data(), bytes) == played[size_t(step)]);
        delivered = step;
    };

    for (int c = 0; c < calls; ++c) {
        const uint8_t op = script.U8();
        const uint8_t arg = script.U8();
        const int32_t curr = GetAnimCurrFrame(anim);
        switch (op % 7) {
            case 0:  // a jump
                seek(int32_t(((uint32_t(op) << 8) | arg) % uint32_t(playable)), false);
                break;
            case 1:  // a walk backward
                for (int i = 0; i <= arg % 8; ++i) seek(GetAnimCurrFrame(anim) - 1 - (op >> 7), false);
                break;
            case 2:  // the current frame again, into a fresh buffer
                seek(curr < 0 ? 0 : curr, true);
                break;
            case 3:  // the next frame
                seek(curr + 1 < playable ? curr + 1 : 0, (arg & 1) != 0);
                break;
            case 4: {  // by time, looping or not
                looping = (op & 0x80) != 0;
                KT_FUZZ_CHECK(ktSetAnimLoop(anim, looping ? 1 : 0) == 1);
                const uint32_t t = uint32_t(arg) * (1u + ((op >> 3) & 15)) +
                                   ((op & 0x40) ? uint32_t(length) : 0);
                const int32_t k = FrameAtTime(keys, length, looping, t);
                if (k >= playable) break;
                if (ktUpdateAnim(anim, t, buffer.data(), stride) == 1) {
                    ++stats.calls;
                    KT_FUZZ_CHECK(GetAnimCurrFrame(anim) == k);
                    // Also when nothing was written: the buffer kept the frame.
                    KT_FUZZ_CHECK(PictureHash(buffer.data(), bytes) == played[size_t(k)]);
                    delivered = k;
                } else {
                    ++stats.refused;
                    const int32_t at = GetAnimCurrFrame(anim);
                    KT_FUZZ_CHECK(at == curr || (at >= 0 && at < playable));
                    if (delivered >= 0)
                        KT_FUZZ_CHECK(PictureHash(buffer.data(), bytes) == played[size_t(delivered)]);
                }
                break;
            }
            case 5:  // a new player in between
                ktReleaseAnim(anim);
                delivered = -1;
                source.Rewind();
                anim = ktCreateAnim(source.stream(), looping ? 1 : 0);
                KT_FUZZ_CHECK(anim != nullptr);
                break;
            default:  // a short step back and forth
                seek(curr - 1 - (arg % 3), false);
                seek(curr, (arg & 4) != 0);
                break;
        }
    }
    KT_FUZZ_CHECK(ktGetAnimFrameCount(anim) == n);
    ktReleaseAnim(anim);
    return stats;
}

inline SeekStats RunAnimSeek(const uint8_t* data, size_t size) {
    Bytes in(data, size);
    const uint8_t mode = in.U8();
    const int calls = in.U8() % 65;
    const uint8_t* script = in.Rest();
    in.Skip(size_t(calls) * 2);
    Bytes ops(script, size_t(in.Rest() - script));
    std::vector<uint8_t> file;
    switch (mode & 3) {
        case 0: file = MakeSeekGif(in); break;
        case 1: file = MakeSeekWebp(in); break;
        default: file.assign(in.Rest(), in.Rest() + in.Left()); break;
    }
    return CheckSeeks(file, ops, calls, (mode & 4) != 0);
}

}  // namespace ktfuzz
