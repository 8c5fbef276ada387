#include "tool_impls/lower_match.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "tool_impls/file_support.hpp"

namespace pv {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool changes(char32_t c, const LoweringChanges& table) {
  // Kana, CJK symbols and ideographs have no case.
  if (c >= 0x3000 && c <= 0x9FFF) return false;
  return table(c);
}

inline unsigned char fold(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c | 0x20) : c;
}

bool folded_equal(const unsigned char* h, const unsigned char* q, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (fold(h[i]) != q[i]) return false;
  return true;
}

#if defined(__SSE2__)
inline __m128i fold16(__m128i v) {
  // Signed compares: bytes from 0x80 up are negative and never in 'A'..'Z'.
  const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('A' - 1)),
                                      _mm_cmplt_epi8(v, _mm_set1_epi8('Z' + 1)));
  return _mm_or_si128(v, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
}
#endif

// First i >= from where the ASCII-folded bytes h[i, i + q.size()) equal q.
std::size_t find_folded(std::string_view hay, std::size_t from, std::string_view q) {
  const auto* h = reinterpret_cast<const unsigned char*>(hay.data());
  const auto* qq = reinterpret_cast<const unsigned char*>(q.data());
  const std::size_t n = hay.size(), m = q.size();
  if (m == 0) return from <= n ? from : npos;
  if (n < m || from > n - m) return npos;
  const std::size_t last_start = n - m;
  const unsigned char first = qq[0], last = qq[m - 1];
  const auto inner_equal = [&](std::size_t j) {
    return m <= 2 || folded_equal(h + j + 1, qq + 1, m - 2);
  };
  std::size_t i = from;
#if defined(__SSE2__)
  // Compare the first and the last byte of the query at 16 positions at once; only
  // positions where both agree are checked in full.
  const __m128i vf = _mm_set1_epi8(static_cast<char>(first));
  const __m128i vl = _mm_set1_epi8(static_cast<char>(last));
  while (i + 15 <= last_start) {
    const __m128i a = fold16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i)));
    const __m128i b = fold16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + m - 1)));
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, vf), _mm_cmpeq_epi8(b, vl))));
    while (mask != 0) {
      const std::size_t j = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (inner_equal(j)) return j;
      mask &= mask - 1;
    }
    i += 16;
  }
#endif
  for (; i <= last_start; ++i)
    if (fold(h[i]) == first && fold(h[i + m - 1]) == last && inner_equal(i)) return i;
  return npos;
}

bool is_dotted_capital_i_or_kelvin(std::string_view s, std::size_t k) {
  const auto b = [&](std::size_t at) { return static_cast<unsigned char>(s[at]); };
  if (b(k) == 0xC4) return k + 1 < s.size() && b(k + 1) == 0xB0;
  return k + 2 < s.size() && b(k + 1) == 0x84 && b(k + 2) == 0xAA;
}

// True when s holds U+0130 or U+212A, the only characters whose lower case contains ASCII
// letters ("i̇" and "k"). Invalid bytes cannot hide them: 0xC4 and 0xE2 always start a
// sequence.
bool has_letter_lowering_to_ascii(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i c4 = _mm_set1_epi8(static_cast<char>(0xC4));
  const __m128i e2 = _mm_set1_epi8(static_cast<char>(0xE2));
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, c4), _mm_cmpeq_epi8(v, e2))));
    while (mask != 0) {
      if (is_dotted_capital_i_or_kelvin(s, i + static_cast<std::size_t>(__builtin_ctz(mask))))
        return true;
      mask &= mask - 1;
    }
  }
#endif
  for (; i < n; ++i)
    if ((p[i] == 0xC4 || p[i] == 0xE2) && is_dotted_capital_i_or_kelvin(s, i)) return true;
  return false;
}

std::uint64_t count_newlines(const char* p, std::size_t n) {
  std::uint64_t count = 0;
  const char* end = p + n;
  while (p < end) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (nl == nullptr) break;
    ++count;
    p = static_cast<const char*>(nl) + 1;
  }
  return count;
}

}  // namespace

bool only_ascii_cased(std::string_view s) {
  const LoweringChanges& table = LoweringChanges::get();
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (changes(utf8_next(s, i), table)) return false;
  }
  return true;
}

std::string lower_for_match(std::string_view s) {
  return only_ascii_cased(s) ? ascii_lower(s) : to_lower(s);
}

LineMatcher::LineMatcher(std::string lowered_query) : query_(std::move(lowered_query)) {
  ascii_query_ = is_ascii(query_);
  foldable_query_ = !query_.empty() && query_.find_first_of("\r\n") == std::string::npos;
}

void LineMatcher::scan(std::string_view bytes,
                       const std::function<bool(std::uint64_t, std::string_view)>& on_hit) const {
  if (foldable_query_ && ascii_query_) {
    // An ASCII query meets the same ASCII bytes in the raw file as in its decoded text:
    // decoding replaces only non-ASCII bytes.
    if (!has_letter_lowering_to_ascii(bytes)) return scan_folded(bytes, on_hit);
    return scan_lines(utf8_valid(bytes) ? std::string(bytes) : utf8_lossy(bytes), on_hit);
  }
  const std::string decoded = utf8_valid(bytes) ? std::string() : utf8_lossy(bytes);
  const std::string_view text = decoded.empty() ? bytes : std::string_view(decoded);
  if (foldable_query_ && only_ascii_cased(text)) return scan_folded(text, on_hit);
  scan_lines(text, on_hit);
}

void LineMatcher::scan_folded(
    std::string_view bytes,
    const std::function<bool(std::uint64_t, std::string_view)>& on_hit) const {
  std::size_t pos = 0;        // always the start of a line
  std::uint64_t line_no = 1;  // number of the line starting at pos
  while (pos < bytes.size()) {
    const std::size_t j = find_folded(bytes, pos, query_);
    if (j == npos) return;
    const void* prev = ::memrchr(bytes.data() + pos, '\n', j - pos);
    const std::size_t line_start =
        prev == nullptr
            ? pos
            : static_cast<std::size_t>(static_cast<const char*>(prev) - bytes.data()) + 1;
    line_no += count_newlines(bytes.data() + pos, line_start - pos);
    const std::size_t nl = bytes.find('\n', j);
    const std::size_t line_end = nl == npos ? bytes.size() : nl;
    std::size_t content_end = line_end;
    if (nl != npos && content_end > line_start && bytes[content_end - 1] == '\r') --content_end;
    if (!on_hit(line_no, bytes.substr(line_start, content_end - line_start))) return;
    if (nl == npos) return;
    pos = nl + 1;
    ++line_no;
  }
}

void LineMatcher::scan_lines(
    std::string_view text,
    const std::function<bool(std::uint64_t, std::string_view)>& on_hit) const {
  std::uint64_t line_no = 0;
  for (const auto line : tool_io::split_lines(text)) {
    ++line_no;
    if (lower_for_match(line).find(query_) != std::string::npos && !on_hit(line_no, line)) return;
  }
}

}  // namespace pv
