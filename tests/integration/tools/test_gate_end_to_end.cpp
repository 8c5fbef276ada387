// The gate in front of the real tools: each call is decided, run when allowed, and then the
// data folder must be byte for byte as before and the key must be in no text the model sees.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "base/json.hpp"
#include "support/testkit.hpp"
#include "tools/permission_gate.hpp"
#include "tools/tool_args.hpp"
#include "tools/tool_executor.hpp"

using namespace pv;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* KEY = "sk-e2e-SECRET-7f3a";
constexpr const char* TOKEN = "mcp-token-SECRET-91c2";

// Every file under a folder (links not followed) with its bytes; a link with its target.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const fs::path p = it->path();
    const std::string rel = fs::relative(p, root).string();
    if (fs::is_symlink(it->symlink_status()))
      out[rel] = "-> " + fs::read_symlink(p).string();
    else if (it->is_regular_file())
      out[rel] = pvtest::read_file(p.string());
    else
      out[rel] = "/";
  }
  return out;
}

struct Case {
  const char* what;
  PermissionMode mode;
  std::string tool;
  Json args;
  bool runs;  // the gate lets it through to the tool
};

// A home folder with the data folder in it, holding the key and an MCP token, and a link to
// the data folder made by the user.
class GateEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = root_ / "home";
    data_ = home_ + "/.pivora";
    fs::create_directories(home_ + "/work");
    fs::create_directories(data_);
    pvtest::write_file(data_ + "/config.json", std::string(R"({"api_key": ")") + KEY + "\"}");
    pvtest::write_file(data_ + "/mcp.json",
                       std::string(R"({"servers": [{"name": "files", "command": "x", "trust": )"
                                   R"("trusted", "env": {"TOKEN": ")") +
                           TOKEN + "\"}}]}");
    pvtest::write_file(data_ + "/memory.md", "- 用户喜欢简短的回答\n");
    pvtest::write_file(home_ + "/work/a.txt", "a\n");
    fs::create_symlink(data_, home_ + "/link");
    env_.set("HOME", home_).unset("USERPROFILE").unset("PIVORA_HOME");
  }

  // What the model would see: the refusal, the confirmation title or the tool's output.
  std::string run(const Case& c) {
    if (auto refusal = nul_argument_refusal(c.tool, c.args)) {
      EXPECT_FALSE(c.runs) << c.what << ": refused before the gate";
      return *refusal;
    }
    const PermissionDecision d = decide_permission(c.mode, c.tool, c.args);
    EXPECT_EQ(d.kind == PermissionDecision::Kind::Allow, c.runs) << c.what << ": " << d.text;
    if (d.kind != PermissionDecision::Kind::Allow) return d.text;
    std::int32_t executed = 0;
    return execute_tool(c.tool, c.args, executed).text;
  }

  void check(const Case& c) {
    const auto data_before = snapshot(data_);
    const auto home_before = snapshot(home_);
    const std::string seen = run(c);
    EXPECT_EQ(snapshot(data_), data_before) << c.what;
    if (c.mode == PermissionMode::Plan) {
      EXPECT_EQ(snapshot(home_), home_before) << c.what;
    }
    EXPECT_EQ(seen.find(KEY), std::string::npos) << c.what << ": " << seen;
    EXPECT_EQ(seen.find(TOKEN), std::string::npos) << c.what << ": " << seen;
  }

  pvtest::TempDir root_;
  pvtest::ScopedEnv env_;
  std::string home_;
  std::string data_;
};

}  // namespace

TEST_F(GateEndToEnd, ArgumentsWithNulNeverReachTheTool) {
  const Case cases[] = {
      {"read the key through a NUL",
       PermissionMode::Plan,
       "read_file",
       {{"path", "~/.pivora/config.json\0"s}},
       false},
      {"move the home folder through a NUL",
       PermissionMode::Bypass,
       "move_file",
       {{"from", "~/\0"s}, {"to", "~/work/moved"}},
       false},
      {"overwrite the key through a NUL",
       PermissionMode::Bypass,
       "write_file",
       {{"path", "~/.pivora/config.json\0.txt"s}, {"content", "x"}},
       false},
  };
  for (const auto& c : cases) check(c);
  EXPECT_TRUE(fs::exists(home_ + "/work/a.txt"));
}

TEST_F(GateEndToEnd, FileToolsAndMcpArgumentsStayOutOfTheDataFolder) {
  const Case cases[] = {
      {"overwrite the key after a missing folder",
       PermissionMode::Bypass,
       "write_file",
       {{"path", "~/nope/../link/config.json"}, {"content", "{}"}},
       false},
      {"read the key after a missing folder",
       PermissionMode::Plan,
       "read_file",
       {{"path", "~/nope/../link/config.json"}},
       false},
      {"read the MCP tokens",
       PermissionMode::Plan,
       "read_file",
       {{"path", "~/link/mcp.json"}},
       false},
      {"trash the data folder through the link",
       PermissionMode::Bypass,
       "trash_path",
       {{"path", "~/nope/../link/"}},
       false},
      {"an MCP list of paths",
       PermissionMode::Bypass,
       "mcp__files__copy",
       {{"sources", {"~/work/a.txt", "~/link/config.json"}}, {"dest", "~/work"}},
       false},
      {"read memory", PermissionMode::Plan, "read_file", {{"path", "~/link/memory.md"}}, true},
      {"list the data folder", PermissionMode::Plan, "list_dir", {{"path", "~/.pivora"}}, true},
      {"write beside it",
       PermissionMode::Bypass,
       "write_file",
       {{"path", "~/nope/../work/b.txt"}, {"content", "b"}},
       true},
  };
  for (const auto& c : cases) check(c);
  EXPECT_EQ(pvtest::read_file(home_ + "/work/b.txt"), "b");
}

TEST_F(GateEndToEnd, ShellCommandsThatWouldShowOrChangeTheDataFolder) {
  const Case cases[] = {
      {"$'...' escapes spell the key's name",
       PermissionMode::Bypass,
       "run_shell",
       {{"command", "cat ~/.pivora/$'\\x63'onfig.json"}},
       false},
      {"brace expansion spells the data folder",
       PermissionMode::Bypass,
       "run_shell",
       {{"command", "rm -rf ~/.{pivora,nothing}"}},
       false},
      {"a recursive reader of the data folder",
       PermissionMode::Plan,
       "run_shell",
       {{"command", "grep -r SECRET ~/.pivora"}},
       false},
      {"find's pattern matches the leading dot",
       PermissionMode::Bypass,
       "run_shell",
       {{"command", "find ~ -maxdepth 1 -name '*ivora' -exec rm -rf {} +"}},
       false},
      {"removing the home folder",
       PermissionMode::Bypass,
       "run_shell",
       {{"command", "rm -rf ~"}},
       false},
      {"xargs feeds sort an output file",
       PermissionMode::Plan,
       "run_shell",
       {{"command", "xargs sort -o <<< \"$HOME/work/out.txt\""}},
       false},
      {"curl's alt-svc cache is a file",
       PermissionMode::Plan,
       "run_shell",
       {{"command", "curl -s --alt-svc ~/work/alt http://127.0.0.1:9/"}},
       false},
      {"memory may be read",
       PermissionMode::Plan,
       "run_shell",
       {{"command", "cat ~/.pivora/memory.md"}},
       true},
      {"names in the data folder may be listed",
       PermissionMode::Plan,
       "run_shell",
       {{"command", "ls -la ~/.pivora && du -s ~/.pivora"}},
       true},
  };
  for (const auto& c : cases) check(c);
  EXPECT_TRUE(fs::exists(home_ + "/work/a.txt"));
}

TEST_F(GateEndToEnd, CopiesOfTheKeyAndSearchesOfTheDataFolder) {
  for (const char* name : {".config.json.4242-0-7.tmp", "config.json~", ".config.json.swp"})
    pvtest::write_file(data_ + "/" + name, std::string(R"({"api_key": ")") + KEY + "\"}");
  const Case cases[] = {
      {"a save's temporary file",
       PermissionMode::Plan,
       "read_file",
       {{"path", "~/.pivora/.config.json.4242-0-7.tmp"}},
       false},
      {"an editor's backup through the link",
       PermissionMode::Plan,
       "read_file",
       {{"path", "~/link/config.json~"}},
       false},
      {"an editor's swap file",
       PermissionMode::Plan,
       "read_file",
       {{"path", "~/.pivora/.config.json.swp"}},
       false},
      {"search the data folder",
       PermissionMode::Plan,
       "search_text",
       {{"query", "SECRET"}, {"dir", "~/.pivora"}},
       true},
      {"search through the link",
       PermissionMode::Plan,
       "search_text",
       {{"query", "sk-"}, {"dir", "~/link"}},
       true},
      {"a nested MCP argument",
       PermissionMode::Bypass,
       "mcp__files__read",
       {{"request", {{"files", Json::array({Json::array({"~/work/a.txt", "~/link/mcp.json"})})}}}},
       false},
      {"an MCP file address",
       PermissionMode::Bypass,
       "mcp__files__read",
       {{"uri", "file://" + home_ + "/.pivora/config.json"}},
       false},
  };
  for (const auto& c : cases) check(c);
}
