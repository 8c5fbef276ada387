/*
 * Turns a tool's path argument into the path used, with every join to the home folder done by
 * join_path.
 */
#include "tool_impls/paths.hpp"

#include "base/unicode.hpp"
#include "store/data_dir.hpp"

namespace pv {

std::string join_path(std::string_view base, std::string_view part) {
  if (!part.empty() && part.front() == '/') return std::string(part);
  std::string out(base);
  if (!out.empty() && out.back() != '/') out += '/';
  out += part;
  return out;
}

std::string resolve_path(std::string_view path) {
  const std::string_view t = trim(path);
  // Empty or blank input gives home plus a trailing slash, because join_path adds '/' when home
  // does not end in one.
  if (t.empty()) return join_path(home_dir(), "");
  if (t == "~") return home_dir();
  if (t == "/") return "/";
  // A backslash after '~' counts as a slash: "~\x" and "~//x" both give home + "/x".
  if (t.size() >= 2 && t[0] == '~' && (t[1] == '/' || t[1] == '\\')) {
    // Further separators stay inside the home folder ("~//x" is home/x, as in bash).
    std::string_view rest = t.substr(2);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return join_path(home_dir(), rest);
  }
  if (t.front() == '/') return std::string(t);
  return join_path(home_dir(), t);
}

}  // namespace pv
