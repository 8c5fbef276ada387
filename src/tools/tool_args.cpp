#include "tools/tool_args.hpp"

#include "mcp/mcp_config.hpp"

namespace pv {
namespace {

bool holds_nul(const Json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().find('\0') != std::string::npos;
  if (v.is_array() || v.is_object())
    for (const auto& item : v)
      if (holds_nul(item)) return true;
  return false;
}

}  // namespace

std::optional<std::string> nul_argument_refusal(std::string_view name, const Json& args) {
  if (is_mcp_tool(name) || !holds_nul(args)) return std::nullopt;
  return std::string(NUL_ARGUMENT_DENIED_TEXT);
}

}  // namespace pv
