// The gate does in each mode what the mode's row says: a few representative calls per row,
// their expected decision worked out from the row's gate rule alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json.hpp"
#include "store/permission_mode.hpp"
#include "support/testkit.hpp"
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

}  // namespace
