#pragma once
// One agent task: a user message carried through model calls and tool calls to its final
// answer. The shell's send_message claims the busy flag and runs this on a thread of its own;
// it returns when the task (and the title call that may follow it) is over. It never fails:
// every way out, an unexpected error included, ends with the session saved, "done", the
// "done" trace record, the busy flag cleared and "idle".

#include <string>
#include <vector>

#include "agent/task_state.hpp"
#include "mcp/mcp_tools.hpp"
#include "shared_state/app_state.hpp"
#include "store/config.hpp"
#include "store/permission_mode.hpp"
#include "store/session_types.hpp"

namespace pv {

void run_task(AppConfig config, std::string session_id, std::string text,
              std::vector<std::string> images, EventSinkPtr sink, PV pv, PermissionMode mode,
              TaskOptions options = {});

// Gives each call whose id already stands in the messages, or that an earlier call of the
// same answer carries, the smallest "call_{n}" not used by either.
void make_tool_call_ids_unique(const std::vector<Msg>& msgs, std::vector<ToolCallOut>& calls);

// The room for MCP tools that the built-in tools leave in a request (in number and in bytes).
McpToolRoom mcp_room_after_builtins();

}  // namespace pv
