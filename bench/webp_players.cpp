// WebP players at a host's scale, through the exports:
//   webp_players open [FRAMES...]   time to open animations of FRAMES tiny
//                                   frames (ktCreateAnim, ktReadImageInfo)
//   webp_players memory             heap held per player between calls, for
//                                   many emoticon players and a few clip
//                                   players, each played forward once
// Inputs are made here with libwebp's encoders. Run it against another
// build of the library with LD_LIBRARY_PATH to compare.
#include <malloc.h>
#include <webp/encode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_inputs.h"
#include "ktimage.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A read-only stream over bytes the host holds once for all its players.
struct View {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    ImageStream stream{};

    // The table stores this as its user pointer, so a View must stay at the address where it was
    // built; a copy's callbacks would still move the original's pos.
    View(const Bytes& bytes) : data(bytes.data()), size(bytes.size()) {
        stream = {Read, Write, Tell, Seek, Extra, this};
    }
    static int32_t Read(void* u, void* buffer, int32_t count) {
        auto* v = static_cast<View*>(u);
        // Seek may leave pos beyond the end, and without this test size - pos would wrap to a huge
        // count.
        if (count <= 0 || v->pos >= v->size) return 0;
        const size_t n = std::min(size_t(count), v->size - v->pos);
        std::memcpy(buffer, v->data + v->pos, n);
        v->pos += n;
        return int32_t(n);
    }
    static int32_t Write(void*, void*, int32_t) { return 0; }
    static int32_t Tell(void* u) { return int32_t(static_cast<View*>(u)->pos); }
    // Whence 0 counts from the start, any other value from the current position. The sum is formed
    // in 64 bits and negative targets become 0: from pos 10, an offset of -30 ends at 0. A target
    // past the end is kept, and Read then returns 0.
    static int32_t Seek(void* u, int32_t offset, int32_t whence) {
        auto* v = static_cast<View*>(u);
        const int64_t target = whence == 0 ? offset : int64_t(v->pos) + offset;
        v->pos = size_t(std::max<int64_t>(target, 0));
        return int32_t(v->pos);
    }
    static int32_t Extra(void*) { return 0; }
};

void Put24(Bytes& b, uint32_t v) {
    for (int i = 0; i < 3; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// The stored size leaves out the pad byte that brings odd payloads to an even length; readers have
// to add it when they step to the next chunk.
void PutChunk(Bytes& b, const char* tag, const Bytes& payload) {
    b.insert(b.end(), tag, tag + 4);
    const uint32_t n = uint32_t(payload.size());
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(n >> (8 * i)));
    b.insert(b.end(), payload.begin(), payload.end());
    if (n & 1) b.push_back(0);
}

struct Frame {
    // x and y have to be even, because ANMF stores them halved.
    int x, y, w, h;
    bool blend, dispose;
    Bytes chunks;  // ALPH and VP8, or VP8 or VP8L
};

// The chunks after the RIFF header (and VP8X) of a one-image WebP.
Bytes ImageChunks(const uint8_t* file, size_t size) {
    Bytes out;
    // Begins after the 12-byte RIFF header and steps over 8 header bytes, the payload and its pad
    // byte. The end is clamped to size, so a length field that is too large cannot carry the copy
    // past the buffer.
    for (size_t pos = 12; pos + 8 <= size;) {
        const uint32_t n = uint32_t(file[pos + 4]) | uint32_t(file[pos + 5]) << 8 |
                           uint32_t(file[pos + 6]) << 16 | uint32_t(file[pos + 7]) << 24;
        const size_t end = std::min(size, pos + 8 + n + (n & 1));
        // VP8X describes a whole file, and Animation writes its own; inside a frame only the image
        // chunks belong.
        if (std::memcmp(file + pos, "VP8X", 4) != 0) out.insert(out.end(), file + pos, file + end);
        pos = end;
    }
    return out;
}

// Returns only the image chunks, ready for Frame::chunks, or nothing when a libwebp call fails.
// For lossless, quality sets the effort spent on compression and not the fidelity, so 25 with
// method 0 is a quick encode that still keeps the visible pixels exact.
Bytes Encode(const Bytes& px, int w, int h, bool lossless) {
    WebPConfig config;
    WebPPicture picture;
    if (!WebPConfigInit(&config) || !WebPPictureInit(&picture)) return {};
    config.lossless = lossless ? 1 : 0;
    config.quality = lossless ? 25.0f : 75.0f;
    config.method = lossless ? 0 : 4;
    // Makes the import keep ARGB pixels, which the lossless encoder needs; for lossy, WebPEncode
    // converts them to YUV itself.
    picture.use_argb = 1;
    picture.width = w;
    picture.height = h;
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    Bytes out;
    if (WebPPictureImportBGRA(&picture, px.data(), w * 4) && WebPEncode(&config, &picture))
        out = ImageChunks(writer.mem, writer.size);
    WebPPictureFree(&picture);
    WebPMemoryWriterClear(&writer);
    return out;
}

Bytes Animation(int width, int height, const std::vector<Frame>& frames) {
    Bytes vp8x = {0x12, 0, 0, 0};  // animation, alpha
    Put24(vp8x, uint32_t(width - 1));
    Put24(vp8x, uint32_t(height - 1));
    Bytes body = {'W', 'E', 'B', 'P'};
    PutChunk(body, "VP8X", vp8x);
    PutChunk(body, "ANIM", {0, 0, 0, 0, 0, 0});
    for (const Frame& f : frames) {
        Bytes anmf;
        // Offsets are halved and sizes reduced by one: a 48 x 48 frame at x = 14 is stored as 7
        // and 47.
        Put24(anmf, uint32_t(f.x / 2));
        Put24(anmf, uint32_t(f.y / 2));
        Put24(anmf, uint32_t(f.w - 1));
        Put24(anmf, uint32_t(f.h - 1));
        // Every frame lasts 40 ms, whichever input is being built.
        Put24(anmf, 40);
        // Bit 1 means do not blend, bit 0 means dispose to background. A blended, disposed frame
        // gets 1, and a plain replacing frame gets 2.
        anmf.push_back(uint8_t((f.blend ? 0 : 2) | (f.dispose ? 1 : 0)));
        anmf.insert(anmf.end(), f.chunks.begin(), f.chunks.end());
        PutChunk(body, "ANMF", anmf);
    }
    Bytes file = {'R', 'I', 'F', 'F'};
    const uint32_t n = uint32_t(body.size());
    for (int i = 0; i < 4; ++i) file.push_back(uint8_t(n >> (8 * i)));
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

// A crop of a larger photo-like image: successive frames pan over it.
Bytes Crop(const Bytes& big, int bigWidth, int x, int y, int w, int h) {
    // The rectangle must lie inside big, as the rows are copied without a bounds check; the
    // callers size their source image for the last frame.
    Bytes px(size_t(w) * h * 4);
    for (int r = 0; r < h; ++r)
        std::memcpy(&px[size_t(r) * w * 4], &big[(size_t(y + r) * bigWidth + x) * 4], size_t(w) * 4);
    return px;
}

// 300 opaque 480 x 270 frames covering the canvas, as cut from a video.
Bytes Clip(bool lossless) {
    const int w = 480, h = 270, frames = 300;
    // Room for the pan: frame 299 starts at x = 299, y = 149 and ends at 779 x 419, inside the 780
    // x 570 source.
    const int bigW = w + frames, bigH = h + frames;
    const Bytes big = ktbench::MakeImage(ktbench::Content::Photo, bigW, bigH, false);
    std::vector<Frame> fs;
    for (int i = 0; i < frames; ++i)
        fs.push_back({0, 0, w, h, false, false, Encode(Crop(big, bigW, i, i / 2, w, h), w, h, lossless)});
    return Animation(w, h, fs);
}

// 24 frames on 96 x 96: a full first frame, then blended sub-rectangles with
// transparent corners, every other one disposed.
Bytes Emoticon(bool lossless) {
    const int w = 96, h = 96;
    const Bytes big = ktbench::MakeImage(ktbench::Content::Photo, 256, 256, true);
    std::vector<Frame> fs;
    fs.push_back({0, 0, w, h, false, false, Encode(Crop(big, 256, 0, 0, w, h), w, h, lossless)});
    for (int i = 1; i < 24; ++i) {
        // The remainders stay in 0 to 47, so a 48-pixel frame always fits the 96-pixel canvas. For
        // i = 4, 56 and 88 wrap to 8 and 40.
        const int fw = 48, fh = 48, x = (i * 14) % (w - fw), y = (i * 22) % (h - fh);
        Bytes px = Crop(big, 256, i * 5, i * 3, fw, fh);
        // Clears the alpha outside a circle of radius 24 around (24, 24): the corner (0, 0) gives
        // 1152, more than 576, and turns transparent, while (0, 24) gives exactly 576 and stays.
        // The colour bytes are left as they were.
        for (int r = 0; r < fh; ++r)
            for (int c = 0; c < fw; ++c)
                if ((r - 24) * (r - 24) + (c - 24) * (c - 24) > 24 * 24) px[(size_t(r) * fw + c) * 4 + 3] = 0;
        fs.push_back({x & ~1, y & ~1, fw, fh, true, i % 2 == 0, Encode(px, fw, fh, lossless)});
    }
    return Animation(w, h, fs);
}

// N frames of one lossless pixel each, each shown for 10 ms.
Bytes TinyFrames(int n) {
    const Bytes px = {10, 20, 30, 255};
    // Encoded once and copied into all n frames, so large counts cost no further encoding.
    const Bytes pixel = Encode(px, 1, 1, true);
    std::vector<Frame> fs(size_t(n), Frame{0, 0, 1, 1, false, false, pixel});
    return Animation(1, 1, fs);
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int Open(const std::vector<int>& counts) {
    std::printf("frames\tfile bytes\tktCreateAnim s\tktReadImageInfo s\n");
    for (int n : counts) {
        const Bytes file = TinyFrames(n);
        View a(file);
        auto t0 = std::chrono::steady_clock::now();
        ImageAnim* anim = ktCreateAnim(&a.stream, 1);
        const double create = Seconds(t0);
        const int32_t frames = anim ? ktGetAnimFrameCount(anim) : -1;
        ktReleaseAnim(anim);
        // A second View, because the first one's position has been moved by ktCreateAnim.
        View b(file);
        ImageDecoder d;
        ktCreateDecoder(&d);
        d.stream = &b.stream;
        // Restarted here so that creating the decoder stays out of the measured time.
        t0 = std::chrono::steady_clock::now();
        const int info = ktReadImageInfo(&d);
        const double read = Seconds(t0);
        const int32_t decoded = d.frameCount;
        ktDestroyDecoder(&d);
        // The row is marked when either call failed or reports a count other than n, since its
        // times would then not describe a full open.
        std::printf("%d\t%zu\t%.3f\t%.3f%s\n", n, file.size(), create, read,
                    frames == n && info && decoded == n ? "" : "\t(frame count wrong)");
    }
    return 0;
}

// glibc counts blocks it maps separately in hblkhd and not in uordblks, so large buffers show up
// only in the sum.
size_t HeapInUse() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// Per player: heap held after it was opened and played forward through
// every frame once (all players alive together), against the goal.
void Players(const char* name, const Bytes& file, int players, int32_t width, int32_t height) {
    const int64_t canvas = int64_t(width) * height * 4;
    std::vector<View> views;
    // Required for correctness: growing the vector would move the Views while their stream tables
    // still point at the old addresses.
    views.reserve(size_t(players));
    for (int i = 0; i < players; ++i) views.emplace_back(file);
    std::vector<ImageAnim*> anims(size_t(players), nullptr);
    // One output buffer serves all players. Like the Views and the pointer array, it is allocated
    // before the first reading and so is not charged to the players.
    Bytes buffer(static_cast<size_t>(canvas));
    malloc_trim(0);
    const size_t before = HeapInUse();
    int32_t frames = 0;
    bool ok = true;
    for (int i = 0; i < players; ++i) {
        anims[size_t(i)] = ktCreateAnim(&views[size_t(i)].stream, 1);
        if (anims[size_t(i)] == nullptr) {
            ok = false;
            break;
        }
        frames = ktGetAnimFrameCount(anims[size_t(i)]);
        // The call stands before && ok so that playback goes on after a failed frame and each
        // player is taken through all its frames.
        for (int32_t k = 0; k < frames; ++k)
            ok = SetAnimCurrFrame(anims[size_t(i)], k, buffer.data(), width * 4) && ok;
    }
    // Has to be read before the release loop, while all the players still hold their memory.
    const size_t after = HeapInUse();
    for (ImageAnim* a : anims) ktReleaseAnim(a);
    // The largest frame's encoded bytes: the biggest ANMF payload.
    int64_t largest = 0;
    // Walks the top-level chunks from behind the RIFF header. The size found includes the 16 bytes
    // of frame fields at the start of each ANMF payload.
    for (size_t pos = 12; pos + 8 <= file.size();) {
        const uint32_t n = uint32_t(file[pos + 4]) | uint32_t(file[pos + 5]) << 8 |
                           uint32_t(file[pos + 6]) << 16 | uint32_t(file[pos + 7]) << 24;
        if (std::memcmp(&file[pos], "ANMF", 4) == 0) largest = std::max<int64_t>(largest, n);
        pos += 8 + n + (n & 1);
    }
    const double per = double(after - before) / players;
    std::printf("%-22s %4d players %4d frames  file %8zu  canvas %7lld  largest frame %7lld  "
                "held per player %9.0f  (canvas + largest + 32 KiB = %lld)%s\n",
                name, players, frames, file.size(), (long long)canvas, (long long)largest, per,
                (long long)(canvas + largest + 32768), ok ? "" : "  FAILED");
}

int Memory() {
    // The file is a temporary that lives until Players returns, so the Views' borrowed pointers
    // hold for the whole run. The canvas is 36864 bytes here and 518400 for the clips.
    Players("webp emoticon lossy", Emoticon(false), 500, 96, 96);
    Players("webp emoticon lossless", Emoticon(true), 500, 96, 96);
    Players("webp clip lossy", Clip(false), 20, 480, 270);
    Players("webp clip lossless", Clip(true), 20, 480, 270);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "open") {
        std::vector<int> counts;
        for (int i = 2; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
        // The second default is four times the first, so a cost proportional to the frame count
        // shows as a fourfold time.
        if (counts.empty()) counts = {50000, 200000};
        return Open(counts);
    }
    if (mode == "memory") return Memory();
    std::fprintf(stderr, "usage: webp_players open [FRAMES...] | memory\n");
    return 2;
}
