/*
 * Loads test fixtures from disk and drives the ktimage decoder and animation calls over in-memory
 * bytes. Rows from the index name the files, the readers return their bytes, and the decode
 * helpers wrap those bytes in a FaultyStream whose callback table is handed to the library. A
 * still decode follows a fixed order: create the record, set its stream, read the info, set pixels
 * and stride, read frames, destroy. The stream callbacks share one position, so reads, writes and
 * seeks affect each other.
 */
#include "test_support.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kttest {

std::string DataDir() {
    if (const char* env = std::getenv("KT_TEST_DATA")) return env;
    return KT_TEST_DATA_DIR;
}

std::string DataPath(const std::string& relative) { return DataDir() + "/" + relative; }

// An empty result can mean either an empty file or one that could not be opened.
std::vector<uint8_t> ReadFile(const std::string& path) {
    std::vector<uint8_t> out;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

std::vector<uint8_t> ReadMaybeGz(const std::string& path) {
    // The length test comes first because size() - 3 would wrap around for shorter paths.
    if (path.size() < 3 || path.compare(path.size() - 3, 3, ".gz") != 0) return ReadFile(path);
    std::vector<uint8_t> out;
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) return out;
    uint8_t buf[65536];
    // Signed, since gzread returns -1 on error; the loop then ends and keeps what was inflated so
    // far.
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    gzclose(f);
    return out;
}

namespace {
// Keeps empty columns so that positions stay fixed: "a", tab, tab, "b" gives three columns, and an
// empty line gives one.
std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> cols;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        cols.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return cols;
}
int NumberOrMinus(const std::string& s) { return s == "-" || s.empty() ? -1 : std::atoi(s.c_str()); }
}  // namespace

std::vector<IndexEntry> LoadIndex(const std::string& format) {
    std::vector<IndexEntry> rows;
    std::ifstream in(DataPath("index.tsv"));
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
        // Without this, the carriage return of a CRLF file would stay attached to the last column.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (header) {
            header = false;
            continue;
        }
        auto c = SplitTabs(line);
        // Also drops blank lines. The eleventh column, the delays, is optional: "100,50" becomes
        // {100, 50}.
        if (c.size() < 10) continue;
        IndexEntry e;
        e.path = c[0];
        e.format = c[1];
        e.expect = c[2];
        e.width = NumberOrMinus(c[3]);
        e.height = NumberOrMinus(c[4]);
        e.frames = NumberOrMinus(c[5]);
        e.ref = c[6];
        e.notes = c[8];
        e.refFrames = std::atoi(c[9].c_str());
        if (c.size() > 10 && !c[10].empty()) {
            std::stringstream ss(c[10]);
            std::string d;
            while (std::getline(ss, d, ',')) e.delays.push_back(std::atoi(d.c_str()));
        }
        if (format.empty() || e.format == format) rows.push_back(e);
    }
    return rows;
}

// The cast to unsigned char is needed because isalnum is undefined for negative values, which
// bytes above 127 can be.
std::string SafeName(const std::string& path) {
    std::string s = path;
    for (char& ch : s)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return s;
}

DecodeResult DecodeBytes(const std::vector<uint8_t>& bytes, int maxFrames, int chunk) {
    DecodeResult r;
    FaultyStream source(bytes);
    source.chunk = chunk;
    ImageDecoder d;
    ktCreateDecoder(&d);
    d.stream = source.stream();
    r.info = ktReadImageInfo(&d);
    r.width = d.width;
    r.height = d.height;
    r.hasAlpha = d.hasAlpha;
    r.frameCount = d.frameCount;
    r.length = d.length;
    // Caps a frame at 2^26 pixels, or 256 MiB at 4 bytes each; 8192 x 8192 just passes. The 64-bit
    // product keeps huge header sizes from overflowing int.
    if (r.info && d.width > 0 && d.height > 0 &&
        static_cast<int64_t>(d.width) * d.height <= (int64_t(1) << 26)) {
        // A frameCount of 0 still gets one read, whatever maxFrames is; 12 frames with maxFrames 5
        // gives 5.
        int frames = d.frameCount > 0 ? std::min(d.frameCount, maxFrames) : 1;
        for (int i = 0; i < frames; ++i) {
            std::vector<uint8_t> pixels(static_cast<size_t>(d.width) * d.height * 4, 0);
            d.pixels = pixels.data();
            d.stride = d.width * 4;
            int ok = ktReadImageFrame(&d, i);
            // Stored before the break, so a failed frame is the last entry and frameOk and frames
            // keep equal lengths.
            r.frameOk.push_back(ok);
            r.frames.push_back(std::move(pixels));
            if (!ok) break;
        }
    }
    ktDestroyDecoder(&d);
    return r;
}

BufferDecode DecodeIntoBuffer(const std::vector<uint8_t>& bytes, int32_t stride, size_t bufferSize,
                              int32_t index, int32_t resizeWidth) {
    BufferDecode r;
    FaultyStream source(bytes);
    ImageDecoder d;
    ktCreateDecoder(&d);
    d.stream = source.stream();
    r.info = ktReadImageInfo(&d);
    // Copied before resizeWidth is applied, so the result holds the size from the info read.
    r.width = d.width;
    r.height = d.height;
    r.hasAlpha = d.hasAlpha;
    r.codec = d.codec;
    r.pixels.assign(bufferSize, 0xAB);
    if (r.info) {
        if (resizeWidth) d.width = resizeWidth;
        d.pixels = r.pixels.data();
        d.stride = stride;
        r.frame = ktReadImageFrame(&d, index);
    }
    ktDestroyDecoder(&d);
    return r;
}

AnimPlayer::AnimPlayer(std::vector<uint8_t> bytes, bool loop) : source(std::move(bytes)) {
    anim = ktCreateAnim(source.stream(), loop ? 1 : 0);
    if (anim != nullptr) ktGetAnimSize(anim, &width, &height);
}

// The body runs before members are destroyed, so source still exists while the animation is
// released.
AnimPlayer::~AnimPlayer() { ktReleaseAnim(anim); }

std::vector<uint8_t> AnimPlayer::Frame(int index) {
    std::vector<uint8_t> px(static_cast<size_t>(width) * height * 4, 0xCD);
    if (SetAnimCurrFrame(anim, index, px.data(), width * 4) != 1) px.clear();
    return px;
}

FaultyStream::FaultyStream(std::vector<uint8_t> bytes) : data(std::move(bytes)) {
    table_.read = &Read;
    table_.write = &Write;
    table_.tell = &Tell;
    table_.seek = &Seek;
    table_.extra = &Extra;
    // The callbacks find their object through this pointer, so the stream must stay at its address
    // while the table is in use.
    table_.user = this;
}

int32_t FaultyStream::Read(void* user, void* buffer, int32_t count) {
    auto* s = static_cast<FaultyStream*>(user);
    if (s->logging) s->log.push_back("read " + std::to_string(count));
    if (count <= 0) return 0;
    size_t avail = s->pos < s->data.size() ? s->data.size() - s->pos : 0;
    // failAt is compared with the position, not a running total: at position 8 with failAt 10, a
    // read of 4 gets 2 bytes and the next gets 0, but seeking back makes reads work again.
    if (s->failAt >= 0) {
        size_t limit = static_cast<size_t>(s->failAt);
        avail = s->pos < limit ? std::min(avail, limit - s->pos) : 0;
    }
    size_t n = std::min(avail, static_cast<size_t>(count));
    if (s->chunk > 0 && static_cast<int64_t>(s->pos) >= s->chunkFrom) n = std::min(n, static_cast<size_t>(s->chunk));
    if (n) std::memcpy(buffer, s->data.data() + s->pos, n);
    s->pos += n;
    // Only the reported count is false; the bytes were copied and the position moved by n.
    // lieNegative wins when both flags are set.
    if (s->lieNegative) return -5;
    if (s->lieLarge) return static_cast<int32_t>(n) + 1000;
    return static_cast<int32_t>(n);
}

int32_t FaultyStream::Write(void* user, void* buffer, int32_t count) {
    auto* s = static_cast<FaultyStream*>(user);
    if (s->logging) s->log.push_back("write " + std::to_string(count));
    if (count <= 0) return 0;
    size_t n = static_cast<size_t>(count);
    if (s->failWriteAt >= 0) {
        size_t limit = static_cast<size_t>(s->failWriteAt);
        n = s->pos < limit ? std::min(n, limit - s->pos) : 0;
    }
    // Grows only when needed, filling any gap with zeros: 3 bytes at position 6 of an empty buffer
    // make it 9 long.
    if (s->pos + n > s->written.size()) s->written.resize(s->pos + n);
    if (n) std::memcpy(s->written.data() + s->pos, buffer, n);
    s->pos += n;
    return static_cast<int32_t>(n);
}

int32_t FaultyStream::Tell(void* user) {
    auto* s = static_cast<FaultyStream*>(user);
    if (s->logging) s->log.push_back("tell");
    return static_cast<int32_t>(s->pos);
}

int32_t FaultyStream::Seek(void* user, int32_t offset, int32_t whence) {
    auto* s = static_cast<FaultyStream*>(user);
    if (s->logging) s->log.push_back("seek " + std::to_string(offset) + " " + std::to_string(whence));
    if (s->refuseSeek) return -1;
    // Any whence other than 0 counts from the current position: offset -4 at 10 gives 6. Targets
    // below 0 become 0, while those past the end are kept and later reads there return 0 bytes.
    int64_t target = whence == 0 ? offset : static_cast<int64_t>(s->pos) + offset;
    if (target < 0) target = 0;
    s->pos = static_cast<size_t>(target);
    return 0;
}

int32_t FaultyStream::Extra(void* user) {
    auto* s = static_cast<FaultyStream*>(user);
    if (s->logging) s->log.push_back("extra");
    return 77;
}

}  // namespace kttest
