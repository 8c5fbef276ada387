#include "tools/tool_executor.hpp"

#include <utility>

#include "mcp/mcp_tools.hpp"
#include "platform/blocking_pool.hpp"
#include "tools/tool_table.hpp"

namespace pv {

Result<std::string> dispatch_tool(std::string name, Json args, PermissionMode mode,
                                  bool user_confirmed) {
  const BuiltinTool* tool = find_builtin_tool(name);
  if (tool == nullptr || tool->runs != ToolRuns::OnPool)
    return fail(std::string(UNKNOWN_TOOL_PREFIX) + name);
  return tool->body(args, ToolRun{mode, user_confirmed});
}

ToolOutcome tool_outcome(Result<std::string> result, std::int32_t& executed_tools) {
  if (result) {
    ++executed_tools;
    return ToolOutcome{true, false, std::move(result).value()};
  }
  return ToolOutcome{false, false, std::string(TOOL_FAILED_PREFIX) + result.error()};
}

ToolOutcome job_outcome(Result<Result<std::string>> job, std::string_view crash_prefix,
                        std::int32_t& executed_tools) {
  if (!job) return tool_outcome(fail(std::string(crash_prefix) + job.error()), executed_tools);
  return tool_outcome(std::move(job).value(), executed_tools);
}

ToolOutcome execute_tool(std::string_view name, Json args, std::int32_t& executed_tools,
                         PermissionMode mode, bool user_confirmed, const std::atomic<bool>* stop) {
  if (is_mcp_tool(name)) {
    auto job = run_blocking([name = std::string(name), args = std::move(args), stop]() mutable {
      return call_mcp_tool(name, std::move(args), stop);
    });
    if (!job) return job_outcome(fail(job.error()), MCP_CRASH_PREFIX, executed_tools);
    // The MCP texts stand as they are; a failed call or an "isError" result is a failure.
    if (job->ok) ++executed_tools;
    return ToolOutcome{job->ok, false, std::move(job->text)};
  }
  if (const BuiltinTool* tool = find_builtin_tool(name); tool && tool->runs == ToolRuns::OnCaller)
    return tool_outcome(tool->body(args, ToolRun{mode, user_confirmed}), executed_tools);
  auto job = run_blocking(
      [name = std::string(name), args = std::move(args), mode, user_confirmed]() mutable {
        return dispatch_tool(std::move(name), std::move(args), mode, user_confirmed);
      });
  return job_outcome(std::move(job), TOOL_CRASH_PREFIX, executed_tools);
}

}  // namespace pv
