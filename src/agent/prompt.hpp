#pragma once
// The messages of one model call of a task: a system message filled in afresh (environment,
// permission mode, enabled skills, the user's long-term memory) followed by the newest session
// messages that fit the window budget. The session itself is not changed.

#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_texts.hpp"
#include "store/config.hpp"
#include "store/permission_mode.hpp"
#include "store/session_types.hpp"

namespace pv {

// The filled system prompt. skills_text is what enabled_skills_prompt gave, memory_text the
// memory file as read; each section is left out when its text is blank.
std::string system_prompt_text(const AppConfig& config, PermissionMode mode, std::string_view home,
                               std::string_view time, std::string_view skills_text,
                               std::string_view memory_text);

// The newest messages that fit the budget (bytes as message_request_bytes counts them, plus
// CONTEXT_MSG_OVERHEAD each) and CONTEXT_MAX_MSGS, oldest first, never
// beginning with a tool result. When nothing of the conversation would be left, the newest
// user message with the tool-calling answer after it and that answer's results (cut to share
// FALLBACK_RESULTS_CHARS), so a request never holds the system message alone.
std::vector<Msg> message_window(const std::vector<Msg>& msgs, std::size_t budget = CONTEXT_BUDGET);

// The pictures of request messages as the model takes them: for a model that reads none each
// becomes IMAGE_UNREADABLE_TEXT, one over the row's size limit IMAGE_TOO_LARGE_TEXT (both added
// to the message's text). Gives how many were left out for their size.
std::size_t fit_request_images(std::vector<Msg>& messages, const AppConfig& config);

// The system message followed by message_window of the session. Reads memory.md, the
// enabled skills and the clock on every call.
std::vector<Msg> build_request_messages(const AppConfig& config, const Session& session,
                                        PermissionMode mode, std::size_t budget = CONTEXT_BUDGET);

}  // namespace pv
