// The MCP configuration commands on mcp.json: rows as stored, saving with the command line
// split at white space, replacing and removing by name, and refusing to rewrite a broken file.

#include <gtest/gtest.h>

#include "mcp/mcp_commands.hpp"
#include "mcp/mcp_config.hpp"
#include "store/data_dir.hpp"
#include "support/testkit.hpp"

namespace pv {
namespace {

// Each test gets its own TempHome, so data_path resolves mcp.json inside a fresh data directory,
// as config_path in the listing shows.
class McpCommandsTest : public ::testing::Test {
 protected:
  std::string path() const { return data_path("mcp.json"); }
  void write(const std::string& text) const { pvtest::write_file(path(), text); }
  Json file() const { return Json::parse(pvtest::read_file(path())); }

  pvtest::TempHome home;
};

TEST_F(McpCommandsTest, ListShowsEveryEntryAsStored) {
  write(R"({"other": 1, "servers": [
    {"name": " fs ", "command": "npx", "args": "a b", "trust": "Trusted"},
    {"name": 5, "command": "x"},
    {"name": "ok", "command": "node", "args": ["s.js", 3]},
    "not an object",
    {"name": "notrust", "command": "  "}
  ]})");
  // Rows come back as stored: the name keeps its spaces, a non-string name shows as empty, a
  // missing trust shows as ask, and a non-object entry still yields a row with empty fields.
  const Json list = to_json(list_mcp_servers());
  // valid is false when the name is empty or the command is blank, e.g. the command of two spaces,
  // which is still listed as stored.
  EXPECT_EQ(
      list,
      (Json{
          {"config_error", nullptr},
          {"config_path", home.data() + "/mcp.json"},
          {"servers",
           {{{"args", "a b"},
             {"command", "npx"},
             {"name", " fs "},
             {"trust", "Trusted"},
             {"valid", true}},
            {{"args", nullptr}, {"command", "x"}, {"name", ""}, {"trust", "ask"}, {"valid", false}},
            {{"args", {"s.js", 3}},
             {"command", "node"},
             {"name", "ok"},
             {"trust", "ask"},
             {"valid", true}},
            {{"args", nullptr}, {"command", ""}, {"name", ""}, {"trust", "ask"}, {"valid", false}},
            {{"args", nullptr},
             {"command", "  "},
             {"name", "notrust"},
             {"trust", "ask"},
             {"valid", false}}}}}));
  // config_error sorts first, which puts it right after the opening brace, at index 1.
  EXPECT_EQ(json_dump(list).find("\"config_error\""), 1u);  // keys in byte order
}

TEST_F(McpCommandsTest, ListOfAMissingOrBrokenFile) {
  McpListResult missing = list_mcp_servers();
  EXPECT_FALSE(missing.config_error);
  EXPECT_TRUE(missing.servers.empty());
  // Listing a missing file reports no error and does not create the file.
  EXPECT_FALSE(pvtest::exists(path()));

  // A trailing comma makes the file broken, and the error text starts with the parse-failure
  // prefix.
  write(R"({"servers": [],})");
  McpListResult broken = list_mcp_servers();
  ASSERT_TRUE(broken.config_error);
  EXPECT_TRUE(broken.config_error->starts_with("mcp.json 解析失败:")) << *broken.config_error;
  EXPECT_TRUE(broken.servers.empty());
}

TEST_F(McpCommandsTest, SaveSplitsTheCommandLineAndStoresSixMembers) {
  struct Case {
    std::string command, args, trust;
    std::string stored_command;
    std::vector<std::string> stored_args;
    std::string stored_trust;
  };
  // The command line and the args field are split on Unicode white space, including U+00A0 and
  // U+3000. The first token becomes command, and the rest, followed by the args tokens, become
  // args. Quotes have no special meaning, so a quoted path with a space is cut at the space. Trust
  // is trimmed and kept only if it is exactly ask, trusted or deny; Trusted, Deny and empty fall
  // back to ask.
  const Case cases[] = {
      {"npx -y server-fs D:/docs", "", "ask", "npx", {"-y", "server-fs", "D:/docs"}, "ask"},
      {"uvx tool-x", "--port  8080", " trusted ", "uvx", {"tool-x", "--port", "8080"}, "trusted"},
      {"\"C:/Program Files/x.exe\" ~/a",
       "",
       "deny",
       "\"C:/Program",
       {"Files/x.exe\"", "~/a"},
       "deny"},
      {"node\u00a0a.js\u3000b", " \t ", "Trusted", "node", {"a.js", "b"}, "ask"},
      {"  srv  ", "", "", "srv", {}, "ask"},
      {"srv", "", "Deny", "srv", {}, "ask"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Each case saves under the same trimmed name one, so it replaces the previous case's entry
    // and the file keeps a single server.
    Result<McpListResult> saved = save_mcp_server(" one ", c.command, c.args, c.trust);
    ASSERT_TRUE(saved) << saved.error();
    const Json servers = file()["servers"];
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0], (Json{{"args", c.stored_args},
                                {"command", c.stored_command},
                                {"env", Json::object()},
                                {"name", "one"},
                                {"transport", "stdio"},
                                {"trust", c.stored_trust}}));
    ASSERT_EQ(saved->servers.size(), 1u);
    EXPECT_EQ(saved->servers[0].name, "one");
    EXPECT_TRUE(saved->servers[0].valid);
  }
}

TEST_F(McpCommandsTest, SaveRefusesEmptyNameOrCommandWithoutTouchingTheFile) {
  // The name is checked first and trimmed by the Unicode white-space rule, so an ideographic space
  // alone counts as empty; neither refusal creates the file.
  EXPECT_EQ(save_mcp_server(" \u3000", "", "", "ask").error(), "名字不能为空");
  EXPECT_EQ(save_mcp_server("fs", " \t", "x", "ask").error(), "启动命令不能为空");
  EXPECT_FALSE(pvtest::exists(path()));
}

TEST_F(McpCommandsTest, SaveReplacesTheFirstEntryOfThatNameOrAppends) {
  write(R"([{"name": "fs", "command": "old", "env": {"TOKEN": "t"}, "note": 1},
            {"name": " fs ", "command": "spaced"},
            {"name": "fs", "command": "second"}])");
  // Stored names are not trimmed: only the first entry named exactly fs matches, while " fs " and
  // the later fs entry stay untouched.
  ASSERT_TRUE(save_mcp_server("  fs ", "new", "", "trusted"));
  Json servers = file()["servers"];
  ASSERT_EQ(servers.size(), 3u);
  // What the form shows is replaced; the environment (a token set by hand) and hand-added keys
  // stay.
  EXPECT_EQ(servers[0], (Json{{"args", Json::array()},
                              {"command", "new"},
                              {"env", {{"TOKEN", "t"}}},
                              {"name", "fs"},
                              {"note", 1},
                              {"transport", "stdio"},
                              {"trust", "trusted"}}));
  EXPECT_EQ(servers[1], (Json{{"command", "spaced"}, {"name", " fs "}}));
  EXPECT_EQ(servers[2]["command"], "second");
  // A bare-array file is now in the object form.
  EXPECT_TRUE(file().is_object());

  // Matching is case-sensitive, so FS appends a fourth entry.
  ASSERT_TRUE(save_mcp_server("FS", "upper", "", "ask"));
  servers = file()["servers"];
  ASSERT_EQ(servers.size(), 4u);
  EXPECT_EQ(servers[3]["name"], "FS");
  // An existing transport is kept rather than reset to stdio, and a missing env is added as an
  // empty object.
  write(R"([{"name": "bare", "command": "old", "transport": "custom"}])");
  ASSERT_TRUE(save_mcp_server("bare", "new x", "", "deny"));
  EXPECT_EQ(file()["servers"][0], (Json{{"args", {"x"}},
                                        {"command", "new"},
                                        {"env", Json::object()},
                                        {"name", "bare"},
                                        {"transport", "custom"},
                                        {"trust", "deny"}}));
}

TEST_F(McpCommandsTest, RemoveDropsEveryEntryOfThatNameAndKeepsTheRest) {
  write(R"({"servers": [{"name": "fs", "command": "a"}, {"name": 7}, {"name": "fs", "command": "b"},
                        {"name": "keep", "command": "c"}], "extra": true})");
  // FS matches none of the entries, since matching is case-sensitive.
  EXPECT_EQ(remove_mcp_server("FS").error(), "没有这个 MCP server");
  Result<McpListResult> removed = remove_mcp_server(" fs ");
  ASSERT_TRUE(removed) << removed.error();
  // Both fs entries go, the entry with a numeric name stays, and the rewritten file holds only the
  // servers array.
  EXPECT_EQ(file(), (Json{{"servers", {{{"name", 7}}, {{"command", "c"}, {"name", "keep"}}}}}));
  ASSERT_EQ(removed->servers.size(), 2u);
  EXPECT_EQ(removed->servers[1].name, "keep");

  ASSERT_TRUE(remove_mcp_server("keep"));
  // An empty name matches only an entry stored with an empty name.
  EXPECT_EQ(remove_mcp_server("").error(), "没有这个 MCP server");
  EXPECT_EQ(remove_mcp_server("x").error(), "没有这个 MCP server");
  write(R"({"servers": [{"name": "", "command": "x"}]})");
  ASSERT_TRUE(remove_mcp_server("  "));
  // The rewritten file is pretty-printed with a two-space indent and no final line break.
  EXPECT_EQ(pvtest::read_file(path()), "{\n  \"servers\": []\n}");
}

TEST_F(McpCommandsTest, BrokenFileIsNeverRewritten) {
  // An empty file, a trailing comma and an invalid UTF-8 byte all count as broken.
  for (const std::string& text :
       {std::string(""), std::string(R"({"servers": [],})"), std::string("[\xff]")}) {
    SCOPED_TRACE(text);
    write(text);
    Result<McpListResult> saved = save_mcp_server("fs", "npx x", "", "ask");
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("mcp.json 解析失败:")) << saved.error();
    EXPECT_TRUE(saved.error().ends_with(";请先修复或删除 mcp.json")) << saved.error();
    Result<McpListResult> removed = remove_mcp_server("fs");
    ASSERT_FALSE(removed);
    // Save and remove report the same text, and the file keeps its exact bytes.
    EXPECT_EQ(removed.error(), saved.error());
    EXPECT_EQ(pvtest::read_file(path()), text);
  }
}

}  // namespace
}  // namespace pv
