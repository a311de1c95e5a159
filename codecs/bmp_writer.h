// Placeholder: the BMP writer arrives with its own change.
#pragma once

#include "api/ktimage.h"

int WriteBmp(ImageEncoder& encoder);
