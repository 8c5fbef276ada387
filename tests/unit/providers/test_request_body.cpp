// Request bodies of both API styles, compared as the exact bytes that go on the wire.
#include <gtest/gtest.h>

#include "providers/request_body.hpp"

namespace {

using pv::Json;
using pv::Msg;
using pv::ToolCallOut;

// The first field is the provider slot, which the reasoning test fills per case. Here it holds
// "x", so only the model differs between the two body helpers and their expected bodies.
pv::AppConfig config(const char* model) {
  return pv::AppConfig{"x", "key", model, "", ""};
}

// Every field after role and content starts empty. Tests assign tool_calls, tool_call_id, images
// or reasoning on the returned copy, so a bare msg() carries text only.
Msg msg(std::string role, std::string content) {
  return Msg{std::move(role), std::move(content), {}, "", {}};
}

// Built as OrderedJson, so its keys sit in insertion order: type, properties, required. The
// expected bodies list them as properties, required, type, which is how the tests show the schema
// going out in byte order rather than as inserted.
pv::ToolDef read_tool() {
  pv::OrderedJson params = pv::OrderedJson::object();
  params["type"] = "object";
  params["properties"]["path"] = {{"type", "string"}};
  params["required"] = {"path"};
  return pv::ToolDef{"read_file", "读文件", params};
}

// Wraps a function description in the {"function":..., "type":"function"} envelope that the body
// builders take as their extra definitions. The messages-style test also passes envelopes whose
// function is malformed or absent.
Json mcp_tool(Json function) {
  return Json{{"function", std::move(function)}, {"type", "function"}};
}

// Dumps the chat-completions body to text so a test compares the exact bytes. The dump orders keys
// by bytes, which is why every expected literal runs messages, model, stream, then tool_choice and
// tools.
std::string openai(const std::vector<Msg>& m, const std::vector<pv::ToolDef>& t = {},
                   const std::vector<Json>& mcp = {}) {
  return pv::json_dump(pv::openai_request_body(config("gpt-4o"), m, t, mcp));
}
// Same for the messages style, whose bodies begin with "max_tokens":8192 because that key sorts
// first.
std::string anthropic(const std::vector<Msg>& m, const std::vector<pv::ToolDef>& t = {},
                      const std::vector<Json>& mcp = {}) {
  return pv::json_dump(pv::anthropic_request_body(config("claude-x"), m, t, mcp));
}

// Nine messages go in and nine come out. The order keeps every user message apart from the next,
// so nothing is joined, and the system message stays in the list in this style. The unknown role
// "odd" passes through as plain text.
TEST(OpenaiBody, ConversationWithToolCallsToolResultsAndImages) {
  // An assistant turn with calls still sends "content":"" next to its tool_calls.
  Msg assistant = msg("assistant", "");
  // The second call's arguments are not JSON, so they go out as the text "{}", while the first
  // call's go out unchanged.
  assistant.tool_calls = {ToolCallOut{"call_1", "read_file", "{\"path\":\"a.txt\"}"},
                          ToolCallOut{"c2", "x", "not json"}};
  Msg tool = msg("tool", "内容\n");
  tool.tool_call_id = "call_1";
  Msg image_only = msg("user", "");
  // With no text, the content becomes an array of image_url parts alone. A data URL and an https
  // URL both pass through unchanged in this style.
  image_only.images = {"data:image/png;base64,AAA", "https://e.org/a.png"};
  Msg image_text = msg("user", "看图");
  // With text, the text part comes first and the picture part after it.
  image_text.images = {"data:image/jpeg;base64,BB"};
  const std::vector<Msg> m{
      msg("system", "sys"), msg("user", "读 a.txt"), assistant,  tool,
      image_only,           msg("assistant", "嗯"),  image_text, msg("assistant", "完成"),
      msg("odd", "?")};
  // In this style arguments travel as an escaped string inside function, not as an object, and
  // every call gets "type":"function".
  EXPECT_EQ(
      openai(m),
      R"({"messages":[{"content":"sys","role":"system"},{"content":"读 a.txt","role":"user"},)"
      R"({"content":"","role":"assistant","tool_calls":[)"
      R"({"function":{"arguments":"{\"path\":\"a.txt\"}","name":"read_file"},"id":"call_1","type":"function"},)"
      R"({"function":{"arguments":"{}","name":"x"},"id":"c2","type":"function"}]},)"
      R"({"content":"内容\n","role":"tool","tool_call_id":"call_1"},)"
      R"({"content":[{"image_url":{"url":"data:image/png;base64,AAA"},"type":"image_url"},)"
      R"({"image_url":{"url":"https://e.org/a.png"},"type":"image_url"}],"role":"user"},)"
      R"({"content":"嗯","role":"assistant"},)"
      R"({"content":[{"text":"看图","type":"text"},{"image_url":{"url":"data:image/jpeg;base64,BB"},"type":"image_url"}],"role":"user"},)"
      R"({"content":"完成","role":"assistant"},{"content":"?","role":"odd"}],"model":"gpt-4o","stream":true})");
}

TEST(OpenaiBody, ToolsOnlyWhenThereAreAny) {
  const std::vector<Msg> m{msg("user", "hi")};
  // With no definitions of either kind, neither tools nor tool_choice appears.
  EXPECT_EQ(openai(m),
            R"({"messages":[{"content":"hi","role":"user"}],"model":"gpt-4o","stream":true})");
  // One extra definition alone is enough to add "tool_choice":"auto" and the tools list, passed
  // through as given.
  const Json mcp =
      mcp_tool({{"description", "d"}, {"name", "mcp__s__t"}, {"parameters", {{"type", "object"}}}});
  EXPECT_EQ(
      openai(m, {}, {mcp}),
      R"({"messages":[{"content":"hi","role":"user"}],"model":"gpt-4o","stream":true,"tool_choice":"auto",)"
      R"("tools":[{"function":{"description":"d","name":"mcp__s__t","parameters":{"type":"object"}},"type":"function"}]})");
  // Built-in definitions come first; the schema's keys go out in byte order.
  EXPECT_EQ(
      openai(m, {read_tool()}, {mcp}),
      R"({"messages":[{"content":"hi","role":"user"}],"model":"gpt-4o","stream":true,"tool_choice":"auto",)"
      R"("tools":[{"function":{"description":"读文件","name":"read_file","parameters":)"
      R"({"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"}},"type":"function"},)"
      R"({"function":{"description":"d","name":"mcp__s__t","parameters":{"type":"object"}},"type":"function"}]})");
}

// System messages leave the list. The empty one is dropped, and "A" and "B" are joined with a line
// feed into the top-level system field, even though "B" sits between two tool results.
TEST(AnthropicBody, SystemTextToolUseAndMergedToolResults) {
  Msg assistant = msg("assistant", "我来读");
  // Neither "[1,2]" nor "oops" is a whole object, so both calls go out with "input":{}. The
  // assistant's own text becomes a text block ahead of its tool_use blocks.
  assistant.tool_calls = {ToolCallOut{"toolu_1", "read_file", "[1,2]"},
                          ToolCallOut{"toolu_2", "x", "oops"}};
  Msg r1 = msg("tool", "一");
  r1.tool_call_id = "toolu_1";
  // An empty tool result keeps its block with "content":"", unlike blank text, which the next test
  // shows dropped.
  Msg r2 = msg("tool", "");
  r2.tool_call_id = "toolu_2";
  // Once the system messages leave, r1, r2 and the last user message sit side by side. They become
  // one user message: two tool_result blocks, then a text block.
  const std::vector<Msg> m{msg("system", ""),
                           msg("system", "A"),
                           msg("user", "读"),
                           assistant,
                           r1,
                           msg("system", "B"),
                           r2,
                           msg("user", "继续")};
  EXPECT_EQ(
      anthropic(m),
      R"({"max_tokens":8192,"messages":[{"content":[{"text":"读","type":"text"}],"role":"user"},)"
      R"({"content":[{"text":"我来读","type":"text"},{"id":"toolu_1","input":{},"name":"read_file","type":"tool_use"},)"
      R"({"id":"toolu_2","input":{},"name":"x","type":"tool_use"}],"role":"assistant"},)"
      R"({"content":[{"content":"一","tool_use_id":"toolu_1","type":"tool_result"},)"
      R"({"content":"","tool_use_id":"toolu_2","type":"tool_result"},{"text":"继续","type":"text"}],"role":"user"}],)"
      R"("model":"claude-x","stream":true,"system":"A\nB"})");
}

TEST(AnthropicBody, ImagesAreBase64BlocksOfDataUrlsOnly) {
  // Only the two data URLs that name an image type before the comma survive: PNG with its base64
  // marker and GIF without one. Each is split into media_type and the data after the comma. A URL
  // with no type, an https URL, a bare "data:", an upper-case scheme and a URL with no comma are
  // all left out.
  Msg u = msg("user", "图");
  u.images = {"data:image/png;base64,iVBO", "data:,xyz", "data:image/gif,R0",
              "https://e.org/a.png",        "data:",     "DATA:image/png;base64,x",
              "data:image/png;base64"};
  EXPECT_EQ(
      anthropic({u}),
      R"({"max_tokens":8192,"messages":[{"content":[{"text":"图","type":"text"},)"
      R"({"source":{"data":"iVBO","media_type":"image/png","type":"base64"},"type":"image"},)"
      R"({"source":{"data":"R0","media_type":"image/gif","type":"base64"},"type":"image"}],"role":"user"}],)"
      R"("model":"claude-x","stream":true})");
}

// The API rejects blank text blocks with a 400, which would break the session for good.
TEST(AnthropicBody, BlankTextBlocksAndEmptyMessagesAreLeftOut) {
  // Blank text beside a picture is dropped, leaving the image block alone in its message.
  Msg image_only = msg("user", " \n");
  image_only.images = {"data:image/png;base64,AA"};
  // U+3000 counts as blank too, so this turn sends only its tool_use block. Its empty arguments
  // become "input":{}.
  Msg call_only = msg("assistant", "\u3000");
  call_only.tool_calls = {ToolCallOut{"t1", "ls", ""}};
  // The empty assistant and the blank user drop out, which brings the two real user messages
  // together. They become one message with two text blocks.
  const std::vector<Msg> m{msg("user", "问"), msg("assistant", ""),
                           msg("user", "  "), msg("user", "再问"),
                           call_only,         image_only};
  EXPECT_EQ(
      anthropic(m),
      R"({"max_tokens":8192,"messages":[{"content":[{"text":"问","type":"text"},{"text":"再问","type":"text"}],"role":"user"},)"
      R"({"content":[{"id":"t1","input":{},"name":"ls","type":"tool_use"}],"role":"assistant"},)"
      R"({"content":[{"source":{"data":"AA","media_type":"image/png","type":"base64"},"type":"image"}],"role":"user"}],)"
      R"("model":"claude-x","stream":true})");
}

TEST(AnthropicBody, ToolDefinitionsBuiltInThenMcp) {
  // The second envelope has no description and non-object parameters, so it goes out with
  // "description":null and an empty object schema. The third has no function at all and also gets
  // a null name. Built-ins still lead the list, and unlike the chat-completions style no
  // tool_choice is added.
  const std::vector<Json> mcp{
      mcp_tool({{"description", "d"}, {"name", "mcp__s__t"}, {"parameters", {{"type", "object"}}}}),
      mcp_tool({{"name", "mcp__s__u"}, {"parameters", "not an object"}}),
      Json{{"type", "function"}},
  };
  EXPECT_EQ(
      anthropic({msg("user", "hi")}, {read_tool()}, mcp),
      R"({"max_tokens":8192,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"claude-x",)"
      R"("stream":true,"tools":[{"description":"读文件","input_schema":{"properties":{"path":{"type":"string"}},)"
      R"("required":["path"],"type":"object"},"name":"read_file"},)"
      R"({"description":"d","input_schema":{"type":"object"},"name":"mcp__s__t"},)"
      R"({"description":null,"input_schema":{"properties":{},"type":"object"},"name":"mcp__s__u"},)"
      R"({"description":null,"input_schema":{"properties":{},"type":"object"},"name":null}]})");
  // With no definitions, the tools key is left out.
  EXPECT_EQ(
      anthropic({msg("user", "hi")}),
      R"({"max_tokens":8192,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"claude-x","stream":true})");
}

// An assistant turn with empty text plus the given reasoning and calls. An empty reasoning string
// stands for a turn stored without reasoning.
Msg with_calls(std::string reasoning, std::vector<ToolCallOut> calls) {
  Msg m = msg("assistant", "");
  m.reasoning = std::move(reasoning);
  m.tool_calls = std::move(calls);
  return m;
}

// A tool result with fixed text that answers the given call id.
Msg tool_result(std::string id) {
  Msg m = msg("tool", "结果");
  m.tool_call_id = std::move(id);
  return m;
}

// Thinking models refuse a later request that lacks the reasoning of a turn that called tools.
TEST(OpenaiBody, ReasoningGoesBackOnTurnsThatCalledTools) {
  // Reasoning on a turn without calls is never sent back: the final assistant turn carries none in
  // any case below.
  Msg plain = msg("assistant", "答");
  plain.reasoning = "不必回传";
  const std::vector<Msg> m{
      msg("user", "问"),  with_calls("想读文件", {ToolCallOut{"c1", "ls", "{}"}}),
      tool_result("c1"),  with_calls("", {ToolCallOut{"c2", "ls", "{}"}}),
      tool_result("c2"),  plain,
      msg("user", "再问")};
  // The first call turn, which has reasoning, gets reasoning_content under all three providers.
  // Only the second turn differs: the first provider sends an empty reasoning_content for it, and
  // the others omit the key.
  struct Case {
    const char* provider;
    std::string second_turn;  // the turn stored without reasoning
  } cases[] = {
      {"deepseek", R"({"content":"","reasoning_content":"","role":"assistant",)"},
      {"qwen", R"({"content":"","role":"assistant",)"},
      {"openai", R"({"content":"","role":"assistant",)"},
  };
  for (const auto& c : cases) {
    // Same as config() except for the provider, so only the provider can change the body.
    const pv::AppConfig cfg{c.provider, "key", "m", "", ""};
    EXPECT_EQ(
        pv::json_dump(pv::openai_request_body(cfg, m, {}, {})),
        R"({"messages":[{"content":"问","role":"user"},)"
        R"({"content":"","reasoning_content":"想读文件","role":"assistant","tool_calls":[)"
        R"({"function":{"arguments":"{}","name":"ls"},"id":"c1","type":"function"}]},)"
        R"({"content":"结果","role":"tool","tool_call_id":"c1"},)" +
            c.second_turn +
            R"("tool_calls":[{"function":{"arguments":"{}","name":"ls"},"id":"c2","type":"function"}]},)"
            R"({"content":"结果","role":"tool","tool_call_id":"c2"},)"
            R"({"content":"答","role":"assistant"},{"content":"再问","role":"user"}],"model":"m","stream":true})")
        << c.provider;
  }
}

// A task that ended before its answer leaves two user messages in a row.
TEST(OpenaiBody, ConsecutiveUserMessagesAreJoined) {
  // Joined texts are separated by a blank line. Once a picture is involved, content becomes a
  // parts array with each piece kept in its original order.
  Msg pic = msg("user", "");
  pic.images = {"data:image/png;base64,AA"};
  struct Case {
    const char* name;
    std::vector<Msg> msgs;
    std::string messages;
  } cases[] = {
      {"texts",
       {msg("user", "第一"), msg("user", "第二"), msg("user", "第三")},
       R"([{"content":"第一\n\n第二\n\n第三","role":"user"}])"},
      {"an empty text adds no blank line",
       {msg("user", ""), msg("user", "第二")},
       R"([{"content":"第二","role":"user"}])"},
      {"text then picture",
       {msg("user", "看"), pic},
       R"([{"content":[{"text":"看","type":"text"},{"image_url":{"url":"data:image/png;base64,AA"},"type":"image_url"}],"role":"user"}])"},
      {"picture then text",
       {pic, msg("user", "这是什么")},
       R"([{"content":[{"image_url":{"url":"data:image/png;base64,AA"},"type":"image_url"},{"text":"这是什么","type":"text"}],"role":"user"}])"},
      {"tool results and assistants stay apart",
       {with_calls("", {ToolCallOut{"a", "ls", "{}"}, ToolCallOut{"b", "ls", "{}"}}),
        tool_result("a"), tool_result("b"), msg("assistant", "x")},
       R"([{"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"ls"},"id":"a","type":"function"},)"
       R"({"function":{"arguments":"{}","name":"ls"},"id":"b","type":"function"}]},)"
       R"({"content":"结果","role":"tool","tool_call_id":"a"},{"content":"结果","role":"tool","tool_call_id":"b"},)"
       R"({"content":"x","role":"assistant"}])"},
  };
  // Only the messages array is compared, so model and stream stay out of the expected strings.
  for (const auto& c : cases)
    EXPECT_EQ(pv::json_dump(pv::openai_request_body(config("m"), c.msgs, {}, {})["messages"]),
              c.messages)
        << c.name;
}

// Arguments cut by the output limit or a stop would make every later request fail.
TEST(Bodies, ArgumentsThatAreNoWholeObjectGoOutAsAnEmptyObject) {
  // A truncated object, an array, a string, two objects in a row and plain text all count as no
  // whole object; so does the empty string.
  const char* cases[] = {"", "{\"path\":\"~/a", "[1,2]", "\"x\"", "{} {}", "not json"};
  for (const char* args : cases) {
    // The order is user, assistant, tool, so index 1 is the assistant turn in both styles, since
    // no system message comes first.
    const std::vector<Msg> m{
        msg("user", "u"), with_calls("", {ToolCallOut{"c", "write_file", args}}), tool_result("c")};
    EXPECT_EQ(pv::json_dump(pv::openai_request_body(
                  config("m"), m, {}, {})["messages"][1]["tool_calls"][0]["function"]),
              R"({"arguments":"{}","name":"write_file"})")
        << args;
    EXPECT_EQ(pv::json_dump(pv::anthropic_request_body(config("m"), m, {},
                                                       {})["messages"][1]["content"][0]["input"]),
              "{}")
        << args;
  }
  // A whole object goes out as it came.
  const std::vector<Msg> m{msg("user", "u"),
                           with_calls("", {ToolCallOut{"c", "ls", R"( {"path":"~"} )"}}),
                           tool_result("c")};
  // Compared as Json, not as dumped text. In the chat-completions style the string keeps its
  // surrounding spaces byte for byte, while the messages style parses it into an object.
  EXPECT_EQ(pv::openai_request_body(config("m"), m, {},
                                    {})["messages"][1]["tool_calls"][0]["function"]["arguments"],
            R"( {"path":"~"} )");
  EXPECT_EQ(
      pv::anthropic_request_body(config("m"), m, {}, {})["messages"][1]["content"][0]["input"],
      (Json{{"path", "~"}}));
}

TEST(Bodies, OnlyPicturesOfTheFourAcceptedTypesGoOut) {
  // Four of the seven pictures survive in both styles, in their original order. SVG, BMP and the
  // upper-case IMAGE/PNG type are dropped.
  Msg u = msg("user", "图");
  u.images = {"data:image/svg+xml;base64,PHN2Zz4=",
              "data:image/png;base64,P",
              "data:image/jpeg;base64,J",
              "data:image/gif;base64,G",
              "data:image/webp;base64,W",
              "data:image/bmp;base64,B",
              "data:IMAGE/PNG;base64,U"};
  const Json sent = pv::anthropic_request_body(config("m"), {u}, {}, {})["messages"][0]["content"];
  std::vector<std::string> types;
  for (const auto& block : sent)
    if (block["type"] == "image") types.push_back(block["source"]["media_type"]);
  EXPECT_EQ(types,
            (std::vector<std::string>{"image/png", "image/jpeg", "image/gif", "image/webp"}));

  const Json parts = pv::openai_request_body(config("m"), {u}, {}, {})["messages"][0]["content"];
  std::vector<std::string> urls;
  for (const auto& p : parts)
    if (p["type"] == "image_url") urls.push_back(p["image_url"]["url"]);
  EXPECT_EQ(urls,
            (std::vector<std::string>{"data:image/png;base64,P", "data:image/jpeg;base64,J",
                                      "data:image/gif;base64,G", "data:image/webp;base64,W"}));
  // A message left with no picture and no text is a plain empty text.
  Msg svg_only = msg("user", "");
  // With its only picture dropped and no text, the message goes out with a plain empty string, not
  // an empty parts array.
  svg_only.images = {"data:image/svg+xml;base64,PHN2Zz4="};
  EXPECT_EQ(pv::json_dump(pv::openai_request_body(config("m"), {svg_only}, {}, {})["messages"]),
            R"([{"content":"","role":"user"}])");
}

}  // namespace
