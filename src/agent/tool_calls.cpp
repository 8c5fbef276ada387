#include "agent/tool_calls.hpp"

#include <chrono>
#include <future>
#include <optional>
#include <variant>

#include "agent/agent_texts.hpp"
#include "agent/notices.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "providers/request_body.hpp"
#include "store/session_store.hpp"
#include "store/trace.hpp"
#include "tool_impls/process_tools.hpp"
#include "tools/permission_gate.hpp"
#include "tools/tool_args.hpp"
#include "tools/tool_executor.hpp"
#include "tools/tool_labels.hpp"
#include "tools/tool_table.hpp"

namespace pv {
namespace {

// exit_code: what a shell command that ran ended with, so that the row can tell a failed one
// (its output, which reports it last, may be past the preview).
Json tool_end_event(const std::string& id, bool ok, bool denied, std::string preview,
                    std::optional<int> exit_code = std::nullopt) {
  Json event{{"type", "tool_end"},
             {"id", id},
             {"ok", ok},
             {"denied", denied},
             {"preview", std::move(preview)}};
  if (exit_code) event["exit_code"] = *exit_code;
  return event;
}

Json tool_start_event(const std::string& id, const std::string& name, std::string summary) {
  return Json{{"type", "tool_start"}, {"id", id}, {"name", name}, {"summary", std::move(summary)}};
}

void count_refusal(TaskRun& run) {
  ++run.consecutive_refusals;
  ++run.total_refusals;
  if (run.consecutive_refusals >= REFUSAL_LIMIT_CONSECUTIVE ||
      run.total_refusals >= REFUSAL_LIMIT_TOTAL)
    run.refusal_limit_hit = true;
}

void run_update_plan(TaskRun& run, const ToolCallOut& call, const Json& args) {
  run.emit(tool_start_event(call.id, call.name, std::string(UPDATE_PLAN_SUMMARY)));
  std::string text = apply_update_plan(run.session, args, *run.sink);
  run.emit(tool_end_event(call.id, true, false, text));
  run.session.msgs.push_back(tool_result_msg(call.id, std::move(text)));
  save_session(run.session);
}

// Arguments cut short (the output limit, a broken reply) are never guessed at: the call is not
// run, and its result tells the model why.
void run_cut_call(TaskRun& run, const ToolCallOut& call) {
  const Json none = Json::object();
  run.emit(tool_start_event(call.id, call.name, tool_summary(call.name, none)));
  trace_event(
      "tool_start",
      Json{{"name", call.name}, {"args", none}, {"step", run.step}, {"mode", mode_name(run.mode)}});
  trace_event("tool_end", Json{{"name", call.name}, {"ok", false}, {"denied", false}});
  run.emit(tool_end_event(call.id, false, false, std::string(CUT_TOOL_TEXT)));
  run.session.msgs.push_back(tool_result_msg(call.id, std::string(CUT_TOOL_TEXT)));
  save_session(run.session);
}

// A name the model was offered: a built-in tool or one of the MCP servers' tools.
bool offered_tool(const TaskRun& run, const std::string& name) {
  for (const ToolDef& t : run.tools)
    if (t.name == name) return true;
  for (const Json& t : run.mcp_tools) {
    const auto f = t.find("function");
    if (f == t.end() || !f->is_object()) continue;
    const auto n = f->find("name");
    if (n != f->end() && n->is_string() && n->get_ref<const std::string&>() == name) return true;
  }
  return false;
}

// Where shell commands cannot be sandboxed, the chat says so once per task, before the first.
void notice_missing_sandbox(TaskRun& run) {
  if (run.sandbox_notice_sent) return;
  run.sandbox_notice_sent = true;
  if (std::optional<std::string> notice = shell_sandbox_notice())
    run.emit(Json{{"type", "status"}, {"text", std::move(*notice)}});
}

}  // namespace

Json parse_tool_args(const std::string& args_json) {
  Json v = json_parse_lenient(args_json);
  if (v.is_discarded()) return Json::object();
  return v;
}

ConfirmAnswer wait_for_confirmation(TaskRun& run, const std::string& id, const std::string& title,
                                    const std::string& detail) {
  ConfirmSender sender;
  std::future<bool> answer = sender.get_future();
  {
    MutexLock lock(run.pv.pending_confirms->mutex);
    // An older entry under this id is dropped, which its waiter sees as a closed channel.
    run.pv.pending_confirms->map.insert_or_assign(id, std::move(sender));
  }
  run.emit(Json{
      {"type", "confirm"}, {"id", id}, {"title", visible_text(title, false)}, {"detail", detail}});
  // Waited in short slices against one deadline, so a stop ends the wait at once and the
  // limit holds however the slices are scheduled.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + run.options.confirm_timeout;
  ConfirmAnswer result = ConfirmAnswer::Refused;
  for (;;) {
    if (run.stop_requested()) {
      result = ConfirmAnswer::Stopped;
      break;
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) break;
    const auto slice = std::min<Clock::duration>(deadline - now, CONFIRM_POLL);
    if (answer.wait_for(slice) != std::future_status::ready) continue;
    try {
      result = answer.get() ? ConfirmAnswer::Approved : ConfirmAnswer::Refused;
    } catch (const std::future_error&) {
      result = ConfirmAnswer::Refused;  // the sender was dropped
    }
    break;
  }
  {
    MutexLock lock(run.pv.pending_confirms->mutex);
    run.pv.pending_confirms->map.erase(id);
  }
  // An approval that arrives together with a stop does not start the tool.
  if (result == ConfirmAnswer::Approved && run.stop_requested()) result = ConfirmAnswer::Stopped;
  return result;
}

bool run_tool_calls(TaskRun& run, const std::vector<ToolCallOut>& calls) {
  for (const ToolCallOut& call : calls) {
    if (run.stop_requested()) {
      run.emit(tool_end_event(call.id, false, true, std::string(STOPPED_TOOL_TEXT)));
      run.session.msgs.push_back(tool_result_msg(call.id, std::string(STOPPED_TOOL_TEXT)));
      continue;
    }
    if (!complete_tool_arguments(call.args_json)) {
      run_cut_call(run, call);
      continue;
    }
    Json args = parse_tool_args(call.args_json);
    const BuiltinTool* tool = find_builtin_tool(call.name);
    // The one tool the agent applies itself is the plan's.
    if (tool && tool->runs == ToolRuns::InAgent) {
      run_update_plan(run, call, args);
      continue;
    }

    std::string summary = tool_summary(call.name, args);
    run.emit(tool_start_event(call.id, call.name, summary));
    trace_event("tool_start", Json{{"name", call.name},
                                   {"args", args},
                                   {"step", run.step},
                                   {"mode", mode_name(run.mode)}});

    ToolOutcome outcome;
    bool allowed = false;
    bool stopped = false;  // a stop refused the confirmation: not a refusal of the user's
    const auto nul_refusal = nul_argument_refusal(call.name, args);
    PermissionDecision decision = nul_refusal ? PermissionDecision::deny(*nul_refusal)
                                              : decide_permission(run.mode, call.name, args);
    if (!offered_tool(run, call.name)) {
      // Nothing to ask the user about. A call the gate refuses is a refusal like any other (a
      // model that keeps calling names it was never offered meets the refusal limits); one it
      // lets through resets the run of refusals, then fails as the executor would fail it.
      if (decision.kind == PermissionDecision::Kind::Deny) {
        outcome = ToolOutcome{false, true, decision.text};
      } else {
        if (decision.kind == PermissionDecision::Kind::Allow) run.consecutive_refusals = 0;
        outcome =
            tool_outcome(fail(std::string(UNKNOWN_TOOL_PREFIX) + call.name), run.executed_tools);
      }
    } else if (decision.kind == PermissionDecision::Kind::Deny) {
      outcome = ToolOutcome{false, true, decision.text};
    } else if (decision.kind == PermissionDecision::Kind::Ask) {
      const ConfirmAnswer answer =
          wait_for_confirmation(run, call.id, decision.text, confirm_detail(call.name, args));
      allowed = answer == ConfirmAnswer::Approved;
      if (answer == ConfirmAnswer::Stopped) {
        stopped = true;
        outcome = ToolOutcome{false, true, std::string(STOPPED_TOOL_TEXT)};
      } else if (!allowed) {
        std::string refused(USER_REFUSED_HEAD);
        refused += summary;
        refused += USER_REFUSED_TAIL;
        outcome = ToolOutcome{false, true, std::move(refused)};
      }
    } else {
      allowed = true;
    }

    if (allowed) {
      run.consecutive_refusals = 0;
      if (tool && tool->check == ArgCheck::ShellCommand) notice_missing_sandbox(run);
      // A call the user confirmed may act as the user (the shell keeps the desktop session).
      outcome =
          execute_tool(call.name, args, run.executed_tools, run.mode,
                       decision.kind == PermissionDecision::Kind::Ask, run.pv.stop_flag.get());
      if (outcome.ok) emit_tool_outputs(call.name, args, outcome.text, *run.sink);
    } else if (outcome.denied && !stopped) {
      count_refusal(run);
    }

    trace_event("tool_end",
                Json{{"name", call.name}, {"ok", outcome.ok}, {"denied", outcome.denied}});
    const bool ran_command = allowed && outcome.ok && tool && tool->check == ArgCheck::ShellCommand;
    run.emit(tool_end_event(call.id, outcome.ok, outcome.denied,
                            std::string(utf8_first(outcome.text, TOOL_PREVIEW_CHARS)),
                            ran_command ? shell_exit_code(outcome.text) : std::nullopt));
    run.session.msgs.push_back(tool_result_msg(call.id, std::move(outcome.text)));
    save_session(run.session);
    if (run.refusal_limit_hit) return true;
  }
  return false;
}

}  // namespace pv
