// JPEG reading and writing through the exports.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>


#if defined(__linux__)
#include <sys/resource.h>
#endif

#include "fixtures.h"
#include "stderr_capture.h"
#include "test_support.h"

using kttest::DataPath;
using kttest::FaultyStream;
using kttest::ReadFile;
using kttest::ReadMaybeGz;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAsan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif
#else
constexpr bool kAsan = false;
#endif

std::vector<uint8_t> Jpeg(const std::string& name) {
    return ReadFile(DataPath("jpeg/generated/" + name));
}

// Byte offset of the first marker segment with the given code (the 0xFF),
// walking segments from the start of image; -1 when not found before SOS.
long FindMarker(const std::vector<uint8_t>& b, uint8_t code) {
    size_t i = 2;
    while (i + 4 <= b.size() && b[i] == 0xFF) {
        if (b[i + 1] == code) return long(i);
        if (b[i + 1] == 0xDA) break;
        i += 2 + ((b[i + 2] << 8) | b[i + 3]);
    }
    return -1;
}

// The first SOFn segment (baseline, extended or progressive).
long FindSof(const std::vector<uint8_t>& b) {
    for (uint8_t code : {0xC0, 0xC1, 0xC2}) {
        long at = FindMarker(b, code);
        if (at >= 0) return at;
    }
    return -1;
}

void PatchSize(std::vector<uint8_t>& b, int width, int height) {
    long sof = FindSof(b);
    ASSERT_GE(sof, 0);
    b[sof + 5] = uint8_t(height >> 8);
    b[sof + 6] = uint8_t(height);
    b[sof + 7] = uint8_t(width >> 8);
    b[sof + 8] = uint8_t(width);
}

using kttest::StderrCapture;

// An open decoder record over a FaultyStream.
struct Decoding {
    explicit Decoding(std::vector<uint8_t> bytes) : source(std::move(bytes)) {
        ktCreateDecoder(&d);
        d.stream = source.stream();
    }
    ~Decoding() { ktDestroyDecoder(&d); }
    FaultyStream source;
    ImageDecoder d{};
};

int RowsWithOpaqueStart(const std::vector<uint8_t>& pixels, int width, int height) {
    int rows = 0;
    while (rows < height && pixels[size_t(rows) * width * 4 + 3] == 255) ++rows;
    return rows;
}

// Every JPEG of the bundled images, as index.tsv says.
void RunIndexRow(const kttest::IndexEntry& e, int chunk) {
    SCOPED_TRACE(e.path + " chunk " + std::to_string(chunk));
    std::vector<uint8_t> bytes = ReadFile(DataPath(e.path));
    ASSERT_FALSE(bytes.empty());
    kttest::DecodeResult r = kttest::DecodeBytes(bytes, 1, chunk);
    if (e.width < 0) {
        EXPECT_EQ(r.info, 0);
        return;
    }
    ASSERT_EQ(r.info, 1);
    EXPECT_EQ(r.width, e.width);
    EXPECT_EQ(r.height, e.height);
    EXPECT_EQ(r.hasAlpha, 0);
    EXPECT_EQ(r.frameCount, 0);
    ASSERT_EQ(r.frameOk.size(), 1u);
    if (e.expect == "decode") {
        EXPECT_EQ(r.frameOk[0], 1);
        std::vector<uint8_t> ref = ReadMaybeGz(DataPath(e.ref));
        ASSERT_EQ(ref.size(), size_t(e.width) * e.height * 4);
        EXPECT_TRUE(r.frames[0] == ref) << "pixels differ from the reference";
    } else {
        EXPECT_EQ(r.frameOk[0], 0);
        // "after N of M rows were written": exactly those rows are there.
        std::smatch m;
        if (e.expect == "fail-frame" &&
            std::regex_search(e.notes, m, std::regex("after ([0-9]+) of"))) {
            int rows = std::stoi(m[1]);
            EXPECT_EQ(RowsWithOpaqueStart(r.frames[0], e.width, e.height), rows);
            for (size_t i = size_t(rows) * e.width * 4; i < r.frames[0].size(); ++i)
                ASSERT_EQ(r.frames[0][i], 0) << "byte " << i << " written after the cut";
        }
    }
}

}  // namespace

TEST(JpegIndex, EveryJpegAsIndexedAndNothingPrinted) {
    std::vector<kttest::IndexEntry> rows = kttest::LoadIndex("jpeg");
    ASSERT_GE(rows.size(), 60u);
    StderrCapture capture;
    for (const auto& e : rows) {
        RunIndexRow(e, 0);
        // Eight bytes per read (the peek needs eight): every refill and skip
        // crosses a buffer edge.
        RunIndexRow(e, 8);
    }
    EXPECT_EQ(capture.Finish(), "");
}

TEST(JpegDecode, SignatureNeedsMarkerAfterStartOfImage) {
    Decoding ok({0xFF, 0xD8, 0xFF, 0xE0, 0, 0, 0, 0});
    EXPECT_EQ(ktReadImageInfo(&ok.d), 0);  // chosen, then data ends (error 43)
    EXPECT_NE(ok.d.codec, nullptr);
    Decoding no({0xFF, 0xD8, 0x00, 0xE0, 0, 0, 0, 0});
    EXPECT_EQ(ktReadImageInfo(&no.d), 0);
    EXPECT_EQ(no.d.codec, nullptr);
}

TEST(JpegDecode, OnlyTheFirstEightBytes) {
    std::vector<uint8_t> bytes = Jpeg("cjpeg-333x177-420.jpg");
    bytes.resize(8);
    Decoding dec(bytes);
    EXPECT_EQ(ktReadImageInfo(&dec.d), 0);
    EXPECT_NE(dec.d.codec, nullptr);
    EXPECT_EQ(dec.d.state, Spent);
}

// A baseline file cut inside its scan: header fine, frame fails, and the
// rows finished before the cut equal those of the whole file.
TEST(JpegDecode, FileCutInTheMiddleOfItsScan) {
    std::vector<uint8_t> whole = Jpeg("cjpeg-333x177-420.jpg");
    kttest::DecodeResult full = kttest::DecodeBytes(whole);
    ASSERT_EQ(full.frameOk, std::vector<int>{1});
    long sos = FindMarker(whole, 0xDA);
    ASSERT_GT(sos, 0);
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + sos + (long(whole.size()) - sos) / 2);

    Decoding dec(cut);
    ASSERT_EQ(ktReadImageInfo(&dec.d), 1);
    EXPECT_EQ(dec.d.width, 333);
    EXPECT_EQ(dec.d.height, 177);
    const size_t rowBytes = 333 * 4;
    std::vector<uint8_t> pixels(rowBytes * 177, 0xAB);
    dec.d.pixels = pixels.data();
    dec.d.stride = int32_t(rowBytes);
    EXPECT_EQ(ktReadImageFrame(&dec.d, 0), 0);
    EXPECT_EQ(dec.d.state, Spent);
    int done = 0;
    while (done < 177 && std::memcmp(&pixels[done * rowBytes], &full.frames[0][done * rowBytes],
                                     rowBytes) == 0)
        ++done;
    EXPECT_GT(done, 16);
    EXPECT_LT(done, 177);
    for (size_t i = (done + 1) * rowBytes; i < pixels.size(); ++i)
        ASSERT_EQ(pixels[i], 0xAB) << "written below the cut at byte " << i;
}

// A header above the size limit is reported, but nothing is decoded; the
// progressive variant would ask libjpeg for a whole coefficient image.
TEST(JpegDecode, HeaderBeyondTheLimits) {
    struct Case {
        const char* file;
        int width, height;
    } cases[] = {
        {"cjpeg-16x16-420.jpg", 16384, 16},
        {"cjpeg-16x16-420.jpg", 16, 16384},
        {"cjpeg-1x1-prog-420.jpg", 65000, 65000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.width));
        std::vector<uint8_t> bytes = Jpeg(c.file);
        PatchSize(bytes, c.width, c.height);
        Decoding dec(bytes);
        ASSERT_EQ(ktReadImageInfo(&dec.d), 1);
        EXPECT_EQ(dec.d.width, c.width);
        EXPECT_EQ(dec.d.height, c.height);
        uint8_t row[64] = {};
        dec.d.pixels = row;
        dec.d.stride = 0;
        EXPECT_EQ(ktReadImageFrame(&dec.d, 0), 0);
        EXPECT_EQ(dec.d.state, Spent);
    }
}

#if defined(__linux__)
// Runs body in a child whose address space is capped a little above what
// the process already maps, so that a large allocation fails there.
static void WithAddressSpaceCap(size_t headroom, int (*body)()) {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (statm != nullptr) {
        if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    rlimit cap{};
    cap.rlim_cur = cap.rlim_max = pages * size_t(sysconf(_SC_PAGESIZE)) + headroom;
    setrlimit(RLIMIT_AS, &cap);
    std::exit(body());
}

// Neither header nor frame read may allocate by the header's claim.
TEST(JpegDecodeDeathTest, ClaimedHugeSizeAllocatesNothingLarge) {
    if (kAsan) GTEST_SKIP() << "address-space caps do not mix with the sanitizer's shadow";
    GTEST_FLAG_SET(death_test_style, "fast");
    auto body = [] {
        std::vector<uint8_t> bytes = Jpeg("cjpeg-1x1-prog-420.jpg");
        PatchSize(bytes, 16383 + 1, 16383);
        ImageDecoder d;
        ktCreateDecoder(&d);
        FaultyStream s(bytes);
        d.stream = s.stream();
        int info = ktReadImageInfo(&d);
        uint8_t row[64];
        d.pixels = row;
        int frame = ktReadImageFrame(&d, 0);
        ktDestroyDecoder(&d);
        return 20 + info * 2 + frame;
    };
    EXPECT_EXIT(WithAddressSpaceCap(256u << 20, body), testing::ExitedWithCode(22), "");
}
#endif

TEST(JpegDecode, StrideLimits) {
    std::vector<uint8_t> bytes = Jpeg("cjpeg-16x16-420.jpg");
    std::vector<uint8_t> ref = ReadFile(DataPath("refs/jpeg/generated/cjpeg-16x16-420.jpg.bgra"));
    ASSERT_EQ(ref.size(), 16u * 16 * 4);
    {
        Decoding dec(bytes);
        ASSERT_EQ(ktReadImageInfo(&dec.d), 1);
        std::vector<uint8_t> pixels(16 * 65533, 0);
        dec.d.pixels = pixels.data();
        dec.d.stride = 65533;
        EXPECT_EQ(ktReadImageFrame(&dec.d, 0), 0);
        EXPECT_EQ(pixels, std::vector<uint8_t>(16 * 65533, 0));
    }
    {
        // Every row lands on the first one; the last row stays.
        Decoding dec(bytes);
        ASSERT_EQ(ktReadImageInfo(&dec.d), 1);
        std::vector<uint8_t> row(64, 0);
        dec.d.pixels = row.data();
        dec.d.stride = 0;
        EXPECT_EQ(ktReadImageFrame(&dec.d, 0), 1);
        EXPECT_TRUE(std::equal(row.begin(), row.end(), ref.end() - 64));
    }
    {
        Decoding dec(bytes);
        ASSERT_EQ(ktReadImageInfo(&dec.d), 1);
        std::vector<uint8_t> pixels(15 * 65532 + 64, 0);
        dec.d.pixels = pixels.data();
        dec.d.stride = 65532;
        EXPECT_EQ(ktReadImageFrame(&dec.d, 0), 1);
        for (int y = 0; y < 16; ++y)
            ASSERT_EQ(std::memcmp(&pixels[size_t(y) * 65532], &ref[y * 64], 64), 0) << y;
    }
}

// The file is decoded once: a second read of frame 0 fails, so does frame 1.
TEST(JpegDecode, OneDecodePerRecord) {
    std::vector<uint8_t> bytes = Jpeg("cjpeg-16x16-420.jpg");
    std::vector<uint8_t> pixels(16 * 16 * 4);
    for (int index : {0, 1}) {
        Decoding dec(bytes);
        ASSERT_EQ(ktReadImageInfo(&dec.d), 1);
        dec.d.pixels = pixels.data();
        dec.d.stride = 64;
        if (index == 0) {
            EXPECT_EQ(ktReadImageFrame(&dec.d, 0), 1);
            EXPECT_EQ(dec.d.state, Ready);
        }
        EXPECT_EQ(ktReadImageFrame(&dec.d, index), 0);
        EXPECT_EQ(dec.d.state, Spent);
    }
}

// Long comments are passed over with relative seeks instead of reads, the
// stream is read in 4096-byte blocks, and the image comes out as without
// them.
TEST(JpegDecode, SkippedSegmentsAreSeekedOver) {
    std::vector<uint8_t> plain = Jpeg("cjpeg-333x177-420.jpg");
    kttest::DecodeResult want = kttest::DecodeBytes(plain);
    ASSERT_EQ(want.frameOk, std::vector<int>{1});
    const size_t comment = 65000, comments = 4;
    std::vector<uint8_t> bytes(plain.begin(), plain.begin() + 2);
    for (size_t k = 0; k < comments; ++k) {
        bytes.push_back(0xFF);
        bytes.push_back(0xFE);
        bytes.push_back(uint8_t((comment + 2) >> 8));
        bytes.push_back(uint8_t(comment + 2));
        for (size_t i = 0; i < comment; ++i) bytes.push_back(uint8_t(i * 7 + k));
    }
    bytes.insert(bytes.end(), plain.begin() + 2, plain.end());

    Decoding dec(bytes);
    dec.source.logging = true;
    ASSERT_EQ(ktReadImageInfo(&dec.d), 1);
    std::vector<uint8_t> pixels(want.frames[0].size());
    dec.d.pixels = pixels.data();
    dec.d.stride = 333 * 4;
    ASSERT_EQ(ktReadImageFrame(&dec.d, 0), 1);
    EXPECT_EQ(pixels, want.frames[0]);
    size_t asked = 0, skipped = 0;
    for (const std::string& call : dec.source.log) {
        if (call.rfind("read ", 0) == 0 && call != "read 8") {
            EXPECT_EQ(call, "read 4096");
            asked += 4096;
        }
        if (call.rfind("seek ", 0) == 0 && call != "seek -8 1") {
            int offset = 0, whence = -1;
            ASSERT_EQ(std::sscanf(call.c_str(), "seek %d %d", &offset, &whence), 2) << call;
            EXPECT_EQ(whence, 1);
            EXPECT_GT(offset, 0);
            skipped += size_t(offset);
        }
    }
    // Reads and seeks together pass over the file once (the last read may
    // ask beyond its end), and at least one whole comment was seeked over.
    EXPECT_GT(skipped, comment);
    EXPECT_LE(asked + skipped, bytes.size() + 4096);
}

// Callbacks that report nonsense are clamped: no crash, nothing read
// outside the buffer; a negative count is the end of the data.
TEST(JpegDecode, HostileReadResults) {
    for (int variant = 0; variant < 2; ++variant) {
        Decoding dec(Jpeg("cjpeg-333x177-420.jpg"));
        (variant == 0 ? dec.source.lieLarge : dec.source.lieNegative) = true;
        int info = ktReadImageInfo(&dec.d);
        if (variant == 1) {
            EXPECT_EQ(info, 0);
        }
        if (info) {
            std::vector<uint8_t> pixels(size_t(dec.d.width) * dec.d.height * 4);
            dec.d.pixels = pixels.data();
            dec.d.stride = dec.d.width * 4;
            ktReadImageFrame(&dec.d, 0);
        }
    }
}

namespace {

// A host image with some structure, alpha and stride padding set to noise.
struct HostImage {
    HostImage(int w, int h, int pad = 0) : width(w), height(h), stride(w * 4 + pad) {
        pixels.resize(size_t(stride) * h);
        uint32_t seed = 12345;
        for (size_t i = 0; i < pixels.size(); ++i) {
            seed = seed * 1103515245u + 12345u;
            pixels[i] = uint8_t(seed >> 24);
        }
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint8_t* p = &pixels[size_t(y) * stride + x * 4];
                p[0] = uint8_t(x * 255 / (w > 1 ? w - 1 : 1));
                p[1] = uint8_t(y * 255 / (h > 1 ? h - 1 : 1));
                p[2] = uint8_t((x + y) & 0x80 ? 230 : 20);
            }
    }
    int width, height, stride;
    std::vector<uint8_t> pixels;
};

int Write(FaultyStream& out, int width, int height, uint8_t* pixels, int stride,
          bool nullStream = false) {
    return kttest::EncodeImage(nullStream ? nullptr : out.stream(), FormatJpeg, width, height,
                               pixels, stride);
}

std::vector<uint8_t> Encode(HostImage& image) {
    FaultyStream out({});
    EXPECT_EQ(Write(out, image.width, image.height, image.pixels.data(), image.stride), 1);
    return out.written;
}

}  // namespace

TEST(JpegWrite, RefusedRecordsWriteNothing) {
    std::vector<uint8_t> pixels(size_t(65533) * 2, 7);
    struct Case {
        const char* what;
        int width, height, stride;
        bool nullPixels, nullStream;
    } cases[] = {
        {"stride 0", 2, 2, 0, false, false},
        {"stride 65533", 2, 2, 65533, false, false},
        {"stride -8", 2, 2, -8, false, false},
        {"width 0", 0, 2, 8, false, false},
        {"width 16384", 16384, 2, 8, false, false},
        {"height 0", 2, 0, 8, false, false},
        {"height 16384", 2, 16384, 8, false, false},
        {"width -1", -1, 2, 8, false, false},
        {"null pixels", 2, 2, 8, true, false},
        {"null stream", 2, 2, 8, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FaultyStream out({});
        out.logging = true;
        EXPECT_EQ(Write(out, c.width, c.height, c.nullPixels ? nullptr : pixels.data(), c.stride,
                        c.nullStream),
                  0);
        EXPECT_TRUE(out.log.empty());
        EXPECT_TRUE(out.written.empty());
    }
}

TEST(JpegWrite, WidestStrideAccepted) {
    std::vector<uint8_t> pixels(size_t(65532) + 8, 100);
    FaultyStream out({});
    EXPECT_EQ(Write(out, 2, 2, pixels.data(), 65532), 1);
    kttest::DecodeResult r = kttest::DecodeBytes(out.written);
    EXPECT_EQ(r.frameOk, std::vector<int>{1});
    EXPECT_EQ(r.width, 2);
}

// JFIF APP0 first, density unit 1 (dpi), 96 x 96; the stream gets 4096-byte
// blocks and one shorter last write.
TEST(JpegWrite, JfifHeaderAndBlockedWrites) {
    HostImage image(333, 177);
    FaultyStream out({});
    out.logging = true;
    ASSERT_EQ(Write(out, image.width, image.height, image.pixels.data(), image.stride), 1);
    const std::vector<uint8_t>& f = out.written;
    ASSERT_GT(f.size(), 20u);
    const uint8_t head[] = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0};
    EXPECT_EQ(std::memcmp(f.data(), head, sizeof head), 0);
    EXPECT_EQ(f[13], 1);                     // dots per inch
    EXPECT_EQ((f[14] << 8) | f[15], 96);     // X density
    EXPECT_EQ((f[16] << 8) | f[17], 96);     // Y density
    EXPECT_EQ(f[f.size() - 2], 0xFF);
    EXPECT_EQ(f[f.size() - 1], 0xD9);
    ASSERT_FALSE(out.log.empty());
    for (size_t i = 0; i + 1 < out.log.size(); ++i) EXPECT_EQ(out.log[i], "write 4096");
    EXPECT_EQ(out.log.back(), "write " + std::to_string(f.size() % 4096 ? f.size() % 4096 : 4096));
}

TEST(JpegWrite, AlphaIsDropped) {
    HostImage a(61, 40, 12), b(61, 40, 12);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 61; ++x) {
            a.pixels[size_t(y) * a.stride + x * 4 + 3] = 0;
            b.pixels[size_t(y) * b.stride + x * 4 + 3] = uint8_t(x * 4 + y);
        }
    EXPECT_EQ(Encode(a), Encode(b));
    // Two pixels differing only in alpha.
    uint8_t one[8] = {10, 20, 30, 0, 10, 20, 30, 0}, two[8] = {10, 20, 30, 255, 10, 20, 30, 77};
    FaultyStream x({}), y({});
    ASSERT_EQ(Write(x, 2, 1, one, 8), 1);
    ASSERT_EQ(Write(y, 2, 1, two, 8), 1);
    EXPECT_EQ(x.written, y.written);
}

TEST(JpegWrite, RoundTripThroughTheDecoder) {
    for (int size : {1, 7, 16, 17, 333}) {
        SCOPED_TRACE(size);
        HostImage image(size, size * 2 / 3 + 1, 4);
        std::vector<uint8_t> file = Encode(image);
        kttest::DecodeResult r = kttest::DecodeBytes(file);
        ASSERT_EQ(r.info, 1);
        EXPECT_EQ(r.width, image.width);
        EXPECT_EQ(r.height, image.height);
        ASSERT_EQ(r.frameOk, std::vector<int>{1});
        long error = 0;
        for (int y = 0; y < image.height; ++y)
            for (int x = 0; x < image.width; ++x) {
                const uint8_t* got = &r.frames[0][(size_t(y) * image.width + x) * 4];
                const uint8_t* put = &image.pixels[size_t(y) * image.stride + x * 4];
                ASSERT_EQ(got[3], 255);
                for (int c = 0; c < 3; ++c) error += std::abs(got[c] - put[c]);
            }
        // Quality 50 keeps the picture: mean error per sample well below 20.
        EXPECT_LT(error, 20L * 3 * image.width * image.height);
    }
}

// The writer never looks at write results: a stream that takes nothing
// still gets a complete file's worth of calls and success.
TEST(JpegWrite, RefusedWritesAreNotNoticed) {
    HostImage image(40, 30);
    FaultyStream out({});
    out.failWriteAt = 0;
    EXPECT_EQ(Write(out, image.width, image.height, image.pixels.data(), image.stride), 1);
    EXPECT_TRUE(out.written.empty());
}

#if defined(__linux__)
// Optimised tables keep the whole coefficient image, far beyond the cap:
// libjpeg's memory error comes back as 0, with the process alive.
TEST(JpegWriteDeathTest, LibjpegFailureReturnsZero) {
    if (kAsan) GTEST_SKIP() << "address-space caps do not mix with the sanitizer's shadow";
    GTEST_FLAG_SET(death_test_style, "fast");
    auto body = [] {
        std::vector<uint8_t> row(16382 + 16383 * 4, 90);
        FaultyStream out({});
        int result = Write(out, 16383, 16383, row.data(), 1);  // stride 1: rows overlap
        return 30 + result;
    };
    EXPECT_EXIT(WithAddressSpaceCap(128u << 20, body), testing::ExitedWithCode(30), "^$");
}
#endif

// A JPEG inside the container: the writer's file follows the chunks
// unchanged and reads back to the same pixels; a test image passed through
// raw (with a long comment, so skips seek inside the offset stream) reads
// the same inside as alone.
TEST(JpegWrite, WrappedInTheContainer) {
    WrzInfo info;
    std::memset(&info, 0, sizeof info);
    info.ninePatch = WrzRect{1, 2, 3, 4};
    info.frameInterval = 40;

    HostImage image(45, 30, 8);
    std::vector<uint8_t> alone = Encode(image);
    FaultyStream wrapped({});
    ASSERT_EQ(kttest::EncodeImage(wrapped.stream(), FormatJpeg, image.width, image.height,
                                  image.pixels.data(), image.stride, &info),
              1);
    const std::vector<uint8_t>& file = wrapped.written;
    ASSERT_GT(file.size(), alone.size());
    EXPECT_TRUE(std::vector<uint8_t>(file.end() - alone.size(), file.end()) == alone);
    kttest::DecodeResult inner = kttest::DecodeBytes(file), plain = kttest::DecodeBytes(alone);
    ASSERT_EQ(inner.info, 1);
    EXPECT_EQ(inner.width, image.width);
    EXPECT_EQ(inner.height, image.height);
    ASSERT_EQ(inner.frameOk, std::vector<int>{1});
    EXPECT_TRUE(inner.frames[0] == plain.frames[0]);

    std::vector<uint8_t> jpeg = Jpeg("cjpeg-333x177-420.jpg");
    std::vector<uint8_t> commented(jpeg.begin(), jpeg.begin() + 2);
    for (int k = 0; k < 3; ++k) {
        const uint8_t head[] = {0xFF, 0xFE, 0xFD, 0xEA};  // 65000 bytes of comment
        commented.insert(commented.end(), head, head + 4);
        commented.insert(commented.end(), 65000, uint8_t(k));
    }
    commented.insert(commented.end(), jpeg.begin() + 2, jpeg.end());
    FaultyStream raw({});
    ASSERT_EQ(kttest::EncodeRaw(raw.stream(), commented, &info), 1);
    kttest::DecodeResult viaContainer = kttest::DecodeBytes(raw.written);
    kttest::DecodeResult direct = kttest::DecodeBytes(jpeg);
    kttest::DecodeResult commentedAlone = kttest::DecodeBytes(commented);
    ASSERT_EQ(viaContainer.frameOk, std::vector<int>{1});
    ASSERT_EQ(direct.frameOk, std::vector<int>{1});
    ASSERT_EQ(commentedAlone.frameOk, std::vector<int>{1});
    EXPECT_TRUE(viaContainer.frames[0] == direct.frames[0]);
    EXPECT_TRUE(commentedAlone.frames[0] == direct.frames[0]);

    // A refused record inside the container fails the call.
    FaultyStream refused({});
    ImageEncoder e;
    ktCreateEncoder(&e);
    e.stream = refused.stream();
    e.format = FormatJpeg;
    e.width = 0;
    e.height = 5;
    e.pixels = image.pixels.data();
    e.stride = image.stride;
    e.wrzInfo = &info;
    EXPECT_EQ(ktWriteImageFrame(&e), 0);
    EXPECT_EQ(e.stream, refused.stream());
}
