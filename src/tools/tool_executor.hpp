#pragma once
// The one entry through which an allowed tool call runs: MCP tools go to their server, a
// built-in tool where its row of tools/tool_table.hpp says (the two web tools on the caller's
// thread, every other one on the blocking pool through dispatch_tool). Every failure becomes a
// text for the model, so a failing tool never ends the task, and each success counts in the
// task's executed_tools.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "store/permission_mode.hpp"

namespace pv {

inline constexpr std::string_view TOOL_FAILED_PREFIX = "工具失败: ";
inline constexpr std::string_view TOOL_CRASH_PREFIX = "工具线程崩溃: ";
inline constexpr std::string_view MCP_CRASH_PREFIX = "MCP 线程崩溃: ";
inline constexpr std::string_view UNKNOWN_TOOL_PREFIX = "未知工具: ";

struct ToolOutcome {
  bool ok = false;
  bool denied = false;  // never set here; the task marks refused calls itself
  std::string text;
};

// Runs one synchronous built-in tool by its exact name; other names fail with "未知工具: {}".
// The mode, and whether the user confirmed this call, pick the shell sandbox of run_shell;
// the mode also tells the writing file tools which places a link may not lead them into.
Result<std::string> dispatch_tool(std::string name, Json args,
                                  PermissionMode mode = PermissionMode::Ask,
                                  bool user_confirmed = false);

// The outcome of a tool result: a success counts, a failure gets "工具失败: ".
ToolOutcome tool_outcome(Result<std::string> result, std::int32_t& executed_tools);

// The outcome of a blocking job: a crashed job (crash_prefix + its description) is a failure.
ToolOutcome job_outcome(Result<Result<std::string>> job, std::string_view crash_prefix,
                        std::int32_t& executed_tools);

// A true *stop ends a running MCP call at once.
ToolOutcome execute_tool(std::string_view name, Json args, std::int32_t& executed_tools,
                         PermissionMode mode = PermissionMode::Ask, bool user_confirmed = false,
                         const std::atomic<bool>* stop = nullptr);

}  // namespace pv
