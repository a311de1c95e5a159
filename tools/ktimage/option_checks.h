// Validators for numeric options, with plain messages.
#pragma once

#include <cstdint>

#include <CLI/CLI.hpp>

namespace ktool {

// Accepts decimal digits only, from min to max; otherwise says
// "expected a whole number from MIN to MAX, got 'TEXT'".
CLI::Validator WholeNumber(int64_t min, int64_t max);

}  // namespace ktool
