/*
 * play_gif: plays an animated GIF by time through the animation exports,
 * the way a host's timer would: every STEP hundredths of a second it asks
 * the player for the frame to show and gets it composited into its buffer.
 *
 *   play_gif ANIMATION.gif [STEP] [DURATION]
 *
 * STEP defaults to 5 (1/20 s); DURATION (in hundredths) to twice the
 * animation's length, so playback loops once.
 */
#include <stdio.h>
#include <stdlib.h>

#include "file_stream.h"
#include "ktimage.h"

int main(int argc, char** argv) {
    FILE* file;
    ImageStream stream;
    ImageAnim* player;
    int32_t width = 0, height = 0, frames, length, i, lastFrame = -1;
    uint32_t step = 5, duration, t;
    int32_t* times;
    unsigned char* canvas;

    if (argc < 2 || argc > 4) {
        fprintf(stderr, "usage: play_gif ANIMATION.gif [STEP] [DURATION]\n");
        return 2;
    }
    if (argc > 2) step = (uint32_t)strtoul(argv[2], NULL, 10);
    if (step == 0) step = 1;
    file = fopen(argv[1], "rb");
    if (file == NULL) {
        fprintf(stderr, "play_gif: %s: cannot open\n", argv[1]);
        return 1;
    }
    stream = FileStreamOf(file);

    /* The player scans the whole file once; loop = 1 wraps times past the end. */
    player = ktCreateAnim(&stream, 1);
    if (player == NULL || !ktGetAnimSize(player, &width, &height)) {
        fprintf(stderr, "play_gif: %s: not a GIF the library can play\n", argv[1]);
        if (player != NULL) ktReleaseAnim(player);
        fclose(file);
        return 1;
    }
    frames = ktGetAnimFrameCount(player);
    length = ktGetAnimLength(player);
    duration = argc > 3 ? (uint32_t)strtoul(argv[3], NULL, 10) : (uint32_t)(length > 0 ? 2 * length : 1);
    printf("%s: %d x %d, %d frame(s), length %d/100 s\n", argv[1], width, height, frames, length);

    /* Key frame times: a frame is shown from its key time on. */
    times = malloc(sizeof(int32_t) * (size_t)(frames > 0 ? frames : 1));
    if (times != NULL && ktGetAnimKeyFrameTime(player, times, 0, frames)) {
        printf("key times:");
        for (i = 0; i < frames; ++i) printf(" %d", times[i]);
        printf("\n");
    }
    free(times);

    /* The buffer holds the whole screen, rows exactly width * 4 bytes apart.
     * The player may read it again on later calls, so it stays alive. */
    canvas = calloc((size_t)width * (size_t)height, 4);
    if (canvas == NULL) {
        ktReleaseAnim(player);
        fclose(file);
        return 1;
    }
    for (t = 0; t <= duration; t += step) {
        if (!ktUpdateAnim(player, t, canvas, width * 4)) {
            fprintf(stderr, "play_gif: %s: damaged at time %u\n", argv[1], (unsigned)t);
            break;
        }
        if (GetAnimCurrFrame(player) != lastFrame) {
            lastFrame = GetAnimCurrFrame(player);
            printf("t=%4u  frame %d\n", (unsigned)t, lastFrame);
        }
    }

    free(canvas);
    ktReleaseAnim(player);
    fclose(file);
    return 0;
}
