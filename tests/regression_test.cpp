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

// A grey 8 x 8 progressive JPEG: one DC scan, then acScans first AC scans
// that each code a single end-of-band.
std::vector<uint8_t> ProgressiveJpeg(int acScans) {
    std::vector<uint8_t> f = {0xFF, 0xD8};
    Append(f, {0xFF, 0xDB, 0x00, 0x43, 0x00});
    f.insert(f.end(), 64, 1);
    Append(f, {0xFF, 0xC2, 0x00, 0x0B, 0x08, 0x00, 0x08, 0x00, 0x08, 0x01, 0x01, 0x11, 0x00});
    // One one-bit code per table: DC difference category 0, AC end of band.
    for (uint8_t table : {0x00, 0x10}) {
        Append(f, {0xFF, 0xC4, 0x00, 0x14, table, 1});
        f.insert(f.end(), 15, 0);
        f.push_back(0x00);
    }
    Append(f, {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x7F});
    for (int i = 0; i < acScans; ++i)
        Append(f, {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x01, 0x3F, 0x00, 0x7F});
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

void PngChunk(std::vector<uint8_t>& f, const char* type, const std::vector<uint8_t>& data,
              uint32_t claimed) {
    for (int b = 3; b >= 0; --b) f.push_back(uint8_t(claimed >> (8 * b)));
    const size_t start = f.size();
    f.insert(f.end(), type, type + 4);
    f.insert(f.end(), data.begin(), data.end());
    const uint32_t crc = uint32_t(crc32(0, f.data() + start, uInt(f.size() - start)));
    for (int b = 3; b >= 0; --b) f.push_back(uint8_t(crc >> (8 * b)));
}

// A grey 1 x 1 PNG with a text chunk of textBytes bytes, whose length field
// may claim more.
std::vector<uint8_t> PngWithText(size_t textBytes, uint32_t claimed) {
    std::vector<uint8_t> f = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    PngChunk(f, "IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0}, 13);
    std::vector<uint8_t> text(textBytes, 'x');
    if (!text.empty()) text[0] = 'k', text[1] = 0;  // keyword "k"
    PngChunk(f, "tEXt", text, claimed);
    if (claimed != textBytes) return f;
    const uint8_t row[2] = {0, 0x80};
    uint8_t z[64];
    uLongf zSize = sizeof z;
    compress(z, &zSize, row, sizeof row);
    PngChunk(f, "IDAT", std::vector<uint8_t>(z, z + zSize), uint32_t(zSize));
    PngChunk(f, "IEND", {}, 0);
    return f;
}

TEST(Bounds, PngAncillaryChunkClaimingAGigabyteIsRefusedCheaply) {
    // A 53-byte file whose text chunk claims 2^30 bytes: refused at the
    // short read as before, but without first allocating the claim.
    const std::vector<uint8_t> file = PngWithText(12, 0x40000000u);
    EXPECT_EQ(ktfuzz::DecodeBytes(file.data(), file.size(), 1).info, 0);
    // Real chunks well beyond everyday sizes still pass.
    const std::vector<uint8_t> big = PngWithText(3u << 20, 3u << 20);
    const ktfuzz::Decoded d = ktfuzz::DecodeBytes(big.data(), big.size(), 1);
    EXPECT_EQ(d.info, 1);
    ASSERT_EQ(d.frameOk.size(), 1u);
    EXPECT_EQ(d.frameOk[0], 1);
    EXPECT_EQ(d.frames[0], (std::vector<uint8_t>{0x80, 0x80, 0x80, 0xFF}));
}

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
