#pragma once
// Unicode text helpers on ICU: full default lower-casing (no locale tailoring, so "İ" becomes
// "i̇" and the Kelvin sign "k") and the White_Space property, which includes U+3000.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pv {

// Full default case mapping of a valid text, final sigma included.
std::string to_lower(std::string_view s);

// Lower-casing of ASCII letters only; other bytes are kept.
std::string ascii_lower(std::string_view s);
bool is_ascii(std::string_view s);

// Whether full default lower-casing changes a character: a bit per character of the Basic
// Multilingual Plane, built once at the first get(); ICU is asked beyond it (rare scripts).
// The fast lower-casing paths of the searches ask it for each non-ASCII character.
class LoweringChanges {
 public:
  static const LoweringChanges& get();
  bool operator()(char32_t c) const {
    if (c < 0x10000) return (bits_[c >> 6] >> (c & 63)) & 1;
    return outside_bmp(c);
  }

 private:
  LoweringChanges();
  static bool outside_bmp(char32_t c);
  std::vector<std::uint64_t> bits_;
};

bool is_white_space(char32_t c);

// Removes White_Space characters at both ends / the start / the end of a valid text.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// The non-empty runs between White_Space characters.
std::vector<std::string_view> split_white(std::string_view s);

// A valid text with what renders as nothing or as blank shown by its code point, so that a
// reader sees every character that is there: format characters (bidi controls, zero-width
// ones), U+2800, the Hangul fillers (U+115F, U+1160, U+3164, U+FFA0), control characters
// (line feeds kept where `keep_line_feeds`), tabs, and runs of more than 4 blanks. A run of one
// such character is written once with its length: "⟨U+2800×3000⟩".
std::string visible_text(std::string_view s, bool keep_line_feeds);

// Bytes in the named character encoding (an IANA or WHATWG label, any case) as UTF-8, through
// ICU: bytes that do not decode become U+FFFD. With complete false the bytes were cut off, and
// a character left unfinished at their end is dropped. Nothing when ICU knows no such
// encoding.
std::optional<std::string> decode_to_utf8(std::string_view bytes, std::string_view charset,
                                          bool complete = true);

}  // namespace pv
