/*
 * A host that calls every export with the stack misaligned by 4, 8 and 12
 * bytes, as 32-bit hosts that keep only 4-byte alignment do, and checks
 * that each call gives what an aligned call gives: pixels of a file of every
 * format (JPEG and WebP through their libraries' SIMD code), encoded bytes
 * of every writer, and the players' answers. Every stream callback also checks that
 * the library called it on an aligned stack, which holds only when each
 * export realigns the stack it is given.
 *
 * Usage: stack_align_host [data folder]   (default: the bundled tests/data)
 * Prints one line per failed check and exits 1 on any.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ktimage.h"

/* Calls fn with the first count words of args on a stack moved by shift bytes and gives back the
   result as one 32-bit word. */
int32_t kt_call_shifted(const void* fn, int32_t shift, const int32_t* args, int32_t count);
/* Gives 0 on an aligned stack; NoteCallback counts any other value as misaligned. */
int32_t kt_stack_offset(void);

static int failures;
/* Callbacks only count; the verdict comes in one check at the end of main, so a misaligned export
   does not print a line for every read. */
static int misalignedCallbacks;
static int callbacks;

/* The condition is evaluated once, so an export call may stand inside it. A failure is counted and
   execution goes on, which means that code relying on the condition has to test it again itself. */
#define CHECK(cond, ...)                        \
    do {                                        \
        if (!(cond)) {                          \
            printf("FAILED %s: ", #cond);       \
            printf(__VA_ARGS__);                \
            printf("\n");                       \
            ++failures;                         \
        }                                       \
    } while (0)

/* ---- calls through the thunk ------------------------------------------------ */

static int32_t shift;  /* misalignment of every export call */

/* Arguments travel as 32-bit words. A pointer survives this only in a 32-bit process; a wider one
   would lose its upper half. */
static int32_t Word(const void* p) { return (int32_t)(intptr_t)p; }

/* Callers fill unused parameters with 0, and only the first count words are passed on. The
   misalignment comes from the global shift, which the Check functions set before each run. */
static int32_t Call(const void* fn, int32_t count, int32_t a, int32_t b, int32_t c, int32_t d) {
    const int32_t args[4] = {a, b, c, d};
    return kt_call_shifted(fn, shift, args, count);
}

/* Function pointers converted through an integer: ISO C has no direct
   conversion to void*. */
#define FN(f) ((const void*)(intptr_t)(f))

/* ---- a memory stream -------------------------------------------------------- */

typedef struct {
    /* Allocated with malloc or realloc and released by whoever holds the Memory. The callbacks
       keep pos within 0 to size, and size within capacity. */
    uint8_t* data;
    int32_t size, capacity, pos;
} Memory;

static void NoteCallback(void) {
    ++callbacks;
    if (kt_stack_offset() != 0) ++misalignedCallbacks;
}

static int32_t MemRead(void* user, void* buffer, int32_t count) {
    Memory* m = (Memory*)user;
    NoteCallback();
    if (count <= 0 || m->pos >= m->size) return 0;
    /* A read across the end is cut short: with size 10, pos 8 and count 5 it delivers 2 bytes, and
       the next one 0. */
    if (count > m->size - m->pos) count = m->size - m->pos;
    memcpy(buffer, m->data + m->pos, (size_t)count);
    m->pos += count;
    return count;
}
static int32_t MemWrite(void* user, void* buffer, int32_t count) {
    Memory* m = (Memory*)user;
    NoteCallback();
    if (count <= 0) return 0;
    if (m->pos + count > m->capacity) {
        /* Grows to twice the end of this write: 100 bytes into an empty stream allocate 200, so
           the next 100 fit without another realloc. */
        int32_t grown = (m->pos + count) * 2;
        /* Kept apart from m->data until it is known to be valid. When realloc fails the old block
           stays in place, and the write returns 0 with the stream unchanged. */
        uint8_t* p = (uint8_t*)realloc(m->data, (size_t)grown);
        if (p == NULL) return 0;
        memset(p + m->capacity, 0, (size_t)(grown - m->capacity));
        m->data = p;
        m->capacity = grown;
    }
    memcpy(m->data + m->pos, buffer, (size_t)count);
    m->pos += count;
    /* Writing over earlier bytes after a seek back must not shorten the file, so size only ever
       grows here. */
    if (m->pos > m->size) m->size = m->pos;
    return count;
}
static int32_t MemTell(void* user) {
    NoteCallback();
    return ((Memory*)user)->pos;
}
static int32_t MemSeek(void* user, int32_t offset, int32_t whence) {
    Memory* m = (Memory*)user;
    /* Zero counts from the start, every other whence from the current position. The sum is formed
       in 64 bits so that it cannot overflow before it is clamped. */
    int64_t target = whence == 0 ? offset : (int64_t)m->pos + offset;
    NoteCallback();
    if (target < 0) target = 0;
    /* A target past the end stops at the end: size 100, pos 90 and offset 20 give 100, not 110.
       The position reached is returned, so the caller can see the difference. */
    if (target > m->size) target = m->size;
    m->pos = (int32_t)target;
    return m->pos;
}
static int32_t MemExtra(void* user) {
    (void)user;
    return 0;
}

/* The stream refers to m itself and not to its buffer, so MemWrite may move the buffer, but m has
   to outlive every use of the stream. */
static ImageStream StreamOver(Memory* m) {
    ImageStream s;
    s.read = MemRead;
    s.write = MemWrite;
    s.tell = MemTell;
    s.seek = MemSeek;
    s.extra = MemExtra;
    s.user = m;
    return s;
}

static Memory ReadWhole(const char* dir, const char* name) {
    Memory m = {NULL, 0, 0, 0};
    char path[1024];
    FILE* f;
    snprintf(path, sizeof path, "%s/%s", dir, name);
    f = fopen(path, "rb");
    if (f == NULL) {
        printf("FAILED: cannot open %s\n", path);
        ++failures;
        return m;
    }
    fseek(f, 0, SEEK_END);
    m.capacity = m.size = (int32_t)ftell(f);
    fseek(f, 0, SEEK_SET);
    /* The extra byte keeps the request above zero for an empty file, where malloc(0) might return
       NULL. */
    m.data = (uint8_t*)malloc((size_t)m.size + 1);
    if (m.data == NULL || fread(m.data, 1, (size_t)m.size, f) != (size_t)m.size) m.size = 0;
    fclose(f);
    return m;
}

/* ---- decoding ------------------------------------------------------------------ */

typedef struct {
    int32_t info, width, height, frameCount;
    int32_t ok; /* frames read */
    uint8_t* pixels; /* every frame read, one after the other */
    /* Covers every frame that was planned, also those after a failed one. The buffer starts
       zeroed, so unread frames compare equal between runs. */
    size_t bytes;
} Decoded;

static Decoded Decode(Memory* file) {
    Decoded out;
    ImageDecoder d;
    ImageStream s = StreamOver(file);
    int32_t frames, i;
    memset(&out, 0, sizeof out);
    /* The same Memory is decoded several times, and the previous run left the position wherever it
       stopped. */
    file->pos = 0;
    Call(FN(ktCreateDecoder), 1, Word(&d), 0, 0, 0);
    d.stream = &s;
    out.info = Call(FN(ktReadImageInfo), 1, Word(&d), 0, 0, 0);
    out.width = d.width;
    out.height = d.height;
    out.frameCount = d.frameCount;
    /* Between one and three frames are tried: a count of 0 gives 1, 2 gives 2, and 10 gives 3. */
    frames = d.frameCount > 0 ? (d.frameCount < 3 ? d.frameCount : 3) : 1;
    if (out.info) {
        size_t frameBytes = (size_t)d.width * (size_t)d.height * 4;
        out.bytes = frameBytes * (size_t)frames;
        out.pixels = (uint8_t*)calloc(out.bytes, 1);
        /* A container's timeline is no frame list: frames are read until
           one fails. */
        for (i = 0; i < frames && out.pixels != NULL; ++i) {
            d.pixels = out.pixels + frameBytes * (size_t)i;
            d.stride = d.width * 4;
            if (Call(FN(ktReadImageFrame), 2, Word(&d), i, 0, 0) != 1) break;
            ++out.ok;
        }
    }
    Call(FN(ktDestroyDecoder), 1, Word(&d), 0, 0, 0);
    CHECK(d.state == Spent && d.codec == NULL, "record destroyed");
    return out;
}

static void CheckDecode(Memory* file, const char* name) {
    Decoded ref, got;
    int32_t s;
    /* The aligned run comes first and serves as the reference for the three shifted ones. */
    shift = 0;
    ref = Decode(file);
    CHECK(ref.info == 1 && ref.ok >= 1, "%s decodes", name);
    for (s = 4; s <= 12; s += 4) {
        shift = s;
        got = Decode(file);
        /* The sizes are compared before the pixels, so memcmp runs only when both buffers are of
           the same length. */
        CHECK(got.info == ref.info && got.ok == ref.ok && got.width == ref.width &&
                  got.height == ref.height && got.frameCount == ref.frameCount &&
                  got.bytes == ref.bytes &&
                  (ref.bytes == 0 || memcmp(got.pixels, ref.pixels, ref.bytes) == 0),
              "%s decoded with the stack off by %d", name, (int)s);
        free(got.pixels);
    }
    free(ref.pixels);
}

/* ---- encoding ------------------------------------------------------------------ */

static Memory Encode(int32_t format, WrzInfo* wrz, int* result) {
    /* Neither side is a multiple of 8 or 16, so block-based coders also have to deal with partial
       blocks at the right and bottom edges. */
    enum { kWidth = 67, kHeight = 45 };
    static uint8_t pixels[kWidth * kHeight * 4];
    static uint8_t raw[100];
    Memory out = {NULL, 0, 0, 0};
    ImageStream s = StreamOver(&out);
    ImageEncoder e;
    int i;
    /* Fixed content that varies along and across rows; byte 300 is 49 ^ 3 = 50. Each call refills
       it identically, so the outputs can be compared byte for byte. */
    for (i = 0; i < kWidth * kHeight * 4; ++i) pixels[i] = (uint8_t)((i % 251) ^ (i / 97));
    for (i = 0; i < (int)sizeof raw; ++i) raw[i] = (uint8_t)(i * 3);
    Call(FN(ktCreateEncoder), 1, Word(&e), 0, 0, 0);
    e.stream = &s;
    e.format = format;
    e.width = kWidth;
    e.height = kHeight;
    e.pixels = pixels;
    e.stride = kWidth * 4;
    e.rawData = raw;
    e.rawSize = (int32_t)sizeof raw;
    e.wrzInfo = wrz;
    *result = Call(FN(ktWriteImageFrame), 1, Word(&e), 0, 0, 0);
    /* Has to come before the destroy, which clears the record. The caller takes over the written
       bytes with the returned Memory. */
    CHECK(e.stream == &s, "stream given back");
    Call(FN(ktDestroyEncoder), 1, Word(&e), 0, 0, 0);
    return out;
}

static void CheckEncode(int32_t format, WrzInfo* wrz, const char* name) {
    Memory ref, got;
    int refResult = 0, result = 0;
    int32_t s;
    shift = 0;
    ref = Encode(format, wrz, &refResult);
    CHECK(refResult == 1 && ref.size > 0, "%s encodes", name);
    for (s = 4; s <= 12; s += 4) {
        shift = s;
        got = Encode(format, wrz, &result);
        CHECK(result == refResult && got.size == ref.size &&
                  memcmp(got.data, ref.data, (size_t)ref.size) == 0,
              "%s encoded with the stack off by %d", name, (int)s);
        free(got.data);
    }
    /* What was written decodes like any file of its kind. */
    if (format != FormatRaw) CheckDecode(&ref, name);
    free(ref.data);
}

/* ---- the player ---------------------------------------------------------------- */

typedef struct {
    /* One slot per answer in the order Play asks. CheckPlayer compares the whole struct with
       memcmp, so Play zeroes it first and slots that are not reached stay equal. */
    int32_t values[12];
    uint8_t frame[2][256 * 256 * 4];
} PlayerAnswers;

static void Play(Memory* file, PlayerAnswers* a) {
    ImageStream s = StreamOver(file);
    int32_t w = 0, h = 0, keys[2] = {-1, -1};
    ImageAnim* anim;
    memset(a, 0, sizeof *a);
    file->pos = 0;
    anim = (ImageAnim*)(intptr_t)Call(FN(ktCreateAnim), 2, Word(&s), 0, 0, 0);
    CHECK(anim != NULL, "player opens");
    if (anim == NULL) return;
    /* The cast keeps only the low byte of the returned word. For a result one byte wide the bits
       above it are not defined and could differ from run to run. */
    a->values[0] = (uint8_t)Call(FN(ktGetAnimSize), 3, Word(anim), Word(&w), Word(&h), 0);
    a->values[1] = w;
    a->values[2] = h;
    a->values[3] = Call(FN(ktGetAnimLength), 1, Word(anim), 0, 0, 0);
    a->values[4] = (uint8_t)Call(FN(ktSetAnimLoop), 2, Word(anim), 1, 0, 0);
    a->values[5] = Call(FN(ktGetAnimFrameCount), 1, Word(anim), 0, 0, 0);
    a->values[6] = (uint8_t)Call(FN(ktGetAnimKeyFrameTime), 4, Word(anim), Word(keys), 0, 2);
    a->values[7] = keys[0];
    a->values[8] = keys[1];
    /* Each picture buffer holds 256 x 256 pixels. For anything larger both drawing calls are left
       out and values[9] stays 0, which CheckPlayer reports for the reference run. */
    if (w > 0 && h > 0 && w <= 256 && h <= 256) {
        a->values[9] = (uint8_t)Call(FN(SetAnimCurrFrame), 4, Word(anim), 1, Word(a->frame[0]), w * 4);
        /* Looping was switched on above, so a time one past the length exercises the wrap as well
           as the drawing. */
        a->values[10] = (uint8_t)Call(FN(ktUpdateAnim), 4, Word(anim), a->values[3] + 1,
                                      Word(a->frame[1]), w * 4);
    }
    a->values[11] = Call(FN(GetAnimCurrFrame), 1, Word(anim), 0, 0, 0);
    CHECK((uint8_t)Call(FN(ktReleaseAnim), 1, Word(anim), 0, 0, 0) == 1, "player released");
}

static void CheckPlayer(Memory* file, const char* name) {
    /* Two pictures of 262144 bytes in each struct are too much to put on the stack lightly, hence
       static. */
    static PlayerAnswers ref, got;
    int32_t s;
    shift = 0;
    Play(file, &ref);
    /* At least two frames are needed, as Play asks for two key times and seeks to frame 1. */
    CHECK(ref.values[0] == 1 && ref.values[5] >= 2 && ref.values[9] == 1, "%s plays", name);
    for (s = 4; s <= 12; s += 4) {
        shift = s;
        Play(file, &got);
        CHECK(memcmp(&got, &ref, sizeof ref) == 0, "%s played with the stack off by %d", name,
              (int)s);
    }
}

/* ---- the files ------------------------------------------------------------------ */

static const char* const kFiles[] = {
    "jpeg/generated/cjpeg-333x177-420.jpg",      /* SIMD upsampling, colour conversion */
    "jpeg/generated/cjpeg-333x177-prog-420.jpg", /* progressive: SIMD Huffman, IDCT */
    "jpeg/generated/cjpeg-q90-444.jpg",
    "jpeg/generated/cjpeg-q75-gray.jpg",
    "png/pngsuite/basn2c08.png",
    "png/pngsuite/basi6a08.png",
    "bmp/bmpsuite/g/rgb24.bmp",
    "bmp/bmpsuite/g/pal8rle.bmp",
    "gif/generated/im-interlaced-64x48.gif",
    "gif/generated/gen-dispose2-subrect-transparent.gif",
    "webp/lossy-testorig.webp",   /* libwebp's SIMD: lossy decoding */
    "webp/ll-tbrn2c08.webp",      /* lossless */
    "webp/anim-gen-dispose2-subrect-transparent.webp",
};

int main(int argc, char** argv) {
    const char* dir = argc > 1 ? argv[1] : KT_TEST_DATA_DIR;
    size_t i;
    WrzRect rects[2] = {{0, 0, 4, 4}, {2, 2, 8, 8}};
    WrzInfo wrz;
    Memory gif; /* an animation */

    memset(&wrz, 0, sizeof wrz);
    wrz.ninePatch.left = 2;
    wrz.rectCount = 2;
    wrz.rects = rects;
    wrz.frameInterval = 100;

    for (i = 0; i < sizeof kFiles / sizeof kFiles[0]; ++i) {
        Memory file = ReadWhole(dir, kFiles[i]);
        Memory wrapped = {NULL, 0, 0, 0};
        ImageStream s = StreamOver(&wrapped);
        ImageEncoder e;
        if (file.size == 0) continue;
        CheckDecode(&file, kFiles[i]);
        /* The same file inside a container. */
        shift = 0;
        /* CheckDecode leaves shift at 12, hence the reset: the wrapping itself runs aligned, and
           only reading the container is compared across shifts here. */
        Call(FN(ktCreateEncoder), 1, Word(&e), 0, 0, 0);
        e.stream = &s;
        e.format = FormatRaw;
        /* The record borrows the file's bytes, so they are freed only after the wrapping is done. */
        e.rawData = file.data;
        e.rawSize = file.size;
        e.wrzInfo = &wrz;
        CHECK(Call(FN(ktWriteImageFrame), 1, Word(&e), 0, 0, 0) == 1, "wrapping %s", kFiles[i]);
        CheckDecode(&wrapped, "(in a container)");
        free(wrapped.data);
        free(file.data);
    }

    CheckEncode(FormatJpeg, NULL, "JPEG");
    CheckEncode(FormatPng, NULL, "PNG");
    CheckEncode(FormatBmp, NULL, "BMP");
    CheckEncode(FormatWebp, NULL, "WebP");
    /* The raw bytes are no image, so CheckEncode compares only what was written and skips decoding
       it. */
    CheckEncode(FormatRaw, NULL, "raw");
    CheckEncode(FormatJpeg, &wrz, "JPEG in a container");
    CheckEncode(FormatPng, &wrz, "PNG in a container");

    gif = ReadWhole(dir, "gif/generated/gen-dispose2-subrect-transparent.gif");
    if (gif.size > 0) CheckPlayer(&gif, "animated GIF");
    free(gif.data);
    gif = ReadWhole(dir, "webp/anim-gen-dispose2-subrect-transparent.webp");
    if (gif.size > 0) CheckPlayer(&gif, "animated WebP");
    free(gif.data);

    /* With no callbacks at all the check below would hold without having shown anything. */
    CHECK(callbacks > 0, "callbacks were made");
    CHECK(misalignedCallbacks == 0, "%d of %d callbacks ran on a misaligned stack",
          misalignedCallbacks, callbacks);
    printf("%s: %d callbacks, %d failed checks\n", failures ? "FAILED" : "passed", callbacks,
           failures);
    return failures ? 1 : 0;
}
