/* A host written in plain C99: the public header compiles as C, the records
 * are filled by field order, and a small bitmap decodes through the exports. */
#include <stdio.h>
#include <string.h>

#include "ktimage.h"

/* Runs the decoder exports over a bitmap held in memory. main wires the Mem callbacks and a Memory
   cursor into an ImageStream, then takes one decoder record through create, info, frame and
   destroy, checking its fields along the way. The callbacks share just the cursor behind the user
   pointer, and failed checks add to a counter that decides the exit code. */
typedef struct {
    const unsigned char* data;
    int32_t size;
    int32_t pos;
} Memory;

static int32_t MemRead(void* user, void* buffer, int32_t count) {
    Memory* m = (Memory*)user;
    int32_t n = m->size - m->pos;
    if (count < n) n = count;
    /* A seek may leave pos beyond size, making n negative; returning here keeps it from becoming a
       huge size_t in memcpy. */
    if (n <= 0) return 0;
    memcpy(buffer, m->data + m->pos, (size_t)n);
    m->pos += n;
    return n;
}
static int32_t MemWrite(void* user, void* buffer, int32_t count) {
    (void)user;
    (void)buffer;
    return count;
}
static int32_t MemTell(void* user) { return ((Memory*)user)->pos; }
static int32_t MemSeek(void* user, int32_t offset, int32_t whence) {
    Memory* m = (Memory*)user;
    /* Any whence other than 0 moves relative to pos; there is no seek from the end. */
    m->pos = whence == 0 ? offset : m->pos + offset;
    if (m->pos < 0) m->pos = 0;
    return 0;
}
static int32_t MemExtra(void* user) {
    (void)user;
    return 0;
}

static int failures = 0;
/* Counts a failure and carries on, so one run reports later failures too. */
#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                               \
        }                                                             \
    } while (0)

int main(void) {
    /* 2 x 1 bottom-up 24-bit bitmap: a blue and a red pixel. */
    static const unsigned char bmp[] = {
        'B', 'M', 62, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,
        40, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 24, 0, 0, 0, 0, 0,
        8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        255, 0, 0, 0, 0, 255, 0, 0};
    Memory memory = {bmp, (int32_t)sizeof bmp, 0};
    ImageStream stream = {MemRead, MemWrite, MemTell, MemSeek, MemExtra, &memory};
    ImageDecoder decoder;
    unsigned char pixels[8];
    /* Four bytes per pixel, blue first, with alpha 255 added: the file's 255, 0, 0 becomes 255, 0,
       0, 255. */
    static const unsigned char expected[8] = {255, 0, 0, 255, 0, 0, 255, 255};

    CHECK(ktCreateDecoder(NULL) == 0);
    CHECK(ktCreateDecoder(&decoder) == 1);
    CHECK(decoder.state == Fresh);
    decoder.stream = &stream;
    CHECK(ktReadImageInfo(&decoder) == 1);
    CHECK(decoder.width == 2 && decoder.height == 1);
    CHECK(decoder.hasAlpha == 0 && decoder.frameCount == 0 && decoder.frameTimes == NULL);
    /* No expected byte is 0xAB, so a pixel byte the decoder leaves unwritten fails the comparison. */
    memset(pixels, 0xAB, sizeof pixels);
    decoder.pixels = pixels;
    decoder.stride = 8;
    CHECK(ktReadImageFrame(&decoder, 0) == 1);
    CHECK(memcmp(pixels, expected, sizeof pixels) == 0);
    ktDestroyDecoder(&decoder);
    CHECK(decoder.state == Spent && decoder.codec == NULL && decoder.stream == NULL);
    ktDestroyDecoder(NULL);

    CHECK(ktCreateAnim(NULL, 1) == NULL);
    CHECK(GetAnimCurrFrame(NULL) == 0);

    if (failures) return 1;
    printf("c host: ok\n");
    return 0;
}
