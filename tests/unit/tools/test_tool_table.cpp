#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "providers/request_body.hpp"
#include "support/testkit.hpp"
#include "tools/permission_gate.hpp"
#include "tools/tool_definitions.hpp"
#include "tools/tool_labels.hpp"
#include "tools/tool_table.hpp"

using namespace pv;
namespace fs = std::filesystem;

namespace {

const std::string GOLDEN = std::string(PIVORA_SOURCE_DIR) + "/tests/fixtures/tools/tool_table.txt";

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Every argument object below is given to every tool, so a tool that reads a key it should
// not (or misses one it should read) changes a line of the record.
std::vector<Json> argument_sets() {
  return {
      Json::object(),
      {{"path", "~/exists.txt"}},
      {{"path", "new.txt"}},
      {{"path", "~"}},
      {{"path", 5}},
      {{"path", "~/.pivora/memory.md"}},
      {{"path", "~/.pivora/config.json"}},
      {{"from", "~/a"}, {"to", "~/b"}},
      {{"from", "~"}, {"to", "~/b"}},
      {{"from", "~/a"}, {"to", "~/.pivora/x"}},
      {{"query", "天气"}, {"dir", "~/.pivora"}},
      {{"command", "ls -la"}},
      {{"command", "rm -rf build"}},
      {{"command", "rm -rf /"}},
      {{"command", "rm " + repeat("x", 120)}},
      {{"command", "cat ~/.pivora/config.json"}},
      {{"command", "ls"}, {"cwd", "~/.pivora"}},
      {{"action", "write"}, {"text", "t"}},
      {{"action", "read"}},
      {{"url", "https://x"}},
      {{"target", "https://x"}},
      {{"script", repeat("脚", 121)}},
      {{"fact", repeat("记", 61)}},
      {{"name", "pdf"}},
      {{"steps", Json::array({{{"text", "a"}, {"status", "pending"}}})}},
      {{"region", "1,2,3,4"}},
      Json::array({"x"}),
  };
}

// A fixed text of the gate by its constant's name; every other text as it is, the temporary
// home folder written as $HOME.
struct Abbreviator {
  std::string home;
  std::string operator()(const std::string& text) const {
    const PermissionModeRow& plan = permission_mode_row(PermissionMode::Plan);
    const std::pair<std::string, const char*> known[] = {
        {std::string(OWN_DATA_DENIED_TEXT), "OWN_DATA_DENIED"},
        {std::string(MCP_DENIED_TEXT), "MCP_DENIED"},
        {refusal_text(plan, REFUSAL_REASON_SHELL), "PLAN_SHELL"},
        {refusal_text(plan, REFUSAL_REASON_CLIPBOARD), "PLAN_CLIPBOARD"},
        {refusal_text(plan, REFUSAL_REASON_TOOL), "PLAN_TOOL"},
        {refusal_text(plan, REFUSAL_REASON_MCP), "PLAN_MCP"},
    };
    for (const auto& [t, name] : known)
      if (text == t) return name;
    return replace_all(text, home, "$HOME");
  }
};

std::string decision_text(const PermissionDecision& d, const Abbreviator& abbreviate) {
  switch (d.kind) {
    case PermissionDecision::Kind::Allow: return "allow";
    case PermissionDecision::Kind::Ask: return "ask(" + abbreviate(d.text) + ")";
    case PermissionDecision::Kind::Deny: return "deny(" + abbreviate(d.text) + ")";
  }
  return "?";
}

// What the providers are sent for the built-in tools, and for every tool name (the built-in
// ones, an unknown one and an MCP one) under every argument set: the risk class, the activity
// label, the confirmation text and the gate's decision in each mode.
std::string record(const std::string& home) {
  const Abbreviator abbreviate{home};
  std::ostringstream out;
  const auto defs = tool_definitions();
  out << "# openai\n";
  for (const auto& t : openai_tools_json(defs)) out << json_dump(t) << "\n";
  out << "# anthropic\n";
  for (const auto& t : anthropic_tools_json(defs)) out << json_dump(t) << "\n";

  std::vector<std::string> names;
  for (const auto& d : defs) names.push_back(d.name);
  names.insert(names.end(), {"Read_file", "mcp__git__log", ""});
  const auto args = argument_sets();
  out << "# arguments | summary | confirm";
  for (const PermissionMode mode : ALL_PERMISSION_MODES) out << " | " << permission_mode_id(mode);
  out << "\n";
  for (const auto& name : names) {
    const RiskClass risk = tool_risk_class(name);
    out << "# " << name << " read_only=" << risk.read_only
        << " needs_confirm=" << risk.needs_confirm << "\n";
    // One line a call: arguments | label | confirmation text | decisions in the order of
    // the header line.
    for (const auto& a : args) {
      const auto confirm = confirm_text(name, a);
      out << json_dump(a) << " | " << abbreviate(tool_summary(name, a)) << " | "
          << (confirm ? abbreviate(*confirm) : "-");
      for (const PermissionMode mode : ALL_PERMISSION_MODES)
        out << " | " << decision_text(decide_permission(mode, name, a), abbreviate);
      out << "\n";
    }
  }
  return out.str();
}

}  // namespace

// The one record of how every tool is offered, labelled and judged. Set PIVORA_WRITE_GOLDEN=1
// to write it anew after a deliberate change, and read the difference.
TEST(ToolTable, OfferLabelsAndDecisionsMatchTheRecord) {
  pvtest::TempDir root;
  const std::string home = root / "home";
  fs::create_directories(home + "/.pivora");
  pvtest::ScopedEnv env;
  env.set("HOME", home).unset("USERPROFILE").unset("PIVORA_HOME");
  pvtest::write_file(home + "/exists.txt", "x");
  pvtest::write_file(home + "/.pivora/mcp.json",
                     R"({"servers": [{"name": "git", "command": "x", "trust": "ask"}]})");

  const std::string now = record(home);
  if (const char* w = std::getenv("PIVORA_WRITE_GOLDEN"); w != nullptr && std::string(w) == "1")
    pvtest::write_file(GOLDEN, now);
  const std::string expected = pvtest::read_file(GOLDEN);
  // Line by line, so a failure names the first line that differs.
  std::istringstream a(now), b(expected);
  std::string la, lb;
  int line = 0;
  while (true) {
    const bool more_a = static_cast<bool>(std::getline(a, la));
    const bool more_b = static_cast<bool>(std::getline(b, lb));
    ++line;
    if (!more_a && !more_b) break;
    ASSERT_EQ(more_a ? la : "<end>", more_b ? lb : "<end>") << "line " << line;
  }
}

// What a new row can get wrong without any other test noticing: a body missing or where the
// executor never calls it, a path argument its schema does not have (or a path in its schema
// it does not declare), a writing path on a tool that plan mode lets through, an argument
// check or an output notice reading a key the tool does not take.
TEST(ToolTable, EveryRowIsWhole) {
  std::vector<std::string_view> names;
  int in_agent = 0;
  for (const BuiltinTool& t : builtin_tools()) {
    SCOPED_TRACE(std::string(t.name));
    EXPECT_FALSE(t.name.empty());
    EXPECT_EQ(std::count(names.begin(), names.end(), t.name), 0) << "a second row of the name";
    names.push_back(t.name);
    EXPECT_FALSE(t.description.empty());
    EXPECT_NE(t.summary, nullptr);
    // The agent runs its one in-agent tool as the plan's.
    if (t.runs == ToolRuns::InAgent) ++in_agent;
    EXPECT_EQ(t.body == nullptr, t.runs == ToolRuns::InAgent);

    const Json schema = t.schema();
    const Json& props = schema.at("properties");
    const auto takes = [&](std::string_view key) {
      return props.contains(std::string(key)) && props.at(std::string(key)).at("type") == "string";
    };
    const auto declared = [&](std::string_view key) {
      return std::any_of(t.paths.begin(), t.paths.end(),
                         [&](const PathArg& p) { return p.key == key; });
    };
    for (const PathArg& p : t.paths) {
      EXPECT_TRUE(takes(p.key)) << p.key;
      EXPECT_FALSE((p.written || p.carried) && t.risk.read_only) << p.key;
    }
    for (const std::string_view key : builtin_path_keys())
      EXPECT_TRUE(!takes(key) || declared(key)) << key << " is a path elsewhere";
    // A reason to read the key files is only ever given for a path the row has.
    EXPECT_TRUE(t.config_unguarded.empty() || !t.paths.empty());

    EXPECT_TRUE(t.check != ArgCheck::ShellCommand || takes("command"));
    EXPECT_TRUE(t.check != ArgCheck::ClipboardWrite || takes("action"));
    const bool writes_path = std::any_of(t.paths.begin(), t.paths.end(), [](const PathArg& p) {
      return p.key == "path" && p.written;
    });
    EXPECT_TRUE(t.outputs != OutputKind::FileWritten || writes_path);
  }
  EXPECT_LE(in_agent, 1);
}
