#pragma once
// The session store: one file per conversation, "<data folder>/sessions/<id>.json", holding
// the compact file form of one Session. No index: every call works on the files as they are,
// except that the listing keeps the summary of each file it read whole or this process wrote,
// by the file's identity, sizes and times, and reads again only the files that changed. Nothing
// here reports an error to its caller (a file that cannot be read or parsed reads as no session
// and is never changed; a failed write is traced and told to a running task's observer).
//
// Loading repairs tool calls that no tool message answers (a task that was closed mid-call):
// each gets an "interrupted" tool message right after its assistant message, and the repaired
// session is saved.
//
// Writers of one session file are serialised by a process-wide lock per session id
// (`SessionLock`). load_session holds it around read-repair-save and save_session around
// every write; it is recursive, so a caller that holds it may load and save inside. The agent
// loop and the titling take it around their own load-change-save sequences; it is never held
// across a wait on the model or the user.
//
// Running sessions: while a task runs on a session, the agent loop registers the id right
// after its own load (`register_running_session`) and removes it at the task's end
// (`unregister_running_session`). Any load of a registered id (listing, search, session_load)
// still gives the repaired session but does not save the repair, so the task's file is
// written by the task alone. A running session that is deleted stays deleted: the task's later
// saves are dropped (and traced) until it unregisters. The task hears of every save of its
// session through the observer it registered, so that a failed save (a full disk) reaches the
// user; the next save writes the whole session again.
//
// Session files are written whole to a temporary file and renamed over the target, mode 0600:
// a failed save leaves the previous file as it was. The messages compaction folded go, once,
// to a file of their own beside it ("<id>.folded.jsonl", one message a line, appended at each
// fold); the session file counts the lines and bytes of it that belong to it. A file of the
// older form, with the folded messages inline, reads as before and moves them out at its
// next save.
//
// Listing reads a file over SESSION_FULL_READ_MAX only up to SESSION_HEAD_BYTES: its id, title
// and time, and the messages that stand whole in that head as its count. Search looks only at
// the title of such a file.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "store/session_types.hpp"

namespace pv {

// Content of the tool message that stands in for an answer a task never gave.
inline constexpr std::string_view INTERRUPTED_TOOL_TEXT = "(上次会话中断,该操作未完成。)";
inline constexpr std::size_t SESSIONS_LIST_LIMIT = 50;
inline constexpr std::size_t SNIPPET_LEAD_CHARS = 21;
inline constexpr std::size_t SNIPPET_MAX_CHARS = 80;
// "读不到会话文件 {path}: {why};..." for a session file that is there but cannot be read.
inline constexpr std::string_view SESSION_UNREADABLE_BEFORE = "读不到会话文件 ";
inline constexpr std::string_view SESSION_UNREADABLE_AFTER =
    ";这个文件已原样保留,没有写入。可以在侧栏删掉它,或新开一个对话";
inline constexpr std::string_view SESSION_HEAD_INVALID = "开头不是有效的会话 JSON";
inline constexpr std::uint64_t SESSION_FULL_READ_MAX = 64ull << 20;
inline constexpr std::size_t SESSION_HEAD_BYTES = 1u << 20;

// One entry of the session list; search results carry a snippet ("" for a title-only hit).
struct SessionSummary {
  std::string id;
  std::string title;
  std::string created;
  std::uint64_t count = 0;  // messages, after the repair on load
  std::optional<std::string> snippet;
  // A file the store cannot read: why (the file's name included). Its id is the file's name;
  // title and created are empty. It is listed so that the user can delete it.
  std::optional<std::string> unreadable{};

  bool operator==(const SessionSummary&) const = default;
};

// {"count", "created", "id", ["snippet",] "title"[, "unreadable"]}, keys in byte order.
Json session_summary_value(const SessionSummary& s);
Json session_summaries_json(const std::vector<SessionSummary>& list);

// "s" followed by zero or more ASCII digits.
bool is_session_id(std::string_view id);

// data_dir() + "/sessions", created when missing (failures ignored).
std::string sessions_dir();

// The session of id: nothing when it has no file (or the id breaks the rule); an error that
// names the file when a file is there that cannot be read or is no valid session. Such a file
// is never written over: a task refuses to run on it.
Result<std::optional<Session>> read_session(std::string_view id);
// The same, with a file that cannot be read taken as no session.
std::optional<Session> load_session(std::string_view id);
void save_session(const Session& s);
// The same, giving the folded part that the written file counts (nothing when the save failed
// or was dropped).
std::optional<FoldedPart> save_session_counting_folded(const Session& s);
// Saves, and counts in s.folded_part the folded messages that reached their file, so that later
// saves of s write only what changed.
void save_and_file_folded(Session& s);
// Every folded message of a session, oldest first (none for a session without them or without
// a file); an error naming the file when its file cannot be read.
Result<std::vector<Msg>> load_folded(std::string_view id);
// Saves again each session whose last save failed; gives the ids that still could not be.
std::vector<std::string> save_unsaved_sessions();
// Newest first by the file's last-write time, at most SESSIONS_LIST_LIMIT.
std::vector<SessionSummary> sessions_list();
// Sessions whose title or non-tool message contains the trimmed, lower-cased query; newest
// first, no limit. A blank query gives sessions_list().
std::vector<SessionSummary> sessions_search(std::string_view query);
void session_delete(std::string_view id);

// Appends a repair message after each assistant message for each of its calls that no tool
// message answers (an id repaired once is not repaired again). Gives the number appended.
std::size_t unanswered_tool_calls(std::vector<Msg>& msgs);

// Stable sort by key, larger key first; equal keys keep their order.
void sort_session_summaries(std::vector<std::pair<std::uint64_t, SessionSummary>>& pairs);

// The snippet of a stored message text for a lower-cased needle, or nothing when the
// lower-cased text does not contain it. Up to SNIPPET_MAX_CHARS characters starting
// SNIPPET_LEAD_CHARS characters before the stored character where the match begins.
std::optional<std::string> message_snippet(std::string_view content, std::string_view needle);

struct SessionLockEntry;

// The per-id writer lock (see above). Recursive within one thread.
class SessionLock {
 public:
  explicit SessionLock(std::string_view id);
  ~SessionLock();
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

 private:
  std::string id_;
  SessionLockEntry* entry_;
};

template <class Fn>
decltype(auto) with_session_lock(std::string_view id, Fn&& fn) {
  SessionLock lock(id);
  return std::forward<Fn>(fn)();
}

enum class SaveOutcome {
  Saved,
  Failed,   // the file was not written; the error is the system's text
  Dropped,  // the session was deleted while its task runs
};
// Called after each save of a running session, outside every lock of the store.
using SaveObserver = std::function<void(SaveOutcome outcome, const std::string& error)>;

// The registry of sessions a task is running on. Registrations are counted, so a register
// and an unregister always pair up; an observer given replaces the one before.
void register_running_session(std::string_view id, SaveObserver observer = {});
void unregister_running_session(std::string_view id);
bool is_running_session(std::string_view id);

}  // namespace pv
