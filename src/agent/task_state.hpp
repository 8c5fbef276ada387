#pragma once
// The state of one running agent task, shared by the task loop and the handling of a step's
// tool calls, and the names its outcome and permission modes take in events and trace records.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_texts.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "providers/model_list.hpp"
#include "providers/stream_chat.hpp"
#include "shared_state/app_state.hpp"
#include "store/config.hpp"
#include "store/permission_mode.hpp"
#include "store/session_types.hpp"
#include "tools/tool_def.hpp"

namespace pv {

// Running is the unset state; a finished task never reports it.
enum class TaskStatus { Running = 0, Completed = 1, Failed = 2, Stopped = 3 };

// Indexed by the enum: one name for each value, in its order.
inline constexpr auto STATUS_NAMES =
    std::to_array<std::string_view>({"running", "completed", "failed", "stopped"});
static_assert(STATUS_NAMES.size() == static_cast<std::size_t>(TaskStatus::Stopped) + 1);

constexpr std::string_view status_name(TaskStatus s) {
  return STATUS_NAMES[static_cast<std::size_t>(s)];
}
// The mode's id, as the trace records it.
constexpr std::string_view mode_name(PermissionMode m) {
  return permission_mode_id(m);
}

// One model call, as stream_chat makes it. Tests and the benchmark put their own in place.
using ModelCall = std::function<Result<StreamResult>(
    const AppConfig&, const std::vector<Msg>&, const std::vector<ToolDef>&,
    const std::vector<Json>&, const std::atomic<bool>&, const StreamEventSink&)>;

// stream_chat with its usual limits when call is empty.
Result<StreamResult> call_model(const ModelCall& call, const AppConfig& config,
                                const std::vector<Msg>& messages, const std::vector<ToolDef>& tools,
                                const std::vector<Json>& mcp_tools,
                                const std::atomic<bool>& stop_flag,
                                const StreamEventSink& on_event);

// The waits and calls of a task that tests shorten or replace.
struct TaskOptions {
  std::chrono::milliseconds confirm_timeout = std::chrono::seconds(CONFIRM_TIMEOUT_SECS);
  std::chrono::milliseconds retry_delay = std::chrono::milliseconds(MODEL_RETRY_DELAY_MS);
  ListLimits list_limits;
  ModelCall model_call;  // empty: stream_chat
};

// How large a summary request of the task may be: the transcript and prompt fit `budget` bytes
// (the task's window, narrowed further when the provider refused a summary as too long). A
// summary that failed otherwise is not asked again while the conversation has `failed_at`
// messages (0: none failed), so no step repeats a refused request.
struct SummaryLimits {
  std::size_t budget = CONTEXT_BUDGET;
  std::size_t failed_at = 0;
};

struct TaskRun {
  AppConfig config;  // the task's own copy; routing may replace its model
  std::string session_id;
  std::string text;
  std::vector<std::string> images;
  EventSinkPtr sink;
  PV pv;
  PermissionMode mode = PermissionMode::Ask;
  bool strong = false;
  Session session;
  std::vector<ToolDef> tools;
  std::vector<Json> mcp_tools;
  std::int32_t consecutive_refusals = 0;
  std::int32_t total_refusals = 0;
  std::string final_text;
  std::string failure_text;  // the error of the model call that failed the task, if one did
  std::size_t step = 0;
  TaskStatus status = TaskStatus::Running;
  bool gate_fired = false;
  std::int32_t executed_tools = 0;
  bool refusal_limit_hit = false;
  bool sandbox_notice_sent = false;  // once per task, where shell commands run unsandboxed
  // The window budget of the requests; narrowed when the provider refused one as too long.
  std::size_t context_budget = CONTEXT_BUDGET;
  SummaryLimits summary;
  bool image_notice_sent = false;  // once per task, for pictures left out for their size
  TaskOptions options;

  // The first status set stands.
  void set_status(TaskStatus s) {
    if (status == TaskStatus::Running) status = s;
  }
  bool stop_requested() const { return pv.stop_flag->load(); }
  void emit(Json event) const {
    if (sink) sink->emit(std::move(event));
  }
};

}  // namespace pv
