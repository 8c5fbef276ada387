#include "providers/stream_parse.hpp"

#include <cstring>
#include <limits>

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
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0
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
  if (!result.answered && !trim(piece).empty()) result.answered = true;
  emit(sink, StreamEventKind::Text, piece);
}

// The note goes to the page as it comes, so what is shown is what is stored.
void append_error_note(StreamResult& result, const StreamEventSink& sink, std::string_view what) {
  std::string note(STREAM_ERROR_NOTE_HEAD);
  note += what;
  note += STREAM_ERROR_NOTE_TAIL;
  result.text += note;
  result.stream_error = what;
  emit(sink, StreamEventKind::Text, note);
}

}  // namespace

void apply_openai_event(const Json& event, StreamResult& result, ToolCallBuilders& builders,
                        const StreamEventSink& on_event) {
  // Compatible servers report quota and overload inside a 2xx stream this way.
  if (const Json* err = member(event, "error")) {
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
    if (const std::string* reasoning = string_member(*d, "reasoning_content"); reasoning && !reasoning->empty())
      emit(on_event, StreamEventKind::Thinking, *reasoning);
    if (const Json* calls = member(*d, "tool_calls"); calls && calls->is_array()) {
      for (const Json& t : *calls) {
        ToolCallBuilder& b = builders[index_of(t)];
        if (const std::string* id = string_member(t, "id")) b.id = *id;
        if (const Json* f = member(t, "function")) {
          if (const std::string* name = string_member(*f, "name")) b.name += *name;
          if (const std::string* args = string_member(*f, "arguments")) b.arguments += *args;
        }
      }
    }
  }
  if (const std::string* reason = string_member(c, "finish_reason")) result.finish_reason = *reason;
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
        emit(on_event, StreamEventKind::Thinking, *thinking);
    } else if (*dtype == "input_json_delta") {
      if (const std::string* part = string_member(*delta, "partial_json")) {
        const auto it = builders.find(index_of(event));
        if (it != builders.end()) it->second.arguments += *part;
      }
    }
  } else if (*type == "error") {
    const Json* err = member(event, "error");
    const std::string* msg = err ? string_member(*err, "message") : nullptr;
    append_error_note(result, on_event, msg ? std::string_view(*msg) : UNKNOWN_STREAM_ERROR);
  } else if (*type == "message_delta") {
    const Json* delta = member(event, "delta");
    if (const std::string* reason = delta ? string_member(*delta, "stop_reason") : nullptr)
      result.finish_reason = *reason == "tool_use" ? std::string("tool_calls") : *reason;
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

void finish_stream(StreamResult& result, ToolCallBuilders& builders) {
  for (auto& [index, b] : builders) {
    if (b.name.empty()) continue;
    ToolCallOut call;
    call.id = b.id.empty() ? "call_" + std::to_string(result.tool_calls.size()) : std::move(b.id);
    call.name = std::move(b.name);
    call.args_json = b.arguments.empty() ? std::string("{}") : std::move(b.arguments);
    result.tool_calls.push_back(std::move(call));
  }
  builders.clear();
  if (result.finish_reason.empty()) result.finish_reason = result.tool_calls.empty() ? "stop" : "tool_calls";
}

SseStreamParser::SseStreamParser(bool anthropic_style, StreamEventSink on_event)
    : anthropic_(anthropic_style), on_event_(std::move(on_event)) {}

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
  if (payload == "[DONE]") return;
  const Json event = json_parse_lenient(payload);
  if (event.is_discarded()) return;
  if (anthropic_)
    apply_anthropic_event(event, result_, builders_, on_event_);
  else
    apply_openai_event(event, result_, builders_, on_event_);
}

void SseStreamParser::feed(std::string_view piece) {
  buffer_.append(piece);
  std::size_t start = 0;
  const char* base = buffer_.data();
  for (;;) {
    const void* nl = std::memchr(base + scanned_, '\n', buffer_.size() - scanned_);
    if (!nl) break;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
    handle_line(std::string_view(base + start, at - start));
    start = at + 1;
    scanned_ = start;
  }
  if (start > 0) {
    buffer_.erase(0, start);
    scanned_ -= start;
  }
  scanned_ = buffer_.size();
}

StreamResult SseStreamParser::finish() {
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
