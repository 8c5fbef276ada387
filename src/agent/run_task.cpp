#include "agent/run_task.hpp"

#include <algorithm>
#include <optional>
#include <thread>
#include <unordered_set>

#include "agent/agent_texts.hpp"
#include "agent/compaction.hpp"
#include "agent/notices.hpp"
#include "agent/prompt.hpp"
#include "agent/session_saves.hpp"
#include "agent/tool_calls.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "mcp/mcp_tools.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "providers/image_limits.hpp"
#include "providers/model_list.hpp"
#include "providers/provider_table.hpp"
#include "providers/request_body.hpp"
#include "store/permission_mode.hpp"
#include "store/session_store.hpp"
#include "store/trace.hpp"
#include "tools/tool_definitions.hpp"
#include "tools/tool_executor.hpp"

namespace pv {
namespace {

// Stands in when the caller gave no sink, so every emit has somewhere to go.
class DiscardSink final : public EventSink {
 public:
  void emit(Json) override {}
};

Json status_event(std::string_view text) {
  return Json{{"type", "status"}, {"text", std::string(text)}};
}

// Routing of a task whose configured model is "auto".
void route_model(TaskRun& run) {
  run.strong = needs_strong_model(run.text, !run.images.empty());
  const auto candidates =
      fetch_models(run.config.provider_id, run.config.api_key, run.options.list_limits);
  std::string picked = pick_model_for_tier(run.config.provider_id, candidates, run.strong);
  if (!picked.empty()) run.config.model = std::move(picked);
  trace_event("auto_route", Json{{"strong", run.strong}, {"picked", run.config.model}});
  run.emit(Json{{"type", "model"},
                {"auto", true},
                {"model", run.config.model},
                {"tier", run.strong ? "强" : "快"}});
}

// The store's error when the session's file is there but cannot be read: the task does not
// run then, so nothing writes over the file.
Status open_session(TaskRun& run) {
  const std::string seed_title(utf8_first(run.text, TITLE_SEED_CHARS));
  return with_session_lock(run.session_id, [&]() -> Status {
    auto read = read_session(run.session_id);
    if (!read) return std::move(read).take_error();
    if (auto& loaded = *read) {
      run.session = std::move(*loaded);
      if (run.session.title.empty()) run.session.title = seed_title;
      // A file of the older form holds its folded messages inline: moved to their own file
      // now, so that the task's saves do not write them again.
      if (!run.session.folded.empty()) save_and_file_folded(run.session);
    } else {
      run.session = Session{run.session_id, seed_title, now_text(), {}, {}};
    }
    register_running_session(run.session_id, task_save_observer(run.sink));
    return {};
  });
}

void collect_tools(TaskRun& run) {
  run.tools = tool_definitions();
  // The built-in tools come first; the MCP tools get what is left of the providers' limit and
  // of the request's room for tool definitions.
  const McpToolRoom room = mcp_room_after_builtins();
  auto listed =
      run_blocking([stop = run.pv.stop_flag.get(), room] { return mcp_tool_set(stop, room); });
  if (listed) {
    run.mcp_tools = std::move(listed->definitions);
    if (!listed->notice.empty()) run.emit(status_event(listed->notice));
  }
  if (!run.mcp_tools.empty()) trace_event("mcp_tools", Json{{"count", run.mcp_tools.size()}});
}

// Tools must leave most of a request to the conversation.
static_assert(MODEL_TOOLS_MAX_BYTES <= CONTEXT_BUDGET / 3);

// TooLong: the provider refused the request as over the model's context window.
enum class CallEnd { Answer, Failed, StoppedBeforeAnswer, StoppedPartial, TooLong };

// An answer with neither text nor a tool call, from a stream no stop ended, is no answer: the
// error names the provider's own in-stream error when it sent one.
std::optional<std::string> unusable_answer(const StreamResult& r) {
  if (r.stopped || r.answered || !r.tool_calls.empty()) return std::nullopt;
  if (!r.stream_error.empty()) return std::string(STREAM_ERROR_PREFIX) + r.stream_error;
  return std::string(EMPTY_REPLY_ERROR);
}

// The model call of one step, with its one retry. A request refused as too long is not sent
// again as it is: with may_shrink the caller narrows it, otherwise the step fails at once. When
// the last attempt fails after it showed text, that text stays: `cut` gets it, with the mark
// that the page was sent too.
CallEnd call_model_for_step(TaskRun& run, const std::vector<Msg>& messages, StreamResult& out,
                            Msg& cut, bool may_shrink = true) {
  // What the current attempt has shown, so that the page can drop it when the attempt fails.
  std::string shown_text;
  std::string shown_think;
  const StreamEventSink on_event = [&](const StreamEvent& e) {
    (e.kind == StreamEventKind::Thinking ? shown_think : shown_text) += e.text;
    emit_stream_event(*run.sink, e);
  };
  for (int attempt = 0; attempt < MODEL_ATTEMPTS_PER_STEP; ++attempt) {
    shown_text.clear();
    shown_think.clear();
    auto result = call_model(run.options.model_call, run.config, messages, run.tools, run.mcp_tools,
                             *run.pv.stop_flag, on_event);
    if (result) {
      if (auto unusable = unusable_answer(*result)) {
        result = fail(std::move(*unusable));
      } else {
        out = std::move(*result);
        return out.stopped ? CallEnd::StoppedPartial : CallEnd::Answer;
      }
    }
    trace_event("stream_error",
                Json{{"step", run.step}, {"attempt", attempt}, {"err", result.error()}});
    // A call the stop ended before any response is a stop, not a failure.
    if (result.error_kind() == ErrorKind::Stopped) return CallEnd::StoppedBeforeAnswer;
    const bool too_long = result.error_kind() == ErrorKind::TooLarge;
    if (too_long && may_shrink) return CallEnd::TooLong;
    const bool retry = attempt + 1 < MODEL_ATTEMPTS_PER_STEP && !run.stop_requested() && !too_long;
    // Only what a retry replaces is taken back from the page.
    if (retry && (!shown_text.empty() || !shown_think.empty()))
      run.emit(Json{{"type", "discard"}, {"text", shown_text}, {"think", shown_think}});
    if (retry) {
      const int status = result.error_http_status();
      run.emit(status_event(status >= 400 && status <= 499
                                ? fill(RETRY_REFUSED_STATUS_TEXT, {std::to_string(status)})
                                : std::string(RETRY_STATUS_TEXT)));
      std::this_thread::sleep_for(run.options.retry_delay);
      continue;
    }
    if (!shown_text.empty()) {
      run.emit(Json{{"type", "delta"}, {"text", std::string(CUT_ANSWER_MARK)}});
      cut.role = "assistant";
      cut.content = shown_text + std::string(CUT_ANSWER_MARK);
      cut.reasoning = shown_think;
    }
    run.failure_text = std::string(MODEL_ERROR_PREFIX) + result.error();
    run.emit(Json{{"type", "error"}, {"text", run.failure_text}});
    return CallEnd::Failed;
  }
  return CallEnd::Failed;
}

std::vector<Msg> request_messages(TaskRun& run) {
  std::vector<Msg> messages =
      build_request_messages(run.config, run.session, run.mode, run.context_budget);
  if (fit_request_images(messages, run.config) > 0 && !run.image_notice_sent) {
    run.image_notice_sent = true;
    const ProviderSpec* row = find_provider(run.config.provider_id);
    run.emit(status_event(fill(IMAGE_LEFT_OUT_TEMPLATE, {row ? image_limit_text(*row) : ""})));
  }
  return messages;
}

bool gate_applies(const TaskRun& run, const StreamResult& answer) {
  return !permission_mode_row(run.mode).plans && run.executed_tools == 0 && !run.gate_fired &&
         claims_completion(answer.text);
}

bool has_complete_call(const std::vector<ToolCallOut>& calls) {
  for (const auto& c : calls)
    if (complete_tool_arguments(c.args_json)) return true;
  return false;
}

// Compaction with a summary request no wider than the task's window.
void compact(TaskRun& run, CompactWhen when) {
  run.summary.budget = std::min(run.summary.budget, run.context_budget);
  compact_history(run.session, run.config, *run.sink, run.options.model_call, when, &run.summary);
}

// After a refusal as too long: a window half as wide, and the history folded whatever its size.
void shrink_context(TaskRun& run) {
  run.context_budget = std::max(run.context_budget / 2, MIN_CONTEXT_BUDGET);
  compact(run, CompactWhen::Now);
}

void run_steps(TaskRun& run) {
  int cut_answers = 0;
  for (run.step = 0; run.step < MAX_STEPS; ++run.step) {
    if (run.stop_requested()) {
      run.set_status(TaskStatus::Stopped);
      return;
    }
    compact(run, CompactWhen::PastThreshold);
    std::vector<Msg> messages = request_messages(run);

    StreamResult answer;
    Msg cut;
    CallEnd end = call_model_for_step(run, messages, answer, cut);
    if (end == CallEnd::TooLong) {
      shrink_context(run);
      messages = request_messages(run);
      end = call_model_for_step(run, messages, answer, cut, false);
    }
    if (end == CallEnd::Failed) {
      if (!cut.role.empty()) {
        run.session.msgs.push_back(std::move(cut));
        save_session(run.session);
      }
      run.set_status(TaskStatus::Failed);
      return;
    }
    if (end == CallEnd::StoppedBeforeAnswer) {
      run.set_status(TaskStatus::Stopped);
      return;
    }

    make_tool_call_ids_unique(run.session.msgs, answer.tool_calls);
    Msg reply;
    reply.role = "assistant";
    reply.content = answer.text;
    reply.tool_calls = answer.tool_calls;
    reply.reasoning = answer.reasoning;
    run.session.msgs.push_back(std::move(reply));
    save_session(run.session);

    if (end == CallEnd::StoppedPartial) {
      // The partial answer stays; its calls each get the stop result.
      run_tool_calls(run, answer.tool_calls);
      run.set_status(TaskStatus::Stopped);
      return;
    }

    if (!answer.tool_calls.empty()) {
      run.refusal_limit_hit = false;
      if (run_tool_calls(run, answer.tool_calls)) {
        run.set_status(TaskStatus::Failed);
        return;
      }
      if (run.stop_requested()) {
        run.set_status(TaskStatus::Stopped);
        return;
      }
      // The model was told its cut calls did not run and may retry shorter, but not forever.
      if (cut_at_output_limit(answer) && !has_complete_call(answer.tool_calls) &&
          ++cut_answers >= MAX_CUT_ANSWERS) {
        run.failure_text = std::string(CUT_TASK_END_TEXT);
        run.set_status(TaskStatus::Failed);
        return;
      }
      if (run.step + 1 == MAX_STEPS) run.set_status(TaskStatus::Failed);
      continue;
    }

    if (gate_applies(run, answer)) {
      run.gate_fired = true;
      trace_event("honesty_gate",
                  Json{{"text", std::string(utf8_first(answer.text, GATE_TRACE_CHARS))}});
      run.emit(status_event(HONESTY_STATUS_TEXT));
      run.session.msgs.push_back(new_msg("user", std::string(HONESTY_REPROMPT)));
      continue;
    }

    run.final_text = std::move(answer.text);
    if (cut_at_output_limit(answer)) run.final_text += CUT_ANSWER_NOTE;
    run.set_status(TaskStatus::Completed);
    return;
  }
  // The steps ran out while the gate still waited for a real answer: nothing was done.
  run.set_status(TaskStatus::Failed);
}

// The whole conversation counts, what compaction folded included, so that a title is made once.
bool first_exchange(const Session& session) {
  const FoldedPart& filed = session.folded_part;
  if (filed.count > 0 && filed.system_first) return false;
  const auto& first = filed.count > 0 || !session.folded.empty() ? session.folded : session.msgs;
  // A session compacted before folded messages were kept has lost its first exchange.
  if (filed.count == 0 && !first.empty() && first.front().role == "user" &&
      std::string_view(first.front().content).starts_with(SUMMARY_PREFIX))
    return false;
  std::size_t users = filed.users;
  for (const auto* list : {&session.folded, &session.msgs})
    for (const auto& m : *list)
      if (m.role == "user" && !is_system_text(m)) ++users;
  return users == 1;
}

std::optional<std::string> first_user_text(const Session& session) {
  if (session.folded_part.users > 0) {
    // Only a first task that folded gets here: its folded file is one task long.
    auto filed = load_folded(session.id);
    if (filed)
      for (const auto& m : *filed)
        if (m.role == "user") return m.content;
  }
  for (const auto* list : {&session.folded, &session.msgs})
    for (const auto& m : *list)
      if (m.role == "user") return m.content;
  return std::nullopt;
}

template <class Fn>
void guarded(Fn&& fn) {
  try {
    fn();
  } catch (...) {
    // The end sequence goes on whatever one of its steps does.
  }
}

void end_task(TaskRun& run, bool registered, const std::optional<std::string>& unexpected) {
  if (run.status == TaskStatus::Running) run.status = TaskStatus::Completed;
  const std::string status(status_name(run.status));
  std::string reply;
  guarded([&] {
    // A failed model call ends with its own error; the step limit and refusals with the notice.
    reply = run.status == TaskStatus::Failed && !run.failure_text.empty()
                ? run.failure_text
                : task_end_text(run.status, run.final_text);
  });
  guarded([&] {
    // A reopened conversation shows why the task ended without an answer.
    const std::string& error = unexpected ? *unexpected : run.failure_text;
    if (registered && run.status == TaskStatus::Failed && !error.empty() &&
        !run.session.msgs.empty())
      run.session.msgs.back().error = error;
    // And where a stop cut it, as the page marks it while it looks on.
    if (registered && run.status == TaskStatus::Stopped && !run.session.msgs.empty())
      run.session.msgs.back().stopped = true;
    if (registered) save_session(run.session);
  });
  if (registered) guarded([&] { unregister_running_session(run.session_id); });
  const bool plan_ready = permission_mode_row(run.mode).plans &&
                          run.status == TaskStatus::Completed && !run.session.plan.empty();
  if (unexpected) guarded([&] { run.emit(Json{{"type", "error"}, {"text", *unexpected}}); });
  guarded([&] {
    run.emit(
        Json{{"type", "done"}, {"text", reply}, {"status", status}, {"plan_ready", plan_ready}});
  });
  guarded([&] {
    trace_event("done", Json{{"session", run.session_id},
                             {"status", status},
                             {"text", std::string(utf8_first(reply, DONE_TRACE_CHARS))}});
  });
  run.pv.busy_flag->store(false);
  guarded([&] { run.emit(Json{{"type", "idle"}, {"status", status}}); });

  if (run.status == TaskStatus::Completed && first_exchange(run.session)) {
    guarded([&] {
      if (const auto first = first_user_text(run.session))
        make_title(run.session_id, *first, run.config, run.pv, *run.sink, run.options.model_call);
    });
  }
}

}  // namespace

McpToolRoom mcp_room_after_builtins() {
  // The built-in tools are a fixed table: measured once, not at every task's start.
  static const McpToolRoom room = [] {
    const std::vector<ToolDef> builtins = tool_definitions();
    std::size_t bytes = 0;
    for (const Json& t : openai_tools_json(builtins)) bytes += json_dump(t).size();
    return mcp_tool_room(builtins.size(), bytes);
  }();
  return room;
}

void make_tool_call_ids_unique(const std::vector<Msg>& msgs, std::vector<ToolCallOut>& calls) {
  std::unordered_set<std::string> used;
  for (const auto& m : msgs) {
    for (const auto& c : m.tool_calls) used.insert(c.id);
    if (m.role == "tool") used.insert(m.tool_call_id);
  }
  std::size_t next = 0;
  for (auto& call : calls) {
    if (used.count(call.id)) {
      std::string fresh;
      do {
        fresh = "call_" + std::to_string(next++);
      } while (used.count(fresh));
      call.id = std::move(fresh);
    }
    used.insert(call.id);
  }
}

void run_task(AppConfig config, std::string session_id, std::string text,
              std::vector<std::string> images, EventSinkPtr sink, PV pv, PermissionMode mode,
              TaskOptions options) {
  TaskRun run;
  run.config = std::move(config);
  run.session_id = std::move(session_id);
  run.text = std::move(text);
  run.images = std::move(images);
  run.sink = sink ? std::move(sink) : std::make_shared<DiscardSink>();
  run.pv = std::move(pv);
  run.mode = mode;
  run.options = std::move(options);

  bool registered = false;
  std::optional<std::string> unexpected;
  try {
    run.pv.stop_flag->store(false);
    if (run.config.model == "auto") route_model(run);
    if (Status opened = open_session(run); !opened) {
      run.failure_text = opened.error();
      run.emit(Json{{"type", "error"}, {"text", run.failure_text}});
      run.set_status(TaskStatus::Failed);
      end_task(run, false, std::nullopt);
      return;
    }
    registered = true;
    if (!run.images.empty() && !supports_images(run.config.provider_id, run.config.model)) {
      run.emit(status_event(IMAGE_DROPPED_TEXT));
      run.images.clear();
    }
    Msg user;
    user.role = "user";
    user.content = run.text;
    user.images = run.images;
    run.session.msgs.push_back(std::move(user));
    save_session(run.session);
    trace_event(
        "user",
        Json{{"session", run.session_id}, {"text", run.text}, {"mode", mode_name(run.mode)}});
    collect_tools(run);
    run_steps(run);
  } catch (const std::exception& e) {
    unexpected = e.what();
  } catch (...) {
    unexpected = "unknown error";
  }
  if (unexpected) run.set_status(TaskStatus::Failed);
  end_task(run, registered, unexpected);
}

}  // namespace pv
