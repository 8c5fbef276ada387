#include "providers/stream_parse.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace pv {
namespace {

constexpr std::string_view STREAM_ERROR_NOTE_HEAD = "\n[模型流错误: ";
constexpr std::string_view STREAM_ERROR_NOTE_TAIL = "]";
constexpr std::string_view UNKNOWN_STREAM_ERROR = "未知流错误";

const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

const std::string* string_member(const Json& v, const char* key) {
  const Json* m = member(v, key);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

// The provider's index as a signed 64-bit integer; anything else counts as 0.
std::int64_t index_of(const Json& v) {
  const Json* idx = member(v, "index");
  if (!idx) return 0;
  if (idx->is_number_unsigned()) {
    const auto u = idx->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? 0
               : static_cast<std::int64_t>(u);
  }
  if (idx->is_number_integer()) return idx->get<std::int64_t>();
  return 0;
}

void emit(const StreamEventSink& sink, StreamEventKind kind, const std::string& text) {
  if (sink) sink(StreamEvent{kind, text});
}

void append_text(StreamResult& result, const StreamEventSink& sink, const std::string& piece) {
  result.text += piece;
  result.answer_bytes += piece.size();
  if (!result.answered && !trim(piece).empty()) result.answered = true;
  emit(sink, StreamEventKind::Text, piece);
}

void append_reasoning(StreamResult& result, const StreamEventSink& sink, const std::string& piece) {
  result.reasoning += piece;
  result.answer_bytes += piece.size();
  emit(sink, StreamEventKind::Thinking, piece);
}

// A refusal is shown and stored as the answer, behind its mark.
void append_refusal(StreamResult& result, const StreamEventSink& sink, const std::string& piece) {
  if (result.refused) return append_text(result, sink, piece);
  result.refused = true;
  std::string marked(REFUSAL_MARK);
  marked += piece;
  append_text(result, sink, marked);
}

// Some servers repeat the whole name in every fragment of a call: a piece equal to the name
// so far is that repetition, any other piece a real fragment.
void append_name(StreamResult& result, ToolCallBuilder& b, const std::string& piece) {
  if (!b.name.empty() && piece == b.name) return;
  b.name += piece;
  result.answer_bytes += piece.size();
}

void append_arguments(StreamResult& result, ToolCallBuilder& b, const std::string& piece) {
  b.arguments += piece;
  result.answer_bytes += piece.size();
}

// The note goes to the page as it comes, so what is shown is what is stored.
void append_error_note(StreamResult& result, const StreamEventSink& sink, std::string_view what) {
  std::string note(STREAM_ERROR_NOTE_HEAD);
  note += what;
  note += STREAM_ERROR_NOTE_TAIL;
  result.text += note;
  result.answer_bytes += note.size();
  result.stream_error = what;
  emit(sink, StreamEventKind::Text, note);
}

// The frequent events (a piece of text or reasoning, a tool-call fragment) read straight from the
// text, without building a JSON value: the same result as the general parse and apply, or false
// with nothing applied, and the event takes the general way. Anything this reader is not sure
// of gives false: a value it does not expect where it reads, a repeated key it reads, a number
// it cannot hold exactly, a lone surrogate, deep nesting; so it never accepts a text the general
// parse refuses, and reads every key as the general parse would (where it applies the last
// of repeated keys).
// Bytes that end a run of plain string characters: the quote, the backslash, control characters.
constexpr auto STRING_STOP = [] {
  std::array<bool, 256> stop{};
  for (int c = 0; c < 0x20; ++c) stop[c] = true;
  stop['"'] = stop['\\'] = true;
  return stop;
}();

class EventReader {
 public:
  explicit EventReader(std::string_view s) : s_(s) {}

  // True when only white space is left.
  bool at_end() {
    ws();
    return i_ == s_.size();
  }
  char peek() {
    ws();
    return i_ < s_.size() ? s_[i_] : '\0';
  }

  // Each key of an object, with the reader before its value; on_key reads or skips the value.
  template <class OnKey>
  bool object(OnKey&& on_key) {
    if (peek() != '{' || ++depth_ > MAX_DEPTH) return false;
    ++i_;
    if (peek() == '}') {
      ++i_;
      --depth_;
      return true;
    }
    for (;;) {
      std::string_view key;
      if (peek() != '"' || !string_view(key)) return false;
      if (peek() != ':') return false;
      ++i_;
      if (!on_key(key)) return false;
      const char c = peek();
      ++i_;
      if (c == '}') break;
      if (c != ',') return false;
    }
    --depth_;
    return true;
  }

  // Each element of an array, by position.
  template <class OnElement>
  bool array(OnElement&& on_element) {
    if (peek() != '[' || ++depth_ > MAX_DEPTH) return false;
    ++i_;
    if (peek() == ']') {
      ++i_;
      --depth_;
      return true;
    }
    for (std::size_t n = 0;; ++n) {
      if (!on_element(n)) return false;
      const char c = peek();
      ++i_;
      if (c == ']') break;
      if (c != ',') return false;
    }
    --depth_;
    return true;
  }

  // A string value, unescaped.
  bool string(std::string& out) {
    out.clear();
    if (peek() != '"') return false;
    ++i_;
    for (;;) {
      std::size_t j = i_;
      while (j < s_.size() && !STRING_STOP[static_cast<unsigned char>(s_[j])]) ++j;
      out.append(s_.data() + i_, j - i_);
      i_ = j;
      if (i_ >= s_.size()) return false;
      const char c = s_[i_++];
      if (c == '"') return true;
      // A raw control character, or an escape the general parse must judge.
      if (c != '\\' || !json_read_escape(s_, i_, out)) return false;
    }
  }

  // A string value as a view: of the text itself when it holds no escape (no copy), else of its
  // unescaped form, valid until the next string is read this way.
  bool string_view(std::string_view& out) { return string_view(out, key_); }
  // The same, an escaped string unescaped into backing.
  bool string_view(std::string_view& out, std::string& backing) {
    if (peek() != '"') return false;
    const std::size_t start = i_ + 1;
    std::size_t j = start;
    while (j < s_.size() && !STRING_STOP[static_cast<unsigned char>(s_[j])]) ++j;
    if (j < s_.size() && s_[j] == '"') {
      out = s_.substr(start, j - start);
      i_ = j + 1;
      return true;
    }
    if (!string(backing)) return false;
    out = backing;
    return true;
  }

  // Past one string value, copying nothing but what an escape needs to be judged.
  bool skip_string() {
    if (peek() != '"') return false;
    ++i_;
    for (;;) {
      while (i_ < s_.size() && !STRING_STOP[static_cast<unsigned char>(s_[i_])]) ++i_;
      if (i_ >= s_.size()) return false;
      const char c = s_[i_++];
      if (c == '"') return true;
      scratch_.clear();
      if (c != '\\' || !json_read_escape(s_, i_, scratch_)) return false;
    }
  }

  // A string value into out, any other value skipped (set tells which).
  bool string_or_skip(std::string& out, bool& set) {
    set = peek() == '"';
    return set ? string(out) : skip();
  }

  // The provider's index as the general parse reads it: a signed 64-bit integer, 0 for an
  // integer beyond that range or a value that is not a number. Other numbers give false.
  bool index(std::int64_t& out) {
    const char c = peek();
    if (c != '-' && (c < '0' || c > '9')) {
      out = 0;
      return skip();
    }
    std::string_view lit;
    bool integer;
    if (!number(lit, integer) || !integer) return false;
    if (lit[0] == '-')
      return std::from_chars(lit.data(), lit.data() + lit.size(), out).ec == std::errc();
    std::uint64_t u;
    if (std::from_chars(lit.data(), lit.data() + lit.size(), u).ec != std::errc()) return false;
    out = u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
              ? 0
              : static_cast<std::int64_t>(u);
    return true;
  }

  // Skips one value of any kind.
  bool skip() {
    const std::size_t base = depth_;
    std::vector<char> closers;  // only for containers inside the value
    for (;;) {
      // One value, or the opening of a container.
      switch (peek()) {
        case '{':
        case '[': {
          const bool obj = s_[i_] == '{';
          if (++depth_ > MAX_DEPTH) return false;
          ++i_;
          closers.push_back(obj ? '}' : ']');
          if (peek() == closers.back()) break;  // empty: closed below
          if (obj && !key()) return false;
          continue;
        }
        case '"':
          if (!skip_string()) return false;
          break;
        case 't':
          if (!literal("true")) return false;
          break;
        case 'f':
          if (!literal("false")) return false;
          break;
        case 'n':
          if (!literal("null")) return false;
          break;
        default: {
          std::string_view lit;
          bool integer;
          if (!number(lit, integer) || !exact_number(lit, integer)) return false;
        }
      }
      // After a value: close containers, or go on to the next element or member.
      for (;;) {
        if (depth_ == base) return true;
        const char c = peek();
        if (c == closers.back()) {
          ++i_;
          closers.pop_back();
          --depth_;
          continue;
        }
        if (c != ',') return false;
        ++i_;
        if (closers.back() == '}' && !key()) return false;
        break;
      }
    }
  }

 private:
  static constexpr std::size_t MAX_DEPTH = 16;

  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  bool key() {
    if (!skip_string() || peek() != ':') return false;
    ++i_;
    return true;
  }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  // A number literal of the JSON grammar.
  bool number(std::string_view& lit, bool& integer) {
    const std::size_t start = i_;
    const auto digit = [&](std::size_t k) { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; };
    std::size_t j = i_;
    if (j < s_.size() && s_[j] == '-') ++j;
    if (!digit(j)) return false;
    if (s_[j] == '0')
      ++j;
    else
      while (digit(j)) ++j;
    integer = true;
    if (j < s_.size() && s_[j] == '.') {
      integer = false;
      if (!digit(++j)) return false;
      while (digit(j)) ++j;
    }
    if (j < s_.size() && (s_[j] == 'e' || s_[j] == 'E')) {
      integer = false;
      ++j;
      if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
      if (!digit(j)) return false;
      while (digit(j)) ++j;
    }
    lit = s_.substr(start, j - start);
    i_ = j;
    return true;
  }
  // Whether the general parse surely takes the number: an integer within 64 bits, or another
  // number read without overflow or underflow (it refuses numbers beyond the double range).
  static bool exact_number(std::string_view lit, bool integer) {
    const char* end = lit.data() + lit.size();
    if (integer) {
      if (lit[0] == '-') {
        std::int64_t v;
        return std::from_chars(lit.data(), end, v).ec == std::errc();
      }
      std::uint64_t v;
      return std::from_chars(lit.data(), end, v).ec == std::errc();
    }
    double d;
    const auto r = std::from_chars(lit.data(), end, d);
    return r.ec == std::errc() && r.ptr == end;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
  std::string key_;
  std::string scratch_;
};

// Marks a key as seen; false when it was seen before in the same object.
bool first_time(unsigned& seen, unsigned bit) {
  if (seen & bit) return false;
  seen |= bit;
  return true;
}

}  // namespace

bool apply_openai_payload_fast(std::string_view payload, StreamResult& result,
                               ToolCallBuilders& builders, const StreamEventSink& on_event) {
  struct Fragment {
    std::int64_t index = 0;
    bool has_id = false, has_name = false, has_args = false;
    std::string id, name, args;
  };
  bool has_content = false, has_reasoning = false, has_refusal = false, has_finish = false;
  std::string content, reasoning, refusal, finish;
  std::vector<Fragment> fragments;
  EventReader r(payload);

  const auto read_function = [&](Fragment& f) {
    unsigned seen = 0;
    return r.object([&](std::string_view k) {
      if (k == "name") return first_time(seen, 1) && r.string_or_skip(f.name, f.has_name);
      if (k == "arguments") return first_time(seen, 2) && r.string_or_skip(f.args, f.has_args);
      return r.skip();
    });
  };
  const auto read_fragment = [&](std::size_t) {
    Fragment& f = fragments.emplace_back();
    unsigned seen = 0;
    return r.object([&](std::string_view k) {
      if (k == "index") return first_time(seen, 1) && r.index(f.index);
      if (k == "id") return first_time(seen, 2) && r.string_or_skip(f.id, f.has_id);
      if (k == "function") {
        if (!first_time(seen, 4)) return false;
        return r.peek() == '{' ? read_function(f) : r.skip();
      }
      return r.skip();
    });
  };
  const auto read_delta = [&] {
    unsigned seen = 0;
    return r.object([&](std::string_view k) {
      if (k == "content") return first_time(seen, 1) && r.string_or_skip(content, has_content);
      if (k == "reasoning_content")
        return first_time(seen, 2) && r.string_or_skip(reasoning, has_reasoning);
      if (k == "refusal") return first_time(seen, 8) && r.string_or_skip(refusal, has_refusal);
      if (k == "tool_calls") {
        if (!first_time(seen, 4)) return false;
        return r.peek() == '[' ? r.array(read_fragment) : r.skip();
      }
      return r.skip();
    });
  };
  const auto read_choice = [&](std::size_t n) {
    if (n > 0) return r.skip();
    unsigned seen = 0;
    return r.object([&](std::string_view k) {
      if (k == "delta") return first_time(seen, 1) && read_delta();
      if (k == "finish_reason") return first_time(seen, 2) && r.string_or_skip(finish, has_finish);
      return r.skip();
    });
  };
  unsigned seen = 0;
  const bool read = r.object([&](std::string_view k) {
    if (k == "choices") return first_time(seen, 1) && r.array(read_choice);
    if (k == "error") return first_time(seen, 2) && r.peek() == 'n' && r.skip();  // only null here
    return r.skip();
  });
  if (!read || !r.at_end()) return false;

  if (has_content && !content.empty()) append_text(result, on_event, content);
  if (has_reasoning && !reasoning.empty()) append_reasoning(result, on_event, reasoning);
  if (has_refusal && !refusal.empty()) append_refusal(result, on_event, refusal);
  for (Fragment& f : fragments) {
    ToolCallBuilder& b = builders[f.index];
    if (f.has_id) b.id = std::move(f.id);
    if (f.has_name) append_name(result, b, f.name);
    if (f.has_args) append_arguments(result, b, f.args);
  }
  if (has_finish) {
    result.finish_reason = std::move(finish);
    result.ended = true;
  }
  return true;
}

bool apply_anthropic_payload_fast(std::string_view payload, StreamResult& result,
                                  ToolCallBuilders& builders, const StreamEventSink& on_event) {
  bool has_type = false, has_dtype = false, has_text = false, has_thinking = false,
       has_part = false;
  std::string type_backing, dtype, text, thinking, part;
  std::string_view type;
  std::int64_t index = 0;
  EventReader r(payload);
  unsigned seen = 0;
  const bool read = r.object([&](std::string_view k) {
    if (k == "type") return first_time(seen, 1) && (has_type = r.string_view(type, type_backing));
    if (k == "index") return first_time(seen, 2) && r.index(index);
    if (k == "delta") {
      if (!first_time(seen, 4)) return false;
      unsigned dseen = 0;
      return r.object([&](std::string_view dk) {
        if (dk == "type") return first_time(dseen, 1) && r.string_or_skip(dtype, has_dtype);
        if (dk == "text") return first_time(dseen, 2) && r.string_or_skip(text, has_text);
        if (dk == "thinking")
          return first_time(dseen, 4) && r.string_or_skip(thinking, has_thinking);
        if (dk == "partial_json") return first_time(dseen, 8) && r.string_or_skip(part, has_part);
        return r.skip();
      });
    }
    return r.skip();
  });
  // Only the deltas of a content block; the rare other events take the general way.
  if (!read || !r.at_end() || !has_type || type != "content_block_delta") return false;
  if (!has_dtype) return true;
  if (dtype == "text_delta") {
    if (has_text) append_text(result, on_event, text);
  } else if (dtype == "thinking_delta") {
    if (has_thinking) append_reasoning(result, on_event, thinking);
  } else if (dtype == "input_json_delta" && has_part) {
    const auto it = builders.find(index);
    if (it != builders.end()) append_arguments(result, it->second, part);
  }
  return true;
}

void apply_openai_event(const Json& event, StreamResult& result, ToolCallBuilders& builders,
                        const StreamEventSink& on_event) {
  // Compatible servers report quota and overload inside a 2xx stream this way; some send
  // "error": null in every chunk.
  if (const Json* err = member(event, "error"); err && !err->is_null()) {
    if (const std::string* msg = string_member(*err, "message"))
      append_error_note(result, on_event, *msg);
    else if (err->is_string())
      append_error_note(result, on_event, err->get_ref<const std::string&>());
    else
      append_error_note(result, on_event, UNKNOWN_STREAM_ERROR);
    return;
  }
  const Json* choices = member(event, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return;
  const Json& c = (*choices)[0];
  if (const Json* d = member(c, "delta")) {
    if (const std::string* content = string_member(*d, "content"); content && !content->empty())
      append_text(result, on_event, *content);
    if (const std::string* reasoning = string_member(*d, "reasoning_content");
        reasoning && !reasoning->empty())
      append_reasoning(result, on_event, *reasoning);
    if (const std::string* refusal = string_member(*d, "refusal"); refusal && !refusal->empty())
      append_refusal(result, on_event, *refusal);
    if (const Json* calls = member(*d, "tool_calls"); calls && calls->is_array()) {
      for (const Json& t : *calls) {
        ToolCallBuilder& b = builders[index_of(t)];
        if (const std::string* id = string_member(t, "id")) b.id = *id;
        if (const Json* f = member(t, "function")) {
          if (const std::string* name = string_member(*f, "name")) append_name(result, b, *name);
          if (const std::string* args = string_member(*f, "arguments"))
            append_arguments(result, b, *args);
        }
      }
    }
  }
  if (const std::string* reason = string_member(c, "finish_reason")) {
    result.finish_reason = *reason;
    result.ended = true;
  }
}

void apply_anthropic_event(const Json& event, StreamResult& result, ToolCallBuilders& builders,
                           const StreamEventSink& on_event) {
  const std::string* type = string_member(event, "type");
  if (!type) return;
  if (*type == "content_block_delta") {
    const Json* delta = member(event, "delta");
    if (!delta) return;
    const std::string* dtype = string_member(*delta, "type");
    if (!dtype) return;
    if (*dtype == "text_delta") {
      if (const std::string* text = string_member(*delta, "text"))
        append_text(result, on_event, *text);
    } else if (*dtype == "thinking_delta") {
      if (const std::string* thinking = string_member(*delta, "thinking"))
        append_reasoning(result, on_event, *thinking);
    } else if (*dtype == "input_json_delta") {
      if (const std::string* part = string_member(*delta, "partial_json")) {
        const auto it = builders.find(index_of(event));
        if (it != builders.end()) append_arguments(result, it->second, *part);
      }
    }
  } else if (*type == "error") {
    const Json* err = member(event, "error");
    const std::string* msg = err ? string_member(*err, "message") : nullptr;
    append_error_note(result, on_event, msg ? std::string_view(*msg) : UNKNOWN_STREAM_ERROR);
  } else if (*type == "message_delta") {
    const Json* delta = member(event, "delta");
    if (const std::string* reason = delta ? string_member(*delta, "stop_reason") : nullptr) {
      result.finish_reason = *reason == "tool_use" ? std::string("tool_calls") : *reason;
      if (*reason == "refusal") {
        std::string note(result.text.empty() ? "" : "\n");
        note += REFUSAL_MARK;
        note += REFUSAL_STOP_TEXT;
        result.refused = true;
        append_text(result, on_event, note);
      }
    }
  } else if (*type == "message_stop") {
    result.ended = true;
  } else if (*type == "content_block_start") {
    const Json* block = member(event, "content_block");
    const std::string* btype = block ? string_member(*block, "type") : nullptr;
    if (btype && *btype == "tool_use") {
      ToolCallBuilder b;
      if (const std::string* id = string_member(*block, "id")) b.id = *id;
      if (const std::string* name = string_member(*block, "name")) b.name = *name;
      builders[index_of(event)] = std::move(b);
    }
  }
}

bool cut_at_output_limit(const StreamResult& r) {
  // The Messages API ends an answer that filled the model's context window with its own reason;
  // it is as truncated as one that reached max_tokens.
  return r.finish_reason == "length" || r.finish_reason == "max_tokens" ||
         r.finish_reason == "model_context_window_exceeded";
}

void finish_stream(StreamResult& result, ToolCallBuilders& builders) {
  // The last call was still streaming when a stop or the output limit ended the answer (the
  // Messages API closes the block even then): without argument text it is cut, not a call
  // without arguments.
  const bool cut = result.stopped || cut_at_output_limit(result);
  const std::int64_t last = builders.empty() ? 0 : builders.rbegin()->first;
  for (auto& [index, b] : builders) {
    if (b.name.empty()) continue;
    const bool open = cut && index == last;
    ToolCallOut call;
    call.id = b.id.empty() ? "call_" + std::to_string(result.tool_calls.size()) : std::move(b.id);
    call.name = std::move(b.name);
    call.args_json = b.arguments.empty() && !open ? std::string("{}") : std::move(b.arguments);
    result.tool_calls.push_back(std::move(call));
  }
  builders.clear();
  if (result.finish_reason.empty())
    result.finish_reason = result.tool_calls.empty() ? "stop" : "tool_calls";
}

SseStreamParser::SseStreamParser(bool anthropic_style, StreamEventSink on_event,
                                 bool direct_reading)
    : anthropic_(anthropic_style),
      direct_reading_(direct_reading),
      on_event_(std::move(on_event)) {}

void SseStreamParser::handle_line(std::string_view raw) {
  std::string decoded;
  std::string_view line = raw;
  if (!utf8_valid(raw)) {
    decoded = utf8_lossy(raw);
    line = decoded;
  }
  line = trim(line);
  if (line.size() < 5 || line.compare(0, 5, "data:") != 0) return;
  const std::string_view payload = trim(line.substr(5));
  if (payload == "[DONE]") {
    result_.ended = true;
    return;
  }
  if (direct_reading_ &&
      (anthropic_ ? apply_anthropic_payload_fast(payload, result_, builders_, on_event_)
                  : apply_openai_payload_fast(payload, result_, builders_, on_event_)))
    return;
  const Json event = json_parse_lenient(payload);
  if (event.is_discarded()) return;
  if (anthropic_)
    apply_anthropic_event(event, result_, builders_, on_event_);
  else
    apply_openai_event(event, result_, builders_, on_event_);
}

void SseStreamParser::fail_with(std::string_view error) {
  error_ = error;
  // What was gathered goes at once, not when the call returns.
  std::string().swap(buffer_);
  scanned_ = 0;
  {
    // A swap, not an assignment: assigning an empty string keeps the old buffer.
    StreamResult gone;
    std::swap(result_, gone);
  }
  builders_.clear();
}

bool SseStreamParser::feed(std::string_view piece) {
  if (failed()) return false;
  buffer_.append(piece);
  std::size_t start = 0;
  const char* base = buffer_.data();
  for (;;) {
    const void* nl = std::memchr(base + scanned_, '\n', buffer_.size() - scanned_);
    if (!nl) break;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
    if (at - start > MAX_SSE_LINE_BYTES) {
      fail_with(SSE_LINE_TOO_LONG);
      return false;
    }
    handle_line(std::string_view(base + start, at - start));
    if (result_.answer_bytes > MAX_ANSWER_BYTES) {
      fail_with(ANSWER_TOO_LARGE);
      return false;
    }
    start = at + 1;
    scanned_ = start;
  }
  if (start > 0) {
    buffer_.erase(0, start);
    scanned_ -= start;
  }
  scanned_ = buffer_.size();
  if (buffer_.size() > MAX_SSE_LINE_BYTES) {
    fail_with(SSE_LINE_TOO_LONG);
    return false;
  }
  return true;
}

StreamResult SseStreamParser::finish() {
  // An unfinished last line is not applied, but an end marker there still ends the stream:
  // only its line feed is missing.
  const std::string_view last = trim(buffer_);
  if (last.size() > 5 && last.compare(0, 5, "data:") == 0) {
    const std::string_view payload = trim(last.substr(5));
    if (payload == "[DONE]") {
      result_.ended = true;
    } else if (anthropic_) {
      const Json event = json_parse_lenient(payload);
      if (const std::string* type = string_member(event, "type"); type && *type == "message_stop")
        result_.ended = true;
    }
  }
  buffer_.clear();
  scanned_ = 0;
  finish_stream(result_, builders_);
  return std::move(result_);
}

StreamResult SseStreamParser::finish_stopped() {
  result_.finish_reason = "cancelled";
  result_.stopped = true;
  return finish();
}

}  // namespace pv
