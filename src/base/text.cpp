#include "base/text.hpp"

namespace pv {

std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> values) {
  std::string out;
  std::size_t extra = 0;
  for (const auto v : values) extra += v.size();
  out.reserve(tmpl.size() + extra);
  auto next = values.begin();
  std::size_t i = 0;
  while (i < tmpl.size()) {
    const std::size_t at = next == values.end() ? std::string_view::npos : tmpl.find("{}", i);
    if (at == std::string_view::npos) {
      out.append(tmpl.substr(i));
      break;
    }
    out.append(tmpl.substr(i, at - i)).append(*next++);
    i = at + 2;
  }
  return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(text.substr(start, at - start)).append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

}  // namespace pv
