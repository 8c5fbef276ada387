#include "base/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <cstdio>

#include "base/utf8.hpp"

namespace pv {

std::string to_lower(std::string_view s) {
  if (is_ascii(s)) return ascii_lower(s);
  // UTF-8 -> UTF-16 -> lower -> UTF-8; u_strToLower with the root locale is the full
  // default mapping, context-sensitive final sigma included.
  UErrorCode err = U_ZERO_ERROR;
  int32_t len16 = 0;
  u_strFromUTF8(nullptr, 0, &len16, s.data(), static_cast<int32_t>(s.size()), &err);
  err = U_ZERO_ERROR;
  std::u16string src(static_cast<std::size_t>(len16), u'\0');
  u_strFromUTF8WithSub(src.data(), len16, nullptr, s.data(), static_cast<int32_t>(s.size()), 0xFFFD,
                       nullptr, &err);
  if (U_FAILURE(err)) return std::string(s);
  std::u16string low(src.size() * 3 + 4, u'\0');
  err = U_ZERO_ERROR;
  const int32_t n = u_strToLower(low.data(), static_cast<int32_t>(low.size()), src.data(),
                                 static_cast<int32_t>(src.size()), "", &err);
  if (U_FAILURE(err)) return std::string(s);
  low.resize(static_cast<std::size_t>(n));
  std::string out;
  int32_t len8 = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &len8, low.data(), n, &err);
  out.resize(static_cast<std::size_t>(len8));
  err = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), len8, nullptr, low.data(), n, 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return std::string(s);
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_ascii(std::string_view s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

namespace {

// The full mapping differs from the identity only where the simple one does, or for the few
// characters that Changes_When_Lowercased covers beside it (U+0130).
bool changes_slow(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  return u_tolower(u) != u || u_hasBinaryProperty(u, UCHAR_CHANGES_WHEN_LOWERCASED);
}

}  // namespace

LoweringChanges::LoweringChanges() : bits_(0x10000 / 64, 0) {
  for (char32_t c = 0; c < 0x10000; ++c)
    if (changes_slow(c)) bits_[c >> 6] |= std::uint64_t{1} << (c & 63);
}

const LoweringChanges& LoweringChanges::get() {
  static const LoweringChanges table;
  return table;
}

bool LoweringChanges::outside_bmp(char32_t c) {
  return changes_slow(c);
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

namespace {
// ASCII is read without decoding: most trimmed texts begin and end with it.
bool ascii_white(unsigned char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D);
}
}  // namespace

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!ascii_white(c)) break;
      ++i;
      continue;
    }
    std::size_t j = i;
    if (!is_white_space(utf8_next(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    const auto c = static_cast<unsigned char>(s[end - 1]);
    if (c < 0x80) {
      if (!ascii_white(c)) break;
      --end;
      continue;
    }
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t j = start;
    if (!is_white_space(utf8_next(s, j))) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
  return trim_end(trim_start(s));
}

std::vector<std::string_view> split_white(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    const std::size_t at = i;
    const bool white = is_white_space(utf8_next(s, i));
    if (white) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

namespace {

// Characters that show nothing, or only blank space, wherever they stand.
bool renders_as_nothing(char32_t c) {
  if (c == 0x2800 || c == 0x115F || c == 0x1160 || c == 0x3164 || c == 0xFFA0) return true;
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return true;
  return u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR;
}

void append_code_point(std::string& out, char32_t c, std::size_t run) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(c));
  out += "\u27E8";
  out += hex;
  if (run > 1) {
    out += "\u00D7";
    out += std::to_string(run);
  }
  out += "\u27E9";
}

}  // namespace

std::string visible_text(std::string_view s, bool keep_line_feeds) {
  constexpr std::size_t MAX_BLANKS = 4;
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const char32_t c = utf8_next(s, i);
    if (c == '\n' && keep_line_feeds) {
      out += '\n';
      continue;
    }
    const bool hidden = renders_as_nothing(c);
    if (!hidden && !is_white_space(c)) {
      out.append(s.substr(start, i - start));
      continue;
    }
    // The run of this same character.
    std::size_t run = 1;
    std::size_t end = i;
    while (end < s.size()) {
      std::size_t next = end;
      if (utf8_next(s, next) != c) break;
      end = next;
      ++run;
    }
    if (hidden || run > MAX_BLANKS) {
      append_code_point(out, c, run);
    } else {
      out.append(s.substr(start, end - start));
    }
    i = end;
  }
  return out;
}

std::optional<std::string> decode_to_utf8(std::string_view bytes, std::string_view charset,
                                          bool complete) {
  const std::string name(trim(charset));
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  UConverter* from = ucnv_open(name.c_str(), &status);
  if (U_FAILURE(status) || from == nullptr) return std::nullopt;
  status = U_ZERO_ERROR;
  UConverter* to = ucnv_open("UTF-8", &status);
  if (U_FAILURE(status) || to == nullptr) {
    ucnv_close(from);
    return std::nullopt;
  }
  // Undecodable bytes become U+FFFD (ICU's default substitution for a Unicode target).
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  char buffer[16384];
  UChar pivot[4096];
  UChar* pivot_source = pivot;
  UChar* pivot_target = pivot;
  const char* source = bytes.data();
  const char* const source_end = bytes.data() + bytes.size();
  for (;;) {
    char* target = buffer;
    status = U_ZERO_ERROR;
    ucnv_convertEx(to, from, &target, buffer + sizeof buffer, &source, source_end, pivot,
                   &pivot_source, &pivot_target, pivot + 4096, /*reset=*/false, /*flush=*/complete,
                   &status);
    out.append(buffer, static_cast<std::size_t>(target - buffer));
    if (status == U_BUFFER_OVERFLOW_ERROR) continue;
    break;
  }
  ucnv_close(from);
  ucnv_close(to);
  if (U_FAILURE(status)) return std::nullopt;
  return utf8_lossy(out);
}

}  // namespace pv
