#pragma once
// UTF-8 helpers. Texts inside the program are valid UTF-8: whatever comes from outside is
// passed through utf8_lossy at the boundary. Character counts are Unicode scalar values.

#include <cstddef>
#include <string>
#include <string_view>

namespace pv {

bool utf8_valid(std::string_view s);

// Invalid sequences become U+FFFD, one per maximal subpart (the Unicode standard's
// recommended practice, as WHATWG's decoder does it).
std::string utf8_lossy(std::string_view s);

// Number of characters of a valid text.
std::size_t utf8_count(std::string_view s);

// The first / last n characters of a valid text (the whole text when it is shorter).
std::string_view utf8_first(std::string_view s, std::size_t n);
std::string_view utf8_last(std::string_view s, std::size_t n);

// Decodes the character at byte offset i of a valid text and advances i past it (never past
// the end, whatever the text holds).
char32_t utf8_next(std::string_view s, std::size_t& i);

void utf8_append(std::string& out, char32_t c);
std::string utf8_encode(char32_t c);

}  // namespace pv
