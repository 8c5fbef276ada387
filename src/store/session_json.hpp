#pragma once
// The two JSON forms of a conversation's records.
//
// File form: what a session file holds. Compact (no space, no line break, none at the end),
// keys in declared order, every key always written (but a message's "reasoning" and "error"
// and a session's "folded_file" and "folded", written only when not empty, and a message's
// "stopped", written only when true, all read only as keys); texts escaped by the program's rule
// (only
// '"', '\\' and characters below U+0020). Read back strictly: a known key twice, null for a
// text or a list, a missing required key or trailing bytes other than white space make the
// whole text invalid; unknown keys are skipped at any depth; a record may also be a JSON array
// holding its fields by position (required ones at least), which the writers never produce.
//
// Value form: free-form `Json` values with keys in byte order, as the page receives them.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "store/session_types.hpp"

namespace pv {

// A picture kept in a file of its own is written {"file": name} in a message's "images", and
// read as this mark followed by the name (never a data URL's first byte), for the store to put
// the picture in its place.
inline constexpr std::string_view PICTURE_FILE_MARK = "\x01";
// The name of the file that keeps a picture (a data URL), or nothing to write it inline.
using PictureNamer = std::function<std::optional<std::string>(const std::string& data_url)>;

// A whole session file's text. The error text is the reader's and is never shown.
Result<Session> session_from_json(std::string_view text);
// The same without the pictures (every message's images are left empty, unread), for a search.
Result<Session> session_text_from_json(std::string_view text);
bool msg_text_only_from_json(JsonReader& r, Msg& out);

// Nested readers over a reader positioned at the record's value. False (with the reader's
// fault latched) when the value is not a valid record.
bool msg_from_json(JsonReader& r, Msg& out);
bool tool_call_out_from_json(JsonReader& r, ToolCallOut& out);
bool plan_step_from_json(JsonReader& r, PlanStep& out);

// The file form. The nested writers append to `out`.
std::string write_session(const Session& s);
// The form the store writes: `stored` describes the folded file, the folded messages are not
// written inline (they are in that file), and each picture that `pictures` names is written as
// its file's name.
std::string write_session(const Session& s, const FoldedPart& stored, const PictureNamer& pictures);
void write_msg(std::string& out, const Msg& m);
void write_msg(std::string& out, const Msg& m, const PictureNamer* pictures);
void write_tool_call_out(std::string& out, const ToolCallOut& c);
void write_plan_step(std::string& out, const PlanStep& p);

// Appends one JSON string literal by the program's escaping rule. Invalid UTF-8 (which should
// never reach a record) is written as U+FFFD so that the file always reads back.
void append_json_text(std::string& out, std::string_view s);

// The value form. A compacted session's value counts its folded messages ("folded_count");
// folded_value gives them, for the page that opens them.
Json session_value(const Session& s);
Json folded_value(const std::vector<Msg>& folded);
Json msg_to_value(const Msg& m);
Json tool_call_out_to_value(const ToolCallOut& c);
Json plan_to_value(const std::vector<PlanStep>& plan);

}  // namespace pv
