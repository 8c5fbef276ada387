#pragma once
// Case-insensitive matching for the name and content searches: the answers of full Unicode
// lower-casing (to_lower) with the speed of ASCII folding for text whose only cased letters
// are ASCII, which is nearly all source code and Chinese prose.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace pv {

// True when lower-casing the valid text s changes nothing but ASCII letters.
bool only_ascii_cased(std::string_view s);

// to_lower(s) of a valid text, quickly where only ASCII letters change.
std::string lower_for_match(std::string_view s);

// Finds the lines of a file whose lower-case form contains a lowered query.
class LineMatcher {
 public:
  explicit LineMatcher(std::string lowered_query);

  // Splits the bytes, decoded as UTF-8 with invalid sequences replaced by U+FFFD, into
  // lines (a line ends at "\n" and loses a "\r" just before it; a final "\n" starts no
  // line) and calls on_hit(number from 1, the line's raw bytes) for each line whose lower
  // case contains the query, in order, until on_hit returns false.
  void scan(std::string_view bytes,
            const std::function<bool(std::uint64_t, std::string_view)>& on_hit) const;

 private:
  void scan_folded(std::string_view bytes,
                   const std::function<bool(std::uint64_t, std::string_view)>& on_hit) const;
  void scan_lines(std::string_view text,
                  const std::function<bool(std::uint64_t, std::string_view)>& on_hit) const;

  std::string query_;
  bool ascii_query_ = false;
  bool foldable_query_ = false;  // not empty, no line-break bytes
};

}  // namespace pv
