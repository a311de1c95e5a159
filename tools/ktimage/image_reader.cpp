/*
 * Turns a Source into checked headers and decoded pictures, wording failures as FileErrors. The
 * magic bytes settle the format first, nested containers are followed to find what is really
 * drawn, and the library then fills the decoder record from the header. Sizes in that record are
 * checked before a buffer is allocated, and the frame decode writes into that buffer last. A frame
 * by index goes through the decoder record, a frame by time through the animation player, each
 * starting from the rewound source. When a header read fails, the file's own bytes are looked at
 * again for a more exact message.
 */
#include "tools/ktimage/image_reader.h"

#include <cstring>

#include "tools/ktimage/errors.h"

namespace ktool {

namespace {

// Limits the library applies to decoding; checked up front so that the tool
// can say "too large" instead of a bare decode failure.
constexpr int kMaxSide = 16383;
constexpr int kMaxGifSide = 4096;
// Nesting depth followed when naming what a container wraps, the depth the
// library reads.
constexpr int kMaxNesting = 8;
// A WebP animation's canvas is played up to kMaxGifSide a side.

// The GIF logical screen from the file's own header (bytes 6 to 9), so that
// a screen beyond the player's limit is named as such.
void CheckGifScreen(Source& src) {
    // A shorter head has no complete size to check; the header read is left to report it.
    if (src.headSize() < 10) return;
    int w = Le16(src.head() + 6);
    int h = Le16(src.head() + 8);
    // The test in front matters because CheckDrawable also refuses sizes of 0: a screen of 0 x 0
    // passes here and is left to the header read.
    if (w > kMaxGifSide || h > kMaxGifSide) CheckDrawable(w, h, Format::Gif);
}

// The limits a WebP file's own headers break, at `at` in the source (the
// file, or the image inside a container): its canvas. (Its RIFF size has no
// limit: the library reads a WebP from the stream as it needs it.)
void CheckWebpLimits(Source& src, uint64_t at) {
    uint8_t h[30];
    size_t n = src.ReadAt(at, h, sizeof h);
    // Thirty bytes are the RIFF header (12), a chunk header (8) and the VP8X payload (10). A WebP
    // without that chunk, or one cut shorter, is not judged here.
    if (n < 30 || std::memcmp(h + 12, "VP8X", 4) != 0) return;
    // The canvas sides are stored less one in three little-endian bytes: FF 0F 00 is 4095, so the
    // side is 4096, which an animation may just have.
    const int w = int(h[24] | h[25] << 8 | h[26] << 16) + 1;
    const int hgt = int(h[27] | h[28] << 8 | h[29] << 16) + 1;
    const bool animated = (h[20] & 0x02) != 0;
    const int limit = animated ? kMaxGifSide : kMaxSide;
    if (w > limit || hgt > limit) {
        throw FileError{"too large: " + std::to_string(w) + " x " + std::to_string(hgt) +
                        (animated ? " canvas (WebP animations are played up to "
                                  : " canvas (WebP is decoded up to ") +
                        std::to_string(limit) + " x " + std::to_string(limit) + ")"};
    }
}

}  // namespace

std::string FrameCountText(int n) { return std::to_string(n) + (n == 1 ? " frame" : " frames"); }

// A record count of 0 means different things: a still WebP or PNG delivers 1 picture, but a GIF
// stays at 0, which callers treat as holding no image. A container with 12 timeline entries
// delivers 1.
int DeliverableFrames(Format format, int recordFrameCount) {
    if ((format == Format::Webp || format == Format::Png) && recordFrameCount > 0)
        return recordFrameCount;
    return format == Format::Gif ? recordFrameCount : 1;
}

Format RequireFormat(Source& src) {
    Format f = Sniff(src.head(), src.headSize());
    if (f != Format::Unknown) return f;
    if (src.headSize() == 0) throw FileError{"not a supported format: the file is empty"};
    // A file that stops partway through a known signature is called damaged, not unsupported. The
    // empty file is dealt with before this, so there is at least one byte to compare.
    if (src.headSize() < 8 && IsSignaturePrefix(src.head(), src.headSize())) {
        throw FileError{"damaged or truncated: the file ends inside its signature"};
    }
    throw FileError{"not a supported format (BMP, PNG, JPEG, GIF, WebP or WRZ expected)"};
}

std::vector<Format> WrappedChain(Source& src, uint64_t* imageAt) {
    std::vector<Format> chain;
    if (imageAt != nullptr) *imageAt = 0;
    // A container's offsets count from its base, the position 0 of the
    // stream it is read through; its header need not stand there (after a
    // dataOffset of 0 the wrapped image follows the header, base unchanged).
    uint64_t base = 0, header = 0;
    // Example: a first header at 0 with offset 64 puts the inner image at 64 and moves the base
    // there, so an offset of 40 in that inner container means 104. With a first offset of 0 the
    // inner image is at 20 and the base stays 0, so the same 40 would mean 40.
    for (int depth = 0; depth < kMaxNesting; ++depth) {
        uint8_t bytes[20];
        // A header cut short ends the walk with what was found so far, which may be an empty
        // chain; ImageFormat turns that into Unknown.
        if (src.ReadAt(header, bytes, 20) != 20) break;
        uint32_t offset = Le32(bytes + 16);
        uint64_t inner = offset == 0 ? header + 20 : base + offset;
        uint8_t peek[12];
        // ReadAt fills peek before Sniff's body runs, and its return value tells Sniff how many
        // bytes count, so a short read near the end of the file is not taken for twelve bytes.
        Format f = Sniff(peek, src.ReadAt(inner, peek, 12));
        chain.push_back(f);
        if (imageAt != nullptr) *imageAt = inner;
        if (f != Format::Wrz) break;
        base += offset;
        header = inner;
    }
    return chain;
}

Format ImageFormat(Format outer, const std::vector<Format>& chain) {
    if (outer != Format::Wrz) return outer;
    // The last entry can itself be Wrz, when the walk hit its depth limit or an inner header was
    // cut short.
    return chain.empty() ? Format::Unknown : chain.back();
}

Format ImageFormat(Source& src, Format outer) {
    return outer == Format::Wrz ? ImageFormat(outer, WrappedChain(src)) : outer;
}

void CheckDrawable(int width, int height, Format image) {
    if (width <= 0 || height <= 0) {
        throw FileError{"damaged: the header gives a size of " + std::to_string(width) + " x " +
                        std::to_string(height)};
    }
    // The limits are inclusive: a GIF side of 4096 passes and 4097 is refused, as are 16383 and
    // 16384 for the other formats.
    int limit = image == Format::Gif ? kMaxGifSide : kMaxSide;
    if (width > limit || height > limit) {
        throw FileError{"too large: " + std::to_string(width) + " x " + std::to_string(height) +
                        " (" + FormatTitle(image) + " is decoded up to " + std::to_string(limit) +
                        " x " + std::to_string(limit) + ")"};
    }
}

void ReadHeader(Source& src, Decoder& dec, Format format, Format image) {
    dec->stream = src.Rewound();
    // On success nothing more is checked. The rest runs only after a failure, looks for the most
    // telling reason, and ends in a throw on every path.
    if (ktReadImageInfo(dec.get())) return;
    if (format == Format::Gif) CheckGifScreen(src);
    if (format == Format::Webp) CheckWebpLimits(src, 0);
    if (format == Format::Wrz) {
        uint64_t imageAt = 0;
        const std::vector<Format> chain = WrappedChain(src, &imageAt);
        // A full chain whose last entry is still a container means the walk stopped at its limit
        // and not at an image.
        if (chain.size() == size_t(kMaxNesting) && chain.back() == Format::Wrz) {
            throw FileError{"too deeply nested: containers are read up to " +
                            std::to_string(kMaxNesting) + " levels deep"};
        }
        if (image == Format::Webp) CheckWebpLimits(src, imageAt);
    }
    if (format == Format::Wrz && image == Format::Unknown) {
        throw FileError{"damaged: the container wraps no supported image"};
    }
    throw FileError{"damaged or truncated: the " + std::string(FormatTitle(format)) +
                    " header cannot be read"};
}

FrameSource ReadFrameHeader(Source& src, Decoder& dec) {
    FrameSource header;
    header.format = RequireFormat(src);
    header.image = ImageFormat(src, header.format);
    // Done before the library reads the header, so an oversized screen is named as such whatever
    // else is wrong with the file.
    if (header.format == Format::Gif) CheckGifScreen(src);
    ReadHeader(src, dec, header.format, header.image);
    // The record's frameCount is filled by ReadHeader, so this has to follow it.
    header.frameCount = DeliverableFrames(header.format, dec->frameCount);
    header.timelineEntries = header.format == Format::Wrz ? dec->frameCount : 0;
    return header;
}

bool ReadPictureSize(Source& src, int& width, int& height) {
    Decoder dec;
    dec->stream = src.Rewound();
    // On failure width and height keep the caller's values.
    if (!ktReadImageInfo(dec.get())) return false;
    width = dec->width;
    height = dec->height;
    return true;
}

ContainerMeta ReadContainerMeta(Source& src) {
    Decoder dec;
    ReadHeader(src, dec, Format::Wrz, ImageFormat(src, Format::Wrz));
    return ContainerMeta::Copy(dec->wrzInfo);
}

Decoded DecodeFrame(Source& src, int index) {
    Decoded out;
    Decoder dec;
    const FrameSource header = ReadFrameHeader(src, dec);
    out.format = header.format;
    out.imageFormat = header.image;
    out.frameCount = header.frameCount;
    // Without this test a GIF of no frames would be reported as an index out of range.
    if (out.format == Format::Gif && out.frameCount == 0) throw FileError{"the GIF holds no image"};
    // For a container the limit is 1 whatever its timeline says: index 3 with 12 entries is
    // refused, and the message explains why the 12 do not count.
    if (index >= out.frameCount) {
        std::string timeline;
        if (header.timelineEntries > 0) {
            timeline = " (its timeline's " + std::to_string(header.timelineEntries) +
                       " entries are for the host, not frames)";
        }
        throw FileError{"frame " + std::to_string(index) + " is out of range: the file has " +
                        FrameCountText(out.frameCount) + timeline};
    }
    CheckDrawable(dec->width, dec->height, out.imageFormat);
    out.picture = AllocatePicture(dec->width, dec->height);
    out.container = ContainerMeta::Copy(dec->wrzInfo);
    // The record must point at the buffer before the frame is read; the stride tells the library
    // how far apart the rows lie.
    dec->pixels = out.picture.pixels.data();
    dec->stride = out.picture.stride();
    if (!ktReadImageFrame(dec.get(), index)) {
        throw FileError{"damaged or truncated: " +
                        (out.frameCount > 1 ? "frame " + std::to_string(index)
                                            : std::string("the image")) +
                        " cannot be decoded"};
    }
    out.frameIndex = index;
    return out;
}

Decoded DecodeAtTime(Source& src, uint32_t time, bool loop) {
    Decoded out;
    out.format = RequireFormat(src);
    // A PNG needs an animation of its own (the record's frame count).
    bool animatedPng = false;
    if (out.format == Format::Png) {
        Decoder dec;
        dec->stream = src.Rewound();
        // This decoder is gone at the end of the block, before the player below starts over on the
        // rewound source.
        animatedPng = ktReadImageInfo(dec.get()) && dec->frameCount > 0;
    }
    if (out.format != Format::Gif && out.format != Format::Webp && !animatedPng) {
        throw FileError{"--time needs a GIF, a WebP or an animated PNG; this is " +
                        std::string(FormatTitle(out.format))};
    }
    out.imageFormat = out.format;
    if (out.format == Format::Gif) CheckGifScreen(src);
    Anim anim(ktCreateAnim(src.Rewound(), loop ? 1 : 0));
    if (anim.get() == nullptr) {
        throw FileError{"damaged or truncated: the " + std::string(FormatTitle(out.format)) +
                        " cannot be opened"};
    }
    int32_t width = 0, height = 0;
    if (!ktGetAnimSize(anim.get(), &width, &height)) {
        throw FileError{"damaged or truncated: the " + std::string(FormatTitle(out.format)) +
                        "'s frames cannot be read"};
    }
    out.frameCount = ktGetAnimFrameCount(anim.get());
    if (out.frameCount == 0) throw FileError{"the GIF holds no image"};
    // Passing Gif selects the player's limit of 4096 a side for WebP and PNG animations as well.
    CheckDrawable(width, height, Format::Gif);
    out.picture = AllocatePicture(width, height);
    if (!ktUpdateAnim(anim.get(), time, out.picture.pixels.data(), out.picture.stride())) {
        throw FileError{"damaged or truncated: the frame at time " + std::to_string(time) +
                        " cannot be decoded"};
    }
    // Asked after the update, since the update is what settles the frame for `time`.
    out.frameIndex = GetAnimCurrFrame(anim.get());
    return out;
}

}  // namespace ktool
