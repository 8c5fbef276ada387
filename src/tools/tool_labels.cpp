#include "tools/tool_labels.hpp"

#include "base/text.hpp"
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
  const BuiltinTool* tool = find_builtin_tool(view.name());
  if (tool == nullptr || tool->confirm == nullptr) return std::nullopt;
  return tool->confirm(view);
}

}  // namespace pv
