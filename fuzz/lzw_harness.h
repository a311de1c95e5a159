// The body of fuzz_gif_lzw: every image of a GIF decoded twice, by giflib's
// DGifGetLine and by the library's own LZW decoder, row by row in data
// order, over the same bytes. The rows both complete must be equal, and the
// library's decoder must get at least as far as giflib, except from the
// first code where the two read GIF differently on purpose: a code while
// the table is full without a clear code (giflib stops) and a code beyond
// the next free entry (giflib decodes it into arbitrary indices).
// Shared by the fuzz target and the internal LZW suite, which runs it over
// the bundled GIFs; it calls a piece behind the exports, so it is not part
// of harness.h.
#pragma once

#include <gif_lib.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "anim/gif_lzw.h"
#include "fuzz/harness.h"

namespace ktfuzz {

struct GifMemory {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
};

inline int ReadGifMemory(GifFileType* gif, GifByteType* out, int n) {
    auto* m = static_cast<GifMemory*>(gif->UserData);
    if (n <= 0 || m->size - m->pos < size_t(n)) return 0;
    std::memcpy(out, m->data + m->pos, size_t(n));
    m->pos += size_t(n);
    return n;
}

// Reads records up to the next image descriptor; false at the end or on
// an error.
// An image's sub-blocks through giflib's DGifGetCodeNext, the first one
// already read by DGifGetCode together with the code size.
class GiflibBlocks : public GifBlockReader {
public:
    GiflibBlocks(GifFileType* gif, uint8_t* first) : gif_(gif), block_(first) {}
    bool Next(const uint8_t** data, int32_t* size) override {
        if (started_ && DGifGetCodeNext(gif_, &block_) == GIF_ERROR) return false;
        started_ = true;
        *data = block_ != nullptr ? block_ + 1 : nullptr;
        *size = block_ != nullptr ? block_[0] : 0;
        return true;
    }

private:
    GifFileType* gif_;
    uint8_t* block_;
    bool started_ = false;
};

inline bool NextImage(GifFileType* gif) {
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) return false;
        if (type == IMAGE_DESC_RECORD_TYPE) {
            if (DGifGetImageDesc(gif) == GIF_ERROR) return false;
            GifFreeSavedImages(gif);
            gif->ImageCount = 0;
            return true;
        }
        if (type != EXTENSION_RECORD_TYPE) return false;
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return false;
        while (block != nullptr)
            if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
    }
}

inline void RunGifLzw(const uint8_t* data, size_t size) {
    constexpr uint64_t kMaxPixels = uint64_t(1) << 22;
    constexpr int kMaxImages = 8;
    static uint32_t identity[256];
    for (uint32_t i = 0; i < 256; ++i) identity[i] = i;

    GifMemory ma{data, size}, mb{data, size};
    int error = 0;
    GifFileType* a = DGifOpen(&ma, ReadGifMemory, &error);
    GifFileType* b = DGifOpen(&mb, ReadGifMemory, &error);
    GifLzw lzw;
    std::vector<GifByteType> row;
    std::vector<uint32_t> ours;
    for (int image = 0; a != nullptr && b != nullptr && image < kMaxImages; ++image) {
        const bool inA = NextImage(a), inB = NextImage(b);
        KT_FUZZ_CHECK(inA == inB);
        if (!inA) break;
        const int w = a->Image.Width, h = a->Image.Height;
        KT_FUZZ_CHECK(w == b->Image.Width && h == b->Image.Height);
        if (w <= 0 || h <= 0 || uint64_t(w) * uint64_t(h) > kMaxPixels) break;

        // giflib, row by row, until a row fails.
        row.assign(size_t(w) * size_t(h), 0);
        int rowsA = 0;
        while (rowsA < h && DGifGetLine(a, row.data() + size_t(rowsA) * size_t(w), w) != GIF_ERROR)
            ++rowsA;

        int codeSize = 0;
        GifByteType* first = nullptr;
        if (DGifGetCode(b, &codeSize, &first) == GIF_ERROR) break;
        GiflibBlocks blocks(b, first);
        ours.assign(size_t(w) * size_t(h), 0xFFFFFFFFu);
        LzwTarget t;
        t.pixels = ours.data();
        t.pitch = size_t(w);
        t.width = w;
        t.height = h;
        t.colours = identity;
        t.colourCount = 256;
        const LzwOutcome o = lzw.Decode(codeSize, blocks, t);
        const int rowsB = o.result == LzwResult::Complete ? h : int(o.pixels / uint64_t(w));
        const int usual = int(std::min<uint64_t>(o.firstUnusual / uint64_t(w), uint64_t(h)));
        const int both = std::min(std::min(rowsA, rowsB), usual);
        for (size_t i = 0; i < size_t(both) * size_t(w); ++i) KT_FUZZ_CHECK(ours[i] == row[i]);
        KT_FUZZ_CHECK(rowsB >= std::min(rowsA, usual));
        // Rows the data broke off in stay undrawn.
        for (size_t i = size_t(rowsB) * size_t(w); i < ours.size(); ++i)
            KT_FUZZ_CHECK(ours[i] == 0xFFFFFFFFu);
        // giflib is left inside an image it could not finish; ours after a
        // failed read.
        if (rowsA < h || o.result == LzwResult::ReadFailed) break;
    }
    DGifCloseFile(a, &error);
    DGifCloseFile(b, &error);
}

}  // namespace ktfuzz
