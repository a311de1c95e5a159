// Writes 32-bit pixels as an uncompressed, top-down 32-bit Windows bitmap.
#pragma once

#include "api/ktimage.h"

// Headers and rows go straight from the host's buffer to the stream: one
// write per header and one per row, no seek. The pixel bytes, alpha
// included, are stored unchanged. Trusts the record; returns 1.
int WriteBmp(ImageEncoder& encoder);
