#pragma once
// Unicode text helpers on ICU: full default lower-casing (no locale tailoring, so "İ" becomes
// "i̇" and the Kelvin sign "k") and the White_Space property, which includes U+3000.

#include <string>
#include <string_view>
#include <vector>

namespace pv {

// Full default case mapping of a valid text, final sigma included.
std::string to_lower(std::string_view s);

// Lower-casing of ASCII letters only; other bytes are kept.
std::string ascii_lower(std::string_view s);
bool is_ascii(std::string_view s);

bool is_white_space(char32_t c);

// Removes White_Space characters at both ends / the start / the end of a valid text.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// The non-empty runs between White_Space characters.
std::vector<std::string_view> split_white(std::string_view s);

}  // namespace pv
