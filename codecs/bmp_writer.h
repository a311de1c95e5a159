// Writes 32-bit pixels as an uncompressed, top-down 32-bit Windows bitmap.
#pragma once

#include "api/ktimage.h"

// Headers and rows go straight from the host's buffer to the stream: one
// write per header and one per row, no seek. The pixel bytes, alpha
// included, are stored unchanged. Refuses (0, nothing written) negative
// sizes and sizes whose file size, header fields or row byte count do not
// fit the format's 32-bit fields; writes every other record, trusting its
// pixels and stride, and returns 1.
int WriteBmp(ImageEncoder& encoder);
