/*
 * Builds the messages of one model call. The system prompt is filled from the config, permission
 * mode, home, clock, enabled skills and memory file, and its folder placeholder is replaced with
 * this machine's folders. The newest session messages that fit a byte budget and a message count
 * follow it. When none of the conversation would fit, a fallback keeps the step the model must
 * continue from. fit_request_images runs on the built list afterwards and swaps images the model
 * cannot take for text. The session is only read; the window holds copies.
 */
#include "agent/prompt.hpp"

#include <algorithm>
#include <initializer_list>
#include <unordered_set>

#include "agent/agent_texts.hpp"
#include "base/text.hpp"
#include "base/truncate.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "providers/image_limits.hpp"
#include "providers/provider_table.hpp"
#include "providers/request_body.hpp"
#include "skills/skills.hpp"
#include "store/data_dir.hpp"
#include "store/user_dirs.hpp"
#include "tool_impls/file_tools.hpp"

namespace pv {
namespace {
std::string section(std::string_view head, std::string_view text) {
  // Whitespace-only text yields an empty string, so the slot is filled with nothing rather than a
  // bare heading.
  if (trim(text).empty()) return {};
  std::string out(head);
  out += text;
  out += SECTION_TAIL;
  return out;
}

// memory.md as far as a request carries it: whole lines, at most MEMORY_FILE_MAX_BYTES. A
// file grown past the cap by hand is not read beyond it.
std::string read_memory_text() {
  auto head = read_file_head(data_dir() + "/memory.md", MEMORY_FILE_MAX_BYTES);
  if (!head) return {};
  std::string& text = head->bytes;
  // whole is false when the file went past the cap; cutting back to the last newline drops a line,
  // or a multi-byte character, split at the cap. No newline at all leaves nothing.
  if (!head->whole) {
    const std::size_t last_break = text.rfind('\n');
    text.resize(last_break == std::string::npos ? 0 : last_break + 1);
  }
  // Invalid UTF-8 gives empty text, so the memory section is left out.
  if (!utf8_valid(text)) return {};
  return std::move(text);
}

// The newest user message, the newest answer with tool calls after it and that answer's
// results: the step the model has to go on from.
std::vector<Msg> fallback_window(const std::vector<Msg>& msgs) {
  std::vector<Msg> out;
  auto user =
      std::find_if(msgs.rbegin(), msgs.rend(), [](const Msg& m) { return m.role == "user"; });
  if (user == msgs.rend()) return out;
  // Reverse iterator to index: with 5 messages and the user message at index 3, rend() - user is
  // 4, minus 1 gives 3.
  auto u = static_cast<std::size_t>(msgs.rend() - user) - 1;
  out.push_back(msgs[u]);
  std::size_t a = msgs.size();
  while (a > u + 1 && !(msgs[a - 1].role == "assistant" && !msgs[a - 1].tool_calls.empty())) --a;
  // No assistant message with tool calls after the user message: the window is that user message
  // alone.
  if (a == u + 1) return out;
  --a;
  out.push_back(msgs[a]);
  std::unordered_set<std::string_view> ids;
  for (const auto& c : msgs[a].tool_calls) ids.insert(c.id);
  // Results come only from the unbroken run of "tool" messages right after the answer, and only
  // those whose id the answer issued.
  std::vector<const Msg*> results;
  for (std::size_t i = a + 1; i < msgs.size() && msgs[i].role == "tool"; ++i)
    if (ids.count(msgs[i].tool_call_id)) results.push_back(&msgs[i]);
  if (results.empty()) return out;
  // Integer division splits the allowance evenly; three results each get a third.
  const std::size_t share = FALLBACK_RESULTS_CHARS / results.size();
  for (const Msg* r : results) {
    Msg m = *r;
    m.content = truncate_middle(m.content, share);
    out.push_back(std::move(m));
  }
  return out;
}

// The prompt names the user's visible folders as this machine has them, "~/" standing for home.
constexpr std::string_view VISIBLE_FOLDERS_PLACEHOLDER = "(桌面/文稿)";

std::string with_user_folders(std::string prompt) {
  const std::string home = home_dir();
  const auto shown = [&home](const std::string& dir) {
    // The '/' check keeps "/home/u2" from matching home "/home/u"; a folder equal to home stays
    // absolute.
    if (dir.size() > home.size() && dir.starts_with(home) && dir[home.size()] == '/')
      return "~" + dir.substr(home.size());
    return dir;
  };
  const std::string folders = "(桌面 " + shown(user_dir("XDG_DESKTOP_DIR", "Desktop")) + "、文档 " +
                              shown(user_dir("XDG_DOCUMENTS_DIR", "Documents")) + ")";
  // Only the first occurrence is replaced; without one the prompt is returned unchanged.
  if (const auto at = prompt.find(VISIBLE_FOLDERS_PLACEHOLDER); at != std::string::npos)
    prompt.replace(at, VISIBLE_FOLDERS_PLACEHOLDER.size(), folders);
  return prompt;
}

}  // namespace

std::string system_prompt_text(const AppConfig& config, PermissionMode mode, std::string_view home,
                               std::string_view time, std::string_view skills_text,
                               std::string_view memory_text) {
  const std::string skills = section(SKILLS_SECTION_HEAD, skills_text);
  const std::string memory = section(MEMORY_SECTION_HEAD, memory_text);
  // Values fill the template's slots in this order: home, time, provider label, model, mode
  // prompt, skills, memory.
  return fill(SYSTEM_PROMPT, {home, time, config.provider_label, config.model,
                              permission_mode_row(mode).prompt, skills, memory});
}

std::vector<Msg> message_window(const std::vector<Msg>& msgs, std::size_t budget) {
  std::size_t first = msgs.size();  // the oldest taken message
  for (std::size_t i = msgs.size(); i-- > 0;) {
    // Walks newest to oldest. The newest message is taken even over budget. After that, a message
    // costing more than what remains stops the walk. Budget 1000 with costs 400, 500, 300 takes
    // the first two (100 left) and stops at 300.
    const std::size_t cost = message_request_bytes(msgs[i]) + CONTEXT_MSG_OVERHEAD;
    if (first != msgs.size() && cost > budget) break;
    budget = cost > budget ? 0 : budget - cost;
    first = i;
    if (msgs.size() - first >= CONTEXT_MAX_MSGS) break;
  }
  while (first < msgs.size() && msgs[first].role == "tool") ++first;
  // Leading tool results are skipped because their calling answer fell outside the window; if that
  // empties it, the fallback is used.
  if (first == msgs.size()) return fallback_window(msgs);
  return std::vector<Msg>(msgs.begin() + static_cast<std::ptrdiff_t>(first), msgs.end());
}

std::size_t fit_request_images(std::vector<Msg>& messages, const AppConfig& config) {
  const ProviderSpec* row = find_provider(config.provider_id);
  // Images count as readable only when the provider has a table row and the model supports images.
  const bool readable = row && supports_images(config.provider_id, config.model);
  std::size_t too_large = 0;
  for (auto& m : messages) {
    if (m.images.empty()) continue;
    std::vector<std::string> kept;
    for (auto& image : m.images) {
      std::string_view stands_for;
      if (!readable)
        stands_for = IMAGE_UNREADABLE_TEXT;
      else if (!image_within_limit(*row, image))
        stands_for = IMAGE_TOO_LARGE_TEXT;
      if (stands_for.empty()) {
        kept.push_back(std::move(image));
        continue;
      }
      // Only size refusals are counted; images replaced because the model reads none are not.
      if (stands_for == IMAGE_TOO_LARGE_TEXT) ++too_large;
      if (!m.content.empty()) m.content += '\n';
      m.content += stands_for;
    }
    m.images = std::move(kept);
  }
  return too_large;
}

std::vector<Msg> build_request_messages(const AppConfig& config, const Session& session,
                                        PermissionMode mode, std::size_t budget) {
  const std::string memory = read_memory_text();
  const std::string skills = enabled_skills_prompt();
  std::vector<Msg> window = message_window(session.msgs, budget);
  std::vector<Msg> out;
  out.reserve(window.size() + 1);
  // Folder substitution runs on the filled text, so it replaces the first placeholder even if it
  // came from skills or memory text.
  out.push_back(new_msg("system", with_user_folders(system_prompt_text(
                                      config, mode, home_dir(), now_text(), skills, memory))));
  for (auto& m : window) out.push_back(std::move(m));
  return out;
}

}  // namespace pv
