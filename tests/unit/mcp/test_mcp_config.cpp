#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "mcp/mcp_config.hpp"
#include "support/fifo.hpp"
#include "support/testkit.hpp"

using namespace pv;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// One server of each trust level, an unrecognised trust text and an invalid entry.
const char* const SERVERS = R"([
  {"name": "Blocked", "command": "npx", "trust": "deny"},
  {"name": "Files", "command": "npx", "trust": "trusted"},
  {"name": "git", "command": "npx", "trust": "ask"},
  {"name": "Odd", "command": "npx", "trust": "Trusted"},
  {"name": "Plain", "command": "npx"},
  {"name": "", "command": "npx", "trust": "trusted"}
])";

}  // namespace

TEST(ServerSlug, MakesIdsOfLowerCaseLettersDigitsAndSingleUnderscores) {
  struct Case {
    std::string name;
    std::string id;
  };
  const Case cases[] = {
      {"My Server", "my_server"},
      {"  GitHub--MCP  ", "github_mcp"},
      {"Fetch (web)", "fetch_web"},
      {"node-1.2", "node_12"},
      {"A_-_B", "a_b"},
      {"__x__", "x"},
      {"x\ty", "x_y"},
      {"Ünïcode", "ncode"},
      {"fs 文件", "fs"},
      {"文件助手", "server"},
      {"", "server"},
      {"a\u3000b", "a_b"},
      {"\u212Aelvin", "kelvin"},
  };
  for (const auto& c : cases) EXPECT_EQ(server_slug(c.name), c.id) << c.name;
}

TEST(ParseMcpServer, ReadsEntriesKeyByKey) {
  const auto s = parse_mcp_server(Json::parse(R"({
    "name": "  My Server ", "command": " npx ", "transport": "http",
    "args": ["-y", 3, null, "", "x"], "env": {"B": "2", "A": "1", "C": 3}, "trust": "trusted"})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "My Server");
  EXPECT_EQ(s->id, "my_server");
  EXPECT_EQ(s->command, "npx");
  EXPECT_EQ(s->args, (std::vector<std::string>{"-y", "", "x"}));
  EXPECT_EQ(s->env, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(s->trust, "trusted");

  struct Case {
    std::string entry;
    bool valid;
    std::string trust;
    std::size_t args;
  };
  const Case cases[] = {
      {R"({"name": "   ", "command": "x"})", false, "", 0},
      {R"({"name": "a", "command": 42})", false, "", 0},
      {R"({"name": "a"})", false, "", 0},
      {R"(["a", "x"])", false, "", 0},
      {R"({"name": "a", "command": "x", "args": "a b"})", true, "ask", 0},
      {R"({"name": "a", "command": "x", "trust": "Trusted"})", true, "ask", 0},
      {R"({"name": "a", "command": "x", "trust": " deny"})", true, "ask", 0},
      {R"({"name": "a", "command": "x", "trust": true})", true, "ask", 0},
      {R"({"name": "a", "command": "x", "trust": "deny"})", true, "deny", 0},
  };
  for (const auto& c : cases) {
    const auto p = parse_mcp_server(Json::parse(c.entry));
    ASSERT_EQ(p.has_value(), c.valid) << c.entry;
    if (p) {
      EXPECT_EQ(p->trust, c.trust) << c.entry;
      EXPECT_EQ(p->args.size(), c.args) << c.entry;
    }
  }
}

TEST(ReadMcpJson, ShapesAndBrokenFiles) {
  pvtest::TempHome home;
  const std::string path = home.data() + "/mcp.json";
  struct Case {
    std::string text;
    std::size_t entries;
    std::size_t servers;
    std::string warning_prefix;  // empty: no warning
  };
  const Case cases[] = {
      {R"({"servers": [{"name": "a", "command": "x"}, 5]})", 2, 1, ""},
      {R"([{"name": "a", "command": "x"}, {"name": "b", "command": "y"}])", 2, 2, ""},
      {R"({"servers": {"name": "a", "command": "x"}})", 0, 0, ""},
      {R"({"server": [{"name": "a", "command": "x"}]})", 0, 0, ""},
      {R"("text")", 0, 0, ""},
      {"null", 0, 0, ""},
      {"", 0, 0, "mcp.json 解析失败:"},
      {R"({"servers": [],})", 0, 0, "mcp.json 解析失败:"},
      {R"({"servers": []} x)", 0, 0, "mcp.json 解析失败:"},
      {"[{\"name\": \"\xff\", \"command\": \"x\"}]", 0, 0, "mcp.json 解析失败:"},
      {R"([{"name": "a", "command": "x", "args": )" + std::string(100000, '[') +
           std::string(100000, ']') + "}]",
       0, 0, "mcp.json 解析失败:nesting deeper than 512"},
  };
  for (const auto& c : cases) {
    pvtest::write_file(path, c.text);
    const McpJsonRead r = read_mcp_json();
    EXPECT_EQ(r.entries.size(), c.entries) << c.text;
    EXPECT_EQ(load_mcp_servers().size(), c.servers) << c.text;
    if (c.warning_prefix.empty()) {
      EXPECT_FALSE(r.warning) << c.text << " " << r.warning.value_or("");
    } else {
      ASSERT_TRUE(r.warning) << c.text;
      EXPECT_EQ(r.warning->rfind(c.warning_prefix, 0), 0u) << *r.warning;
      EXPECT_GT(r.warning->size(), c.warning_prefix.size());
    }
  }
  fs::remove(path);
  const McpJsonRead missing = read_mcp_json();
  EXPECT_TRUE(missing.entries.empty());
  EXPECT_FALSE(missing.warning);
}

TEST(ReadMcpJson, UnreadableFileWarnsSoThatItIsNotReplaced) {
  pvtest::TempHome home;
  fs::create_directories(home.data() + "/mcp.json");  // exists, cannot be read as a file
  const McpJsonRead r = read_mcp_json();
  ASSERT_TRUE(r.warning);
  EXPECT_EQ(r.warning->rfind("mcp.json 读取失败:", 0), 0u) << *r.warning;
  EXPECT_TRUE(load_mcp_servers().empty());
  fs::remove(home.data() + "/mcp.json");
  ASSERT_EQ(::mkfifo((home.data() + "/mcp.json").c_str(), 0600), 0);
  McpJsonRead fifo;
  EXPECT_TRUE(pvtest::returns_without_waiting_on_fifo(home.data() + "/mcp.json",
                                                      [&] { fifo = read_mcp_json(); }));
  EXPECT_EQ(fifo.warning.value_or("").rfind("mcp.json 读取失败:", 0), 0u)
      << fifo.warning.value_or("");
}

TEST(WriteMcpJson, WritesTheServersObjectPrettyAndSorted) {
  pvtest::TempHome home;
  const std::string path = home.data() + "/mcp.json";
  ASSERT_TRUE(write_mcp_json({}));
  EXPECT_EQ(pvtest::read_file(path), "{\n  \"servers\": []\n}");

  pvtest::write_file(path, R"({"other": 1, "servers": [
    {"trust": "ask", "note": "保留", "name": "a", "command": "x"}, 7]})");
  const McpJsonRead r = read_mcp_json();
  ASSERT_FALSE(r.warning);
  ASSERT_TRUE(write_mcp_json(r.entries));
  EXPECT_EQ(pvtest::read_file(path),
            "{\n  \"servers\": [\n    {\n      \"command\": \"x\",\n      \"name\": \"a\",\n"
            "      \"note\": \"保留\",\n      \"trust\": \"ask\"\n    },\n    7\n  ]\n}");

  // A bare array comes back in the object form.
  pvtest::write_file(path, R"([{"name": "b", "command": "y", "env": {}}])");
  ASSERT_TRUE(write_mcp_json(read_mcp_json().entries));
  EXPECT_EQ(Json::parse(pvtest::read_file(path)),
            Json::parse(R"({"servers": [{"name": "b", "command": "y", "env": {}}]})"));

  // Private, and no temporary file is left beside it.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(home.data())) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);
}

TEST(WriteMcpJson, FailureKeepsTheOldFileAndSaysWhy) {
  pvtest::TempHome home;
  fs::create_directories(home.data() + "/mcp.json/inside");  // a folder cannot be replaced
  const Status s = write_mcp_json({Json::object()});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().rfind("写 mcp.json 失败:", 0), 0u) << s.error();
  EXPECT_TRUE(fs::is_directory(home.data() + "/mcp.json/inside"));
}

TEST(FindMcpServer, FirstEntryWithTheIdWins) {
  pvtest::TempHome home;
  pvtest::write_file(home.data() + "/mcp.json", R"({"servers": [
    {"name": "My Server", "command": "first"}, {"name": "my-server", "command": "second"}]})");
  const auto s = find_mcp_server("my_server");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->command, "first");
  EXPECT_FALSE(find_mcp_server("other"));
  EXPECT_FALSE(find_mcp_server("My Server"));
}

TEST(ParseMcpToolName, SplitsAtTheFirstDoubleUnderscore) {
  struct Case {
    std::string name;
    std::optional<std::pair<std::string, std::string>> parts;
  };
  const Case cases[] = {
      {"mcp__git__log", std::pair<std::string, std::string>{"git", "log"}},
      {"mcp__a__b__c", std::pair<std::string, std::string>{"a", "b__c"}},
      {"mcp__a___b", std::pair<std::string, std::string>{"a", "_b"}},
      {"mcp__git", std::nullopt},
      {"mcp____log", std::nullopt},
      {"mcp__git__", std::nullopt},
      {"mcp__", std::nullopt},
      {"mcp_", std::nullopt},
      {"MCP__git__log", std::nullopt},
      {"run_shell", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto p = parse_mcp_tool_name(c.name);
    ASSERT_EQ(p.has_value(), c.parts.has_value()) << c.name;
    if (p) {
      EXPECT_EQ(p->id, c.parts->first) << c.name;
      EXPECT_EQ(p->tool, c.parts->second) << c.name;
    }
  }
}

TEST(McpTrustOf, TrustOfTheServerBehindAToolNameInBothShapes) {
  const std::string shapes[] = {SERVERS, std::string(R"({"servers": )") + SERVERS + "}"};
  for (const auto& shape : shapes) {
    pvtest::TempHome home;
    pvtest::write_file(home.data() + "/mcp.json", shape);
    struct Case {
      std::string name;
      std::string trust;
    };
    const Case cases[] = {
        {"mcp__blocked__run", "deny"},   {"mcp__files__read_file", "trusted"},
        {"mcp__git__log", "ask"},        {"mcp__odd__x", "ask"},
        {"mcp__plain__x", "ask"},        {"mcp__server__x", "unknown"},
        {"mcp__gone__x", "unknown"},     {"mcp__files", "unknown"},
        {"mcp__Files__read", "unknown"}, {"files__read", "unknown"},
    };
    for (const auto& c : cases)
      EXPECT_EQ(mcp_trust_of(c.name), c.trust) << c.name << " in " << shape;
  }
}

TEST(McpTrustOf, ReadsTheFileOnEveryCall) {
  pvtest::TempHome home;
  const std::string path = home.data() + "/mcp.json";
  EXPECT_EQ(mcp_trust_of("mcp__git__log"), "unknown");
  pvtest::write_file(path, R"([{"name": "git", "command": "x", "trust": "trusted"}])");
  EXPECT_EQ(mcp_trust_of("mcp__git__log"), "trusted");
  pvtest::write_file(path, R"([{"name": "git", "command": "x", "trust": "deny"}])");
  EXPECT_EQ(mcp_trust_of("mcp__git__log"), "deny");
  pvtest::write_file(path, "[{");
  EXPECT_EQ(mcp_trust_of("mcp__git__log"), "unknown");
}

TEST(FindMcpServer, ParsedOncePerVersionOfTheFileYetEveryEditIsSeen) {
  pvtest::TempHome home;
  const std::string path = home.data() + "/mcp.json";
  // Edits of the same size, in place, one right after another (within one tick of the file
  // system's clock) and after the file had time to be trusted to the cache.
  const std::string trusted = R"([{"name": "git", "command": "x", "trust": "trusted"}])";
  const std::string denied = R"([{"name": "git", "command": "y", "trust": "deny"   }])";
  ASSERT_EQ(trusted.size(), denied.size());
  for (const bool settled : {false, true}) {
    SCOPED_TRACE(settled ? "settled" : "right away");
    pvtest::write_file(path, trusted);
    if (settled) std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_TRUE(find_mcp_server("git"));
    EXPECT_EQ(find_mcp_server("git")->command, "x");
    pvtest::write_file(path, denied);
    EXPECT_EQ(find_mcp_server("git")->command, "y");
    EXPECT_EQ(mcp_trust_of("mcp__git__log"), "deny");
  }
  fs::remove(path);
  EXPECT_FALSE(find_mcp_server("git"));
  // Another data folder is another file.
  pvtest::write_file(path, trusted);
  ASSERT_TRUE(find_mcp_server("git"));
  pvtest::TempHome other;
  EXPECT_FALSE(find_mcp_server("git"));
}

TEST(McpLog, AppendsOneCompactLinePerEventWithoutEnvironmentValues) {
  pvtest::TempHome home;
  pvtest::write_file(home.data() + "/mcp.json", R"([
    {"name": "gh", "command": "x", "env": {"GITHUB_TOKEN": "ghp_secret123", "DEBUG": "1"}}])");
  mcp_log({{"event", "mcp_server_spawned"}, {"server", "gh"}, {"pid", 42}});
  mcp_log({{"event", "mcp_tool_call_failed"},
           {"server", "gh"},
           {"tool", "t"},
           {"error", "spawn failed: bad token ghp_secret123 (code 1)"}});
  const std::string text = pvtest::read_file(home.data() + "/mcp.log.jsonl");
  EXPECT_EQ(text.find("ghp_secret123"), std::string::npos) << text;
  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(text.back(), '\n');
  const std::string first_prefix =
      R"({"entry":{"event":"mcp_server_spawned","pid":42,"server":"gh"},"ts":")";
  EXPECT_EQ(lines[0].rfind(first_prefix, 0), 0u) << lines[0];
  const Json second = Json::parse(lines[1]);
  EXPECT_EQ(second["entry"]["error"], "spawn failed: bad token *** (code 1)");
  EXPECT_EQ(second["entry"]["tool"], "t");
  EXPECT_EQ(second.size(), 2u);
  EXPECT_EQ(second["ts"].get<std::string>().size(), 16u);  // yyyy-MM-dd HH:mm
}

TEST(McpLog, ConcurrentLinesNeverInterleaveAndFailuresAreSilent) {
  pvtest::TempHome home;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i)
        mcp_log({{"event", "mcp_server_unavailable"},
                 {"server", std::to_string(t)},
                 {"error", std::string(2000, static_cast<char>('a' + t))}});
    });
  for (auto& th : threads) th.join();
  const auto lines = lines_of(pvtest::read_file(home.data() + "/mcp.log.jsonl"));
  ASSERT_EQ(lines.size(), 200u);
  for (const auto& l : lines) {
    const Json j = Json::parse(l);
    EXPECT_EQ(j["entry"]["error"].get<std::string>().size(), 2000u);
  }

  pvtest::TempHome other;
  fs::create_directories(other.data() + "/mcp.log.jsonl");  // cannot be opened for appending
  mcp_log({{"event", "mcp_server_spawned"}});
  EXPECT_TRUE(fs::is_directory(other.data() + "/mcp.log.jsonl"));
}
