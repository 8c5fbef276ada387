#include "tools/tool_labels.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "mcp/mcp_config.hpp"
#include "tools/call_view.hpp"
#include "tools/tool_table.hpp"

namespace pv {

std::optional<std::string> arg_text(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(std::string(key));
  if (it == args.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  return utf8_valid(text) ? text : utf8_lossy(text);
}

std::string confirm_detail(std::string_view name, const Json& args) {
  const BuiltinTool* tool = find_builtin_tool(name);
  const std::optional<std::string> command =
      tool && tool->check == ArgCheck::ShellCommand ? arg_text(args, "command") : std::nullopt;
  if (!command) {
    // Each line's leading blanks are the printer's indentation (a value's own blanks and line
    // feeds stand inside its quotes): only what follows them is made visible.
    const std::string pretty = json_pretty(args);
    std::string out;
    for (std::size_t start = 0; start <= pretty.size();) {
      std::size_t end = pretty.find('\n', start);
      if (end == std::string::npos) end = pretty.size();
      const std::string_view line = std::string_view(pretty).substr(start, end - start);
      const std::size_t indent = std::min(line.find_first_not_of(' '), line.size());
      if (start > 0) out += '\n';
      out.append(line.substr(0, indent));
      out += visible_text(line.substr(indent), false);
      start = end + 1;
    }
    return out;
  }
  const std::string text = visible_text(*command, true);
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(std::string_view(text).substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  const std::size_t width = std::to_string(lines.size()).size();
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string number = std::to_string(i + 1);
    number.insert(0, width - number.size(), ' ');
    if (i > 0) out += '\n';
    out += number;
    out += " \u2502 ";
    out += lines[i];
  }
  return out;
}

std::string shorten_keeping_ends(std::string_view text, std::size_t n) {
  constexpr std::string_view GAP = " \u2026 ";
  if (utf8_count(text) <= n) return std::string(text);
  const std::size_t room = n > 3 ? n - 3 : 0;  // the gap's three characters
  const std::size_t head_room = room * 2 / 5;
  const std::vector<std::string_view> words = split_white(text);
  // The first words that fit the head's share (the first word cut when it alone is longer).
  std::string head;
  std::size_t used = 0;
  std::size_t first_tail = words.size();
  std::size_t w = 0;
  for (; w < words.size(); ++w) {
    const std::size_t len = utf8_count(words[w]) + (head.empty() ? 0 : 1);
    if (used + len > head_room) break;
    if (!head.empty()) head += ' ';
    head += words[w];
    used += len;
  }
  if (head.empty() && !words.empty()) {
    head = std::string(utf8_first(words[0], head_room));
    used = utf8_count(head);
    w = 1;
  }
  // The last words that fit what is left, none of them already in the head.
  std::string tail;
  std::size_t tail_used = 0;
  for (std::size_t k = words.size(); k > w; --k) {
    const std::size_t len = utf8_count(words[k - 1]) + (tail.empty() ? 0 : 1);
    if (used + tail_used + len > room) break;
    tail = std::string(words[k - 1]) + (tail.empty() ? "" : " ") + tail;
    tail_used += len;
    first_tail = k - 1;
  }
  if (tail.empty() && first_tail == words.size() && w < words.size())
    tail = std::string(utf8_last(words.back(), room > used ? room - used : 0));
  return head + std::string(GAP) + tail;
}

std::string mcp_display_name(std::string_view name) {
  return replace_all(replace_all(name, MCP_TOOL_PREFIX, ""), "__", " / ");
}

std::string tool_summary(std::string_view name, const Json& args) {
  if (const BuiltinTool* tool = find_builtin_tool(name)) return tool->summary(args);
  if (is_mcp_tool(name)) return "外部工具: " + mcp_display_name(name);
  return std::string(name);
}

std::optional<std::string> confirm_text(std::string_view name, const Json& args) {
  return confirm_text(CallView(name, args));
}

std::optional<std::string> confirm_text(const CallView& view) {
  const BuiltinTool* tool = view.tool();
  if (tool == nullptr || tool->confirm == nullptr) return std::nullopt;
  return tool->confirm(view);
}

}  // namespace pv
