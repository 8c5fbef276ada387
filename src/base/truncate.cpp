#include "base/truncate.hpp"

#include "base/utf8.hpp"

namespace pv {

std::string truncate_middle(std::string_view text, std::size_t n) {
  if (utf8_count(text) <= n) return std::string(text);
  const std::string_view head = utf8_first(text, 2 * n / 3);
  const std::string_view tail = utf8_last(text, n / 3);
  std::string out;
  out.reserve(head.size() + TRUNCATION_MARKER.size() + tail.size());
  out.append(head).append(TRUNCATION_MARKER).append(tail);
  return out;
}

}  // namespace pv
