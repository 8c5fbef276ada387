// Exported MCP tool names, result texts, configuration fingerprints, a server's PATH and the
// reading of mcp.pids.

#include <gtest/gtest.h>

#include "mcp/mcp_config.hpp"
#include "mcp/mcp_connection.hpp"
#include "mcp/mcp_tools.hpp"
#include "support/testkit.hpp"

namespace pv {
namespace {

TEST(McpToolNames, ExportedNamesKeepSafeCharactersAndStayWithinSixtyFourCharacters) {
  struct Case {
    const char* id;
    std::string listed;
    std::string exported;
  };
  const Case cases[] = {
      {"fs", "read.file", "mcp__fs__read_file"},
      {"fs", "read_file-2", "mcp__fs__read_file-2"},
      {"fs", "a b/c:d", "mcp__fs__a_b_c_d"},
      // One '_' per character, whatever its length in UTF-8; runs are not merged.
      {"fs", "读文件", "mcp__fs_____"},
      {"fs", "é..", "mcp__fs_____"},
      {"fs", "", "mcp__fs__tool"},
      {"srv", std::string(54, 'x'), "mcp__srv__" + std::string(54, 'x')},
      // Longer than 64: the first 55 characters, '_' and 8 hex digits of the FNV-1a hash.
      {"srv", std::string(55, 'x'), "mcp__srv__" + std::string(45, 'x') + "_8635871f"},
      {"fs", "a_very_long_tool_name_that_goes_on_and_on_beyond_the_limit_of_names",
       "mcp__fs__a_very_long_tool_name_that_goes_on_and_on_beyo_f82e6c9f"},
      {"srv",
       [] {
         std::string s;
         for (int i = 0; i < 30; ++i) s += "工具";
         return s;
       }(),
       "mcp__srv__" + std::string(45, '_') + "_4f37c721"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listed);
    const std::string exported = mcp_exported_name(c.id, c.listed);
    EXPECT_EQ(exported, c.exported);
    EXPECT_LE(exported.size(), MCP_TOOL_NAME_MAX);
    // The cut leaves the id intact.
    const std::optional<McpToolName> parsed = parse_mcp_tool_name(exported);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->id, c.id);
  }
}

TEST(McpToolNames, IdsTooLongForToolNamesAreRecognised) {
  EXPECT_TRUE(mcp_server_id_fits(std::string(41, 'a')));   // 48 + 16 = 64
  EXPECT_FALSE(mcp_server_id_fits(std::string(42, 'a')));  // 15 left
  EXPECT_TRUE(mcp_server_id_fits("fs"));
}

TEST(McpToolNames, FirstListedToolKeepsAnExportedNameTheLaterIsLeftOut) {
  const std::vector<Json> tools = {
      {{"name", "read.file"}}, {{"name", 5}},        "not an object",      {{"description", "x"}},
      {{"name", "read_file"}}, {{"name", "读文件"}}, {{"name", "讀檔案"}}, {{"name", "write"}},
  };
  const McpExportedTools names = mcp_tool_names("fs", tools);
  std::vector<std::string> kept, listed, left_out;
  std::vector<std::size_t> index;
  for (const McpExportedTool& t : names.kept) {
    kept.push_back(t.exported);
    listed.push_back(t.listed);
    index.push_back(t.index);
  }
  for (const McpExportedTool& t : names.duplicates) left_out.push_back(t.listed);
  EXPECT_EQ(kept,
            (std::vector<std::string>{"mcp__fs__read_file", "mcp__fs_____", "mcp__fs__write"}));
  EXPECT_EQ(listed, (std::vector<std::string>{"read.file", "读文件", "write"}));
  EXPECT_EQ(index, (std::vector<std::size_t>{0, 5, 7}));
  EXPECT_EQ(left_out, (std::vector<std::string>{"read_file", "讀檔案"}));
}

TEST(McpCallResults, BodyAndStatusForTheModel) {
  struct Case {
    Json result;
    std::string body;
    std::string status;
  };
  const Case cases[] = {
      {{{"content", {{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}}},
        {"isError", true}},
       "a\nb",
       "error"},
      {{{"content", {{{"type", "text"}, {"text", "x"}}}}, {"isError", "true"}}, "x", "ok"},
      {{{"content", {{{"type", "text"}, {"text", ""}}}}, {"isError", false}}, "", "ok"},
      {{{"content", Json::array()}, {"isError", true}},
       R"({"content":[],"isError":true})",
       "error"},
      {{{"content", "text"}}, R"({"content":"text"})", "ok"},
      {{{"structured", 1}}, R"({"structured":1})", "ok"},
      {{{"content", {{{"type", "image"}, {"data", "AA=="}}, "bare", {{"text", 5}}}}},
       "{\"data\":\"AA==\",\"type\":\"image\"}\n\"bare\"\n{\"text\":5}",
       "ok"},
      {Json(nullptr), "null", "ok"},
      {Json::array({1, 2}), "[1,2]", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json_dump(c.result));
    EXPECT_EQ(mcp_call_body(c.result), c.body);
    EXPECT_EQ(mcp_call_status(c.result), c.status);
  }
}

McpServerConfig config(std::vector<std::string> args,
                       std::vector<std::pair<std::string, std::string>> env,
                       std::string trust = "ask", std::string name = "n") {
  return McpServerConfig{name, "n", "npx", std::move(args), std::move(env), std::move(trust)};
}

TEST(McpFingerprint, HoldsCommandArgsEnvAndTrustButNotTheName) {
  const McpServerConfig base = config({"-y", "srv"}, {{"A", "1"}, {"B", "2"}});
  EXPECT_EQ(mcp_fingerprint(base),
            R"({"args":["-y","srv"],"command":"npx","env":[["A","1"],["B","2"]],"trust":"ask"})");
  EXPECT_EQ(mcp_fingerprint(config({"-y", "srv"}, {{"A", "1"}, {"B", "2"}}, "ask", "Other")),
            mcp_fingerprint(base));
  for (const McpServerConfig& other :
       {config({"-y", "srv"}, {{"A", "1"}, {"B", "2"}}, "trusted"),
        config({"-y", "srv2"}, {{"A", "1"}, {"B", "2"}}), config({"-y", "srv"}, {{"A", "1"}}),
        config({"-y", "srv"}, {{"A", "1"}, {"B", "3"}})}) {
    EXPECT_NE(mcp_fingerprint(other), mcp_fingerprint(base));
  }
}

TEST(McpServerPath, FixedFoldersThenTheInheritedPath) {
  pvtest::TempDir dir;
  pvtest::ScopedEnv env;
  env.set("HOME", "/h").unset("USERPROFILE");
  const std::string fixed =
      "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/opt/homebrew/sbin:/h/.local/bin:/h/.cargo/"
      "bin:"
      "/h/.bun/bin:/h/.volta/bin:/h/.npm-global/bin";
  env.set("PATH", "/a:/b;c");
  EXPECT_EQ(mcp_server_path(), fixed + ":/a:/b;c");
  env.set("PATH", "");
  EXPECT_EQ(mcp_server_path(), fixed);
  env.unset("PATH");
  EXPECT_EQ(mcp_server_path(), fixed);
}

TEST(McpPidFile, LinesAreSigned32BitNumbers) {
  EXPECT_EQ(parse_mcp_pids("123\n  456  \nabc\n\n-7\n99999999999\n+8\r\n2147483647\n2147483648\n"
                           "-2147483648\n1 2\n--3\n+-4\n0x10\n12a\n\t9\t"),
            (std::vector<std::int32_t>{123, 456, -7, 8, 2147483647, -2147483648, 9}));
  EXPECT_TRUE(parse_mcp_pids("").empty());
}

}  // namespace
}  // namespace pv
