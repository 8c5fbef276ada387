// The streamed-answer parsers: the SSE line splitter with both event parsers. Property: the
// same body gives the same result and events whether it arrives whole or in pieces, and
// every text that comes out is valid UTF-8.

#include <vector>

#include "fuzz_support.hpp"
#include "providers/stream_parse.hpp"

namespace {

struct Run {
  pv::StreamResult result;
  std::vector<std::string> events;
};

Run parse(bool anthropic, std::string_view body, std::size_t piece) {
  Run run;
  pv::SseStreamParser parser(anthropic, [&](const pv::StreamEvent& e) {
    run.events.push_back((e.kind == pv::StreamEventKind::Text ? "t:" : "r:") + e.text);
  });
  if (piece == 0) {
    parser.feed(body);
  } else {
    for (std::size_t i = 0; i < body.size(); i += piece) parser.feed(body.substr(i, piece));
  }
  run.result = parser.finish();
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pvfuzz::Input in(data, size);
  const std::uint8_t control = in.byte();
  const bool anthropic = control & 1;
  const std::size_t piece = 1 + (control >> 1) % 17;
  const Run whole = parse(anthropic, in.rest, 0);
  const Run split = parse(anthropic, in.rest, piece);
  pvfuzz::check(whole.events == split.events, "events differ by piece size");
  pvfuzz::check(whole.result.text == split.result.text, "text differs by piece size");
  pvfuzz::check(whole.result.tool_calls == split.result.tool_calls,
                "tool calls differ by piece size");
  pvfuzz::check(whole.result.finish_reason == split.result.finish_reason,
                "finish differs by piece size");
  pvfuzz::check(pv::utf8_valid(whole.result.text), "answer text is not UTF-8");
  for (const auto& e : whole.events) pvfuzz::check(pv::utf8_valid(e), "event text is not UTF-8");
  for (const auto& c : whole.result.tool_calls)
    pvfuzz::check(pv::utf8_valid(c.args_json), "arguments are not UTF-8");
  return 0;
}
