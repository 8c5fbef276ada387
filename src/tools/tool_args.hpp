#pragma once
// Checks on a tool call's arguments that come before the permission gate.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace pv {

// A NUL cuts a path or a command short where the system reads it, so the call would act on
// something other than what the gate judged.
inline constexpr std::string_view NUL_ARGUMENT_DENIED_TEXT =
    "【未执行】参数里含有空字符(U+0000),系统会在那里截断路径或命令,所以这次调用没有运行。"
    "请去掉空字符后重试。";

// The refusal of a built-in tool's call when some text in its arguments (at any depth) holds
// U+0000; nothing for MCP tools, whose servers read their arguments themselves.
std::optional<std::string> nul_argument_refusal(std::string_view name, const Json& args);

}  // namespace pv
