#include "store/session_json.hpp"

#include <cstddef>
#include <iterator>

#include "base/utf8.hpp"

namespace pv {
namespace {

// One field of a record: its key, whether a text without it is invalid, and how its value is
// read. Required fields come first, so they are also the shortest valid positional array.
// Fields added later stand only under their key: the positional form keeps its old length.
template <class Rec>
struct Field {
  const char* name;
  bool required;
  bool (*read)(JsonReader&, Rec&);
  bool positional = true;
};

template <class T>
bool read_list(JsonReader& r, std::vector<T>& out, bool (*read_one)(JsonReader&, T&)) {
  out.clear();
  if (!r.begin_array()) return false;
  while (r.next_element()) {
    out.emplace_back();
    if (!read_one(r, out.back())) return false;
  }
  return r.ok();
}

template <class Rec, std::size_t N>
bool read_record(JsonReader& r, Rec& out, const Field<Rec> (&fields)[N]) {
  bool seen[N] = {};
  switch (r.peek()) {
    case JsonReader::Kind::Object: {
      r.begin_object();
      std::string key;
      while (r.next_key(key)) {
        std::size_t k = 0;
        while (k < N && key != fields[k].name) ++k;
        if (k == N) {
          if (!r.skip_value()) return false;
          continue;
        }
        if (seen[k]) return r.fail();
        if (!fields[k].read(r, out)) return r.fail();
        seen[k] = true;
      }
      if (r.failed()) return false;
      for (std::size_t k = 0; k < N; ++k)
        if (fields[k].required && !seen[k]) return r.fail();
      return true;
    }
    case JsonReader::Kind::Array: {
      r.begin_array();
      std::size_t n = 0;
      while (r.next_element()) {
        if (n >= N || !fields[n].positional) return r.fail();
        if (!fields[n].read(r, out)) return r.fail();
        seen[n++] = true;
      }
      if (r.failed()) return false;
      if (n < N && fields[n].required) return r.fail();
      return true;
    }
    default: return r.fail();
  }
}

const Field<ToolCallOut> TOOL_CALL_FIELDS[] = {
    {"id", true, [](JsonReader& r, ToolCallOut& c) { return r.read_string(c.id); }},
    {"name", true, [](JsonReader& r, ToolCallOut& c) { return r.read_string(c.name); }},
    {"args_json", true, [](JsonReader& r, ToolCallOut& c) { return r.read_string(c.args_json); }},
};

const Field<PlanStep> PLAN_STEP_FIELDS[] = {
    {"text", true, [](JsonReader& r, PlanStep& p) { return r.read_string(p.text); }},
    {"status", true, [](JsonReader& r, PlanStep& p) { return r.read_string(p.status); }},
};

// A picture is a data URL, or {"file": name} for one kept in a file of its own, read as
// PICTURE_FILE_MARK followed by the name.
bool read_picture(JsonReader& r, std::string& out) {
  if (r.peek() != JsonReader::Kind::Object) return r.read_string(out);
  if (!r.begin_object()) return false;
  std::string key, name;
  bool seen = false;
  while (r.next_key(key)) {
    if (key != "file") {
      if (!r.skip_value()) return false;
      continue;
    }
    if (seen || !r.read_string(name)) return r.fail();
    seen = true;
  }
  if (r.failed() || !seen) return r.fail();
  out.clear();
  out.reserve(PICTURE_FILE_MARK.size() + name.size());
  out.append(PICTURE_FILE_MARK.data(), PICTURE_FILE_MARK.size());
  out.append(name.data(), name.size());
  return true;
}

bool read_pictures(JsonReader& r, std::vector<std::string>& out) {
  return read_list<std::string>(r, out, read_picture);
}

const Field<Msg> MSG_FIELDS[] = {
    {"role", true, [](JsonReader& r, Msg& m) { return r.read_string(m.role); }},
    {"content", true, [](JsonReader& r, Msg& m) { return r.read_string(m.content); }},
    {"tool_calls", false,
     [](JsonReader& r, Msg& m) {
       return read_list<ToolCallOut>(r, m.tool_calls, tool_call_out_from_json);
     }},
    {"tool_call_id", false, [](JsonReader& r, Msg& m) { return r.read_string(m.tool_call_id); }},
    {"images", false, [](JsonReader& r, Msg& m) { return read_pictures(r, m.images); }},
    {"error", false, [](JsonReader& r, Msg& m) { return r.read_string(m.error); }, false},
    {"reasoning", false, [](JsonReader& r, Msg& m) { return r.read_string(m.reasoning); }, false},
    {"stopped", false, [](JsonReader& r, Msg& m) { return r.read_bool(m.stopped); }, false},
};

const Field<FoldedPart> FOLDED_PART_FIELDS[] = {
    {"count", true, [](JsonReader& r, FoldedPart& f) { return r.read_uint(f.count); }},
    {"bytes", true, [](JsonReader& r, FoldedPart& f) { return r.read_uint(f.bytes); }},
    {"users", true, [](JsonReader& r, FoldedPart& f) { return r.read_uint(f.users); }},
    {"system_first", false,
     [](JsonReader& r, FoldedPart& f) { return r.read_bool(f.system_first); }, false},
};

bool msg_text_from_json(JsonReader& r, Msg& out);

// The same records for a reader that wants the texts alone: pictures are skipped unread.
const Field<Msg> MSG_TEXT_FIELDS[] = {
    MSG_FIELDS[0],
    MSG_FIELDS[1],
    MSG_FIELDS[2],
    MSG_FIELDS[3],
    {"images", false, [](JsonReader& r, Msg&) { return r.skip_value(); }},
    MSG_FIELDS[5],
    MSG_FIELDS[6],
    MSG_FIELDS[7],
};
static_assert(std::size(MSG_TEXT_FIELDS) == std::size(MSG_FIELDS));

const Field<Session> SESSION_FIELDS[] = {
    {"id", true, [](JsonReader& r, Session& s) { return r.read_string(s.id); }},
    {"title", true, [](JsonReader& r, Session& s) { return r.read_string(s.title); }},
    {"created", true, [](JsonReader& r, Session& s) { return r.read_string(s.created); }},
    {"msgs", false,
     [](JsonReader& r, Session& s) { return read_list<Msg>(r, s.msgs, msg_from_json); }},
    {"plan", false,
     [](JsonReader& r, Session& s) { return read_list<PlanStep>(r, s.plan, plan_step_from_json); }},
    {"folded", false,
     [](JsonReader& r, Session& s) { return read_list<Msg>(r, s.folded, msg_from_json); }, false},
    {"folded_file", false,
     [](JsonReader& r, Session& s) { return read_record(r, s.folded_part, FOLDED_PART_FIELDS); },
     false},
};

const Field<Session> SESSION_TEXT_FIELDS[] = {
    SESSION_FIELDS[0],
    SESSION_FIELDS[1],
    SESSION_FIELDS[2],
    {"msgs", false,
     [](JsonReader& r, Session& s) { return read_list<Msg>(r, s.msgs, msg_text_from_json); }},
    SESSION_FIELDS[4],
    {"folded", false,
     [](JsonReader& r, Session& s) { return read_list<Msg>(r, s.folded, msg_text_from_json); },
     false},
    SESSION_FIELDS[6],
};
static_assert(std::size(SESSION_TEXT_FIELDS) == std::size(SESSION_FIELDS));

bool msg_text_from_json(JsonReader& r, Msg& out) {
  return read_record(r, out, MSG_TEXT_FIELDS);
}

constexpr char HEX[] = "0123456789abcdef";

void append_escaped_valid(std::string& out, std::string_view s) {
  std::size_t run = 0;  // start of the pending run of bytes written as they are
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += HEX[c >> 4];
        out += HEX[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
}

void append_text_list(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    append_json_text(out, list[i]);
  }
  out += ']';
}

void append_key(std::string& out, const char* key, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += key;
  out += "\":";
}

}  // namespace

bool tool_call_out_from_json(JsonReader& r, ToolCallOut& out) {
  return read_record(r, out, TOOL_CALL_FIELDS);
}
bool plan_step_from_json(JsonReader& r, PlanStep& out) {
  return read_record(r, out, PLAN_STEP_FIELDS);
}
bool msg_from_json(JsonReader& r, Msg& out) {
  return read_record(r, out, MSG_FIELDS);
}

Result<Session> session_from_json(std::string_view text) {
  // No depth limit: unknown values are skipped iteratively, so nesting costs no stack.
  JsonReader r(text);
  Session s;
  if (!read_record(r, s, SESSION_FIELDS) || !r.finish()) return fail("不是有效的会话 JSON");
  return s;
}

Result<Session> session_text_from_json(std::string_view text) {
  JsonReader r(text);
  Session s;
  if (!read_record(r, s, SESSION_TEXT_FIELDS) || !r.finish()) return fail("不是有效的会话 JSON");
  return s;
}

bool msg_text_only_from_json(JsonReader& r, Msg& out) {
  return msg_text_from_json(r, out);
}

void append_json_text(std::string& out, std::string_view s) {
  out += '"';
  if (utf8_valid(s))
    append_escaped_valid(out, s);
  else
    append_escaped_valid(out, utf8_lossy(s));
  out += '"';
}

void write_tool_call_out(std::string& out, const ToolCallOut& c) {
  append_key(out += '{', "id", true);
  append_json_text(out, c.id);
  append_key(out, "name");
  append_json_text(out, c.name);
  append_key(out, "args_json");
  append_json_text(out, c.args_json);
  out += '}';
}

void write_plan_step(std::string& out, const PlanStep& p) {
  append_key(out += '{', "text", true);
  append_json_text(out, p.text);
  append_key(out, "status");
  append_json_text(out, p.status);
  out += '}';
}

void write_msg(std::string& out, const Msg& m) {
  write_msg(out, m, nullptr);
}

void write_msg(std::string& out, const Msg& m, const PictureNamer* pictures) {
  append_key(out += '{', "role", true);
  append_json_text(out, m.role);
  append_key(out, "content");
  append_json_text(out, m.content);
  append_key(out, "tool_calls");
  out += '[';
  for (std::size_t i = 0; i < m.tool_calls.size(); ++i) {
    if (i) out += ',';
    write_tool_call_out(out, m.tool_calls[i]);
  }
  out += ']';
  append_key(out, "tool_call_id");
  append_json_text(out, m.tool_call_id);
  append_key(out, "images");
  if (!pictures || m.images.empty()) {
    append_text_list(out, m.images);
  } else {
    out += '[';
    for (std::size_t i = 0; i < m.images.size(); ++i) {
      if (i) out += ',';
      if (auto name = (*pictures)(m.images[i])) {
        append_key(out += '{', "file", true);
        append_json_text(out, *name);
        out += '}';
      } else {
        append_json_text(out, m.images[i]);
      }
    }
    out += ']';
  }
  if (!m.reasoning.empty()) {
    append_key(out, "reasoning");
    append_json_text(out, m.reasoning);
  }
  // Only a failed task's last message has one; every other message keeps its old form.
  if (!m.error.empty()) {
    append_key(out, "error");
    append_json_text(out, m.error);
  }
  if (m.stopped) {
    append_key(out, "stopped");
    out += "true";
  }
  out += '}';
}

namespace {

void append_folded_part(std::string& out, const FoldedPart& part) {
  append_key(out, "folded_file");
  append_key(out += '{', "count", true);
  out += std::to_string(part.count);
  append_key(out, "bytes");
  out += std::to_string(part.bytes);
  append_key(out, "users");
  out += std::to_string(part.users);
  if (part.system_first) {
    append_key(out, "system_first");
    out += "true";
  }
  out += '}';
}

void append_msg_list(std::string& out, const std::vector<Msg>& msgs, const PictureNamer* pictures) {
  out += '[';
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    if (i) out += ',';
    write_msg(out, msgs[i], pictures);
  }
  out += ']';
}

std::string write_session_with(const Session& s, const FoldedPart& part, bool inline_folded,
                               const PictureNamer* pictures) {
  std::size_t guess = 64 + s.id.size() + s.title.size() + s.created.size();
  for (const auto* list : {&s.msgs, &s.folded}) {
    if (list == &s.folded && !inline_folded) continue;
    for (const Msg& m : *list) {
      guess += 80 + m.content.size() + m.tool_call_id.size() + m.reasoning.size();
      for (const auto& c : m.tool_calls)
        guess += 40 + c.id.size() + c.name.size() + c.args_json.size();
      if (!pictures)
        for (const auto& img : m.images) guess += 3 + img.size();
    }
  }
  std::string out;
  out.reserve(guess + guess / 8);
  append_key(out += '{', "id", true);
  append_json_text(out, s.id);
  append_key(out, "title");
  append_json_text(out, s.title);
  append_key(out, "created");
  append_json_text(out, s.created);
  append_key(out, "msgs");
  append_msg_list(out, s.msgs, pictures);
  append_key(out, "plan");
  out += '[';
  for (std::size_t i = 0; i < s.plan.size(); ++i) {
    if (i) out += ',';
    write_plan_step(out, s.plan[i]);
  }
  out += ']';
  // Last, so that a listing that reads only the head of a big file finds the rest before it;
  // only a compacted session has them.
  if (part.count > 0) append_folded_part(out, part);
  if (inline_folded && !s.folded.empty()) {
    append_key(out, "folded");
    append_msg_list(out, s.folded, pictures);
  }
  out += '}';
  return out;
}

}  // namespace

std::string write_session(const Session& s) {
  return write_session_with(s, s.folded_part, true, nullptr);
}

std::string write_session(const Session& s, const FoldedPart& stored,
                          const PictureNamer& pictures) {
  return write_session_with(s, stored, false, &pictures);
}

Json tool_call_out_to_value(const ToolCallOut& c) {
  Json v = Json::object();
  v["id"] = c.id;
  v["name"] = c.name;
  v["args_json"] = c.args_json;
  return v;
}

Json msg_to_value(const Msg& m) {
  Json calls = Json::array();
  for (const auto& c : m.tool_calls) calls.push_back(tool_call_out_to_value(c));
  Json v = Json::object();
  v["role"] = m.role;
  v["content"] = m.content;
  v["tool_calls"] = std::move(calls);
  v["tool_call_id"] = m.tool_call_id;
  v["images"] = m.images;
  if (!m.error.empty()) v["error"] = m.error;
  if (m.stopped) v["stopped"] = true;
  return v;
}

Json plan_to_value(const std::vector<PlanStep>& plan) {
  Json steps = Json::array();
  for (const auto& p : plan) {
    Json v = Json::object();
    v["text"] = p.text;
    v["status"] = p.status;
    steps.push_back(std::move(v));
  }
  return steps;
}

Json session_value(const Session& s) {
  Json msgs = Json::array();
  for (const auto& m : s.msgs) msgs.push_back(msg_to_value(m));
  Json v = Json::object();
  v["id"] = s.id;
  v["title"] = s.title;
  v["created"] = s.created;
  v["msgs"] = std::move(msgs);
  v["plan"] = plan_to_value(s.plan);
  // The folded messages themselves come only when the user opens them (folded_value).
  const std::uint64_t folded = s.folded_part.count + s.folded.size();
  if (folded > 0) v["folded_count"] = folded;
  return v;
}

Json folded_value(const std::vector<Msg>& folded) {
  Json list = Json::array();
  for (const auto& m : folded) list.push_back(msg_to_value(m));
  return list;
}

}  // namespace pv
