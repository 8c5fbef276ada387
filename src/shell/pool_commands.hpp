#pragma once
// The commands whose work waits on a child process: opening a target, testing an MCP server and
// installing skills from a Git repository. They run on the command pool; a body that throws is
// contained and answered with the command's crash text.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace pv {

// The opener tool with {"target": target}, exactly as an agent's tool call runs it.
Result<std::string> open_target_json(const std::string& target);

// The description of pool job `job` of `command` that ended with an exception.
std::string worker_fault_text(std::uint64_t job, std::string_view command, std::string_view fault);

// The replies built from the bodies' outcomes: a JSON string or the body's error text; for
// mcp_test always an object. `job` names the pool job in a crash text.
Result<Json> open_target_command(const std::function<Result<std::string>(const std::string&)>& body,
                                 const std::string& target, std::uint64_t job);
Json mcp_test_command(const std::function<Json(const std::string&)>& body, const std::string& name,
                      std::uint64_t job);
Result<Json> skill_install_git_command(
    const std::function<Result<std::string>(const std::string&)>& body, const std::string& url,
    std::uint64_t job);

}  // namespace pv
