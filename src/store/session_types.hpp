#pragma once
// The records of one conversation. Pure data: their JSON forms and the store live beside them.

#include <cstdint>
#include <string>
#include <vector>

namespace pv {

struct ToolCallOut {
  std::string id;
  std::string name;
  std::string args_json;

  bool operator==(const ToolCallOut&) const = default;
};

struct Msg {
  std::string role;  // "user", "assistant", "tool" ("system" only in request lists)
  std::string content;
  std::vector<ToolCallOut> tool_calls;
  std::string tool_call_id;
  std::vector<std::string> images;  // data URLs on a user message
  // On an assistant message: the reasoning text it streamed. Some providers require it back on
  // turns that called tools. Stored only when not empty; files without it read as empty.
  std::string reasoning{};
  std::string error{};  // on the last message of a task that failed: the error it ended with
  // On the last message of a task that was stopped (the stop button, the window closed), so
  // that a reopened conversation shows where the stop cut it.
  bool stopped = false;

  bool operator==(const Msg&) const = default;
};

// A user message the system put in (its texts begin with "["), not one the user wrote.
inline bool is_system_text(const Msg& m) {
  return m.role == "user" && !m.content.empty() && m.content[0] == '[';
}

struct PlanStep {
  std::string text;
  std::string status;  // "pending", "in_progress" or "done"

  bool operator==(const PlanStep&) const = default;
};

// The folded messages a session keeps in a file of their own beside the session file
// ("<id>.folded.jsonl", one message a line): how many, and how many of that file's bytes hold
// them (bytes past that are a write that never reached the session file, and are not read).
struct FoldedPart {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  std::uint64_t users = 0;    // the user's own messages among them ("[..." ones excluded)
  bool system_first = false;  // the first folded message is a text the system put in

  bool operator==(const FoldedPart&) const = default;
};

struct Session {
  std::string id;
  std::string title;
  std::string created;
  std::vector<Msg> msgs;
  std::vector<PlanStep> plan;
  // What compaction took out of msgs (in their place msgs begins with the summary), oldest
  // first: the user's own record of the conversation, shown on request; never sent to a model.
  // Those already in the folded file are counted by folded_part; `folded` holds the ones not
  // written there yet (a fold since the last save, or a file of the older form that held them
  // inline), which follow them.
  std::vector<Msg> folded{};
  FoldedPart folded_part{};

  bool operator==(const Session&) const = default;
};

}  // namespace pv
