// The stream parsers: line splitting over arbitrary pieces, data-line rules and both event styles.
#include <gtest/gtest.h>

#include <malloc.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "base/unicode.hpp"
#include "providers/stream_parse.hpp"
#include "support/testkit.hpp"

namespace {

using pv::StreamEvent;
using pv::StreamEventKind;
using pv::ToolCallOut;

// One run's outcome: the parser's final result and every event the sink received, in arrival
// order.
struct Parsed {
  pv::StreamResult result;
  std::vector<std::string> events;  // "t:" text, "k:" thinking
};

// Feeds the body cut at the given offsets.
Parsed parse(bool anthropic, const std::string& body, std::vector<std::size_t> cuts = {}) {
  // Cuts must ascend and stay within the body, and the body's size is appended so the last piece
  // always goes in. A 10-byte body with cuts {3, 7} is fed as [0,3), [3,7) and [7,10); finish()
  // then closes the stream. A repeated cut feeds an empty piece.
  Parsed run;
  // The sink records into run by reference, each event as its kind's prefix followed by its text.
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
  // Cuts 1 to size-1 make every byte its own piece. An empty body gets no cuts and one empty feed.
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < body.size(); ++i) cuts.push_back(i);
  return parse(anthropic, body, cuts);
}

// A one-choice chat-completions chunk. The text is placed between the quotes as is, so callers
// pass text that needs no escaping.
std::string content(const std::string& text) {
  return R"({"choices":[{"delta":{"content":")" + text + R"("},"index":0}]})";
}

// Each case runs whole and byte by byte and must give the same text either way. White space,
// U+3000 included, is trimmed around a line, and the prefix matches only in lower case, with or
// without a space. [DONE], comments and other fields add nothing, and a line of bad JSON is
// skipped without ending the stream. A final line with no line feed is not applied, and each data
// line is parsed alone, never joined to the next.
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
      {"comments and event lines ignored",
       ": keep-alive\nevent: x\nid: 1\nretry: 5\n\n" + ("data: " + content("c") + "\n"), "c"},
      {"bad json skipped", "data: {not json\ndata: " + content("d") + "\n", "d"},
      {"last line without lf dropped", "data: " + content("a") + "\ndata: " + content("b"), "a"},
      {"lines of one event not joined",
       "data: {\"choices\":\ndata: [{\"delta\":{\"content\":\"x\"}}]}\n", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(false, c.body).result.text, c.text) << c.name;
    EXPECT_EQ(parse_bytewise(false, c.body).result.text, c.text) << c.name << " (bytewise)";
  }
}

TEST(SseLines, CharactersSplitAcrossPiecesArriveWhole) {
  const std::string body =
      "data: " + content("你好") + "\r\n\r\n" + "data: " + content("世界") + "\n\n";
  // 你 takes three bytes in UTF-8, so the cuts at ni and ni+1 split it over three pieces.
  const std::size_t ni = body.find("你") + 1;         // inside the first character
  const std::size_t lf = body.find("\r\n") + 1;       // between CR and LF
  const std::size_t dt = body.find("data:", lf) + 3;  // inside "data:"
  // Four cuts plus the end give five pieces. The events still arrive one per chunk, each holding
  // whole characters.
  const Parsed run = parse(false, body, {ni, ni + 1, lf, dt});
  EXPECT_EQ(run.result.text, "你好世界");
  EXPECT_EQ(run.events, (std::vector<std::string>{"t:你好", "t:世界"}));
  // Byte-by-byte feeding must give the very same events, not just the same joined text.
  EXPECT_EQ(parse_bytewise(false, body).events, run.events);
}

TEST(SseLines, InvalidBytesBecomeReplacementCharacters) {
  // Holds a lone 0xFF byte and the first two bytes of a three-byte sequence, cut off by the
  // closing quote.
  const std::string body =
      "data: {\"choices\":[{\"delta\":{\"content\":\"a\xff"
      "b\xe4\xbd\"}}]}\n";
  const Parsed run = parse(false, body);
  // Each bad run becomes one U+FFFD, giving a, U+FFFD, b, U+FFFD.
  EXPECT_EQ(run.result.text, "a\uFFFDb\uFFFD");
  EXPECT_EQ(run.events, (std::vector<std::string>{"t:a\uFFFDb\uFFFD"}));
}

TEST(OpenaiEvents, TextReasoningAndFinishReason) {
  // The first chunk carries only reasoning and the second only text; the empty counterparts send
  // no event. The empty choices list with usage adds nothing, and the null finish reason after
  // length leaves length in place.
  const Parsed run =
      parse(false,
            "data: "
            "{\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"\",\"reasoning_"
            "content\":\"想\"}}]}\n"
            "data: {\"choices\":[{\"delta\":{\"content\":\"答\",\"reasoning_content\":\"\"}}]}\n"
            "data: {\"choices\":[],\"usage\":{}}\n"
            "data: {\"choices\":[{\"finish_reason\":\"length\"}]}\n"
            "data: {\"choices\":[{\"delta\":{},\"finish_reason\":null}]}\n");
  EXPECT_EQ(run.result.text, "答");
  EXPECT_EQ(run.result.reasoning, "想");
  EXPECT_EQ(run.events, (std::vector<std::string>{"k:想", "t:答"}));
  EXPECT_EQ(run.result.finish_reason, "length");
  EXPECT_FALSE(run.result.stopped);
  // With no finish reason at all, the result says stop.
  EXPECT_EQ(parse(false, "").result.finish_reason, "stop");
}

TEST(OpenaiEvents, ToolCallFragmentsAssembleByIndex) {
  // Fragments build calls keyed by index: names and arguments are appended piece by piece, and
  // calls come out in ascending index order. Arguments never sent become "{}", and the finish
  // reason becomes tool_calls although no chunk gave one. Tool calls send no events.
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
  // In case two, a fragment with no index and one whose index is the string "0" both join index 0,
  // so "fir" and "st" make first, sorted ahead of index 1. In case three, a call left without a
  // name is dropped, and missing or empty ids are numbered by position among the calls kept, so y
  // gets call_2. In case four, 2^64-1 and 1.0 both count as 0, joining the names into ab.
  for (const auto& c : cases) {
    std::string body;
    // Each chunk goes out as its own event, followed by a blank line.
    for (const auto& chunk : c.chunks) body += "data: " + chunk + "\n\n";
    const Parsed run = parse(false, body);
    EXPECT_EQ(run.result.tool_calls, c.calls) << c.name;
    EXPECT_EQ(run.result.finish_reason, "tool_calls") << c.name;
    EXPECT_TRUE(run.events.empty()) << c.name;
  }
}

// An error in the stream does not end it: the note goes into the text at the point where the error
// arrived. The message field of an error object, or an error given as a string, is named in the
// note; anything else gets the fixed unknown-error text.
TEST(OpenaiEvents, InBandErrorIsNotedInTheText) {
  struct Case {
    std::string payload;
    std::string note;
  } cases[] = {
      {R"({"error":{"message":"Rate limit reached","type":"requests"}})",
       "\n[模型流错误: Rate limit reached]"},
      {R"({"error":"overloaded"})", "\n[模型流错误: overloaded]"},
      {R"({"error":{"code":500}})", "\n[模型流错误: 未知流错误]"},
      {R"({"error":[]})", "\n[模型流错误: 未知流错误]"},
  };
  for (const auto& c : cases) {
    const Parsed run = parse(false, "data: " + content("部分") + "\n" + "data: " + c.payload +
                                        "\n" + "data: " + content("续") + "\n");
    EXPECT_EQ(run.result.text, "部分" + c.note + "续") << c.payload;
    // The note is shown as it comes, like the text around it.
    EXPECT_EQ(run.events, (std::vector<std::string>{"t:部分", "t:" + c.note, "t:续"})) << c.payload;
    // stream_error keeps the bare message that the note wraps.
    EXPECT_EQ("\n[模型流错误: " + run.result.stream_error + "]", c.note) << c.payload;
    // Real text came before the error, so the answer counts as given, and the finish reason stays
    // at the default stop.
    EXPECT_TRUE(run.result.answered);
    EXPECT_EQ(run.result.finish_reason, "stop");
  }
}

// Some compatible servers send "error": null in every chunk: no error, the chunk counts.
TEST(OpenaiEvents, NullErrorIsNoError) {
  // The null error sits last, first, or with spaces around its colon. In none of these may it stop
  // the chunk's text from counting.
  const std::string cases[] = {
      R"({"id":"c","choices":[{"index":0,"delta":{"content":"答"},"finish_reason":null}],"error":null})",
      R"({"error":null,"choices":[{"delta":{"content":"答"}}]})",
      R"({"error" : null , "choices":[{"delta":{"content":"答"}}]})",
  };
  for (const auto& payload : cases) {
    const Parsed run = parse(false, "data: " + payload + "\n");
    EXPECT_EQ(run.result.text, "答") << payload;
    EXPECT_EQ(run.events, (std::vector<std::string>{"t:答"})) << payload;
  }
}

TEST(AnthropicEvents, TextThinkingToolUseAndStopReason) {
  // The event: line before the first data line adds nothing; only data lines are read.
  const std::string body =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{}}\n\n"
      "data: "
      "{\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"thinking\"}}\n"
      "data: "
      "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"thinking_delta\","
      "\"thinking\":\"嗯\"}}\n"
      "data: "
      "{\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"text_delta\",\"text\":"
      "\"好\"}}\n"
      // a fragment for an index without a tool_use start is lost
      "data: "
      "{\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"type\":\"input_json_delta\","
      "\"partial_json\":\"{}\"}}\n"
      "data: "
      "{\"type\":\"content_block_start\",\"index\":2,\"content_block\":{\"type\":\"tool_use\","
      "\"id\":\"old\",\"name\":\"old\"}}\n"
      "data: "
      "{\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"type\":\"input_json_delta\","
      "\"partial_json\":\"{\\\"a\\\"\"}}\n"
      // a second start at the same index replaces the first builder
      "data: "
      "{\"type\":\"content_block_start\",\"index\":2,\"content_block\":{\"type\":\"tool_use\","
      "\"id\":\"toolu_9\",\"name\":\"ls\"}}\n"
      "data: "
      "{\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"type\":\"input_json_delta\","
      "\"partial_json\":\"{\\\"p\\\":\"}}\n"
      "data: "
      "{\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"type\":\"input_json_delta\","
      "\"partial_json\":\"1}\"}}\n"
      "data: "
      "{\"type\":\"content_block_start\",\"index\":3,\"content_block\":{\"type\":\"tool_use\","
      "\"name\":\"pwd\"}}\n"
      "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\"}}\n";
  // In this style, thinking deltas become k: events and text deltas become t: events; the block
  // index of a text delta plays no part.
  const Parsed run = parse(true, body);
  EXPECT_EQ(run.result.text, "好");
  EXPECT_EQ(run.events, (std::vector<std::string>{"k:嗯", "t:好"}));
  // toolu_9 gets its two argument pieces joined, and the piece given to the replaced "old" builder
  // is gone. The start at index 3 has no id, so it is numbered by position among the calls as
  // call_1; with no argument pieces, its arguments are "{}".
  EXPECT_EQ(run.result.tool_calls,
            (std::vector<ToolCallOut>{{"toolu_9", "ls", "{\"p\":1}"}, {"call_1", "pwd", "{}"}}));
  // The tool_use stop reason is reported under the chat-completions name tool_calls.
  EXPECT_EQ(run.result.finish_reason, "tool_calls");
}

TEST(AnthropicEvents, StopReasonsAndErrorEvents) {
  // Builds a message_delta event that carries the given stop reason.
  auto stop = [](const char* reason) {
    return std::string("data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"") + reason +
           "\"}}\n";
  };
  // Other stop reasons pass through as sent.
  EXPECT_EQ(parse(true, stop("end_turn")).result.finish_reason, "end_turn");
  EXPECT_EQ(parse(true, stop("max_tokens")).result.finish_reason, "max_tokens");
  // A null stop reason leaves the default stop.
  EXPECT_EQ(parse(true, "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":null}}\n")
                .result.finish_reason,
            "stop");
  // An error event with a text message names it in the note, and one whose message is not text
  // gets the unknown-error text. An event whose type is not text is ignored.
  const Parsed run = parse(
      true,
      "data: "
      "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":"
      "\"半\"}}\n"
      "event: error\ndata: "
      "{\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n"
      "data: {\"type\":\"error\",\"error\":{\"message\":7}}\n"
      "data: {\"type\":7}\n");
  EXPECT_EQ(run.result.text, "半\n[模型流错误: Overloaded]\n[模型流错误: 未知流错误]");
  EXPECT_EQ(run.events, (std::vector<std::string>{"t:半", "t:\n[模型流错误: Overloaded]",
                                                  "t:\n[模型流错误: 未知流错误]"}));
  // stream_error holds the last error seen, here the unknown one.
  EXPECT_EQ(run.result.stream_error, "未知流错误");

  // Errors and white space alone are no answer; the last error is the one named.
  const Parsed bare = parse(true,
                            "data: "
                            "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
                            "\"text_delta\",\"text\":\" \\n\"}}\n"
                            "data: {\"type\":\"error\",\"error\":{\"message\":\"Overloaded\"}}\n");
  EXPECT_FALSE(bare.result.answered);
  EXPECT_EQ(bare.result.stream_error, "Overloaded");
}

// The direct reading of frequent events against the general parse and apply: the same text,
// pieces, builders and finish reason from a state that already holds some, or no reading at all.
struct Applied {
  // The state that a single event is applied to, plus what the sink recorded, so that the two
  // readings can be compared field by field.
  pv::StreamResult result;
  pv::ToolCallBuilders builders;
  std::vector<std::string> events;
};

Applied before_event() {
  // Starts with text, a finish reason and builders at 0 and 2. A reading must therefore append
  // rather than replace, keep the finish reason when the event has none, and extend or create
  // builders as the event says.
  Applied a;
  a.result.text = "前";
  a.result.finish_reason = "length";
  a.builders[0] = {"id0", "n0", "a0"};
  a.builders[2] = {"id2", "n2", "a2"};
  return a;
}

pv::StreamEventSink recorder(Applied& a) {
  // Records events the same way parse() does: kind prefix, then text.
  return [&a](const StreamEvent& e) {
    a.events.push_back((e.kind == StreamEventKind::Text ? "t:" : "k:") + e.text);
  };
}

Applied general_apply(bool anthropic, std::string_view payload) {
  // The reference reading: a lenient parse, then the style's apply function. A payload that fails
  // to parse leaves the prepared state as it was.
  Applied a = before_event();
  const pv::Json ev = pv::json_parse_lenient(payload);
  if (ev.is_discarded()) return a;
  if (anthropic)
    pv::apply_anthropic_event(ev, a.result, a.builders, recorder(a));
  else
    pv::apply_openai_event(ev, a.result, a.builders, recorder(a));
  return a;
}

std::optional<Applied> fast_apply(bool anthropic, std::string_view payload) {
  // Runs the direct reader on a fresh prepared state; a false return means the reader declined the
  // payload.
  Applied a = before_event();
  const bool read =
      anthropic ? pv::apply_anthropic_payload_fast(payload, a.result, a.builders, recorder(a))
                : pv::apply_openai_payload_fast(payload, a.result, a.builders, recorder(a));
  if (!read) {
    // Nothing may be applied by a reading that gave up.
    const Applied untouched = before_event();
    EXPECT_EQ(a.result.text, untouched.result.text) << payload;
    EXPECT_EQ(a.builders.size(), untouched.builders.size()) << payload;
    EXPECT_TRUE(a.events.empty()) << payload;
    return std::nullopt;
  }
  return a;
}

// Empty when the two agree.
std::string difference(const Applied& x, const Applied& y) {
  // Lists each field where the two states differ. Builders are compared by count, then for every
  // index in x by id, name and arguments; together with the count check, this also catches an
  // index present only in y.
  std::ostringstream out;
  if (x.result.text != y.result.text)
    out << "text " << x.result.text << " | " << y.result.text << "; ";
  if (x.result.finish_reason != y.result.finish_reason)
    out << "finish " << x.result.finish_reason << " | " << y.result.finish_reason << "; ";
  if (x.result.reasoning != y.result.reasoning) out << "reasoning differs; ";
  if (x.result.ended != y.result.ended) out << "ended differs; ";
  if (x.result.refused != y.result.refused) out << "refused differs; ";
  if (x.result.answer_bytes != y.result.answer_bytes) out << "answer bytes differ; ";
  if (x.events != y.events) out << "events differ; ";
  if (x.builders.size() != y.builders.size()) out << "builder count differs; ";
  for (const auto& [i, b] : x.builders) {
    const auto it = y.builders.find(i);
    if (it == y.builders.end() || it->second.id != b.id || it->second.name != b.name ||
        it->second.arguments != b.arguments)
      out << "builder " << i << " differs; ";
  }
  return out.str();
}

TEST(DirectReading, AgreesWithTheGeneralParse) {
  // Each payload goes through both readers. When read is true, the direct reader must take it and
  // leave exactly the state the general parse leaves; when false, it must decline without a trace.
  // Declined here: lone or mismatched surrogates, unknown escapes, raw control characters,
  // repeated keys that the reader uses, out-of-range or malformed numbers, deep nesting, trailing
  // text or commas, and in-band errors. In the messages style, every event type except
  // content_block_delta is declined.
  struct Case {
    const char* name;
    bool anthropic;
    std::string payload;
    bool read;  // taken by the direct reading
  } cases[] = {
      {"text", false, R"({"choices":[{"index":0,"delta":{"content":"答"}}]})", true},
      {"escapes", false, R"({"choices":[{"delta":{"content":"a\n\"b\\c\/d\te\bf\fg\rh"}}]})", true},
      {"unicode escapes, either case", false,
       R"({"choices":[{"delta":{"content":"\u4f60\u597D\u0000!"}}]})", true},
      {"surrogate pair", false, R"({"choices":[{"delta":{"content":"\ud83d\ude00"}}]})", true},
      {"lone high surrogate", false, R"({"choices":[{"delta":{"content":"\ud83d"}}]})", false},
      {"lone low surrogate", false, R"({"choices":[{"delta":{"content":"\ude00x"}}]})", false},
      {"high surrogate before a letter", false,
       R"({"choices":[{"delta":{"content":"\ud83d\u0041"}}]})", false},
      {"unknown escape", false, R"({"choices":[{"delta":{"content":"\x41"}}]})", false},
      {"raw control character", false, "{\"choices\":[{\"delta\":{\"content\":\"a\tb\"}}]}", false},
      {"escaped key", false, R"({"choices":[{"delta":{"con\u0074ent":"k"}}]})", true},
      // Skipped strings are judged as read ones: escapes, a bad escape, escaped keys inside.
      {"escapes in skipped values", false,
       R"({"id":"c\"1\u00e9","usage":{"n\u0061me":"x\\y"},"choices":[{"delta":{"content":"k"}}]})",
       true},
      {"bad escape in a skipped value", false,
       R"({"id":"c\q","choices":[{"delta":{"content":"k"}}]})", false},
      {"escaped event type", true,
       R"({"type":"content_block_d\u0065lta","index":0,"delta":{"type":"text_delta","text":"k"}})",
       true},
      {"event type not a string", true,
       R"({"type":7,"index":0,"delta":{"type":"text_delta","text":"k"}})", false},
      {"fields in other orders", false,
       R"({"model":"m","choices":[{"finish_reason":"stop","delta":{"reasoning_content":"想","content":"答"},"index":0}],"id":"c"})",
       true},
      {"unknown fields of every kind", false,
       R"({"id":"c","created":1700000000,"x":-1.5e3,"t":true,"f":false,"n":null,"usage":{"a":[1,2,{"b":null,"c":[]}],"d":{}},)"
       R"("choices":[{"logprobs":{"content":[{"token":"a","logprob":-0.25}]},"delta":{"role":"assistant","content":"答","extra":[[]]}}]})",
       true},
      {"white space everywhere", false,
       " {\r\n \"choices\" : [ { \"delta\" : { \"content\" : \"答\" } } ] \t} ", true},
      {"refusal", false, R"({"choices":[{"delta":{"content":null,"refusal":"不行"}}]})", true},
      {"refusal null", false, R"({"choices":[{"delta":{"content":"答","refusal":null}}]})", true},
      {"repeated tool name", false,
       R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"n0","arguments":"b"}}]}}]})",
       true},
      {"content null, a number, empty", false,
       R"({"choices":[{"delta":{"content":null,"reasoning_content":7}}]})", true},
      {"empty content and reasoning", false,
       R"({"choices":[{"delta":{"content":"","reasoning_content":""}}]})", true},
      {"finish reason null keeps the old one", false,
       R"({"choices":[{"delta":{},"finish_reason":null}]})", true},
      {"second choice ignored", false,
       R"({"choices":[{"delta":{"content":"一"}},{"delta":{"content":"二"},"finish_reason":"stop"}]})",
       true},
      {"no choices", false, R"({"choices":[],"usage":{"total_tokens":5}})", true},
      {"choices not a list", false, R"({"choices":{"delta":{"content":"x"}}})", false},
      {"delta null", false, R"({"choices":[{"delta":null,"finish_reason":"stop"}]})", false},
      {"tool-call fragment", false,
       R"({"choices":[{"delta":{"tool_calls":[{"index":2,"id":"call_9","type":"function","function":{"name":"ls","arguments":"{\"p\":"}}]}}]})",
       true},
      {"two fragments, missing index, function and id null", false,
       R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"1}"}},{"index":3,"id":null,"function":null}]}}]})",
       true},
      {"indexes beyond 64 bits signed, negative, a text", false,
       R"({"choices":[{"delta":{"tool_calls":[{"index":18446744073709551615,"function":{"name":"a"}},{"index":-3,"id":""},{"index":"2","function":{"name":"b"}}]}}]})",
       true},
      {"fractional index", false,
       R"({"choices":[{"delta":{"tool_calls":[{"index":1.0,"function":{"name":"x"}}]}}]})", false},
      {"index beyond 64 bits", false,
       R"({"choices":[{"delta":{"tool_calls":[{"index":99999999999999999999,"function":{"name":"x"}}]}}]})",
       false},
      {"error null", false, R"({"choices":[{"delta":{"content":"答"}}],"error":null})", true},
      {"in-band error", false, R"({"error":{"message":"quota"}})", false},
      {"repeated content: the general parse takes the last", false,
       R"({"choices":[{"delta":{"content":"一","content":"二"}}]})", false},
      {"repeated choices", false, R"({"choices":[{"delta":{"content":"一"}}],"choices":[]})",
       false},
      {"repeated unknown field", false, R"({"id":1,"id":2,"choices":[{"delta":{"content":"答"}}]})",
       true},
      {"text after the value", false, R"({"choices":[{"delta":{"content":"x"}}]} x)", false},
      {"trailing comma", false, R"({"choices":[{"delta":{"content":"x"},}]})", false},
      {"number beyond the double range", false,
       R"({"big":1e400,"choices":[{"delta":{"content":"x"}}]})", false},
      {"integer beyond 64 bits", false,
       R"({"big":123456789012345678901234567890,"choices":[{"delta":{"content":"x"}}]})", false},
      {"number below the double range", false,
       R"({"tiny":1e-400,"choices":[{"delta":{"content":"x"}}]})", false},
      {"bad number", false, R"({"n":01,"choices":[{"delta":{"content":"x"}}]})", false},
      {"deep nesting", false,
       R"({"deep":[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]],"choices":[{"delta":{"content":"x"}}]})",
       false},
      {"not an object", false, R"([{"choices":[]}])", false},
      {"cut short", false, R"({"choices":[{"delta":{"content":"x)", false},

      {"text delta", true,
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"答\n"}})",
       true},
      {"thinking delta", true,
       R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"想"}})",
       true},
      {"argument piece, escaped", true,
       R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"a\":\"\u00e9"}})",
       true},
      {"argument piece without its block is lost", true,
       R"({"type":"content_block_delta","index":5,"delta":{"type":"input_json_delta","partial_json":"{}"}})",
       true},
      {"argument piece at an index beyond 64 bits signed", true,
       R"({"type":"content_block_delta","index":9223372036854775808,"delta":{"type":"input_json_delta","partial_json":"x"}})",
       true},
      {"fields in other orders, unknown fields", true,
       R"({"delta":{"text":"\ud83d\ude00","extra":{"k":[true]},"type":"text_delta"},"index":0,"x":null,"type":"content_block_delta"})",
       true},
      {"delta without a type, text not a string", true,
       R"({"type":"content_block_delta","delta":{"text":1}})", true},
      {"other delta type", true,
       R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"s"}})",
       true},
      {"repeated type", true,
       R"({"type":"ping","type":"content_block_delta","delta":{"type":"text_delta","text":"x"}})",
       false},
      {"type not a text", true, R"({"type":7,"delta":{"type":"text_delta","text":"x"}})", false},
      {"stop reason", true, R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})",
       false},
      {"block start", true,
       R"({"type":"content_block_start","index":4,"content_block":{"type":"tool_use","id":"t","name":"n"}})",
       false},
      {"error event", true, R"({"type":"error","error":{"message":"Overloaded"}})", false},
      {"lone surrogate", true,
       R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"\udc00"}})", false},
  };
  for (const auto& c : cases) {
    // A declined payload is never compared; fast_apply has already checked that it left nothing
    // behind.
    const std::optional<Applied> fast = fast_apply(c.anthropic, c.payload);
    EXPECT_EQ(fast.has_value(), c.read) << c.name;
    if (fast) {
      EXPECT_EQ(difference(*fast, general_apply(c.anthropic, c.payload)), "") << c.name;
    }
  }
}

// Every event of the recorded streams that is read directly reads as the general parse has it.
TEST(DirectReading, RecordedStreamsAgree) {
  const std::string dir = pvtest::sse_fixtures_dir();
  // Skipped rather than failed when no fixture directory is configured.
  if (dir.empty()) GTEST_SKIP() << "recorded streams not found (PIVORA_SSE_FIXTURES)";
  // events counts every payload and read counts those the direct reader took; the last check needs
  // read to exceed half of events.
  std::size_t files = 0, read = 0, events = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // A .jsonl file holds one bare payload per line, and a .sse file holds raw stream lines, of
    // which only data lines are used.
    const bool jsonl = name.ends_with(".jsonl");
    if (!name.ends_with(".sse") && !jsonl) continue;
    ++files;
    // The file name's prefix selects the messages style.
    const bool anthropic = name.starts_with("anthropic");
    std::ifstream in(entry.path(), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      std::string_view payload = pv::trim(line);
      if (!jsonl) {
        if (!payload.starts_with("data:")) continue;
        // Drops the five bytes of "data:" and trims again, matching the parser's rule that the
        // space after the colon is optional.
        payload = pv::trim(payload.substr(5));
      }
      // Empty payloads and the end marker are not events and are not counted.
      if (payload.empty() || payload == "[DONE]") continue;
      ++events;
      const std::optional<Applied> fast = fast_apply(anthropic, payload);
      if (!fast) continue;
      ++read;
      EXPECT_EQ(difference(*fast, general_apply(anthropic, payload)), "")
          << name << ": " << payload;
    }
  }
  // At least eleven recorded files must have been found.
  EXPECT_GE(files, 11u);
  // Most events are pieces of text, reasoning or arguments.
  EXPECT_GT(read * 2, events);
}

TEST(StreamFinish, StoppedKeepsPartialTextAndCalls) {
  // A null sink is accepted here; only the result is checked.
  pv::SseStreamParser p(false, nullptr);
  p.feed("data: " + content("一半") + "\n");
  // The last chunk has no line feed, so it never becomes a line, and the call's arguments are cut
  // mid-object.
  p.feed(
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"ls","arguments":"{\"a\""}}]}}]})"
      "\ndata: " +
      content("丢"));
  // finish_stopped closes the stream as cancelled. The partial text and call are kept and the
  // unfinished line is dropped. The call keeps its raw cut arguments instead of "{}", and its
  // missing id is numbered call_0.
  const pv::StreamResult r = p.finish_stopped();
  EXPECT_EQ(r.text, "一半");
  EXPECT_EQ(r.tool_calls, (std::vector<ToolCallOut>{{"call_0", "ls", "{\"a\""}}));
  EXPECT_EQ(r.finish_reason, "cancelled");
  EXPECT_TRUE(r.stopped);
}

TEST(Refusals, AreTheMarkedAnswer) {
  // REFUSAL_MARK opens the refusal text in each case.
  const std::string mark(pv::REFUSAL_MARK);
  struct Case {
    const char* name;
    bool anthropic;
    std::string body;
    std::string text;
  } cases[] = {
      {"chat-completions refusal pieces", false,
       "data: {\"choices\":[{\"delta\":{\"content\":null,\"refusal\":\"抱歉,\"}}]}\n"
       "data: {\"choices\":[{\"delta\":{\"refusal\":\"这个我不能做。\"}}]}\n"
       "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n",
       mark + "抱歉,这个我不能做。"},
      {"messages stop reason after some text", true,
       R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"我先"}})"
       "\n"
       R"(data: {"type":"message_delta","delta":{"stop_reason":"refusal"}})"
       "\n",
       "我先\n" + mark + std::string(pv::REFUSAL_STOP_TEXT)},
      {"messages stop reason alone", true,
       R"(data: {"type":"message_delta","delta":{"stop_reason":"refusal"}})"
       "\n",
       mark + std::string(pv::REFUSAL_STOP_TEXT)},
  };
  // Chat-completions refusal pieces are joined behind a single mark. A messages-style refusal stop
  // reason adds the mark and REFUSAL_STOP_TEXT, after a line feed when text came first. Either way
  // the result is both refused and answered.
  for (const auto& c : cases) {
    const Parsed run = parse(c.anthropic, c.body);
    EXPECT_EQ(run.result.text, c.text) << c.name;
    EXPECT_TRUE(run.result.refused) << c.name;
    EXPECT_TRUE(run.result.answered) << c.name;
    // The page is shown what is stored.
    std::string shown;
    // substr(2) strips the t: or k: prefix, so the shown text can be set against the stored text.
    for (const auto& e : run.events) shown += e.substr(2);
    EXPECT_EQ(shown, c.text) << c.name;
  }
}

TEST(ToolNames, AWholeNameRepeatedInEveryChunkIsNotDoubled) {
  // Builds a chunk for call index 0 with id c and the given name piece and argument piece.
  auto chunk = [](const std::string& name, const std::string& args) {
    return "data: "
           "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c\",\"function\":{"
           "\"name\":\"" +
           name + "\",\"arguments\":\"" + args + "\"}}]}}]}\n";
  };
  struct Case {
    const char* name;
    std::string body;
    std::string tool;
  } cases[] = {
      {"name in every chunk",
       chunk("read_file", "{") + chunk("read_file", "}") + chunk("read_file", ""), "read_file"},
      {"real fragments", chunk("read_", "{") + chunk("file", "}"), "read_file"},
      {"an empty piece", chunk("", "{") + chunk("ls", "}"), "ls"},
  };
  // When every chunk repeats the whole name, it is kept once; true fragments are joined, and an
  // empty piece adds nothing. In every case, the argument pieces join to "{}".
  for (const auto& c : cases) {
    const Parsed run = parse(false, c.body);
    ASSERT_EQ(run.result.tool_calls.size(), 1u) << c.name;
    EXPECT_EQ(run.result.tool_calls[0].name, c.tool) << c.name;
    EXPECT_EQ(run.result.tool_calls[0].args_json, "{}") << c.name;
  }
  // The same in the general parse.
  pv::StreamResult r;
  pv::ToolCallBuilders b;
  const pv::Json ev =
      pv::Json::parse(R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"ls"}}]}}]})");
  // The same event is applied twice. The fragment has no index, so both land on builder 0, and the
  // name stays ls rather than lsls.
  pv::apply_openai_event(ev, r, b, nullptr);
  pv::apply_openai_event(ev, r, b, nullptr);
  EXPECT_EQ(b[0].name, "ls");
}

TEST(StreamEnd, OnlyTheEndMarkerMakesAWholeAnswer) {
  // One text chunk; the cases differ only in what follows it.
  const std::string text = "data: " + content("答") + "\n";
  struct Case {
    const char* name;
    bool anthropic;
    std::string body;
    bool ended;
  } cases[] = {
      {"[DONE]", false, text + "data: [DONE]\n", true},
      {"a finish reason without [DONE]", false,
       text + "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n", true},
      {"neither", false, text, false},
      {"an empty body", false, "", false},
      {"message_stop", true,
       "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"}}\ndata: "
       "{\"type\":\"message_stop\"}\n",
       true},
      {"[DONE] without its line feed", false, text + "data: [DONE]", true},
      {"message_stop without its line feed", true, "data: {\"type\":\"message_stop\"}", true},
      {"a stop reason without message_stop", true,
       "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"}}\n", false},
  };
  // In the chat-completions style, ended is set by [DONE] or a finish reason; in the messages
  // style, only message_stop sets it, and a stop reason alone is not enough. The marker counts
  // even on a final line with no line feed, unlike a data line of text, which is dropped.
  for (const auto& c : cases) EXPECT_EQ(parse(c.anthropic, c.body).result.ended, c.ended) << c.name;
}

TEST(StreamFinish, TheLastCallAtTheOutputLimitWithoutArgumentsIsCut) {
  // A first call with a name and no arguments.
  const std::string call0 =
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"now_text"}}]}}]})"
      "\n";
  // A second call whose arguments stop mid-string.
  const std::string call1 =
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"write_file","arguments":"{\"path\":\"~/x\",\"content\":\"lo"}}]}}]})"
      "\n";
  // The same second call with no arguments at all.
  const std::string call1_bare =
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"write_file"}}]}}]})"
      "\n";
  const std::string length = R"(data: {"choices":[{"delta":{},"finish_reason":"length"}]})"
                             "\n";
  // Builds a messages-style tool_use block start with an empty input object.
  auto block = [](int i, const std::string& id, const std::string& name) {
    return "data: {\"type\":\"content_block_start\",\"index\":" + std::to_string(i) +
           ",\"content_block\":{\"type\":\"tool_use\",\"id\":\"" + id + "\",\"name\":\"" + name +
           "\",\"input\":{}}}\n";
  };
  auto stop = [](int i) {
    return "data: {\"type\":\"content_block_stop\",\"index\":" + std::to_string(i) + "}\n";
  };
  // The messages-style counterpart of the length finish reason.
  const std::string max_tokens =
      "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"max_tokens\"}}\n";
  struct Case {
    const char* name;
    bool anthropic;
    std::string body;
    std::vector<ToolCallOut> calls;
  } cases[] = {
      {"arguments cut mid-text",
       false,
       call0 + call1 + length,
       {{"a", "now_text", "{}"}, {"b", "write_file", "{\"path\":\"~/x\",\"content\":\"lo"}}},
      {"a last call with no argument text yet",
       false,
       call0 + call1_bare + length,
       {{"a", "now_text", "{}"}, {"b", "write_file", ""}}},
      {"the same when the answer ended normally",
       false,
       call0 + call1_bare,
       {{"a", "now_text", "{}"}, {"b", "write_file", "{}"}}},
      {"a tool_use block cut at max_tokens",
       true,
       block(0, "t0", "now_text") + stop(0) + block(1, "t1", "read_file") + stop(1) + max_tokens,
       {{"t0", "now_text", "{}"}, {"t1", "read_file", ""}}},
      {"the same block when the answer ended normally",
       true,
       block(0, "t0", "now_text") + stop(0) +
           "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\"}}\n",
       {{"t0", "now_text", "{}"}}},
  };
  // When the output limit ends the answer, the last call keeps its raw arguments, cut or empty,
  // while earlier calls without arguments get "{}". When the answer ends normally, every call
  // without arguments gets "{}".
  for (const auto& c : cases) {
    const Parsed run = parse(c.anthropic, c.body);
    EXPECT_EQ(run.result.tool_calls, c.calls) << c.name;
  }
}

std::size_t malloc_in_use() {
  // mallinfo2 is glibc's heap summary: uordblks counts bytes in allocated chunks and hblkhd bytes
  // in separately mapped blocks. Their sum is the heap held by live allocations.
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

TEST(StreamCaps, ALineOrAnAnswerTooLargeFailsAndFreesItsMemory) {
  constexpr std::size_t MiB = std::size_t{1} << 20;
  // One MiB of x needs no escaping, so the same piece serves both as raw line bytes and as string
  // content.
  const std::string piece(MiB, 'x');
  // A whole, valid text event of about one MiB, sent again and again.
  const std::string text_event = "data: " + content(piece) + "\n";
  struct Case {
    const char* name;
    bool anthropic;
    std::string first;  // sent once
    std::string each;   // then sent until the parser refuses
    std::string_view error;
    std::size_t fed_at_most;
    std::size_t peak_at_most;
  } cases[] = {
      {"one endless data line", false, "data: {\"choices\":[{\"delta\":{\"content\":\"", piece,
       pv::SSE_LINE_TOO_LONG, pv::MAX_SSE_LINE_BYTES + 2 * MiB, 64 * MiB},
      {"endless text pieces", false, "", text_event, pv::ANSWER_TOO_LARGE,
       pv::MAX_ANSWER_BYTES + 2 * MiB, 256 * MiB},
      {"endless reasoning pieces", false, "",
       "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"" + piece + "\"}}]}\n",
       pv::ANSWER_TOO_LARGE, pv::MAX_ANSWER_BYTES + 2 * MiB, 256 * MiB},
      {"endless tool-call arguments", true,
       R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"write_file"}})"
       "\n",
       R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":")" +
           piece + "\"}}\n",
       pv::ANSWER_TOO_LARGE, pv::MAX_ANSWER_BYTES + 2 * MiB, 256 * MiB},
  };
  for (const auto& c : cases) {
    // Heap held before the parser exists: the baseline for checking that its memory is freed.
    const std::size_t held_before = malloc_in_use();
#ifdef PVTEST_ADDRESS_SANITIZER
    // Its quarantine and shadow memory say nothing of what the parser holds.
    const bool measured = false;
#else
    // reset_peak_memory reports whether peak resident memory can be measured; without it, only the
    // heap checks run.
    const bool measured = pvtest::reset_peak_memory();
#endif
    const std::size_t rss_before = pvtest::resident_memory_kib() * 1024;
    std::size_t fed = 0;
    {
      // Scoped so the parser lives through the checks on its freed memory and is destroyed before
      // the peak is read.
      pv::SseStreamParser p(c.anthropic, nullptr);
      bool taken = p.feed(c.first);
      fed += c.first.size();
      // The bound of twice MAX_ANSWER_BYTES stops feeding a parser that never refuses, so the next
      // assertion fails instead of the loop running on.
      while (taken && fed <= 2 * pv::MAX_ANSWER_BYTES) {
        taken = p.feed(c.each);
        fed += c.each.size();
      }
      // An assertion, so a parser that never refused ends the test before the memory checks run.
      ASSERT_FALSE(taken) << c.name;
      // error() names the cap that was hit: a single line over MAX_SSE_LINE_BYTES, or answer text,
      // reasoning or arguments over MAX_ANSWER_BYTES.
      EXPECT_EQ(p.error(), c.error) << c.name;
      // The refusal must come within two MiB past the cap.
      EXPECT_LE(fed, c.fed_at_most) << c.name;
      // Freed at once, before the parser itself goes.
      EXPECT_LT(malloc_in_use(), held_before + MiB) << c.name;
      // A refused parser keeps refusing.
      EXPECT_FALSE(p.feed(c.each)) << c.name;
    }
    if (measured) {
      // Peak growth over the resident size measured before the run; it is printed so the figure
      // shows in the test log.
      const std::size_t peak = pvtest::peak_memory_kib() * 1024 - rss_before;
      std::cout << c.name << ": peak resident growth " << peak / MiB << " MiB\n";
      // The bound is scaled by SANITIZER_MEMORY_FACTOR.
      EXPECT_LT(peak, c.peak_at_most * pvtest::SANITIZER_MEMORY_FACTOR) << c.name;
    }
  }
}

}  // namespace
