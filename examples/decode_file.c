/*
 * decode_file: the smallest useful host. Opens an image file, decodes its
 * first frame into a buffer of 32-bit B,G,R,A pixels and prints what it got.
 *
 *   decode_file IMAGE
 */
#include <stdio.h>
#include <stdlib.h>

#include "file_stream.h"
#include "ktimage.h"

int main(int argc, char** argv) {
    FILE* file;
    ImageStream stream;
    ImageDecoder decoder;
    unsigned char* pixels = NULL;
    int status = 1;

    if (argc != 2) {
        fprintf(stderr, "usage: decode_file IMAGE\n");
        return 2;
    }
    file = fopen(argv[1], "rb");
    if (file == NULL) {
        fprintf(stderr, "decode_file: %s: cannot open\n", argv[1]);
        return 1;
    }
    stream = FileStreamOf(file);

    /* The record is the host's; ktCreateDecoder clears it. */
    ktCreateDecoder(&decoder);
    decoder.stream = &stream;
    if (!ktReadImageInfo(&decoder)) {
        fprintf(stderr, "decode_file: %s: not an image the library reads\n", argv[1]);
        goto done;
    }

    /* The host owns the buffer and chooses the row pitch. */
    pixels = malloc((size_t)decoder.width * (size_t)decoder.height * 4);
    if (pixels == NULL) {
        fprintf(stderr, "decode_file: %s: out of memory\n", argv[1]);
        goto done;
    }
    decoder.pixels = pixels;
    decoder.stride = decoder.width * 4;
    if (!ktReadImageFrame(&decoder, 0)) {
        fprintf(stderr, "decode_file: %s: damaged or truncated\n", argv[1]);
        goto done;
    }

    {
        /* Pixel (x, y) starts at pixels + y * stride + 4 * x: B, G, R, A. */
        const unsigned char* p = pixels;
        unsigned long sum = 0;
        size_t i, n = (size_t)decoder.width * (size_t)decoder.height * 4;
        for (i = 0; i < n; ++i) sum = (sum * 31 + p[i]) & 0xFFFFFFFFul;
        printf("%s: %d x %d, alpha %s, %d frame(s); top-left pixel B=%u G=%u R=%u A=%u; "
               "checksum %08lx\n",
               argv[1], decoder.width, decoder.height, decoder.hasAlpha ? "yes" : "no",
               decoder.frameCount > 0 ? decoder.frameCount : 1, p[0], p[1], p[2], p[3], sum);
    }
    status = 0;

done:
    /* Releases what the library allocated (frame times, container metadata). */
    ktDestroyDecoder(&decoder);
    free(pixels);
    fclose(file);
    return status;
}
