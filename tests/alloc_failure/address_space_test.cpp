// The largest images the limits allow, decoded in a 32-bit process whose
// address space is capped at 2 GiB, as a host of the 32-bit DLL has it: the
// host's buffer and the library's own large allocations then fail where
// they would in such a host. Each file is small (a header claiming the
// largest size, then a few bytes of data), so every call must end in a
// plain result: the header read succeeds (a progressive JPEG this large is
// refused there), a frame read fails or succeeds, and the record is cleared
// by the destroy.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "gif_writer.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kttest::Put32;

constexpr uint32_t kMax = 16383;

uint32_t Load32BE(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void Store32BE(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// A PNG whose IHDR claims the largest size, its CRC mended.
Bytes LargestPng(const Bytes& png) {
    Bytes f = png;
    uint8_t* ihdr = f.data() + 8;  // length, "IHDR", width, height, ...
    Store32BE(ihdr + 8, kMax);
    Store32BE(ihdr + 12, kMax);
    const uint32_t length = Load32BE(ihdr);
    Store32BE(ihdr + 8 + length, uint32_t(crc32(0, ihdr + 4, 4 + length)));
    return f;
}

// A JPEG whose frame header claims the largest size.
Bytes LargestJpeg(const Bytes& jpeg) {
    Bytes f = jpeg;
    for (size_t i = 2; i + 9 < f.size(); ++i) {
        if (f[i] == 0xFF && (f[i + 1] == 0xC0 || f[i + 1] == 0xC1 || f[i + 1] == 0xC2)) {
            f[i + 5] = uint8_t(kMax >> 8);
            f[i + 6] = uint8_t(kMax);
            f[i + 7] = uint8_t(kMax >> 8);
            f[i + 8] = uint8_t(kMax);
            return f;
        }
    }
    return {};
}

Bytes LargestBmp(uint16_t bpp, uint32_t compression) {
    Bytes f = {'B', 'M'};
    const uint32_t palette = bpp <= 8 ? 4u << bpp : 0;
    Put32(f, 0);
    Put32(f, 0);
    Put32(f, 54 + palette);
    Put32(f, 40);
    Put32(f, kMax);
    Put32(f, kMax);
    kttest::Put16(f, 1);
    kttest::Put16(f, bpp);
    Put32(f, compression);
    for (int i = 0; i < 5; ++i) Put32(f, 0);
    f.resize(f.size() + palette, 0x40);
    for (int i = 0; i < 64; ++i) f.push_back(uint8_t(i * 5));
    return f;
}

// A GIF whose screen and one image have the largest size a player draws.
Bytes LargestGif() {
    kttest::GifWriter g(8, 8, {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 9, 9}});
    g.Control(3, 5).Image(0, 0, 8, 8, Bytes(64, 1));
    g.Control(2, 5).Image(0, 0, 8, 8, Bytes(64, 2));
    Bytes f = g.Trailer().bytes;
    auto word = [&](size_t at, uint16_t v) {
        f[at] = uint8_t(v);
        f[at + 1] = uint8_t(v >> 8);
    };
    word(6, 4096);
    word(8, 4096);
    for (size_t start : g.imageStarts) {
        word(start + 5, 4096);
        word(start + 7, 4096);
    }
    return f;
}

Bytes Wrapped(const Bytes& image) {
    WrzInfo info{};
    kthost::MemoryStream out;
    EXPECT_EQ(kttest::EncodeRaw(out.stream(), image, &info), 1);
    return out.data();
}

void DecodeUnderTheCap(const std::string& name, const Bytes& file, int wantInfo) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(file.empty());
    kthost::MemoryStream source(file);
    ImageDecoder d;
    ktCreateDecoder(&d);
    d.stream = source.stream();
    const int info = ktReadImageInfo(&d);
    EXPECT_EQ(info, wantInfo);
    EXPECT_EQ(d.state, info ? Ready : Spent);
    if (info) {
        EXPECT_GE(d.width, 4096);
        const size_t bytes = size_t(d.width) * size_t(d.height) * 4;
        // The host's own buffer may not fit either; then there is no frame.
        uint8_t* pixels = static_cast<uint8_t*>(std::malloc(bytes));
        if (pixels != nullptr) {
            d.pixels = pixels;
            d.stride = d.width * 4;
            const int frames = d.frameCount > 1 ? 2 : 1;
            for (int i = 0; i < frames; ++i) {
                const int ok = ktReadImageFrame(&d, i);
                EXPECT_EQ(d.state, ok ? Ready : Spent);
                if (!ok) break;
            }
            std::free(pixels);
        }
    }
    ktDestroyDecoder(&d);
    EXPECT_EQ(d.state, Spent);
    EXPECT_EQ(d.codec, nullptr);
}

TEST(AddressSpace, LargestHeadersUnderATwoGibCap) {
    rlimit cap{};
    cap.rlim_cur = cap.rlim_max = rlim_t(2) << 30;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &cap), 0);

    const Bytes png = kttest::ReadFile(kttest::DataPath("png/pngsuite/basn6a08.png"));
    const Bytes interlaced = kttest::ReadFile(kttest::DataPath("png/pngsuite/basi6a08.png"));
    const Bytes baseline = kttest::ReadFile(kttest::DataPath("jpeg/generated/cjpeg-q90-444.jpg"));
    const Bytes progressive =
        kttest::ReadFile(kttest::DataPath("jpeg/generated/cjpeg-prog-444.jpg"));
    const struct {
        const char* name;
        Bytes file;
        int info;
    } cases[] = {
        {"png", LargestPng(png), 1},
        {"interlaced png", LargestPng(interlaced), 1},
        {"baseline jpeg", LargestJpeg(baseline), 1},
        // Refused in the header read: its coefficients (1.5 GiB) exceed the
        // JPEG reader's 256 MiB.
        {"progressive jpeg", LargestJpeg(progressive), 0},
        {"bmp 32", LargestBmp(32, 0), 1},
        {"bmp rle8", LargestBmp(8, 1), 1},
        {"gif", LargestGif(), 1},
        {"container around png", Wrapped(LargestPng(png)), 1},
    };
    for (const auto& c : cases) DecodeUnderTheCap(c.name, c.file, c.info);

    // The player over the largest screen: open, draw, seek back, release.
    const Bytes gif = LargestGif();
    kthost::MemoryStream source(gif);
    ImageAnim* anim = ktCreateAnim(source.stream(), 1);
    ASSERT_NE(anim, nullptr);
    std::vector<uint8_t> buffer(size_t(4096) * 4096 * 4);
    SetAnimCurrFrame(anim, 1, buffer.data(), 4096 * 4);
    SetAnimCurrFrame(anim, 0, buffer.data(), 4096 * 4);
    ktUpdateAnim(anim, 7, buffer.data(), 4096 * 4);
    EXPECT_EQ(ktReleaseAnim(anim), 1);
}

}  // namespace
