/*
 * An ImageStream over a stdio FILE, shared by the example hosts. The
 * library seeks in both directions, so the file must be seekable.
 */
#ifndef KTIMAGE_EXAMPLE_FILE_STREAM_H
#define KTIMAGE_EXAMPLE_FILE_STREAM_H

#include <stdio.h>

#include "ktimage.h"

static int32_t FileRead(void* user, void* buffer, int32_t count) {
    if (count <= 0) return 0;
    return (int32_t)fread(buffer, 1, (size_t)count, (FILE*)user);
}

static int32_t FileWrite(void* user, void* buffer, int32_t count) {
    if (count <= 0) return 0;
    return (int32_t)fwrite(buffer, 1, (size_t)count, (FILE*)user);
}

static int32_t FileTell(void* user) { return (int32_t)ftell((FILE*)user); }

/* whence 0: from position 0; 1: from the current position. */
static int32_t FileSeek(void* user, int32_t offset, int32_t whence) {
    return fseek((FILE*)user, offset, whence == 0 ? SEEK_SET : SEEK_CUR) == 0 ? 0 : -1;
}

static int32_t FileExtra(void* user) {
    (void)user;
    return 0;
}

static ImageStream FileStreamOf(FILE* file) {
    ImageStream stream = {FileRead, FileWrite, FileTell, FileSeek, FileExtra, NULL};
    stream.user = file;
    return stream;
}

#endif
