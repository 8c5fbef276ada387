#pragma once
// Small text helpers shared by the modules: filling fixed texts, replacing, searching.

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace pv {

// The template with each "{}" replaced by the next value, in order; "{}" left over when the
// values run out stay as they are.
std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> values);

// Every occurrence of from (not empty) replaced by to, left to right.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

inline bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

inline bool contains_any(std::string_view text, std::span<const std::string_view> needles) {
  for (const std::string_view needle : needles)
    if (contains(text, needle)) return true;
  return false;
}

// '/' or '\': the path checks count both as a separator.
inline bool is_sep(char c) {
  return c == '/' || c == '\\';
}

}  // namespace pv
