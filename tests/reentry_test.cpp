// Calls into the library from inside the host's own stream callbacks.
//
// A call on the handle whose call is running gets the export's failure value
// and changes nothing; a destroy or release from there is carried out when
// the running call returns, which then fails. Calls on other handles work as
// usual. Each case fires one inner call at the k-th call of one callback, for
// every k the outer call makes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "gif_writer.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The values index calls[] and kCallbackNames, so the order here must match the name table.
// kCallbackCount stays last because it sizes both arrays.
enum Callback { kRead, kWrite, kTell, kSeek, kCallbackCount };
const char* const kCallbackNames[kCallbackCount] = {"read", "write", "tell", "seek"};

// A memory stream that runs a hook before the k-th call of one callback.
class HookStream {
public:
    // The table carries this as its user pointer, and the static callbacks use it to find their
    // way back. A HookStream must therefore stay where it was built: a copy's table would still
    // point at the first object.
    explicit HookStream(Bytes bytes = {}) : inner_(std::move(bytes)) {
        table_ = {&Read, &Write, &Tell, &Seek, &Extra, this};
    }
    // The pointer leads into this object, so the HookStream must outlive every record or player
    // that holds it.
    ImageStream* stream() { return &table_; }
    const Bytes& data() const { return inner_.data(); }

    Callback hookOn = kRead;
    // Counted from 0, so -1 matches no call. The reference runs use that to count calls without
    // firing anything.
    int hookAt = -1;
    std::function<void()> hook;
    // Calls seen per callback since the last reset. The Run helpers zero it just before the outer
    // call, so that index k means the k-th call of that outer call.
    int calls[kCallbackCount] = {};

private:
    static HookStream& Self(void* user) { return *static_cast<HookStream*>(user); }
    // The counter moves on before the hook runs. If the hook makes the library call the same
    // callback again, that nested call gets number n + 1, so the hook fires at most once per
    // count. The hook also runs before the real read, write, tell or seek, while the memory stream
    // still has its old position.
    ImageStream* Before(Callback c) {
        const int n = calls[c]++;
        if (hook && c == hookOn && n == hookAt) hook();
        return inner_.stream();
    }
    static int32_t Read(void* user, void* buffer, int32_t count) {
        ImageStream* s = Self(user).Before(kRead);
        return s->read(s->user, buffer, count);
    }
    static int32_t Write(void* user, void* buffer, int32_t count) {
        ImageStream* s = Self(user).Before(kWrite);
        return s->write(s->user, buffer, count);
    }
    static int32_t Tell(void* user) {
        ImageStream* s = Self(user).Before(kTell);
        return s->tell(s->user);
    }
    static int32_t Seek(void* user, int32_t offset, int32_t whence) {
        ImageStream* s = Self(user).Before(kSeek);
        return s->seek(s->user, offset, whence);
    }
    // Fills the last function slot of the table. It is neither counted nor hooked.
    static int32_t Extra(void*) { return 0; }

    kthost::MemoryStream inner_;
    ImageStream table_{};
};

// Compares the raw bytes, pointer values and padding included, so a replaced pointer counts as a
// change even when it leads to equal contents.
template <typename Record>
bool SameBytes(const Record& a, const Record& b) {
    return std::memcmp(&a, &b, sizeof(Record)) == 0;
}
template <typename Record>
bool Cleared(const Record& r) {
    Record zero;
    // memset clears the padding too, which SameBytes compares along with the fields.
    std::memset(&zero, 0, sizeof zero);
    return SameBytes(r, zero);
}

// Builds three frames on a 4x4 canvas: one that covers it all, a 2x2 one at (1, 1) and a 2x4 one
// over the left half. The later two cover only part of the canvas, so their pictures depend on
// what came before.
Bytes AnimatedGif() {
    kttest::GifWriter g(4, 4, {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {10, 20, 30}});
    g.Control(1, 5).Image(0, 0, 4, 4, Bytes(16, 1));
    g.Control(2, 7, 0).Image(1, 1, 2, 2, {0, 2, 2, 0});
    g.Control(3, 3).Image(0, 0, 2, 4, {3, 3, 3, 3, 3, 3, 3, 3}, true);
    return g.Trailer().bytes;
}

// Encodes the image bytes into the container with one rectangle. The rectangle array is a local
// that info only points to, which is enough because the encode call ends before this returns. The
// check is an EXPECT because a gtest ASSERT can't be used in a function that returns a value.
Bytes Wrapped(const Bytes& image) {
    WrzRect rects[1] = {{0, 0, 2, 2}};
    WrzInfo info{};
    info.rectCount = 1;
    info.rects = rects;
    kthost::MemoryStream out;
    EXPECT_EQ(kttest::EncodeRaw(out.stream(), image, &info), 1);
    return out.data();
}

Bytes PngFile() { return kttest::ReadFile(kttest::DataPath("png/pngsuite/basn2c08.png")); }
Bytes WebpFile() { return kttest::ReadFile(kttest::DataPath("webp/lossy-alpha-basn6a08.webp")); }
Bytes ApngFile() { return kttest::ReadFile(kttest::DataPath("apng/philip-taylor/016.png")); }

// --- Decoder records -----------------------------------------------------------

struct DecodeFixture {
    const char* name;
    Bytes bytes;
};

// Plain files reach read and seek; containers, whose offset streams ask for
// the position, also tell.
std::vector<DecodeFixture> DecodeFixtures() {
    // The last two rows hold the same images as the first two, once directly on the host's stream
    // and once inside the container, so the same decoders are also reached through a nested
    // record.
    return {{"gif", AnimatedGif()},
            {"png", PngFile()},
            {"webp", WebpFile()},
            {"apng", ApngFile()},
            {"wrz_gif", Wrapped(AnimatedGif())},
            {"wrz_png", Wrapped(PngFile())}};
}

enum DecodeOuter { kInfo, kFrame };

// What the outer call left behind, copied before the final ktDestroyDecoder. The pixels stay empty
// for a kInfo run.
struct DecodeOutcome {
    int result = 0;
    Bytes pixels;
    int32_t state = 0;
};

// Runs the outer call (a header read, or frame 0 after one) with the hook
// armed only for it.
DecodeOutcome RunDecode(const Bytes& file, DecodeOuter outer, Callback on, int at,
                        const std::function<void(ImageDecoder*)>& inner, int* counts = nullptr) {
    HookStream source(file);
    ImageDecoder d;
    ktCreateDecoder(&d);
    d.stream = source.stream();
    Bytes pixels;
    if (outer == kFrame) {
        EXPECT_EQ(ktReadImageInfo(&d), 1);
        // The fixed fill gives bytes the decoder never writes the same value in every run, so
        // whole buffers can be compared. For the 4x4 GIF this is 64 bytes with a stride of 16.
        pixels.assign(size_t(d.width) * d.height * 4, 0xCD);
        d.pixels = pixels.data();
        d.stride = d.width * 4;
    }
    // Drops the calls made by the header read above, so that k = 0 is the first call of the frame
    // read.
    std::memset(source.calls, 0, sizeof source.calls);
    source.hookOn = on;
    source.hookAt = at;
    // The hook is set only for a real inner call. Wrapping an empty std::function in the lambda
    // would make the hook look set, and calling it would throw.
    if (inner) source.hook = [&] { inner(&d); };
    DecodeOutcome out;
    out.result = outer == kInfo ? ktReadImageInfo(&d) : ktReadImageFrame(&d, 0);
    out.pixels = pixels;
    out.state = d.state;
    // Taken before the destroy below, so the counts cover the outer call alone.
    if (counts != nullptr) std::memcpy(counts, source.calls, sizeof source.calls);
    ktDestroyDecoder(&d);  // also after a destroy from inside: harmless
    return out;
}

// One inner call to try on the busy record. The call's int is compared with 0, the failure value;
// destroys selects which outcome the outer call must have.
struct DecoderCall {
    const char* name;
    std::function<int(ImageDecoder*)> call;
    bool destroys;
};

const std::vector<DecoderCall>& DecoderCalls() {
    static const std::vector<DecoderCall> calls = {
        {"ktReadImageInfo", [](ImageDecoder* d) { return ktReadImageInfo(d); }, false},
        {"ktReadImageFrame", [](ImageDecoder* d) { return ktReadImageFrame(d, 0); }, false},
        {"ktDestroyDecoder",
         [](ImageDecoder* d) {
             // ktDestroyDecoder gives no result to check, so the row returns the 0 that the shared
             // comparison expects.
             ktDestroyDecoder(d);
             return 0;
         },
         true},
    };
    return calls;
}

// A run with the hook disarmed gives the reference outcome and the number of calls per callback.
// Then every pair of inner call and call index gets its own run on a fresh record. With 7 reads in
// the reference, for example, k goes from 0 to 6 for each of the three inner calls, which makes 21
// runs for the read callback.
TEST(Reentry, DecoderCallsOnTheSameRecord) {
    int tested[kCallbackCount] = {};
    for (const DecodeFixture& f : DecodeFixtures()) {
        for (DecodeOuter outer : {kInfo, kFrame}) {
            int counts[kCallbackCount] = {};
            const DecodeOutcome ref = RunDecode(f.bytes, outer, kRead, -1, nullptr, counts);
            ASSERT_EQ(ref.result, 1) << f.name;
            for (Callback on : {kRead, kTell, kSeek}) {
                for (const DecoderCall& c : DecoderCalls()) {
                    for (int k = 0; k < counts[on]; ++k) {
                        SCOPED_TRACE(std::string(f.name) + (outer == kInfo ? " info" : " frame") +
                                     ": " + c.name + " from " + kCallbackNames[on] + " #" +
                                     std::to_string(k));
                        bool fired = false, untouched = false;
                        int innerResult = -1;
                        const DecodeOutcome got =
                            RunDecode(f.bytes, outer, on, k, [&](ImageDecoder* d) {
                                // The snapshot is taken inside the callback, in the middle of the
                                // outer call, because the record may already differ from what the
                                // host passed in. Comparing right after the inner call shows that
                                // even a destroy changes nothing until the outer call returns.
                                ImageDecoder before = *d;
                                innerResult = c.call(d);
                                untouched = SameBytes(before, *d);
                                fired = true;
                            });
                        // Up to call k the run repeats the reference, so the hook must have been
                        // reached. Without this check the values below would only be their
                        // presets.
                        ASSERT_TRUE(fired);
                        EXPECT_EQ(innerResult, 0);
                        EXPECT_TRUE(untouched);
                        if (c.destroys) {
                            EXPECT_EQ(got.result, 0);
                            // The state was read before RunDecode's own ktDestroyDecoder, so Spent
                            // here comes from the destroy made inside the callback.
                            EXPECT_EQ(got.state, Spent);
                        } else {
                            // A refused inner call must leave no trace: result, state and every
                            // pixel byte equal those of the undisturbed run.
                            EXPECT_EQ(got.result, ref.result);
                            EXPECT_EQ(got.state, ref.state);
                            EXPECT_TRUE(got.pixels == ref.pixels);
                        }
                        ++tested[on];
                        // Stops at the first failing combination, since the same fault would
                        // otherwise be reported for many values of k. It also catches failures
                        // raised inside RunDecode.
                        if (::testing::Test::HasFailure()) return;
                    }
                }
            }
        }
    }
    // Not every fixture has to reach every callback, so the totals are checked over all of them. A
    // callback that was never called would leave its loops empty and the test would pass without
    // testing it.
    for (Callback on : {kRead, kTell, kSeek}) EXPECT_GT(tested[on], 0) << kCallbackNames[on];
}

// A record destroyed from inside is cleared exactly as ktDestroyDecoder
// clears it, codec and container metadata released.
TEST(Reentry, DestroyFromInsideClearsTheRecord) {
    HookStream source(Wrapped(AnimatedGif()));
    ImageDecoder d;
    ktCreateDecoder(&d);
    d.stream = source.stream();
    source.hookOn = kRead;
    // There is no counter reset here, so this is the fourth read since the stream was built. With
    // fewer reads the hook would not fire and the check for a failed header read would not hold.
    source.hookAt = 3;  // inside the container codec's header read
    source.hook = [&] { ktDestroyDecoder(&d); };
    EXPECT_EQ(ktReadImageInfo(&d), 0);
    EXPECT_EQ(d.state, Spent);
    // The state is the one field that is not zero after a destroy. With it set to 0, the rest of
    // the record can be checked as one block of zero bytes.
    d.state = 0;
    EXPECT_TRUE(Cleared(d));
}

// --- Encoder records -----------------------------------------------------------

struct EncodeCase {
    const char* name;
    int32_t format;
};

// One row per writer; wrapped and plain runs are made for each.
const EncodeCase kEncodeCases[] = {
    {"jpeg", FormatJpeg}, {"png", FormatPng}, {"bmp", FormatBmp}, {"webp", FormatWebp},
    {"raw", FormatRaw}};

// The record is examined right after the write: cleared means all its bytes are zero, streamBack
// that its stream field holds the host's table again. A cleared record has a null stream, so the
// two exclude each other.
struct EncodeOutcome {
    int result = 0;
    Bytes written;
    bool cleared = false;
    bool streamBack = false;
};

// Runs one ktWriteImageFrame with the hook armed. The pixels, raw bytes and info are locals that
// the record points to, so they have to live until the call has returned.
EncodeOutcome RunEncode(int32_t format, bool wrapped, Callback on, int at,
                        const std::function<void(ImageEncoder*)>& inner, int* counts = nullptr) {
    const int32_t w = 6, h = 4;
    Bytes pixels(size_t(w) * h * 4);
    // A fixed pattern that makes the output repeatable, so runs can be compared byte for byte.
    // Values wrap at 256: byte 0 is 5, byte 1 is 18, and byte 20 is 265 - 256 = 9.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 13 + 5);
    Bytes raw(40, 0x5A);
    WrzRect rects[1] = {{1, 1, 2, 2}};
    WrzInfo info{};
    info.rectCount = 1;
    info.rects = rects;
    info.frameInterval = 100;

    HookStream out;
    ImageEncoder e = kttest::EncoderRecord(out.stream(), format, w, h, pixels.data(), w * 4,
                                           wrapped ? &info : nullptr, &raw);
    out.hookOn = on;
    out.hookAt = at;
    if (inner) out.hook = [&] { inner(&e); };
    EncodeOutcome got;
    got.result = ktWriteImageFrame(&e);
    got.written = out.data();
    got.cleared = Cleared(e);
    got.streamBack = e.stream == out.stream();
    if (counts != nullptr) std::memcpy(counts, out.calls, sizeof out.calls);
    return got;
}

// Works like the decoder test: a disarmed run counts the calls, then a nested write and a destroy
// are each tried at every one of them, for plain and wrapped output.
TEST(Reentry, EncoderCallsOnTheSameRecord) {
    int tested[kCallbackCount] = {};
    for (const EncodeCase& ec : kEncodeCases) {
        for (bool wrapped : {false, true}) {
            int counts[kCallbackCount] = {};
            const EncodeOutcome ref = RunEncode(ec.format, wrapped, kWrite, -1, nullptr, counts);
            ASSERT_EQ(ref.result, 1) << ec.name;
            // Writers never read.
            EXPECT_EQ(counts[kRead], 0);
            for (Callback on : {kWrite, kTell, kSeek}) {
                for (bool destroy : {false, true}) {
                    for (int k = 0; k < counts[on]; ++k) {
                        SCOPED_TRACE(std::string(ec.name) + (wrapped ? " wrapped: " : ": ") +
                                     (destroy ? "ktDestroyEncoder" : "ktWriteImageFrame") +
                                     " from " + kCallbackNames[on] + " #" + std::to_string(k));
                        bool fired = false, untouched = false;
                        int innerResult = -1;
                        const EncodeOutcome got =
                            RunEncode(ec.format, wrapped, on, k, [&](ImageEncoder* e) {
                                ImageEncoder before = *e;
                                if (destroy) {
                                    ktDestroyEncoder(e);
                                    // ktDestroyEncoder has no result to compare, so this stands in
                                    // for the failure value that the shared check expects.
                                    innerResult = 0;
                                } else {
                                    innerResult = ktWriteImageFrame(e);
                                }
                                untouched = SameBytes(before, *e);
                                fired = true;
                            });
                        ASSERT_TRUE(fired);
                        EXPECT_EQ(innerResult, 0);
                        EXPECT_TRUE(untouched);
                        if (destroy) {
                            EXPECT_EQ(got.result, 0);
                            // Unlike a destroyed decoder, which keeps Spent in its state, the
                            // encoder record must be zero throughout. The bytes already written
                            // are not compared, as the write stopped partway.
                            EXPECT_TRUE(got.cleared);
                        } else {
                            EXPECT_EQ(got.result, 1);
                            // The refused nested write must not disturb the outer one: the record
                            // points at the host's stream again and the output is identical to the
                            // reference.
                            EXPECT_TRUE(got.streamBack);
                            EXPECT_TRUE(got.written == ref.written);
                        }
                        ++tested[on];
                        if (::testing::Test::HasFailure()) return;
                    }
                }
            }
        }
    }
    for (Callback on : {kWrite, kTell, kSeek}) EXPECT_GT(tested[on], 0) << kCallbackNames[on];
}

// --- Players ---------------------------------------------------------------------

// What a player shows after a call: its answers to every query and the
// picture of a time past the end (which depends on the loop flag).
struct PlayerView {
    int result = 0;
    Bytes drawn;
    int32_t currFrame = 0, length = 0, frameCount = 0, width = 0, height = 0;
    std::vector<int32_t> keys;
    Bytes late;
    // Every field takes part, so a field added to the struct has to be added here as well, or a
    // difference in it would go unnoticed.
    bool operator==(const PlayerView& o) const {
        return result == o.result && drawn == o.drawn && currFrame == o.currFrame &&
               length == o.length && frameCount == o.frameCount && width == o.width &&
               height == o.height && keys == o.keys && late == o.late;
    }
};

enum PlayerOuter { kUpdate, kSetFrame };

struct PlayerCall {
    const char* name;
    // Calls the export with outputs preset to 0x7F7F7F7F; the result as int.
    std::function<int(ImageAnim*, int32_t* out, uint8_t* buffer)> call;
    // The value expected from inside the callback. It is 1 for ktReleaseAnim, whose request is
    // accepted and carried out later, and 0 for the calls that are refused.
    int failure;
    bool releases;
};

// The arguments are ones that would have a visible effect if a call got through: outputs or pixels
// would be written, the current frame would move, or the loop flag would change the late picture.
// The 64-byte buffer with a stride of 16 holds a 4x4 picture.
const std::vector<PlayerCall>& PlayerCalls() {
    static const std::vector<PlayerCall> calls = {
        {"ktReleaseAnim", [](ImageAnim* a, int32_t*, uint8_t*) { return int(ktReleaseAnim(a)); },
         1, true},
        {"ktGetAnimSize",
         [](ImageAnim* a, int32_t* o, uint8_t*) { return int(ktGetAnimSize(a, o, o + 1)); }, 0,
         false},
        {"ktGetAnimLength", [](ImageAnim* a, int32_t*, uint8_t*) { return ktGetAnimLength(a); },
         0, false},
        {"ktSetAnimLoop",
         [](ImageAnim* a, int32_t*, uint8_t*) { return int(ktSetAnimLoop(a, 1)); }, 0, false},
        {"ktGetAnimFrameCount",
         [](ImageAnim* a, int32_t*, uint8_t*) { return ktGetAnimFrameCount(a); }, 0, false},
        {"ktGetAnimKeyFrameTime",
         [](ImageAnim* a, int32_t* o, uint8_t*) { return int(ktGetAnimKeyFrameTime(a, o, 0, 2)); },
         0, false},
        {"ktUpdateAnim",
         [](ImageAnim* a, int32_t*, uint8_t* b) { return int(ktUpdateAnim(a, 6, b, 16)); }, 0,
         false},
        {"SetAnimCurrFrame",
         [](ImageAnim* a, int32_t*, uint8_t* b) { return int(SetAnimCurrFrame(a, 1, b, 16)); }, 0,
         false},
        {"GetAnimCurrFrame", [](ImageAnim* a, int32_t*, uint8_t*) { return GetAnimCurrFrame(a); },
         0, false},
    };
    return calls;
}

// The animations a player reads while drawing: the GIF's records and LZW
// data, the WebP's frame bitstreams and the APNG's frame chunks, each from
// the stream at the frame's position. The outer calls draw every frame up
// to their target.
struct PlayerFixture {
    const char* name;
    Bytes bytes;
    uint32_t updateTime;  // ktUpdateAnim's time, in the frame before the last
    int32_t target;       // SetAnimCurrFrame's frame, the last
};

std::vector<PlayerFixture> PlayerFixtures() {
    // The GIF's frames last 5, 7 and 3, so time 9 falls between 5 and 12, in frame 1, which is one
    // before the target 2. The player test asserts this relation for every row, so the time and
    // the target must be changed together.
    return {{"gif", AnimatedGif(), 9, 2},
            {"webp", kttest::ReadFile(kttest::DataPath(
                         "webp/anim-gen-dispose3-subrect-transparent.webp")),
             50, 6},
            {"apng", ApngFile(), 15, 2}};
}

// The player reads and seeks while drawing; it asks for the position only
// while ktCreateAnim opens it, before the host holds the handle.
PlayerView RunPlayer(const PlayerFixture& file, PlayerOuter outer, Callback on, int at,
                     const std::function<void(ImageAnim*)>& inner, bool* released,
                     int* counts = nullptr) {
    // The stream is declared first and outlives the player, which goes on reading from it while it
    // draws.
    HookStream source(file.bytes);
    ImageAnim* anim = ktCreateAnim(source.stream(), 0);
    EXPECT_NE(anim, nullptr);
    PlayerView view;
    // Ends the run early, because a gtest ASSERT can't be used in a function that returns a value
    // and the calls below need a player.
    if (anim == nullptr) return view;
    int32_t width = 0, height = 0;
    EXPECT_EQ(ktGetAnimSize(anim, &width, &height), 1);
    const int32_t stride = 4 * width;
    Bytes buffer(size_t(stride) * size_t(height), 0xCD);
    // Forgets the calls made while the animation was opened, so that k = 0 is the first call made
    // by drawing.
    std::memset(source.calls, 0, sizeof source.calls);
    source.hookOn = on;
    source.hookAt = at;
    if (inner) source.hook = [&] { inner(anim); };
    view.result = outer == kUpdate ? ktUpdateAnim(anim, file.updateTime, buffer.data(), stride)
                                   : SetAnimCurrFrame(anim, file.target, buffer.data(), stride);
    if (counts != nullptr) std::memcpy(counts, source.calls, sizeof source.calls);
    view.drawn = buffer;
    // The hook sets this flag during the outer call. The release has been carried out by now, so
    // the handle must not be used or released again; only result and drawn are filled in.
    if (released != nullptr && *released) return view;
    // The late draw below reads the stream again and the counters keep running, so an armed hook
    // could still reach its index there.
    source.hook = nullptr;
    view.currFrame = GetAnimCurrFrame(anim);
    view.length = ktGetAnimLength(anim);
    view.frameCount = ktGetAnimFrameCount(anim);
    ktGetAnimSize(anim, &view.width, &view.height);
    // One slot per frame, preset to -1, so that a key time the player does not fill in shows up in
    // the comparison.
    view.keys.assign(size_t(view.frameCount), -1);
    ktGetAnimKeyFrameTime(anim, view.keys.data(), 0, view.frameCount);
    view.late.assign(buffer.size(), 0xCD);
    // Comes after the other queries because it moves the player, which would change the current
    // frame recorded above. It draws into its own buffer to keep the outer call's picture intact.
    ktUpdateAnim(anim, uint32_t(view.length + 6), view.late.data(), stride);
    EXPECT_EQ(ktReleaseAnim(anim), 1);
    return view;
}

TEST(Reentry, PlayerCallsOnTheSamePlayer) {
    for (const PlayerFixture& file : PlayerFixtures())
    for (PlayerOuter outer : {kUpdate, kSetFrame}) {
        int counts[kCallbackCount] = {};
        const PlayerView ref = RunPlayer(file, outer, kRead, -1, nullptr, nullptr, counts);
        ASSERT_EQ(ref.result, 1) << file.name;
        // Confirms that the outer call ended on the intended frame. For the GIF that is frame 1
        // after the update and frame 2 after setting the frame.
        ASSERT_EQ(ref.currFrame, outer == kUpdate ? file.target - 1 : file.target) << file.name;
        // Both counts must be above zero, or the loops over k would be empty and nothing would be
        // tested for this file.
        ASSERT_GT(counts[kRead], 0);
        ASSERT_GT(counts[kSeek], 0);
        for (Callback on : {kRead, kSeek}) {
            for (const PlayerCall& c : PlayerCalls()) {
                for (int k = 0; k < counts[on]; ++k) {
                    SCOPED_TRACE(std::string(file.name) + ", " +
                                 std::string(outer == kUpdate ? "update" : "set frame") + ": " +
                                 c.name + " from " + kCallbackNames[on] + " #" +
                                 std::to_string(k));
                    bool fired = false, released = false;
                    int innerResult = -1;
                    // A recognisable preset, like the 0xEE bytes below: if a refused call stored
                    // anything, even a zero, the checks after the run would see it.
                    int32_t outputs[2] = {0x7F7F7F7F, 0x7F7F7F7F};
                    Bytes innerBuffer(64, 0xEE);
                    const PlayerView got = RunPlayer(
                        file, outer, on, k,
                        [&](ImageAnim* a) {
                            innerResult = c.call(a, outputs, innerBuffer.data());
                            // RunPlayer reads this through its pointer once the outer call has
                            // returned, and then keeps away from the handle.
                            released = c.releases;
                            fired = true;
                        },
                        &released);
                    ASSERT_TRUE(fired);
                    EXPECT_EQ(innerResult, c.failure);
                    EXPECT_EQ(outputs[0], 0x7F7F7F7F);
                    EXPECT_EQ(outputs[1], 0x7F7F7F7F);
                    EXPECT_TRUE(innerBuffer == Bytes(64, 0xEE));
                    if (c.releases) {
                        // Only the result is compared, since a view from a released player has no
                        // answers to the later queries.
                        EXPECT_EQ(got.result, 0);
                    } else {
                        EXPECT_TRUE(got == ref);
                    }
                    if (::testing::Test::HasFailure()) return;
                }
            }
        }
    }
}

// --- Other handles --------------------------------------------------------------

// From inside any callback, work on other records and players goes on as
// usual: what a container does with its nested record, and what a host may
// do with a second image.
TEST(Reentry, OtherHandlesWorkFromInsideCallbacks) {
    const Bytes png = PngFile();
    const kttest::DecodeResult pngRef = kttest::DecodeBytes(png);
    ASSERT_EQ(pngRef.info, 1);
    const Bytes gif = AnimatedGif();
    // Gives the decoder's own pictures of the three frames. Frame 2 is later compared with what a
    // player draws.
    const kttest::DecodeResult gifRef = kttest::DecodeBytes(gif, 3);
    ASSERT_EQ(gifRef.frameOk.size(), 3u);
    Bytes bmpRef;
    {
        kthost::MemoryStream out;
        Bytes px(8 * 4, 0x33);
        ASSERT_EQ(kttest::EncodeImage(out.stream(), FormatBmp, 2, 4, px.data(), 8), 1);
        bmpRef = out.data();
    }
    int runs = 0;
    // Does a full decode, encode and playback on handles of its own. Its streams are plain memory
    // streams, so this work never reaches the hook that started it. The ASSERT inside leaves only
    // the lambda, not the test.
    auto otherWork = [&] {
        ++runs;
        const kttest::DecodeResult d = kttest::DecodeBytes(png);
        EXPECT_EQ(d.info, 1);
        EXPECT_TRUE(d.frames == pngRef.frames);
        kthost::MemoryStream out;
        Bytes px(8 * 4, 0x33);
        EXPECT_EQ(kttest::EncodeImage(out.stream(), FormatBmp, 2, 4, px.data(), 8), 1);
        EXPECT_TRUE(out.data() == bmpRef);
        kthost::MemoryStream gifSource(gif);
        ImageAnim* a = ktCreateAnim(gifSource.stream(), 0);
        ASSERT_NE(a, nullptr);
        Bytes frame(4 * 4 * 4);
        // The player's frame 2 must equal the decoder's frame 2, both as 4x4 pictures of 64 bytes.
        EXPECT_EQ(SetAnimCurrFrame(a, 2, frame.data(), 16), 1);
        EXPECT_TRUE(frame == gifRef.frames[2]);
        EXPECT_EQ(ktReleaseAnim(a), 1);
    };

    const DecodeOutcome decodeRef = RunDecode(Wrapped(gif), kFrame, kRead, -1, nullptr);
    for (Callback on : {kRead, kTell, kSeek}) {
        // Only the first call of each callback is hooked here. The wrapped file is used so that
        // the tell callback is reached as well.
        const DecodeOutcome got =
            RunDecode(Wrapped(gif), kFrame, on, 0, [&](ImageDecoder*) { otherWork(); });
        EXPECT_EQ(got.result, 1);
        EXPECT_TRUE(got.pixels == decodeRef.pixels);
    }
    const EncodeOutcome encodeRef = RunEncode(FormatPng, true, kWrite, -1, nullptr);
    for (Callback on : {kWrite, kTell, kSeek}) {
        const EncodeOutcome got =
            RunEncode(FormatPng, true, on, 0, [&](ImageEncoder*) { otherWork(); });
        EXPECT_EQ(got.result, 1);
        EXPECT_TRUE(got.written == encodeRef.written);
    }
    // The first row is the GIF, the same animation that the inner work plays on a second handle.
    const PlayerFixture player = PlayerFixtures().front();
    const PlayerView playRef = RunPlayer(player, kSetFrame, kRead, -1, nullptr, nullptr);
    for (Callback on : {kRead, kSeek}) {
        const PlayerView got =
            RunPlayer(player, kSetFrame, on, 0, [&](ImageAnim*) { otherWork(); }, nullptr);
        EXPECT_TRUE(got == playRef);
    }
    // Three decodes, three encodes and two player runs make 8. The runs above keep no flag of
    // their own, so this total proves that the hook fired in each of them.
    EXPECT_EQ(runs, 8);
}

}  // namespace
