#include "codecs/bmp_writer.h"

int WriteBmp(ImageEncoder&) { return 0; }
