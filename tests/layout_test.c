/* The records as a host compiled apart from the library sees them.
 *
 * The host's copies below are declared only by field order and field type,
 * the way a host in another compiler or language would declare them. Their
 * offsets and sizes must match both the library's header and the pinned
 * layout of the target: every field 4 bytes wide on 32-bit targets, the
 * natural layout on 64-bit ones. Records filled through these copies are then
 * handed to the exports, so the library really reads and writes them at those
 * offsets. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "ktimage.h"

/* Compares each record's offsets and sizes with pinned numbers first, then passes host-declared
   records to the exports by pointer cast, so a disagreement shows as a wrong value as well as a
   wrong offset. Both round trips run over a Memory buffer reached through a HostStream, in a fixed
   order: create the record, attach the stream, read or write, destroy, with the pixel buffer and
   stride set before a frame is read. Failed checks add to one shared counter and do not stop the
   run; main turns that counter into the exit status. */
typedef int32_t (*HostRead)(void* user, void* buffer, int32_t count);
typedef int32_t (*HostWrite)(void* user, void* buffer, int32_t count);
typedef int32_t (*HostTell)(void* user);
typedef int32_t (*HostSeek)(void* user, int32_t offset, int32_t whence);
typedef int32_t (*HostExtra)(void* user);

/* Six pointer-sized slots, so 24 bytes on 32-bit targets and 48 on 64-bit ones. */
typedef struct HostStream {
    HostRead read;
    HostWrite write;
    HostTell tell;
    HostSeek seek;
    HostExtra extra;
    void* user;
} HostStream;

/* Embedded by value in HostWrzInfo, where its 16 bytes put key at offset 20. Four int32 fields
   leave no padding, so arrays of it can be compared with memcmp. */
typedef struct HostRect {
    int32_t left, top, right, bottom;
} HostRect;

/* Mixes 1, 2, 4 and 8 byte fields, so padding matters here. rectCount ends at 26, then rects moves
   up to 28 with 4-byte pointers and to 32 with 8-byte ones. clrzFlag ends at 43 or 55, and the
   size rounds up to 44 or 56. */
typedef struct HostWrzInfo {
    uint16_t headerWord0;
    uint16_t headerWord1;
    HostRect ninePatch;
    uint8_t key[4];
    uint16_t rectCount;
    HostRect* rects;
    uint8_t* extraChunks;
    int32_t extraSize;
    uint16_t frameInterval;
    uint8_t clrzFlag;
} HostWrzInfo;

/* On 64-bit targets the five leading int32 fields end at 20, so frameTimes starts at 24. stride
   ends at 60, which moves codec to 64. */
typedef struct HostDecoder {
    int32_t width;
    int32_t height;
    int32_t hasAlpha;
    int32_t length;
    int32_t frameCount;
    int32_t* frameTimes;
    HostWrzInfo* wrzInfo;
    HostStream* stream;
    uint8_t* pixels;
    int32_t stride;
    void* codec;
    int32_t state;
} HostDecoder;

/* On 64-bit targets a 4-byte gap follows height, stride and rawSize, because a pointer comes after
   each. */
typedef struct HostEncoder {
    HostStream* stream;
    int32_t format;
    int32_t width;
    int32_t height;
    uint8_t* pixels;
    int32_t stride;
    uint8_t* rawData;
    int32_t rawSize;
    HostWrzInfo* wrzInfo;
} HostEncoder;

/* Counts failed CHECKs as well as mismatched offsets and sizes; main returns 1 when it is not
   zero. */
static int failures = 0;
/* Evaluates cond once, so a call to an export may stand inside it. Execution goes on after a
   failure, so code that depends on the condition needs its own if. The do/while makes the macro a
   single statement. */
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

/* One field: its offset in the host's copy, in the library's header, and the
 * offset pinned for this target. */
typedef struct FieldCase {
    const char* name;
    size_t host;
    size_t library;
    size_t pinned;
} FieldCase;

/* The field must have the same name in both types. On a 64-bit target the write row of ImageStream
   becomes {"ImageStream.write", 8, 8, 8}. */
#define FIELD(hostType, libType, field, pinned) \
    {#libType "." #field, offsetof(hostType, field), offsetof(libType, field), (pinned)}

/* Each side is compared with the pinned offset and not just with the other, so a change made to
   both declarations alike is still reported. */
static void CheckFields(const FieldCase* cases, size_t count) {
    size_t i;
    for (i = 0; i < count; ++i) {
        if (cases[i].host != cases[i].pinned || cases[i].library != cases[i].pinned) {
            /* size_t may be wider than %u expects, hence the casts; the offsets are small enough
               to fit. */
            fprintf(stderr, "%s: host offset %u, library offset %u, want %u\n", cases[i].name,
                    (unsigned)cases[i].host, (unsigned)cases[i].library,
                    (unsigned)cases[i].pinned);
            ++failures;
        }
    }
}

/* Sizes catch what offsets cannot: a field added at the end, or different tail padding. For
   example, state in the 64-bit decoder ends at 76, but the record takes 80 bytes. */
static void CheckSize(const char* name, size_t host, size_t library, size_t pinned) {
    if (host != pinned || library != pinned) {
        fprintf(stderr, "sizeof %s: host %u, library %u, want %u\n", name, (unsigned)host,
                (unsigned)library, (unsigned)pinned);
        ++failures;
    }
}

#if UINTPTR_MAX == 0xFFFFFFFFu
/* 32-bit: every pointer and int32 is one 4-byte slot. */
#  define P(index32, offset64) ((size_t)(index32) * 4)
/* Takes a byte offset where P takes a slot index, because the 16-bit and 8-bit fields of WrzInfo
   do not fill whole slots. */
#  define W(offset32, offset64) ((size_t)(offset32))
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
/* 64-bit (LP64 and LLP64 alike): pointers 8 bytes at 8-byte alignment. */
#  define P(index32, offset64) ((size_t)(offset64))
#  define W(offset32, offset64) ((size_t)(offset64))
#else
#  error "layout pinned for 32-bit and 64-bit pointers only"
#endif

static void CheckLayout(void) {
    const FieldCase stream[] = {
        FIELD(HostStream, ImageStream, read, P(0, 0)),
        FIELD(HostStream, ImageStream, write, P(1, 8)),
        FIELD(HostStream, ImageStream, tell, P(2, 16)),
        FIELD(HostStream, ImageStream, seek, P(3, 24)),
        FIELD(HostStream, ImageStream, extra, P(4, 32)),
        FIELD(HostStream, ImageStream, user, P(5, 40)),
    };
    const FieldCase decoder[] = {
        FIELD(HostDecoder, ImageDecoder, width, P(0, 0)),
        FIELD(HostDecoder, ImageDecoder, height, P(1, 4)),
        FIELD(HostDecoder, ImageDecoder, hasAlpha, P(2, 8)),
        FIELD(HostDecoder, ImageDecoder, length, P(3, 12)),
        FIELD(HostDecoder, ImageDecoder, frameCount, P(4, 16)),
        FIELD(HostDecoder, ImageDecoder, frameTimes, P(5, 24)),
        FIELD(HostDecoder, ImageDecoder, wrzInfo, P(6, 32)),
        FIELD(HostDecoder, ImageDecoder, stream, P(7, 40)),
        FIELD(HostDecoder, ImageDecoder, pixels, P(8, 48)),
        FIELD(HostDecoder, ImageDecoder, stride, P(9, 56)),
        FIELD(HostDecoder, ImageDecoder, codec, P(10, 64)),
        FIELD(HostDecoder, ImageDecoder, state, P(11, 72)),
    };
    const FieldCase encoder[] = {
        FIELD(HostEncoder, ImageEncoder, stream, P(0, 0)),
        FIELD(HostEncoder, ImageEncoder, format, P(1, 8)),
        FIELD(HostEncoder, ImageEncoder, width, P(2, 12)),
        FIELD(HostEncoder, ImageEncoder, height, P(3, 16)),
        FIELD(HostEncoder, ImageEncoder, pixels, P(4, 24)),
        FIELD(HostEncoder, ImageEncoder, stride, P(5, 32)),
        FIELD(HostEncoder, ImageEncoder, rawData, P(6, 40)),
        FIELD(HostEncoder, ImageEncoder, rawSize, P(7, 48)),
        FIELD(HostEncoder, ImageEncoder, wrzInfo, P(8, 56)),
    };
    const FieldCase wrz[] = {
        FIELD(HostWrzInfo, WrzInfo, headerWord0, W(0, 0)),
        FIELD(HostWrzInfo, WrzInfo, headerWord1, W(2, 2)),
        FIELD(HostWrzInfo, WrzInfo, ninePatch, W(4, 4)),
        FIELD(HostWrzInfo, WrzInfo, key, W(20, 20)),
        FIELD(HostWrzInfo, WrzInfo, rectCount, W(24, 24)),
        FIELD(HostWrzInfo, WrzInfo, rects, W(28, 32)),
        FIELD(HostWrzInfo, WrzInfo, extraChunks, W(32, 40)),
        FIELD(HostWrzInfo, WrzInfo, extraSize, W(36, 48)),
        FIELD(HostWrzInfo, WrzInfo, frameInterval, W(40, 52)),
        FIELD(HostWrzInfo, WrzInfo, clrzFlag, W(42, 54)),
    };
    /* Plain numbers suffice here: without pointers the offsets are the same on both kinds of
       target. */
    const FieldCase rect[] = {
        FIELD(HostRect, WrzRect, left, 0),
        FIELD(HostRect, WrzRect, top, 4),
        FIELD(HostRect, WrzRect, right, 8),
        FIELD(HostRect, WrzRect, bottom, 12),
    };
    CheckFields(stream, sizeof stream / sizeof stream[0]);
    CheckFields(decoder, sizeof decoder / sizeof decoder[0]);
    CheckFields(encoder, sizeof encoder / sizeof encoder[0]);
    CheckFields(wrz, sizeof wrz / sizeof wrz[0]);
    CheckFields(rect, sizeof rect / sizeof rect[0]);
    /* The index one past the last slot gives the 32-bit size: P(6, 48) is 24 there, and P(12, 80)
       below is 48. */
    CheckSize("ImageStream", sizeof(HostStream), sizeof(ImageStream), P(6, 48));
    CheckSize("ImageDecoder", sizeof(HostDecoder), sizeof(ImageDecoder), P(12, 80));
    CheckSize("ImageEncoder", sizeof(HostEncoder), sizeof(ImageEncoder), P(9, 64));
    CheckSize("WrzInfo", sizeof(HostWrzInfo), sizeof(WrzInfo), W(44, 56));
    CheckSize("WrzRect", sizeof(HostRect), sizeof(WrzRect), 16);
}

/* An in-memory stream of fixed capacity, reached only through the host's own
 * table. */
typedef struct Memory {
    /* Not owned: data points at an array of the caller. size is the end of the valid bytes,
       capacity the limit for writing, and pos is shared by reading and writing. */
    uint8_t* data;
    int32_t size;
    int32_t capacity;
    int32_t pos;
} Memory;

/* Gives a short count near the end: with size 62 and pos 54, a request for 4096 returns 8. A
   position at or past the end makes n zero or negative and returns 0. */
static int32_t MemRead(void* user, void* buffer, int32_t count) {
    Memory* m = (Memory*)user;
    int32_t n = m->size - m->pos;
    if (count < n) n = count;
    if (n <= 0) return 0;
    memcpy(buffer, m->data + m->pos, (size_t)n);
    m->pos += n;
    return n;
}
/* All or nothing: a block that does not fit in the remaining capacity is refused with 0 and pos
   stays put. */
static int32_t MemWrite(void* user, void* buffer, int32_t count) {
    Memory* m = (Memory*)user;
    if (count <= 0 || count > m->capacity - m->pos) return 0;
    memcpy(m->data + m->pos, buffer, (size_t)count);
    m->pos += count;
    /* Only ever raises size, so going back to overwrite earlier bytes does not shorten the file. */
    if (m->pos > m->size) m->size = m->pos;
    return count;
}
static int32_t MemTell(void* user) { return ((Memory*)user)->pos; }
/* whence 0 counts from the start, any other value from the current position. Targets before the
   start are clamped to 0; targets past the end are kept, and MemRead then returns 0. */
static int32_t MemSeek(void* user, int32_t offset, int32_t whence) {
    Memory* m = (Memory*)user;
    int32_t pos = whence == 0 ? offset : m->pos + offset;
    if (pos < 0) pos = 0;
    m->pos = pos;
    return pos;
}
static int32_t MemExtra(void* user) {
    (void)user;
    return 0;
}

/* The result keeps a pointer to memory, which must outlive every use of the stream. s starts
   uninitialised, so each field has to be set here. */
static HostStream MakeStream(Memory* memory) {
    HostStream s;
    s.read = MemRead;
    s.write = MemWrite;
    s.tell = MemTell;
    s.seek = MemSeek;
    s.extra = MemExtra;
    s.user = memory;
    return s;
}

/* A 2 x 1 bottom-up 24-bit bitmap (a blue and a red pixel) decodes through a
 * decoder record that only the host's declaration filled. */
static void DecodeThroughHostRecord(void) {
    /* 14 + 40 header bytes put the pixels at 54. Two 3-byte pixels make 6 bytes, padded to 8 for
       the row, which gives the 62 in the header. */
    static const uint8_t bmp[] = {
        'B', 'M', 62, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,
        40, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 24, 0, 0, 0, 0, 0,
        8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        255, 0, 0, 0, 0, 255, 0, 0};
    /* Output has four bytes per pixel, blue first; alpha is 255 although the 24-bit source has
       none. */
    static const uint8_t expected[8] = {255, 0, 0, 255, 0, 0, 255, 255};
    Memory memory = {(uint8_t*)bmp, (int32_t)sizeof bmp, (int32_t)sizeof bmp, 0};
    HostStream stream = MakeStream(&memory);
    HostDecoder decoder;
    uint8_t pixels[8];

    /* Filled with garbage so that the checks on state, codec and width pass only if
       ktCreateDecoder really wrote those fields. */
    memset(&decoder, 0x5A, sizeof decoder);
    CHECK(ktCreateDecoder((ImageDecoder*)&decoder) == 1);
    CHECK(decoder.state == Fresh && decoder.codec == NULL && decoder.width == 0);
    decoder.stream = &stream;
    CHECK(ktReadImageInfo((ImageDecoder*)&decoder) == 1);
    CHECK(decoder.width == 2 && decoder.height == 1);
    CHECK(decoder.hasAlpha == 0 && decoder.length == 0 && decoder.frameCount == 0);
    CHECK(decoder.frameTimes == NULL && decoder.wrzInfo == NULL);
    CHECK(decoder.codec != NULL && decoder.state == Ready);
    /* 0xAB does not occur in expected, so a byte the decoder leaves untouched fails the
       comparison. */
    memset(pixels, 0xAB, sizeof pixels);
    decoder.pixels = pixels;
    decoder.stride = 8;
    CHECK(ktReadImageFrame((ImageDecoder*)&decoder, 0) == 1);
    CHECK(memcmp(pixels, expected, sizeof pixels) == 0);
    ktDestroyDecoder((ImageDecoder*)&decoder);
    /* The record is the host's own local, so it can still be inspected after the destroy call. */
    CHECK(decoder.state == Spent && decoder.codec == NULL && decoder.stream == NULL);
    CHECK(decoder.pixels == NULL && decoder.stride == 0 && decoder.width == 0);
}

/* An image wrapped in the container with metadata from the host's WrzInfo
 * copy, written through the host's encoder record and read back through its
 * decoder record: every WrzInfo field travels at the host's offsets. */
static void ContainerThroughHostRecords(void) {
    /* W is also a function-like macro above, but that expands only before an opening parenthesis,
       so W * H and W * 4 mean the constant. Do not write W directly before a parenthesis here. */
    enum { W = 8, H = 6 };
    static const uint8_t extra[12] = {'X', 'T', 'R', 'A', 12, 0, 0, 0, 1, 2, 3, 4};
    uint8_t source[W * H * 4];
    uint8_t decoded[W * H * 4];
    HostRect rects[2] = {{0, 0, 4, 3}, {4, 3, 8, 6}};
    HostWrzInfo info;
    HostEncoder encoder;
    HostDecoder decoder;
    /* Starts with size 0 and grows through MemWrite, which refuses anything beyond these 4096
       bytes; a larger test image needs a larger array. */
    static uint8_t file[4096];
    Memory memory = {file, 0, (int32_t)sizeof file, 0};
    HostStream stream = MakeStream(&memory);
    const HostWrzInfo* got;
    int i;

    for (i = 0; i < W * H; ++i) {
        source[4 * i + 0] = (uint8_t)(i * 5);
        source[4 * i + 1] = (uint8_t)(i * 3);
        source[4 * i + 2] = (uint8_t)(255 - i);
        /* Opaque throughout, so the final comparison does not depend on alpha being stored. */
        source[4 * i + 3] = 255;
    }
    memset(&info, 0, sizeof info);
    info.headerWord0 = 0x1234;
    info.headerWord1 = 0xBEEF;
    info.ninePatch.left = 1;
    info.ninePatch.top = 2;
    info.ninePatch.right = 3;
    info.ninePatch.bottom = 1;
    /* Copies four characters without the terminating zero, which key has no room for; hence memcmp
       on the way back. */
    memcpy(info.key, "KEY!", 4);
    info.rectCount = 2;
    info.rects = rects;
    info.extraChunks = (uint8_t*)extra;
    info.extraSize = (int32_t)sizeof extra;
    info.frameInterval = 120;
    info.clrzFlag = 7;

    memset(&encoder, 0x5A, sizeof encoder);
    CHECK(ktCreateEncoder((ImageEncoder*)&encoder) == 1);
    CHECK(encoder.stream == NULL && encoder.wrzInfo == NULL && encoder.rawSize == 0);
    /* Fields are filled after ktCreateEncoder, which sets stream and wrzInfo to NULL. */
    encoder.stream = &stream;
    encoder.format = FormatBmp;
    encoder.width = W;
    encoder.height = H;
    encoder.pixels = source;
    encoder.stride = W * 4;
    encoder.wrzInfo = &info;
    CHECK(ktWriteImageFrame((ImageEncoder*)&encoder) == 1);
    /* The wrapped write must leave the host's own stream pointer in the record. */
    CHECK(encoder.stream == &stream);
    ktDestroyEncoder((ImageEncoder*)&encoder);
    CHECK(encoder.stream == NULL && encoder.wrzInfo == NULL && encoder.pixels == NULL);
    /* Length 4 includes the string's terminating zero, so the fourth byte of the file must be 0.
       The size test comes first. */
    CHECK(memory.size > 20 && memcmp(memory.data, "WRZ", 4) == 0);

    /* Writing moved the shared position; without the rewind the decoder would not start at the
       container's first byte. */
    memory.pos = 0;
    memset(&decoder, 0, sizeof decoder);
    CHECK(ktCreateDecoder((ImageDecoder*)&decoder) == 1);
    decoder.stream = &stream;
    CHECK(ktReadImageInfo((ImageDecoder*)&decoder) == 1);
    CHECK(decoder.width == W && decoder.height == H);
    /* Two rects give two frames, and 2 x 120 of frameInterval gives the length of 240. */
    CHECK(decoder.frameCount == 2 && decoder.length == 240 && decoder.frameTimes != NULL);
    /* Must be examined before ktDestroyDecoder, after which the record's wrzInfo is NULL. */
    got = decoder.wrzInfo;
    CHECK(got != NULL);
    if (got) {
        CHECK(got->headerWord0 == 0x1234 && got->headerWord1 == 0xBEEF);
        CHECK(got->ninePatch.left == 1 && got->ninePatch.top == 2);
        CHECK(got->ninePatch.right == 3 && got->ninePatch.bottom == 1);
        CHECK(memcmp(got->key, "KEY!", 4) == 0);
        CHECK(got->rectCount == 2 && got->rects != NULL);
        /* Repeats the condition because CHECK does not stop, and memcmp would otherwise follow a
           null pointer or read past a shorter array. */
        if (got->rectCount == 2 && got->rects) {
            CHECK(memcmp(got->rects, rects, sizeof rects) == 0);
        }
        CHECK(got->extraSize == (int32_t)sizeof extra && got->extraChunks != NULL);
        if (got->extraSize == (int32_t)sizeof extra && got->extraChunks) {
            CHECK(memcmp(got->extraChunks, extra, sizeof extra) == 0);
        }
        CHECK(got->frameInterval == 120 && got->clrzFlag == 7);
    }
    memset(decoded, 0, sizeof decoded);
    decoder.pixels = decoded;
    decoder.stride = W * 4;
    CHECK(ktReadImageFrame((ImageDecoder*)&decoder, 0) == 1);
    /* Frame 0 is the whole 8 x 6 picture, not the part inside rects[0], and the bitmap format
       loses nothing, so the bytes must be equal. */
    CHECK(memcmp(decoded, source, sizeof source) == 0);
    ktDestroyDecoder((ImageDecoder*)&decoder);
    CHECK(decoder.state == Spent && decoder.wrzInfo == NULL && decoder.frameTimes == NULL);
}

/* The later tests run even when the layout check fails; read its messages first, since a wrong
   offset can cause the failures after it. */
int main(void) {
    CheckLayout();
    DecodeThroughHostRecord();
    ContainerThroughHostRecords();
    if (failures) {
        fprintf(stderr, "layout: %d check(s) failed\n", failures);
        return 1;
    }
    printf("layout: ok (%u-bit pointers)\n", (unsigned)(sizeof(void*) * 8));
    return 0;
}
