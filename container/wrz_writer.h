// Placeholder: the container writer arrives with its own change.
#pragma once

#include "api/ktimage.h"

int WriteWrzMetadata(ImageEncoder& encoder);
