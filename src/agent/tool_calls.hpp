#pragma once
// The tool calls of one answer, handled in order: skipped after a stop, the plan tool run by
// the task itself, every other call through the permission gate (with the user's confirmation
// where it asks) and, when allowed, the executor. Each processed call ends with a "tool_end"
// event and a tool message; refusals are counted and too many end the task.

#include <string>
#include <vector>

#include "agent/task_state.hpp"
#include "base/json.hpp"
#include "store/session_types.hpp"

namespace pv {

// The call's arguments: the JSON value of args_json, {} when it is not one.
Json parse_tool_args(const std::string& args_json);

// Files a confirmation under id, sends "confirm" and waits for the answer (at most the
// task's confirm timeout). True only for an approval; a refusal, a closed channel and the
// time-out are not.
bool wait_for_confirmation(TaskRun& run, const std::string& id, const std::string& title,
                           const Json& args);

// True when a refusal reached a limit; the calls after that one were not processed.
bool run_tool_calls(TaskRun& run, const std::vector<ToolCallOut>& calls);

}  // namespace pv
