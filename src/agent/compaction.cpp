#include "agent/compaction.hpp"

#include <algorithm>
#include <atomic>
#include <optional>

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

std::string transcript_entry(const Msg& m) {
  std::string out(transcript_label(m.role));
  out += ": ";
  out += utf8_first(m.content, COMPACT_LINE_CHARS);
  out += '\n';
  return out;
}

// What the summary request carries besides its transcript.
constexpr std::size_t SUMMARY_REQUEST_FIXED = COMPACT_PROMPT.size() + 2 * CONTEXT_MSG_OVERHEAD;

// The summary of messages [0, split), asked with requests that fit the limits; nothing when
// every try failed (each failure traced).
std::optional<std::string> summarise(const Session& session, std::size_t split,
                                     const AppConfig& config, const ModelCall& model_call,
                                     SummaryLimits& limits) {
  for (;;) {
    const std::size_t room =
        limits.budget > SUMMARY_REQUEST_FIXED ? limits.budget - SUMMARY_REQUEST_FIXED : 0;
    std::string transcript = compaction_transcript(session.msgs, split, room);
    if (transcript.empty()) break;  // not even one line fits: nothing to ask
    const std::size_t sent = transcript.size() + SUMMARY_REQUEST_FIXED;
    auto answer = quiet_call(config, COMPACT_PROMPT, std::move(transcript), model_call);
    if (answer && !trim(answer->text).empty()) return std::string(trim(answer->text));
    const std::string error = answer ? std::string(EMPTY_REPLY_ERROR) : answer.error();
    trace_event("compact_failed", Json{{"folded", split}, {"bytes", sent}, {"err", error}});
    // Narrower than what was refused, so no request goes twice; the window's floor is the end.
    if (!answer && answer.error_kind() == ErrorKind::TooLarge && sent > MIN_CONTEXT_BUDGET) {
      limits.budget = std::max(std::min(limits.budget, sent) / 2, MIN_CONTEXT_BUDGET);
      continue;
    }
    break;
  }
  limits.failed_at = session.msgs.size();
  return std::nullopt;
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

std::string compaction_transcript(const std::vector<Msg>& msgs, std::size_t split,
                                  std::size_t max_bytes) {
  split = std::min(split, msgs.size());
  std::vector<std::string> entries;
  entries.reserve(split);
  std::size_t total = 0;
  for (std::size_t i = 0; i < split; ++i)
    total += entries.emplace_back(transcript_entry(msgs[i])).size();
  if (total <= max_bytes) {
    std::string out;
    out.reserve(total);
    for (const auto& e : entries) out += e;
    return out;
  }
  // The newest entries that fit, after an earlier summary that opens the folded part.
  const bool summary_first = split > 0 && msgs[0].role == "user" &&
                             std::string_view(msgs[0].content).starts_with(SUMMARY_PREFIX);
  std::size_t left = max_bytes;
  std::size_t first = split;
  const std::size_t floor = summary_first && entries[0].size() <= left ? 1 : 0;
  if (floor == 1) left -= entries[0].size();
  while (first > floor && entries[first - 1].size() <= left) left -= entries[--first].size();
  std::string out = floor == 1 ? entries[0] : std::string();
  for (std::size_t i = first; i < split; ++i) out += entries[i];
  return out;
}

void compact_history(Session& session, const AppConfig& config, EventSink& sink,
                     const ModelCall& model_call, CompactWhen when, SummaryLimits* limits) {
  const std::size_t s = compaction_split(session.msgs, when);
  if (s == 0) return;
  SummaryLimits own;
  SummaryLimits& sized = limits ? *limits : own;
  if (sized.failed_at == session.msgs.size()) return;  // this very request failed before
  sink.emit(Json{{"type", "status"}, {"text", std::string(COMPACT_STATUS_TEXT)}});
  const std::optional<std::string> done = summarise(session, s, config, model_call, sized);
  if (!done) return;
  const std::string_view summary = *done;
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
