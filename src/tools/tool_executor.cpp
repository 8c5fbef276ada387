#include "tools/tool_executor.hpp"

#include <utility>

#include "mcp/mcp_tools.hpp"
#include "platform/blocking_pool.hpp"
#include "skills/skill_commands.hpp"
#include "tool_impls/file_tools.hpp"
#include "tool_impls/process_tools.hpp"
#include "tool_impls/search_tools.hpp"
#include "tool_impls/web_tools.hpp"

namespace pv {
namespace {

using ToolBody = Result<std::string> (*)(const Json&);

struct DispatchRow {
  std::string_view name;
  ToolBody body;
};

Result<std::string> use_skill(const Json& args) {
  std::string name;
  if (args.is_object()) {
    auto it = args.find("name");
    if (it != args.end() && it->is_string()) name = it->get<std::string>();
  }
  return find_skill(name);
}

const DispatchRow DISPATCH_TABLE[] = {
    {"run_shell", run_shell},   {"read_file", read_file},       {"write_file", write_file},
    {"edit_file", edit_file},   {"list_dir", list_dir},         {"make_dir", make_dir},
    {"move_file", move_file},   {"trash_path", trash_path},     {"find_files", find_files},
    {"search_text", search_text}, {"save_memory", save_memory}, {"open_target", open_target},
    {"screenshot", screenshot}, {"clipboard", clipboard},       {"run_applescript", run_applescript},
    {"use_skill", use_skill},
};

}  // namespace

Result<std::string> dispatch_tool(std::string name, Json args, PermissionMode mode,
                                  bool user_confirmed) {
  if (name == "run_shell") return run_shell(args, mode, user_confirmed);
  for (const auto& row : DISPATCH_TABLE)
    if (row.name == name) return row.body(args);
  return fail(std::string(UNKNOWN_TOOL_PREFIX) + name);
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
  if (name == "web_search") return tool_outcome(web_search(args), executed_tools);
  if (name == "web_fetch") return tool_outcome(web_fetch(args), executed_tools);
  auto job = run_blocking(
      [name = std::string(name), args = std::move(args), mode, user_confirmed]() mutable {
        return dispatch_tool(std::move(name), std::move(args), mode, user_confirmed);
      });
  return job_outcome(std::move(job), TOOL_CRASH_PREFIX, executed_tools);
}

}  // namespace pv
