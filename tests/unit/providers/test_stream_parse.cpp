// The stream parsers: line splitting over arbitrary pieces, data-line rules and both event styles.
#include <gtest/gtest.h>

#include "providers/stream_parse.hpp"

namespace {

using pv::StreamEvent;
using pv::StreamEventKind;
using pv::ToolCallOut;

struct Parsed {
  pv::StreamResult result;
  std::vector<std::string> events;  // "t:" text, "k:" thinking
};

// Feeds the body cut at the given offsets.
Parsed parse(bool anthropic, const std::string& body, std::vector<std::size_t> cuts = {}) {
  Parsed run;
  pv::SseStreamParser p(anthropic, [&](const StreamEvent& e) {
    run.events.push_back((e.kind == StreamEventKind::Text ? "t:" : "k:") + e.text);
  });
  std::size_t at = 0;
  cuts.push_back(body.size());
  for (const auto cut : cuts) {
    p.feed(std::string_view(body).substr(at, cut - at));
    at = cut;
  }
  run.result = p.finish();
  return run;
}

// Feeds one byte at a time: the hardest split there is.
Parsed parse_bytewise(bool anthropic, const std::string& body) {
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < body.size(); ++i) cuts.push_back(i);
  return parse(anthropic, body, cuts);
}

std::string content(const std::string& text) {
  return R"({"choices":[{"delta":{"content":")" + text + R"("},"index":0}]})";
}

TEST(SseLines, DataLineRules) {
  struct Case {
    const char* name;
    std::string body;
    std::string text;
  } cases[] = {
      {"lf", "data: " + content("a") + "\n", "a"},
      {"crlf", "data: " + content("a") + "\r\n\r\n", "a"},
      {"no blank after colon", "data:" + content("a") + "\n", "a"},
      {"padding around", "  data:   " + content("a") + " \t\n", "a"},
      {"ideographic space trimmed", "\u3000data: " + content("a") + "\n", "a"},
      {"done skipped", "data: [DONE]\ndata:[DONE]\n", ""},
      {"upper-case prefix ignored", "DATA: " + content("a") + "\nData: " + content("b") + "\n", ""},
      {"comments and event lines ignored", ": keep-alive\nevent: x\nid: 1\nretry: 5\n\n" + ("data: " + content("c") + "\n"), "c"},
      {"bad json skipped", "data: {not json\ndata: " + content("d") + "\n", "d"},
      {"last line without lf dropped", "data: " + content("a") + "\ndata: " + content("b"), "a"},
      {"lines of one event not joined", "data: {\"choices\":\ndata: [{\"delta\":{\"content\":\"x\"}}]}\n", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(false, c.body).result.text, c.text) << c.name;
    EXPECT_EQ(parse_bytewise(false, c.body).result.text, c.text) << c.name << " (bytewise)";
  }
}

TEST(SseLines, CharactersSplitAcrossPiecesArriveWhole) {
  const std::string body = "data: " + content("你好") + "\r\n\r\n" + "data: " + content("世界") + "\n\n";
  const std::size_t ni = body.find("你") + 1;   // inside the first character
  const std::size_t lf = body.find("\r\n") + 1;  // between CR and LF
  const std::size_t dt = body.find("data:", lf) + 3;  // inside "data:"
  const Parsed run = parse(false, body, {ni, ni + 1, lf, dt});
  EXPECT_EQ(run.result.text, "你好世界");
  EXPECT_EQ(run.events, (std::vector<std::string>{"t:你好", "t:世界"}));
  EXPECT_EQ(parse_bytewise(false, body).events, run.events);
}

TEST(SseLines, InvalidBytesBecomeReplacementCharacters) {
  const std::string body = "data: {\"choices\":[{\"delta\":{\"content\":\"a\xff" "b\xe4\xbd\"}}]}\n";
  const Parsed run = parse(false, body);
  EXPECT_EQ(run.result.text, "a\uFFFDb\uFFFD");
  EXPECT_EQ(run.events, (std::vector<std::string>{"t:a\uFFFDb\uFFFD"}));
}

TEST(OpenaiEvents, TextReasoningAndFinishReason) {
  const Parsed run = parse(false,
                        "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"\",\"reasoning_content\":\"想\"}}]}\n"
                        "data: {\"choices\":[{\"delta\":{\"content\":\"答\",\"reasoning_content\":\"\"}}]}\n"
                        "data: {\"choices\":[],\"usage\":{}}\n"
                        "data: {\"choices\":[{\"finish_reason\":\"length\"}]}\n"
                        "data: {\"choices\":[{\"delta\":{},\"finish_reason\":null}]}\n");
  EXPECT_EQ(run.result.text, "答");
  EXPECT_EQ(run.events, (std::vector<std::string>{"k:想", "t:答"}));
  EXPECT_EQ(run.result.finish_reason, "length");
  EXPECT_FALSE(run.result.stopped);
  EXPECT_EQ(parse(false, "").result.finish_reason, "stop");
}

TEST(OpenaiEvents, ToolCallFragmentsAssembleByIndex) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<ToolCallOut> calls;
  } cases[] = {
      {"id and name first, then argument pieces",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_a","function":{"name":"read_file","arguments":""}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"pa"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"th\":1}"}}]}}]})"},
       {{"call_a", "read_file", "{\"path\":1}"}}},
      {"missing index joins 0; ascending index order",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"second"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"id":"a","function":{"name":"fir"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":"0","function":{"name":"st","arguments":"[]"}}]}}]})"},
       {{"a", "first", "[]"}, {"b", "second", "{}"}}},
      {"nameless dropped; missing ids numbered among calls taken",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"}},{"index":1,"function":{"name":"x"}},)"
        R"({"index":-5,"function":{"name":"neg"}},{"index":3,"id":"","function":{"name":"y"}}]}}]})"},
       {{"call_0", "neg", "{}"}, {"call_1", "x", "{}"}, {"call_2", "y", "{}"}}},
      {"out-of-range and fractional indexes count as 0",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":18446744073709551615,"id":"big","function":{"name":"a"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":1.0,"function":{"name":"b"}}]}}]})"},
       {{"big", "ab", "{}"}}},
  };
  for (const auto& c : cases) {
    std::string body;
    for (const auto& chunk : c.chunks) body += "data: " + chunk + "\n\n";
    const Parsed run = parse(false, body);
    EXPECT_EQ(run.result.tool_calls, c.calls) << c.name;
    EXPECT_EQ(run.result.finish_reason, "tool_calls") << c.name;
    EXPECT_TRUE(run.events.empty()) << c.name;
  }
}

TEST(OpenaiEvents, InBandErrorIsNotedInTheText) {
  struct Case {
    std::string payload;
    std::string note;
  } cases[] = {
      {R"({"error":{"message":"Rate limit reached","type":"requests"}})", "\n[模型流错误: Rate limit reached]"},
      {R"({"error":"overloaded"})", "\n[模型流错误: overloaded]"},
      {R"({"error":{"code":500}})", "\n[模型流错误: 未知流错误]"},
      {R"({"error":null})", "\n[模型流错误: 未知流错误]"},
  };
  for (const auto& c : cases) {
    const Parsed run = parse(false, "data: " + content("部分") + "\n" + "data: " + c.payload + "\n" +
                                     "data: " + content("续") + "\n");
    EXPECT_EQ(run.result.text, "部分" + c.note + "续") << c.payload;
    // The note is shown as it comes, like the text around it.
    EXPECT_EQ(run.events, (std::vector<std::string>{"t:部分", "t:" + c.note, "t:续"})) << c.payload;
    EXPECT_EQ("\n[模型流错误: " + run.result.stream_error + "]", c.note) << c.payload;
    EXPECT_TRUE(run.result.answered);
    EXPECT_EQ(run.result.finish_reason, "stop");
  }
}

TEST(AnthropicEvents, TextThinkingToolUseAndStopReason) {
  const std::string body =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{}}\n\n"
      "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"thinking\"}}\n"
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"thinking_delta\",\"thinking\":\"嗯\"}}\n"
      "data: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"text_delta\",\"text\":\"好\"}}\n"
      // a fragment for an index without a tool_use start is lost
      "data: {\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{}\"}}\n"
      "data: {\"type\":\"content_block_start\",\"index\":2,\"content_block\":{\"type\":\"tool_use\",\"id\":\"old\",\"name\":\"old\"}}\n"
      "data: {\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"a\\\"\"}}\n"
      // a second start at the same index replaces the first builder
      "data: {\"type\":\"content_block_start\",\"index\":2,\"content_block\":{\"type\":\"tool_use\",\"id\":\"toolu_9\",\"name\":\"ls\"}}\n"
      "data: {\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"p\\\":\"}}\n"
      "data: {\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"1}\"}}\n"
      "data: {\"type\":\"content_block_start\",\"index\":3,\"content_block\":{\"type\":\"tool_use\",\"name\":\"pwd\"}}\n"
      "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\"}}\n";
  const Parsed run = parse(true, body);
  EXPECT_EQ(run.result.text, "好");
  EXPECT_EQ(run.events, (std::vector<std::string>{"k:嗯", "t:好"}));
  EXPECT_EQ(run.result.tool_calls, (std::vector<ToolCallOut>{{"toolu_9", "ls", "{\"p\":1}"}, {"call_1", "pwd", "{}"}}));
  EXPECT_EQ(run.result.finish_reason, "tool_calls");
}

TEST(AnthropicEvents, StopReasonsAndErrorEvents) {
  auto stop = [](const char* reason) {
    return std::string("data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"") + reason + "\"}}\n";
  };
  EXPECT_EQ(parse(true, stop("end_turn")).result.finish_reason, "end_turn");
  EXPECT_EQ(parse(true, stop("max_tokens")).result.finish_reason, "max_tokens");
  EXPECT_EQ(parse(true, "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":null}}\n").result.finish_reason,
            "stop");
  const Parsed run = parse(true,
                        "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"半\"}}\n"
                        "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n"
                        "data: {\"type\":\"error\",\"error\":{\"message\":7}}\n"
                        "data: {\"type\":7}\n");
  EXPECT_EQ(run.result.text, "半\n[模型流错误: Overloaded]\n[模型流错误: 未知流错误]");
  EXPECT_EQ(run.events, (std::vector<std::string>{"t:半", "t:\n[模型流错误: Overloaded]", "t:\n[模型流错误: 未知流错误]"}));
  EXPECT_EQ(run.result.stream_error, "未知流错误");

  // Errors and white space alone are no answer; the last error is the one named.
  const Parsed bare = parse(true,
                            "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\" \\n\"}}\n"
                            "data: {\"type\":\"error\",\"error\":{\"message\":\"Overloaded\"}}\n");
  EXPECT_FALSE(bare.result.answered);
  EXPECT_EQ(bare.result.stream_error, "Overloaded");
}

TEST(StreamFinish, StoppedKeepsPartialTextAndCalls) {
  pv::SseStreamParser p(false, nullptr);
  p.feed("data: " + content("一半") + "\n");
  p.feed(R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"ls","arguments":"{\"a\""}}]}}]})"
         "\ndata: " + content("丢"));
  const pv::StreamResult r = p.finish_stopped();
  EXPECT_EQ(r.text, "一半");
  EXPECT_EQ(r.tool_calls, (std::vector<ToolCallOut>{{"call_0", "ls", "{\"a\""}}));
  EXPECT_EQ(r.finish_reason, "cancelled");
  EXPECT_TRUE(r.stopped);
}

}  // namespace
