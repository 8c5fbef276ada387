// The gate does in each mode what the mode's row says: a few representative calls per row,
// their expected decision worked out from the row's gate rule alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json.hpp"
#include "store/permission_mode.hpp"
#include "support/testkit.hpp"
#include "tools/call_view.hpp"
#include "tools/permission_gate.hpp"

using namespace pv;
namespace fs = std::filesystem;

namespace {

using K = PermissionDecision::Kind;

// What meets a call that changes something and has nothing else to it.
K changing(const ModeGate& g) {
  switch (g.changes) {
    case ModeChanges::Refused: return K::Deny;
    case ModeChanges::Asked: return K::Ask;
    case ModeChanges::Allowed: return K::Allow;
  }
  return K::Ask;
}

struct Probe {
  const char* what;
  const char* tool;
  Json args;
  K (*expected)(const ModeGate&);
};

// A home folder with the data folder in it, an existing file and an MCP server that asks.
class ModeRows : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string home = root_ / "home";
    fs::create_directories(home + "/.pivora");
    env_.set("HOME", home).unset("USERPROFILE").unset("PIVORA_HOME");
    pvtest::write_file(home + "/exists.txt", "x");
    pvtest::write_file(home + "/.pivora/mcp.json",
                       R"({"servers": [{"name": "git", "command": "x", "trust": "ask"}]})");
  }

  pvtest::TempDir root_;
  pvtest::ScopedEnv env_;
};

TEST_F(ModeRows, TheGateFollowsEachRowsRule) {
  const Probe probes[] = {
      {"a read", "read_file", {{"path", "~/exists.txt"}}, [](const ModeGate&) { return K::Allow; }},
      {"a reading command",
       "run_shell",
       {{"command", "cat exists.txt"}},
       [](const ModeGate&) { return K::Allow; }},
      {"an overwrite by a file tool",
       "write_file",
       {{"path", "~/exists.txt"}, {"content", "y"}},
       [](const ModeGate& g) { return g.edits_unasked ? K::Allow : changing(g); }},
      {"a changing command", "run_shell", {{"command", "rm -rf build"}}, changing},
      {"a catastrophic command",
       "run_shell",
       {{"command", "rm -rf /"}},
       [](const ModeGate& g) {
         if (g.changes == ModeChanges::Refused) return K::Deny;
         return g.catastrophic_asked ? K::Ask : K::Allow;
       }},
      {"a file tool's write into a protected location",
       "write_file",
       {{"path", "~/.bashrc"}, {"content", "y"}},
       [](const ModeGate& g) { return g.protected_writes_asked ? K::Ask : changing(g); }},
      {"an external tool that asks", "mcp__git__log", Json::object(), changing},
  };
  for (const PermissionModeRow& row : PERMISSION_MODES)
    for (const Probe& p : probes)
      EXPECT_EQ(decide_permission(row.mode, p.tool, p.args).kind, p.expected(row.gate))
          << row.id << ": " << p.what;
}

// A mode added as a row that refuses changes: the gate refuses with the row's own text and
// reason, lets reads through, and the user never stands behind its calls.
TEST_F(ModeRows, ANewRefusingRowRefusesWithItsOwnText) {
  const PermissionModeRow review{.mode = static_cast<PermissionMode>(std::size(PERMISSION_MODES)),
                                 .id = "review",
                                 .alias = "",
                                 .label = "审阅",
                                 .desc = "只看不改",
                                 .key = "6",
                                 .hint = "只看不改,改动一律拒绝",
                                 .needs_enable = false,
                                 .danger = false,
                                 .plans = false,
                                 .prompt = "当前=审阅:只看不改。",
                                 .refusal = "【审阅】{}没有执行。",
                                 .gate = {.changes = ModeChanges::Refused,
                                          .edits_unasked = false,
                                          .catastrophic_asked = false,
                                          .protected_writes_asked = false}};
  struct Case {
    const char* tool;
    Json args;
    std::string expected;  // the refusal's text, or empty for a call that runs
  };
  const Case cases[] = {
      {"write_file",
       {{"path", "~/notes.txt"}, {"content", "y"}},
       "【审阅】这个工具会改动文件或系统没有执行。"},
      {"run_shell", {{"command", "rm -rf build"}}, "【审阅】这条命令会改动系统没有执行。"},
      {"clipboard", {{"action", "write"}, {"text", "x"}}, "【审阅】写剪贴板没有执行。"},
      {"mcp__git__log", Json::object(), "【审阅】外部 MCP 工具调用没有执行。"},
      {"read_file", {{"path", "~/exists.txt"}}, ""},
      {"run_shell", {{"command", "cat exists.txt"}}, ""},
  };
  for (const Case& c : cases) {
    const PermissionDecision d = decide_permission(review, CallView(c.tool, c.args));
    if (c.expected.empty())
      EXPECT_EQ(d.kind, K::Allow) << c.tool << " " << c.args;
    else
      EXPECT_EQ(d, PermissionDecision::deny(c.expected)) << c.tool << " " << c.args;
  }
  EXPECT_FALSE(call_consented(review, true));
}

}  // namespace
