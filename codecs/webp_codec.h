// WebP reading (WebpCodec) and lossless writing (WriteWebp) through libwebp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/image_codec.h"

// Largest RIFF file the reader holds in memory: the 8-byte RIFF header plus
// the size its header gives. A file that claims more is refused at the
// header read. Memory grows with the bytes that really arrive, so a claim
// the stream does not back costs nothing.
constexpr uint32_t kMaxWebpFileBytes = 64u << 20;

// Settings of the writer: lossless, with the colour of transparent pixels
// kept, at libwebp's fastest method.
constexpr int kWebpWriteMethod = 0;
constexpr float kWebpWriteQuality = 25.0f;

// True when the first four of the eight peeked bytes are "RIFF". Whether the
// RIFF file holds a WebP image is the header read's business.
bool IsRiffSignature(const uint8_t* bytes);

// A WebP file held in memory. Its buffer grows by realloc and is never
// cleared first: every byte in it came from the stream.
class WebpFile {
public:
    WebpFile() = default;
    WebpFile(const WebpFile&) = delete;
    WebpFile& operator=(const WebpFile&) = delete;
    ~WebpFile() { Release(); }

    // Reads a whole WebP file from the stream's position: "RIFF", its size
    // and "WEBP", then up to the size the RIFF header gives. What arrives
    // before the stream runs dry is kept; libwebp judges whether it is
    // enough. False for a RIFF file of another kind, a size above
    // kMaxWebpFileBytes, or no memory.
    bool Read(ImageStream* stream);
    void Release();

    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    bool Grow(size_t capacity);

    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// Writes the record's B,G,R,A rows as a lossless WebP, every pixel exact
// (fully transparent ones included). 1 on success, 0 on a refused record
// (nothing written), a write the stream refuses, or lack of memory.
int WriteWebp(ImageEncoder& encoder);

// Decodes a still WebP (lossy, lossy with alpha, lossless) straight into the
// host's buffer as B,G,R,A.
struct WebpCodec : ImageCodec {
    bool ReadInfo(ImageDecoder& decoder) override;
    bool ReadFrame(ImageDecoder& decoder) override;
    bool Close(ImageDecoder& decoder) override;

    WebpFile file;
    // The size reported to the host, which frame reads must match.
    int32_t width = 0;
    int32_t height = 0;
};
