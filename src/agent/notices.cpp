/*
 * Turns a task's text and tool results into decisions and page events. The texts are checked for
 * the honesty gate and the model tier, and a result is wrapped as a "tool" message. Built-in tool
 * results are turned into "output" or "source" events, a plan update is stored in the session, and
 * streamed or final text is chosen by status. The functions share no state: each writes only to
 * the sink or session it is given.
 */
#include "agent/notices.hpp"

#include <algorithm>
#include <vector>

#include "agent/agent_texts.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "store/command_records.hpp"
#include "store/session_store.hpp"
#include "tool_impls/paths.hpp"
#include "tools/tool_table.hpp"

namespace pv {
namespace {

// substr clamps to the string's length, so a prefix longer than s compares unequal and does not
// throw.
bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Removes URL_TRAILING_CHARS from the end, one character at a time.
std::string_view trim_url_tail(std::string_view url) {
  while (!url.empty()) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte, so a multi-byte last
    // character is read and removed whole.
    std::size_t start = url.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(url[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    const char32_t last = utf8_next(url, i);
    if (std::find(URL_TRAILING_CHARS.begin(), URL_TRAILING_CHARS.end(), last) ==
        URL_TRAILING_CHARS.end())
      break;
    // Cutting at the lead byte drops the entire character; the loop ends at the first character
    // not in the list, or when nothing is left.
    url = url.substr(0, start);
  }
  return url;
}

void emit_sources(std::string_view result, EventSink& sink) {
  std::vector<std::string_view> urls;
  for (std::string_view token : split_white(result)) {
    if (token.size() < 7 || !(starts_with(token, "http://") || starts_with(token, "https://")))
      continue;
    // Duplicates are compared before the tail is trimmed.
    if (std::find(urls.begin(), urls.end(), token) != urls.end()) continue;
    urls.push_back(token);
    if (urls.size() >= SOURCE_URL_LIMIT) break;
  }
  for (std::string_view url : urls)
    sink.emit(Json{{"type", "source"}, {"url", std::string(trim_url_tail(url))}});
}

}  // namespace

bool claims_completion(std::string_view text) {
  return contains_any(text, COMPLETION_CLAIMS) && !contains_any(text, PROMISE_PHRASES);
}

bool needs_strong_model(std::string_view text, bool has_images) {
  const std::string lower = to_lower(text);
  if (contains_any(lower, STRONG_TASK_KEYWORDS)) return true;
  // Keywords are matched in the lower-cased copy, but length counts code points of the original
  // text, so multi-byte characters count once each.
  return has_images || utf8_count(text) >= STRONG_TEXT_CHARS;
}

// The tool_call_id ties this result to the assistant call that asked for it; the request window
// matches results by that id.
Msg tool_result_msg(std::string tool_call_id, std::string content) {
  Msg m;
  m.role = "tool";
  m.content = std::move(content);
  m.tool_call_id = std::move(tool_call_id);
  return m;
}

void emit_tool_outputs(std::string_view name, const Json& args, std::string_view result,
                       EventSink& sink) {
  const BuiltinTool* tool = find_builtin_tool(name);
  // A name missing from the built-in table yields None, so nothing is emitted.
  const OutputKind kind = tool ? tool->outputs : OutputKind::None;
  if (kind == OutputKind::FileWritten) {
    if (!args.is_object()) return;
    auto it = args.find("path");
    // A missing or non-string path emits nothing and reports no error.
    if (it == args.end() || !it->is_string()) return;
    const std::string& path = it->get_ref<const std::string&>();
    const auto slash = path.rfind('/');
    // The label is the part after the last '/', e.g. "docs/a/report.md" gives "report.md"; a path
    // without a slash is its own label.
    std::string label = slash == std::string::npos ? path : path.substr(slash + 1);
    sink.emit(Json{{"type", "output"},
                   {"kind", "file"},
                   {"path", resolve_path(path)},
                   {"label", std::move(label)}});
  } else if (kind == OutputKind::Screenshot) {
    // Only the first line is checked; with no newline, find gives npos and substr takes the whole
    // result.
    std::string_view first = result.substr(0, result.find('\n'));
    if (!starts_with(first, SCREENSHOT_SAVED_PREFIX)) return;
    first.remove_prefix(SCREENSHOT_SAVED_PREFIX.size());
    sink.emit(Json{{"type", "output"},
                   {"kind", "image"},
                   {"path", std::string(trim(first))},
                   {"label", std::string(SCREENSHOT_LABEL)}});
  } else if (kind == OutputKind::Web) {
    emit_sources(result, sink);
  }
}

std::string apply_update_plan(Session& session, const Json& args, EventSink& sink) {
  std::vector<PlanStep> steps;
  const Json* list = nullptr;
  if (args.is_object()) {
    auto it = args.find("steps");
    if (it != args.end() && it->is_array()) list = &*it;
  }
  if (list) {
    for (const Json& el : *list) {
      PlanStep step;
      // A bare string is a pending step; an object may give text and status, and any other element
      // ends up with empty text.
      if (el.is_string()) {
        step.text = el.get<std::string>();
        step.status = "pending";
      } else {
        step.status = "pending";
        if (el.is_object()) {
          auto t = el.find("text");
          if (t != el.end() && t->is_string()) step.text = t->get<std::string>();
          auto s = el.find("status");
          if (s != el.end() && s->is_string()) step.status = s->get<std::string>();
        }
      }
      // Steps without text are dropped, so a list of only such elements counts as empty.
      if (!step.text.empty()) steps.push_back(std::move(step));
    }
  }
  // An empty plan leaves session.plan unchanged, saves nothing and emits no event.
  if (steps.empty()) return std::string(PLAN_EMPTY_TEXT);
  // Counted before steps is moved into the session; e.g. three steps with one "done" give "1/3".
  const auto done = std::count_if(steps.begin(), steps.end(),
                                  [](const PlanStep& s) { return s.status == "done"; });
  const std::size_t total = steps.size();
  session.plan = std::move(steps);
  save_session(session);
  sink.emit(Json{{"type", "plan"}, {"steps", plan_steps_json(session.plan)}});
  std::string out(PLAN_UPDATED_HEAD);
  out += std::to_string(done) + "/" + std::to_string(total);
  out += PLAN_UPDATED_TAIL;
  return out;
}

void emit_stream_event(EventSink& sink, const StreamEvent& event) {
  // Only Thinking maps to "think"; every other kind is sent as "delta".
  sink.emit(Json{{"type", event.kind == StreamEventKind::Thinking ? "think" : "delta"},
                 {"text", event.text}});
}

std::string task_end_text(TaskStatus status, std::string text) {
  switch (status) {
    case TaskStatus::Failed: return std::string(TASK_FAILED_TEXT);
    case TaskStatus::Stopped: return std::string(TASK_STOPPED_TEXT);
    // Failed and Stopped replace the text with fixed notices; every other status returns the text
    // as given.
    default: return text;
  }
}

}  // namespace pv
