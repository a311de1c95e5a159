// Writer of the container's front: header, metadata chunks, extra chunks.
#pragma once

#include "api/ktimage.h"

// Writes the header and the chunks for encoder.wrzInfo through
// encoder.stream, then rewrites the header at position 0 with the data
// offset and leaves the stream behind the last chunk. Returns 1 when
// wrzInfo is set (whatever the stream did), 0 when it is null.
int WriteWrzMetadata(ImageEncoder& encoder);
