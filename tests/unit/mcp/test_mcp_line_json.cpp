// The reader of a server's lines: the same tree as the program's own JSON parser gives, a line
// nested too deep told apart from one that is no JSON, and a listing reply's tools kept within
// the listing's budget.

#include <gtest/gtest.h>

#include <string>

#include "mcp/mcp_line_json.hpp"

namespace pv {
namespace {

McpLine parse(McpLineParser& p, const std::string& text, std::optional<std::uint64_t> id = {},
              McpListBudget budget = {}) {
  std::string padded = text;
  padded.reserve(text.size() + MCP_LINE_PADDING);
  return p.parse(std::string_view(padded.data(), text.size()), id, budget);
}

TEST(McpLineParser, GivesTheTreeTheProgramsParserGives) {
  const std::string lines[] = {
      R"({"jsonrpc":"2.0","id":3,"result":{"tools":[{"name":"a","n":-4,"f":1.5,"u":18446744073709551615}]}})",
      R"({"method":"notifications/message","params":{"data":"中文 \u00e9 \n","level":null,"ok":true}})",
      R"({"id":2,"result":{"x":0,"y":-0,"z":1e3,"w":[],"v":{}},"dup":1,"dup":2})",
      // simdjson refuses these two; the program reads them as its own parser does.
      R"({"id":5,"result":{"content":[{"type":"text","text":"半个\ud83d"}]}})",
      R"({"id":6,"result":{"big":123456789012345678901234567890}})",
      R"([1,"two",[3]])",
  };
  McpLineParser p;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    const McpLine got = parse(p, line);
    ASSERT_EQ(got.end, McpLine::End::Parsed);
    const Json want = json_parse_lenient(line);
    EXPECT_EQ(json_dump(got.value), json_dump(want));
    EXPECT_EQ(got.value.is_number_unsigned(), want.is_number_unsigned());
  }
}

TEST(McpLineParser, NotJsonAndTooDeepAreToldApart) {
  McpLineParser p;
  EXPECT_EQ(parse(p, "starting server on stdio...").end, McpLine::End::NotJson);
  EXPECT_EQ(parse(p, R"({"id":1,"result":)").end, McpLine::End::NotJson);
  const std::string deep =
      R"({"id":4,"result":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(parse(p, deep).end, McpLine::End::TooDeep);
  const std::string at_limit =
      std::string(JSON_MAX_DEPTH - 1, '[') + std::string(JSON_MAX_DEPTH - 1, ']');
  EXPECT_EQ(parse(p, "[" + at_limit + "]").end, McpLine::End::Parsed);
  // The parser is fine after a refusal.
  EXPECT_EQ(parse(p, R"({"id":1})").value, (Json{{"id", 1}}));
}

TEST(McpLineParser, AListingReplyKeepsItsToolsWithinTheBudget) {
  std::string tools;
  for (int i = 0; i < 5; ++i) {
    if (i > 0) tools += ",";
    tools += R"({"name":"t)" + std::to_string(i) + R"("})";
  }
  const std::string reply =
      R"({"id":7,"jsonrpc":"2.0","result":{"nextCursor":"c","tools":[)" + tools + "]}}";
  const std::string with_surrogate =
      R"({"id":7,"result":{"tools":[{"name":"\ud83d"},{"name":"b"},{"name":"c"}]}})";
  const std::size_t one_tool = json_dump(Json{{"name", "t0"}}).size();
  struct Case {
    const char* name;
    std::string line;
    std::optional<std::uint64_t> id;
    McpListBudget budget;
    std::size_t kept;
    bool cut;
  };
  const Case cases[] = {
      {"room_for_all", reply, 7, {1000, 1000}, 5, false},
      {"items_for_three", reply, 7, {6, 1000}, 3, true},
      {"bytes_for_two", reply, 7, {1000, 2 * one_tool + 1}, 2, true},
      {"no_room", reply, 7, {0, 0}, 0, true},
      {"another_request", reply, 8, {0, 0}, 5, false},
      {"no_budget", reply, std::nullopt, {0, 0}, 5, false},
      {"fallback_parser_too", with_surrogate, 7, {4, 1000}, 2, true},
  };
  McpLineParser p;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const McpLine got = parse(p, c.line, c.id, c.budget);
    ASSERT_EQ(got.end, McpLine::End::Parsed);
    EXPECT_EQ(got.value["result"]["tools"].size(), c.kept);
    EXPECT_EQ(got.usage.cut, c.cut);
    if (c.id == 7u) {
      EXPECT_LE(got.usage.bytes, c.budget.bytes);
    }
    // Everything else of the reply is kept.
    EXPECT_EQ(got.value["id"], 7);
  }
  const McpLine all = parse(p, reply, 7, {1000, 1000});
  EXPECT_EQ(all.value["result"]["nextCursor"], "c");
  EXPECT_EQ(all.value["jsonrpc"], "2.0");
  EXPECT_EQ(all.usage.items, 10u);
  EXPECT_EQ(all.usage.bytes, 5 * one_tool);
}

}  // namespace
}  // namespace pv
