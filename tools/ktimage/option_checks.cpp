#include "tools/ktimage/option_checks.h"

#include <string>

namespace ktool {

CLI::Validator WholeNumber(int64_t min, int64_t max) {
    auto check = [min, max](std::string& text) -> std::string {
        const std::string expected = "expected a whole number from " + std::to_string(min) +
                                     " to " + std::to_string(max) + ", got '" + text + "'";
        if (text.empty()) return expected;
        for (char c : text) {
            if (c < '0' || c > '9') return expected;
        }
        // Leading zeros go: CLI11 would read 010 as octal (and 0x10 as hex,
        // which the digit test refuses).
        size_t first = text.find_first_not_of('0');
        std::string digits = first == std::string::npos ? "0" : text.substr(first);
        if (digits.size() > 18) return expected;
        int64_t value = std::stoll(digits);
        if (value < min || value > max) return expected;
        text = digits;
        return std::string();
    };
    return CLI::Validator(check, "");
}

}  // namespace ktool
