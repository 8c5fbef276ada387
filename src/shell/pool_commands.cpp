#include "shell/pool_commands.hpp"

#include <exception>

#include "platform/blocking_pool.hpp"
#include "shell/command_texts.hpp"
#include "tool_impls/process_tools.hpp"

namespace pv {
namespace {

std::string crash_text(std::string_view pattern, std::uint64_t job, std::string_view command,
                       std::exception_ptr e) {
  return fill(pattern, {worker_fault_text(job, command, exception_text(std::move(e)))});
}

Result<Json> text_outcome(Result<std::string> r) {
  if (!r) return std::move(r).take_error();
  return Json(std::move(*r));
}

}  // namespace

Result<std::string> open_target_json(const std::string& target) {
  // The user's own click in the window.
  return open_target(Json{{"target", target}}, true);
}

std::string worker_fault_text(std::uint64_t job, std::string_view command, std::string_view fault) {
  return fill(WORKER_FAULT, {std::to_string(job), command, fault});
}

Result<Json> open_target_command(const std::function<Result<std::string>(const std::string&)>& body,
                                 const std::string& target, std::uint64_t job) {
  try {
    return text_outcome(body(target));
  } catch (...) {
    return fail(crash_text(OPEN_CRASHED, job, "open_target", std::current_exception()));
  }
}

Json mcp_test_command(const std::function<Json(const std::string&)>& body, const std::string& name,
                      std::uint64_t job) {
  try {
    return body(name);
  } catch (...) {
    return Json{{"error", crash_text(TEST_CRASHED, job, "mcp_test", std::current_exception())},
                {"ok", false}};
  }
}

Result<Json> skill_install_git_command(
    const std::function<Result<std::string>(const std::string&)>& body, const std::string& url,
    std::uint64_t job) {
  try {
    return text_outcome(body(url));
  } catch (...) {
    return fail(crash_text(INSTALL_CRASHED, job, "skill_install_git", std::current_exception()));
  }
}

}  // namespace pv
