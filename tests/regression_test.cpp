// Replays every input the fuzz targets ever found (tests/data/regressions/
// <target>/) through the same harness code the target runs; an input that
// breaks an expectation aborts the suite, as it crashed the fuzzer.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.h"
#include "fuzz/harness.h"
#include "fuzz/seek_harness.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

struct Target {
    const char* name;
    void (*run)(const uint8_t*, size_t);
};

const Target kTargets[] = {
    {"fuzz_decode", &ktfuzz::RunDecode},
    {"fuzz_anim", &ktfuzz::RunAnim},
    {"fuzz_container", &ktfuzz::RunContainer},
    {"fuzz_encode", &ktfuzz::RunEncode},
    {"fuzz_anim_seek", [](const uint8_t* data, size_t size) { ktfuzz::RunAnimSeek(data, size); }},
};

std::vector<fs::path> Inputs(const std::string& target) {
    std::vector<fs::path> files;
    const fs::path dir = kttest::DataPath("regressions/" + target);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return files;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

class Regression : public ::testing::TestWithParam<Target> {};

TEST_P(Regression, EverySavedInputPasses) {
    const Target& target = GetParam();
    for (const fs::path& file : Inputs(target.name)) {
        SCOPED_TRACE(file.string());
        const std::vector<uint8_t> bytes = kttest::ReadFile(file.string());
        ASSERT_FALSE(bytes.empty() && fs::file_size(file) > 0);
        target.run(bytes.data(), bytes.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, Regression, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& info) {
                             return std::string(info.param.name);
                         });

// The seeds' layouts at their simplest: the harnesses accept empty and tiny
// inputs without tripping over their own checks.
TEST(Regression, HarnessesTakeTrivialInputs) {
    const uint8_t bytes[3] = {0, 0, 0};
    for (const Target& target : kTargets)
        for (size_t size = 0; size <= sizeof bytes; ++size) target.run(bytes, size);
}

// --- Bounds on work out of proportion to a file's size ----------------------

using kttest::Append;

// A progressive JPEG of one DC scan over every component, then acScans
// first AC scans over one component each, in turn. Every scan holds a
// single data byte, so libjpeg meets the next marker at once and walks the
// rest of the scan's blocks as zeros. sampling: one byte per component.
std::vector<uint8_t> ProgressiveJpeg(int acScans, uint16_t width = 8, uint16_t height = 8,
                                     const std::vector<uint8_t>& sampling = {0x11}) {
    const uint8_t n = uint8_t(sampling.size());
    std::vector<uint8_t> f = {0xFF, 0xD8};
    Append(f, {0xFF, 0xDB, 0x00, 0x43, 0x00});
    f.insert(f.end(), 64, 1);
    Append(f, {0xFF, 0xC2, 0x00, uint8_t(8 + 3 * n), 0x08, uint8_t(height >> 8), uint8_t(height),
               uint8_t(width >> 8), uint8_t(width), n});
    for (uint8_t c = 0; c < n; ++c) Append(f, {uint8_t(c + 1), sampling[c], 0x00});
    // One one-bit code per table: DC difference category 0, AC end of band.
    for (uint8_t table : {0x00, 0x10}) {
        Append(f, {0xFF, 0xC4, 0x00, 0x14, table, 1});
        f.insert(f.end(), 15, 0);
        f.push_back(0x00);
    }
    Append(f, {0xFF, 0xDA, 0x00, uint8_t(6 + 2 * n), n});
    for (uint8_t c = 0; c < n; ++c) Append(f, {uint8_t(c + 1), 0x00});
    Append(f, {0x00, 0x00, 0x00, 0x7F});
    for (int i = 0; i < acScans; ++i)
        Append(f, {0xFF, 0xDA, 0x00, 0x08, 0x01, uint8_t(i % n + 1), 0x00, 0x01, 0x3F, 0x00, 0x7F});
    Append(f, {0xFF, 0xD9});
    return f;
}

TEST(Bounds, ProgressiveJpegScansAreCappedAt500) {
    const std::vector<uint8_t> ok = ProgressiveJpeg(499);
    const ktfuzz::Decoded at = ktfuzz::DecodeBytes(ok.data(), ok.size(), 1);
    EXPECT_EQ(at.info, 1);
    ASSERT_EQ(at.frameOk.size(), 1u);
    EXPECT_EQ(at.frameOk[0], 1);
    const std::vector<uint8_t> over = ProgressiveJpeg(500);
    EXPECT_EQ(ktfuzz::DecodeBytes(over.data(), over.size(), 1).info, 0);
}

// The header read of a progressive file reads every scan into the
// coefficient image. Images whose coefficients need more than 256 MiB are
// refused before they are allocated, and a file whose scans walk far more
// blocks than its bytes pay for stops after a few passes; the scan scripts
// of ordinary encoders on flat content (the fewest bytes per block) and a
// 50-megapixel 4:2:0 photo pass.
TEST(Bounds, ProgressiveJpegWorkFollowsTheBytesRead) {
    const std::vector<uint8_t> grey = {0x11}, ycc = {0x11, 0x11, 0x11}, ycc420 = {0x22, 0x11, 0x11};
    struct Case {
        uint16_t width, height;
        const std::vector<uint8_t>& sampling;
        int acScans;
        int info;
    } cases[] = {
        {2048, 2048, grey, 60, 1},       // 61 passes, within the free blocks
        {2048, 2048, grey, 499, 0},      // 500 passes over 65536 blocks in 5.5 KB
        {4000, 3000, ycc420, 9, 1},      // the standard progressive script's 10 scans
        {3000, 3000, ycc, 47, 1},        // 16 passes over each component
        {3000, 3000, ycc, 499, 0},
        {8160, 6120, ycc420, 9, 1},      // about 150 MiB of coefficients
        {16383, 16383, grey, 499, 0},    // 512 MiB of coefficients
        {16383, 16383, ycc, 499, 0},     // 1.5 GiB
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + ", " +
                     std::to_string(c.sampling.size()) + " components, " +
                     std::to_string(c.acScans) + " AC scans");
        const std::vector<uint8_t> file = ProgressiveJpeg(c.acScans, c.width, c.height, c.sampling);
        kthost::MemoryStream source(file);
        ImageDecoder d;
        ktCreateDecoder(&d);
        d.stream = source.stream();
        EXPECT_EQ(ktReadImageInfo(&d), c.info);
        EXPECT_EQ(d.width, c.info == 1 ? c.width : 0);
        ktDestroyDecoder(&d);
    }
}

void PngChunk(std::vector<uint8_t>& f, const char* type, const std::vector<uint8_t>& data,
              uint32_t claimed) {
    for (int b = 3; b >= 0; --b) f.push_back(uint8_t(claimed >> (8 * b)));
    const size_t start = f.size();
    f.insert(f.end(), type, type + 4);
    f.insert(f.end(), data.begin(), data.end());
    const uint32_t crc = uint32_t(crc32(0, f.data() + start, uInt(f.size() - start)));
    for (int b = 3; b >= 0; --b) f.push_back(uint8_t(crc >> (8 * b)));
}

// Signature and IHDR of a grey 8-bit 1 x 1 PNG.
std::vector<uint8_t> GreyPngStart() {
    std::vector<uint8_t> f = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    PngChunk(f, "IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0}, 13);
    return f;
}

// Its one pixel, grey 0x80, and IEND.
void EndGreyPng(std::vector<uint8_t>& f) {
    const uint8_t row[2] = {0, 0x80};
    uint8_t z[64];
    uLongf zSize = sizeof z;
    compress(z, &zSize, row, sizeof row);
    PngChunk(f, "IDAT", std::vector<uint8_t>(z, z + zSize), uint32_t(zSize));
    PngChunk(f, "IEND", {}, 0);
}

void ExpectTheGreyPixel(const std::vector<uint8_t>& file) {
    const ktfuzz::Decoded d = ktfuzz::DecodeBytes(file.data(), file.size(), 1);
    EXPECT_EQ(d.info, 1);
    ASSERT_EQ(d.frameOk.size(), 1u);
    EXPECT_EQ(d.frameOk[0], 1);
    EXPECT_EQ(d.frames[0], (std::vector<uint8_t>{0x80, 0x80, 0x80, 0xFF}));
}

// A grey 1 x 1 PNG with a text chunk of textBytes bytes, whose length field
// may claim more.
std::vector<uint8_t> PngWithText(size_t textBytes, uint32_t claimed) {
    std::vector<uint8_t> f = GreyPngStart();
    std::vector<uint8_t> text(textBytes, 'x');
    if (!text.empty()) text[0] = 'k', text[1] = 0;  // keyword "k"
    PngChunk(f, "tEXt", text, claimed);
    if (claimed == textBytes) EndGreyPng(f);
    return f;
}

TEST(Bounds, PngAncillaryChunkClaimingAGigabyteIsRefusedCheaply) {
    // A 53-byte file whose text chunk claims 2^30 bytes: refused at the
    // short read as before, but without first allocating the claim.
    const std::vector<uint8_t> file = PngWithText(12, 0x40000000u);
    EXPECT_EQ(ktfuzz::DecodeBytes(file.data(), file.size(), 1).info, 0);
    // Real chunks well beyond everyday sizes still pass.
    ExpectTheGreyPixel(PngWithText(3u << 20, 3u << 20));
}

// A grey 1 x 1 PNG with count zTXt chunks, each of which would inflate to
// 7.9 MB, just below libpng's limit for one chunk, and a compressed iTXt
// and iCCP chunk of the same kind.
std::vector<uint8_t> PngWithCompressedText(int count) {
    std::vector<uint8_t> f = GreyPngStart();
    const std::vector<uint8_t> text(7900000, 'x');
    std::vector<uint8_t> z(compressBound(uLong(text.size())));
    uLongf zSize = uLongf(z.size());
    compress2(z.data(), &zSize, text.data(), uLong(text.size()), 9);
    z.resize(zSize);
    auto chunk = [&](const char* type, std::vector<uint8_t> head) {
        head.insert(head.end(), z.begin(), z.end());
        PngChunk(f, type, head, uint32_t(head.size()));
    };
    chunk("iCCP", {'p', 0, 0});
    for (int i = 0; i < count; ++i) chunk("zTXt", {'k', 0, 0});
    chunk("iTXt", {'k', 0, 1, 0, 0, 0});
    EndGreyPng(f);
    return f;
}

// Text, profiles and the other ancillary chunks the decoder never uses are
// skipped with their CRC checked, not inflated: 1.5 MB of them (1.6 GB
// inflated) cost what reading 1.5 MB costs.
TEST(Bounds, PngCompressedTextIsNotInflated) { ExpectTheGreyPixel(PngWithCompressedText(200)); }

// 20000 one-pixel frames in 460 KB: giflib's per-image bookkeeping is
// dropped image by image, so opening and seeking stay linear in the file.
TEST(Bounds, GifOfManyTinyFramesPlays) {
    std::vector<uint8_t> f = {'G', 'I', 'F', '8', '9', 'a', 16, 0, 16, 0, 0xF0, 0, 0};
    f.insert(f.end(), {0, 0, 0, 255, 255, 255});
    const int frames = 20000;
    for (int i = 0; i < frames; ++i) {
        Append(f, {0x21, 0xF9, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00});
        Append(f, {0x2C, uint8_t(i % 16), 0, uint8_t(i / 16 % 16), 0, 1, 0, 1, 0, 0x00});
        Append(f, {0x02, 0x02, 0x44, 0x01, 0x00});
    }
    f.push_back(0x3B);
    kthost::MemoryStream source(f);
    ImageAnim* anim = ktCreateAnim(source.stream(), 1);
    ASSERT_NE(anim, nullptr);
    EXPECT_EQ(ktGetAnimFrameCount(anim), frames);
    EXPECT_EQ(ktGetAnimLength(anim), frames);
    std::vector<uint8_t> buffer(16 * 16 * 4);
    EXPECT_EQ(SetAnimCurrFrame(anim, frames - 1, buffer.data(), 64), 1);
    EXPECT_EQ(SetAnimCurrFrame(anim, frames / 2, buffer.data(), 64), 1);
    EXPECT_EQ(GetAnimCurrFrame(anim), frames / 2);
    ktReleaseAnim(anim);
}

}  // namespace
