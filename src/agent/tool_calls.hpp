#pragma once
// The tool calls of one answer, handled in order: skipped after a stop, the plan tool run by
// the task itself, every other call through the permission gate (with the user's confirmation
// where it asks) and, when allowed, the executor. Each processed call ends with a "tool_end"
// event and a tool message; refusals are counted and too many end the task.

#include <chrono>
#include <string>
#include <vector>

#include "agent/task_state.hpp"
#include "base/json.hpp"
#include "store/session_types.hpp"

namespace pv {

// The call's arguments: the JSON value of args_json, {} when it is not one.
Json parse_tool_args(const std::string& args_json);

enum class ConfirmAnswer { Approved, Refused, Stopped };

// How often a waiting confirmation looks at the stop flag.
inline constexpr std::chrono::milliseconds CONFIRM_POLL{20};

// Files a confirmation under id, sends "confirm" with its title (what renders as nothing
// shown) and detail (confirm_detail) and waits for the answer (at most the task's confirm
// timeout). Refused: a refusal, a closed channel or the time-out; Stopped: the task was
// stopped while it waited (or as the approval came).
ConfirmAnswer wait_for_confirmation(TaskRun& run, const std::string& id, const std::string& title,
                                    const std::string& detail);

// True when a refusal reached a limit; the calls after that one were not processed.
bool run_tool_calls(TaskRun& run, const std::vector<ToolCallOut>& calls);

}  // namespace pv
