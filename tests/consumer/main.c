/* Built against an installed ktImage: decodes a 2 x 1 bitmap from memory and
 * encodes it again, through the exports of the installed shared library. */
#include <stdio.h>
#include <string.h>

#include <ktimage.h>

/* Round-trips a small bitmap through the decoder and the encoder. main decodes from one Memory
   into pixels, then encodes that same buffer into a second Memory through the same callbacks. ok
   gathers the results, so a failure skips the later checked calls while both destroy calls still
   run, and it becomes the exit code. */
typedef struct {
    unsigned char data[256];
    int32_t size;
    int32_t pos;
} Memory;

static int32_t MemRead(void* user, void* buffer, int32_t count) {
    Memory* m = (Memory*)user;
    int32_t n = m->size - m->pos;
    if (count < n) n = count;
    if (n <= 0) return 0;
    memcpy(buffer, m->data + m->pos, (size_t)n);
    m->pos += n;
    return n;
}
static int32_t MemWrite(void* user, void* buffer, int32_t count) {
    Memory* m = (Memory*)user;
    /* A write that doesn't fit is refused whole: at pos 250, 6 bytes fit but 7 return 0. */
    if (count <= 0 || m->pos + count > (int32_t)sizeof m->data) return 0;
    memcpy(m->data + m->pos, buffer, (size_t)count);
    m->pos += count;
    /* size is the furthest point written, so seeking back to overwrite earlier bytes doesn't
       shorten the output. */
    if (m->pos > m->size) m->size = m->pos;
    return count;
}
static int32_t MemTell(void* user) { return ((Memory*)user)->pos; }
static int32_t MemSeek(void* user, int32_t offset, int32_t whence) {
    Memory* m = (Memory*)user;
    m->pos = whence == 0 ? offset : m->pos + offset;
    if (m->pos < 0) m->pos = 0;
    return 0;
}
static int32_t MemExtra(void* user) {
    (void)user;
    return 0;
}

int main(void) {
    /* Blue then red, bottom-up 24-bit. */
    static const unsigned char bmp[] = {
        'B', 'M', 62, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,
        40, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 24, 0, 0, 0, 0, 0,
        8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        255, 0, 0, 0, 0, 255, 0, 0};
    static const unsigned char expected[8] = {255, 0, 0, 255, 0, 0, 255, 255};
    /* in already has its final size of 62, but its bytes are zero until the memcpy below; out
       starts empty and grows by writes. */
    Memory in = {{0}, (int32_t)sizeof bmp, 0}, out = {{0}, 0, 0};
    ImageStream inStream = {MemRead, MemWrite, MemTell, MemSeek, MemExtra, &in};
    ImageStream outStream = {MemRead, MemWrite, MemTell, MemSeek, MemExtra, &out};
    ImageDecoder decoder;
    ImageEncoder encoder;
    unsigned char pixels[8] = {0};
    int ok;

    memcpy(in.data, bmp, sizeof bmp);
    ktCreateDecoder(&decoder);
    decoder.stream = &inStream;
    ok = ktReadImageInfo(&decoder) && decoder.width == 2 && decoder.height == 1;
    decoder.pixels = pixels;
    decoder.stride = 8;
    ok = ok && ktReadImageFrame(&decoder, 0) && memcmp(pixels, expected, 8) == 0;
    ktDestroyDecoder(&decoder);

    ktCreateEncoder(&encoder);
    encoder.stream = &outStream;
    encoder.format = FormatBmp;
    encoder.width = 2;
    encoder.height = 1;
    encoder.pixels = pixels;
    encoder.stride = 8;
    /* The two headers take 14 + 40 = 54 bytes, so a larger size shows that something was written
       after them. */
    ok = ok && ktWriteImageFrame(&encoder) && out.size > 54 && out.data[0] == 'B';
    ktDestroyEncoder(&encoder);

    ok = ok && ktCreateAnim(NULL, 1) == NULL;
    printf("consumer: %s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
