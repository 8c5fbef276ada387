#pragma once
// Two quiet model calls of a task: folding the old part of a long conversation into one
// summary message, and the short title of a new session. Both call the model with a stop flag
// of their own that nothing sets and without streaming to the page, and both are silent when
// the call fails.

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/task_state.hpp"
#include "shared_state/app_state.hpp"
#include "store/config.hpp"
#include "store/session_types.hpp"

namespace pv {

// When compaction folds: once the session is past the threshold, or now (the provider refused a
// request as over the model's context window), whatever its size.
enum class CompactWhen { PastThreshold, Now };

// Where the split between folded and kept messages lies, or 0 when nothing is to be folded
// (the session is small, or too few messages would fold). The size counts what a request
// carries of each message (message_request_bytes).
std::size_t compaction_split(const std::vector<Msg>& msgs,
                             CompactWhen when = CompactWhen::PastThreshold);

// "用户: ...\n" and so on for messages [0, split), each content cut to COMPACT_LINE_CHARS. Past
// max_bytes the oldest entries are left out first; an earlier summary at the start stays while
// it fits, as it is all that is left of what came before it.
std::string compaction_transcript(const std::vector<Msg>& msgs, std::size_t split,
                                  std::size_t max_bytes = SIZE_MAX);

// When the session has grown past the threshold: asks for a summary of all but the newest
// messages and replaces them by one summary message; saves, traces and sends "compact". The
// summary request fits limits' budget; one refused as too long goes again narrower, down to
// MIN_CONTEXT_BUDGET; a failed one is traced ("compact_failed") and, with limits, not asked
// again for the same conversation.
void compact_history(Session& session, const AppConfig& config, EventSink& sink,
                     const ModelCall& model_call = {},
                     CompactWhen when = CompactWhen::PastThreshold,
                     SummaryLimits* limits = nullptr);

// The model's title answer cleaned: trimmed, quotes, full stops and line breaks removed, cut
// to TITLE_MAX_CHARS.
std::string clean_title(std::string_view answer);

// Asks for a title of the first user message and stores it in the session, unless a newer
// task has started meanwhile (busy flag) or the session is gone; sends "title" when stored.
void make_title(const std::string& session_id, const std::string& first_user_text,
                const AppConfig& config, const PV& pv, EventSink& sink,
                const ModelCall& model_call = {});

}  // namespace pv
