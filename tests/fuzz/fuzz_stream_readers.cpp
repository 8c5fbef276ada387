// The stream parser's direct reading of the frequent events against the general parse. Property:
// a body read with the direct reading and read with the general parse alone gives the same
// events and the same answer (text, reasoning, tool calls, finish reason, in-stream error,
// refusal, end marker, size), in either API style and whether or not a stop ends it.
//
// Input: one control byte (bit 0: Messages style, bit 1: ended by a stop), then the body.

#include <sstream>
#include <vector>

#include "fuzz_support.hpp"
#include "providers/stream_parse.hpp"

namespace {

struct Run {
  pv::StreamResult result;
  std::vector<std::string> events;
  std::string error;
};

Run parse(bool anthropic, bool stopped, bool direct, std::string_view body) {
  Run run;
  pv::SseStreamParser parser(
      anthropic,
      [&](const pv::StreamEvent& e) {
        run.events.push_back((e.kind == pv::StreamEventKind::Text ? "t:" : "r:") + e.text);
      },
      direct);
  parser.feed(body);
  run.error = parser.error();
  run.result = stopped ? parser.finish_stopped() : parser.finish();
  return run;
}

// Empty when the two runs agree; otherwise what differs, direct first.
std::string difference(const Run& d, const Run& g) {
  std::ostringstream out;
  const auto field = [&](const char* name, const auto& x, const auto& y) {
    if (!(x == y)) out << name << ": " << x << " | " << y << "\n";
  };
  const pv::StreamResult& x = d.result;
  const pv::StreamResult& y = g.result;
  field("text", x.text, y.text);
  field("reasoning", x.reasoning, y.reasoning);
  field("finish reason", x.finish_reason, y.finish_reason);
  field("stream error", x.stream_error, y.stream_error);
  field("refused", x.refused, y.refused);
  field("answered", x.answered, y.answered);
  field("ended", x.ended, y.ended);
  field("stopped", x.stopped, y.stopped);
  field("answer bytes", x.answer_bytes, y.answer_bytes);
  field("parser error", d.error, g.error);
  field("tool calls", x.tool_calls.size(), y.tool_calls.size());
  for (std::size_t i = 0; i < x.tool_calls.size() && i < y.tool_calls.size(); ++i) {
    const pv::ToolCallOut& a = x.tool_calls[i];
    const pv::ToolCallOut& b = y.tool_calls[i];
    if (!(a == b))
      out << "tool call " << i << ": " << a.id << " " << a.name << " " << a.args_json << " | "
          << b.id << " " << b.name << " " << b.args_json << "\n";
  }
  field("events", d.events.size(), g.events.size());
  for (std::size_t i = 0; i < d.events.size() && i < g.events.size(); ++i)
    if (d.events[i] != g.events[i])
      out << "event " << i << ": " << d.events[i] << " | " << g.events[i] << "\n";
  return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pvfuzz::Input in(data, size);
  const std::uint8_t control = in.byte();
  const bool anthropic = control & 1;
  const bool stopped = control & 2;
  const Run direct = parse(anthropic, stopped, true, in.rest);
  const Run general = parse(anthropic, stopped, false, in.rest);
  const std::string diff = difference(direct, general);
  pvfuzz::check(diff.empty(), "direct reading and general parse differ", diff);
  return 0;
}
