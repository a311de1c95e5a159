#include "container/wrz_writer.h"

int WriteWrzMetadata(ImageEncoder&) { return 0; }
