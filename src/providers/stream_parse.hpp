#pragma once
// The parsers of a streamed model answer. The body is split into lines (bytes are held until
// a line feed, so a character split between pieces stays whole; invalid bytes become U+FFFD);
// each "data:" line is one JSON event, applied on its own by the parser of the API style.
// Tool-call fragments collect in builders keyed by the provider's index and become
// ToolCallOut values when the stream is finished.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "store/session_types.hpp"

namespace pv {

enum class StreamEventKind { Text, Thinking };

// One streamed piece of answer text or reasoning text, unchanged.
struct StreamEvent {
  StreamEventKind kind = StreamEventKind::Text;
  std::string text;
};

// Called synchronously, in arrival order; may be empty.
using StreamEventSink = std::function<void(const StreamEvent&)>;

// The most one data line may hold, and the most one answer's text, reasoning and tool-call
// arguments may hold together; a stream beyond either fails and its memory is freed.
inline constexpr std::size_t MAX_SSE_LINE_BYTES = std::size_t{16} << 20;
inline constexpr std::size_t MAX_ANSWER_BYTES = std::size_t{64} << 20;
inline constexpr std::string_view SSE_LINE_TOO_LONG = "流中断: 一行数据超过 16 MiB,回答已丢弃";
inline constexpr std::string_view ANSWER_TOO_LARGE =
    "流中断: 回答超过 64 MiB(正文、思考和工具参数合计),已丢弃";
// The error of a call whose answer is an error the provider sent inside the stream.
inline constexpr std::string_view STREAM_ERROR_PREFIX = "模型流错误: ";
// Put before a refusal, so the user sees that the model declined rather than answered.
inline constexpr std::string_view REFUSAL_MARK = "【模型拒绝回答】";
// What a Messages-style refusal says when the model gave no words of its own.
inline constexpr std::string_view REFUSAL_STOP_TEXT = "模型按其使用政策停止了这次回答。";

struct StreamResult {
  std::string text;  // all text pieces and in-band error notes, in arrival order (both are emitted)
  std::string reasoning;                // all reasoning pieces, in arrival order
  std::vector<ToolCallOut> tool_calls;  // ascending tool-call index
  std::string finish_reason;            // "stop", "tool_calls", "cancelled" or the provider's own
  bool stopped = false;   // the stop flag ended the stream (finish_reason "cancelled")
  bool answered = false;  // a text piece that is not only white space arrived
  bool ended = false;     // the stream's end marker came ([DONE] or a finish reason; message_stop)
  bool refused = false;   // the model refused; the text carries REFUSAL_MARK
  std::string stream_error;      // the message of the last in-stream error, if any
  std::size_t answer_bytes = 0;  // text, reasoning, tool names and arguments received
};

// Whether the answer stopped at the provider's output limit (or, in the Messages API, at the end
// of the model's context window).
bool cut_at_output_limit(const StreamResult& r);

struct ToolCallBuilder {
  std::string id;
  std::string name;
  std::string arguments;
};

using ToolCallBuilders = std::map<std::int64_t, ToolCallBuilder>;

// One chat-completions chunk.
void apply_openai_event(const Json& event, StreamResult& result, ToolCallBuilders& builders,
                        const StreamEventSink& on_event);

// One Messages-style event.
void apply_anthropic_event(const Json& event, StreamResult& result, ToolCallBuilders& builders,
                           const StreamEventSink& on_event);

// The same as the parse of the payload followed by apply_openai_event / apply_anthropic_event,
// for the frequent events (a piece of text or reasoning, a tool-call fragment), read straight
// from the text. False, with nothing applied, for any other payload: it takes the general way.
bool apply_openai_payload_fast(std::string_view payload, StreamResult& result,
                               ToolCallBuilders& builders, const StreamEventSink& on_event);
bool apply_anthropic_payload_fast(std::string_view payload, StreamResult& result,
                                  ToolCallBuilders& builders, const StreamEventSink& on_event);

// Turns the builders into tool calls (nameless ones dropped, missing ids "call_{n}", missing
// arguments "{}", except on the last call when a stop or the output limit cut the stream: the
// call was cut before its arguments came, and they stay empty) and fills an empty finish reason
// ("tool_calls" or "stop").
void finish_stream(StreamResult& result, ToolCallBuilders& builders);

// The line buffer and data-line dispatch of one streamed body.
class SseStreamParser {
 public:
  // direct_reading false sends every event through the general parse, for checking that the
  // direct reading gives the same answer.
  SseStreamParser(bool anthropic_style, StreamEventSink on_event, bool direct_reading = true);

  // One piece of the body, as it arrived. False once the stream broke a cap: the parser then
  // holds nothing more and error() names the cap.
  bool feed(std::string_view piece);
  bool failed() const { return !error_.empty(); }
  // Text, reasoning, tool names and arguments received so far.
  std::size_t answer_bytes() const { return result_.answer_bytes; }
  const std::string& error() const { return error_; }
  // Ends the stream: an unfinished last line is dropped; the builders are finished.
  StreamResult finish();
  // Marks the result as ended by a stop, then finishes it.
  StreamResult finish_stopped();

 private:
  void handle_line(std::string_view raw);
  void fail_with(std::string_view error);

  bool anthropic_;
  bool direct_reading_;
  StreamEventSink on_event_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ already known to hold no line feed
  StreamResult result_;
  ToolCallBuilders builders_;
  std::string error_;
};

}  // namespace pv
