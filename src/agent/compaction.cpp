#include "agent/compaction.hpp"

#include <algorithm>
#include <atomic>

#include "agent/agent_texts.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "providers/provider_table.hpp"
#include "providers/request_body.hpp"
#include "store/session_store.hpp"
#include "store/trace.hpp"

namespace pv {
namespace {

std::string_view transcript_label(std::string_view role) {
  if (role == "user") return "用户";
  if (role == "assistant") return "皮沃";
  if (role == "tool") return "工具结果";
  return "系统";
}

// One quiet call: two messages, no tools, a stop flag nobody sets, no streaming.
Result<StreamResult> quiet_call(const AppConfig& config, std::string_view prompt,
                                std::string user_text, const ModelCall& model_call) {
  std::vector<Msg> messages{new_msg("system", std::string(prompt)),
                            new_msg("user", std::move(user_text))};
  const std::atomic<bool> never_stopped{false};
  return call_model(model_call, config, messages, {}, {}, never_stopped, StreamEventSink{});
}

}  // namespace

std::size_t compaction_split(const std::vector<Msg>& msgs, CompactWhen when) {
  const std::size_t n = msgs.size();
  const auto bytes = [](const Msg& m) { return message_request_bytes(m) + COMPACT_MSG_OVERHEAD; };
  if (when == CompactWhen::PastThreshold) {
    if (n < COMPACT_MIN_MSGS) return 0;
    std::size_t size = 0;
    for (const auto& m : msgs) size += bytes(m);
    if (size < COMPACT_TRIGGER_BYTES) return 0;
  } else if (n <= COMPACT_KEEP_MSGS) {
    return 0;
  }
  std::size_t s = n - COMPACT_KEEP_MSGS;
  // The kept part never begins with a tool result cut off from its call.
  while (msgs[s].role == "tool") {
    if (s == 1) return 0;
    --s;
  }
  // A few big messages kept would be past the trigger again after a step or two, and each
  // fold is a paid call: what is kept stays under half the trigger, a call going with its
  // results.
  std::size_t kept = 0;
  for (std::size_t i = s; i < n; ++i) kept += bytes(msgs[i]);
  while (s < n && kept >= COMPACT_KEPT_MAX_BYTES) {
    do kept -= bytes(msgs[s++]);
    while (s < n && msgs[s].role == "tool");
  }
  return s < COMPACT_MIN_FOLD ? 0 : s;
}

std::string compaction_transcript(const std::vector<Msg>& msgs, std::size_t split) {
  std::string out;
  for (std::size_t i = 0; i < split && i < msgs.size(); ++i) {
    out += transcript_label(msgs[i].role);
    out += ": ";
    out += utf8_first(msgs[i].content, COMPACT_LINE_CHARS);
    out += '\n';
  }
  return out;
}

void compact_history(Session& session, const AppConfig& config, EventSink& sink,
                     const ModelCall& model_call, CompactWhen when) {
  const std::size_t s = compaction_split(session.msgs, when);
  if (s == 0) return;
  std::string transcript = compaction_transcript(session.msgs, s);
  sink.emit(Json{{"type", "status"}, {"text", std::string(COMPACT_STATUS_TEXT)}});
  auto answer = quiet_call(config, COMPACT_PROMPT, std::move(transcript), model_call);
  if (!answer) return;
  const std::string_view summary = trim(answer->text);
  if (summary.empty()) return;
  std::vector<Msg> msgs;
  msgs.reserve(session.msgs.size() - s + 1);
  msgs.push_back(new_msg("user", std::string(SUMMARY_PREFIX) + std::string(summary)));
  std::move(session.msgs.begin() + static_cast<std::ptrdiff_t>(s), session.msgs.end(),
            std::back_inserter(msgs));
  // Only the request is folded: the session keeps the folded messages for the user.
  std::move(session.msgs.begin(), session.msgs.begin() + static_cast<std::ptrdiff_t>(s),
            std::back_inserter(session.folded));
  session.msgs = std::move(msgs);
  save_and_file_folded(session);
  trace_event("compact", Json{{"folded", s}});
  sink.emit(Json{{"type", "compact"}, {"folded", s}});
}

std::string clean_title(std::string_view answer) {
  const std::string_view trimmed = trim(answer);
  std::string kept;
  kept.reserve(trimmed.size());
  std::size_t i = 0;
  while (i < trimmed.size()) {
    const std::size_t start = i;
    const char32_t c = utf8_next(trimmed, i);
    // Control characters (a NUL, an escape sequence) would reach the list and the file.
    if (c < 0x20 || std::find(TITLE_DROPPED_CHARS.begin(), TITLE_DROPPED_CHARS.end(), c) !=
                        TITLE_DROPPED_CHARS.end())
      continue;
    kept.append(trimmed.substr(start, i - start));
  }
  return std::string(utf8_first(kept, TITLE_MAX_CHARS));
}

void make_title(const std::string& session_id, const std::string& first_user_text,
                const AppConfig& config, const PV& pv, EventSink& sink,
                const ModelCall& model_call) {
  auto answer = quiet_call(config, TITLE_PROMPT, first_user_text, model_call);
  if (!answer) return;
  const std::string title = clean_title(answer->text);
  if (title.empty() || pv.busy_flag->load()) return;
  // A task that starts now loads its session under the same lock, so it either sees the
  // title or has set the busy flag before this look.
  const bool stored = with_session_lock(session_id, [&] {
    auto session = load_session(session_id);
    if (!session || pv.busy_flag->load()) return false;
    session->title = title;
    save_session(*session);
    return true;
  });
  if (stored) sink.emit(Json{{"type", "title"}, {"id", session_id}, {"title", title}});
}

}  // namespace pv
