#include "tools/tool_labels.hpp"

#include "base/utf8.hpp"
#include "mcp/mcp_config.hpp"
#include "tool_impls/paths.hpp"
#include "tools/call_view.hpp"
#include "tools/shell_classify.hpp"

#include "base/text.hpp"

namespace pv {
namespace {

constexpr std::string_view ELLIPSIS = "…";
constexpr std::string_view ARROW = " → ";
// At most n characters; a longer text keeps its first n and gets "…".
std::string shorten(std::string_view s, std::size_t n) {
  if (utf8_count(s) <= n) return std::string(s);
  return std::string(utf8_first(s, n)) + std::string(ELLIPSIS);
}

std::string text_or(const Json& args, std::string_view key, std::string_view absent) {
  auto v = arg_text(args, key);
  return v ? std::move(*v) : std::string(absent);
}

std::string move_text(const Json& args) {
  return "移动: " + text_or(args, "from", "?") + std::string(ARROW) + text_or(args, "to", "?");
}

}  // namespace

std::optional<std::string> arg_text(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(std::string(key));
  if (it == args.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  return utf8_valid(text) ? text : utf8_lossy(text);
}

std::string mcp_display_name(std::string_view name) {
  return replace_all(replace_all(name, MCP_TOOL_PREFIX, ""), "__", " / ");
}

std::string tool_summary(std::string_view name, const Json& args) {
  if (name == "run_shell") return "执行: " + shorten(text_or(args, "command", "?"), 80);
  if (name == "read_file") return "读取: " + text_or(args, "path", "?");
  if (name == "write_file") return "写入: " + text_or(args, "path", "?");
  if (name == "edit_file") return "编辑: " + text_or(args, "path", "?");
  if (name == "list_dir") return "浏览: " + text_or(args, "path", "~");
  if (name == "find_files") return "找文件: " + text_or(args, "query", "?");
  if (name == "search_text") return "搜内容: " + text_or(args, "query", "?");
  if (name == "move_file") return move_text(args);
  if (name == "trash_path") return "删除: " + text_or(args, "path", "?");
  if (name == "make_dir") return "建目录: " + text_or(args, "path", "?");
  if (name == "open_target") return "打开: " + text_or(args, "target", "?");
  if (name == "web_search") return "搜索: " + text_or(args, "query", "?");
  if (name == "web_fetch") return "抓取: " + text_or(args, "url", "?");
  if (name == "screenshot") return "截屏";
  if (name == "clipboard") return "剪贴板: " + text_or(args, "action", "read");
  if (name == "run_applescript") return "AppleScript";
  if (name == "update_plan") return "更新计划";
  if (name == "use_skill") return "调用技能: " + text_or(args, "name", "?");
  if (name == "save_memory") return "记住: " + shorten(text_or(args, "fact", "?"), 60);
  if (is_mcp_tool(name)) return "外部工具: " + mcp_display_name(name);
  return std::string(name);
}

std::optional<std::string> confirm_text(std::string_view name, const Json& args) {
  return confirm_text(CallView(name, args));
}

std::optional<std::string> confirm_text(const CallView& view) {
  const std::string_view name = view.name();
  const Json& args = view.args();
  if (name == "run_applescript")
    return "执行 AppleScript: " + shorten(text_or(args, "script", "?"), 120);
  if (name == "run_shell") {
    if (!view.command_may_write()) return std::nullopt;
    return "执行命令: " + shorten(view.command(), 120);
  }
  if (name == "move_file") return move_text(args);
  if (name == "trash_path") return "移入废纸篓: " + text_or(args, "path", "?");
  if (name == "write_file") {
    const std::string target = resolve_path(view.text("path").value_or(""));
    if (!view.exists(target)) return std::nullopt;
    return "覆盖已有文件: " + target;
  }
  return std::nullopt;
}

}  // namespace pv
