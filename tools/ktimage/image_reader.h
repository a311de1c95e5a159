// Reading images through the decoder and animation exports: headers, a
// frame by index, the frame shown at a time, and what a container wraps.
#pragma once

#include <string>
#include <vector>

#include "ktimage.h"
#include "tools/ktimage/container_meta.h"
#include "tools/ktimage/formats.h"
#include "tools/ktimage/picture.h"
#include "tools/ktimage/source.h"

namespace ktool {

// RAII over a decoder record.
class Decoder {
public:
    Decoder() { ktCreateDecoder(&rec_); }
    ~Decoder() { ktDestroyDecoder(&rec_); }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ImageDecoder* operator->() { return &rec_; }
    ImageDecoder* get() { return &rec_; }

private:
    ImageDecoder rec_;
};

// RAII over an animation player.
class Anim {
public:
    explicit Anim(ImageAnim* anim) : anim_(anim) {}
    ~Anim() {
        if (anim_ != nullptr) ktReleaseAnim(anim_);
    }
    Anim(const Anim&) = delete;
    Anim& operator=(const Anim&) = delete;
    ImageAnim* get() const { return anim_; }

private:
    ImageAnim* anim_;
};

// "1 frame", "15 frames".
std::string FrameCountText(int n);

// The frames the tool can deliver by index: a GIF's own, 1 for any other
// file. A container's picture is its frame 0; its timeline is the host's.
int DeliverableFrames(Format format, int recordFrameCount);

// The format of the file, or a FileError saying why it has none.
Format RequireFormat(Source& src);

// What a container wraps, outermost first (the container itself excluded),
// as far as the magic bytes tell; imageAt: where the last of them starts in
// the file.
std::vector<Format> WrappedChain(Source& src, uint64_t* imageAt = nullptr);

// The innermost format: the file's own, or what its containers wrap.
Format ImageFormat(Format outer, const std::vector<Format>& chain);
Format ImageFormat(Source& src, Format outer);

// Refuses sizes the decoders will not draw, before a buffer is allocated.
void CheckDrawable(int width, int height, Format image);

// Reads the header through the decoder exports; a FileError says why not.
void ReadHeader(Source& src, Decoder& dec, Format format, Format image);

// The header of a file read frame by frame: its format, what it draws and
// how many frames it delivers by index. Only a GIF itself delivers frames by
// index; a container's timeline is for the host, its picture is frame 0.
struct FrameSource {
    Format format;
    Format image;
    int frameCount;       // frames delivered by index
    int timelineEntries;  // a container's timeline, 0 for other files
};

FrameSource ReadFrameHeader(Source& src, Decoder& dec);

// One decoded picture and where it came from.
struct Decoded {
    Picture picture;
    Format format = Format::Unknown;       // the file's own
    Format imageFormat = Format::Unknown;  // what is drawn (inside containers)
    int frameIndex = 0;                    // the frame delivered
    int frameCount = 0;                    // frames the decoder can deliver
    ContainerMeta container;               // the container's metadata, if any
};

// The size of the picture the file draws, from its header; false when the
// header cannot be read.
bool ReadPictureSize(Source& src, int& width, int& height);

// A container's metadata alone, from its header.
ContainerMeta ReadContainerMeta(Source& src);

// Frame `index` through the decoder exports (GIF frames come composited).
Decoded DecodeFrame(Source& src, int index);

// The frame shown at `time` (hundredths of a second) through the animation
// exports.
Decoded DecodeAtTime(Source& src, uint32_t time, bool loop);

}  // namespace ktool
