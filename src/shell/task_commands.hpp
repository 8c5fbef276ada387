#pragma once
// The page's grip on the agent task: send_message claims the busy flag and starts one task,
// stop_task raises the stop flag, resolve_confirm (shared_state/app_state.hpp) hands the user's
// answer to the task that waits for it.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "shell/app_handle.hpp"
#include "shell/commands.hpp"
#include "store/permission_mode.hpp"

namespace pv {

// A mode's id or its alias (exact, case-sensitive, untrimmed); any other text, and no mode at
// all, mean ask.
PermissionMode mode_from_text(const std::optional<std::string>& mode);

// The real starter: run_task on a detached thread of its own.
void start_agent_task(AppConfig config, std::string session_id, std::string text,
                      std::vector<std::string> images, EventSinkPtr sink, PV pv,
                      PermissionMode mode);

// Errors: "还没激活:先粘贴 API Key" (checked first), "上一个任务还在进行,先等它完成或点停止".
// When the starter throws, the claimed busy flag is released before the exception goes on.
Status send_message(const TaskStarter& start, const AppHandlePtr& app, const PV& pv,
                    std::string session_id, std::string text,
                    const std::optional<std::string>& mode,
                    std::optional<std::vector<std::string>> images);

// The session of the running task: the one send_message started last, while the busy flag is set.
std::optional<std::string> running_task_session(const PV& pv);

// Raises the stop flag; the running task sees it at its next check, the next task clears it.
void stop_task(const PV& pv);

}  // namespace pv
