#pragma once
// Small decisions a task makes at fixed points: whether an answer claims an action it did not
// perform, whether a request needs the strong model, the message that answers a tool call, the
// notices of files, screenshots and web addresses a successful call produced, the plan tool,
// the streamed pieces sent to the page and the final reply by status.

#include <string>
#include <string_view>

#include "agent/task_state.hpp"
#include "base/json.hpp"
#include "providers/stream_parse.hpp"
#include "shared_state/app_state.hpp"
#include "store/session_types.hpp"

namespace pv {

// A completion phrase and no promise phrase, as plain substrings of the unchanged text.
bool claims_completion(std::string_view text);

// A keyword of a demanding task in the lower-cased text, else images or a long text.
bool needs_strong_model(std::string_view text, bool has_images);

Msg tool_result_msg(std::string tool_call_id, std::string content);

// "output" events for written files and screenshots, "source" events for web addresses.
void emit_tool_outputs(std::string_view name, const Json& args, std::string_view result,
                       EventSink& sink);

// Replaces the session's plan with the steps of the arguments, saves the session and sends the
// "plan" event; gives the tool result for the model.
std::string apply_update_plan(Session& session, const Json& args, EventSink& sink);

void emit_stream_event(EventSink& sink, const StreamEvent& event);

std::string task_end_text(TaskStatus status, std::string text);

}  // namespace pv
