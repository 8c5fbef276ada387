#pragma once
// The built-in tools, one row each: what the model is offered (name, Chinese description, JSON
// Schema), the body that runs the call, how the permission gate judges it and the texts the
// user sees about it. The definitions, the executor, the labels and the gate all read this
// table, so a new tool is one new row. The names are the keys by which the gate, the executor
// and the agent recognise a tool.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "store/permission_mode.hpp"

namespace pv {

class CallView;

// read_only: the tool only reads (plan mode allows it; it may point at the data folder).
// needs_confirm: ask mode asks even without a confirmation text. Unknown and MCP names are
// (false, true).
struct RiskClass {
  bool read_only = false;
  bool needs_confirm = true;
  bool operator==(const RiskClass&) const = default;
};

inline constexpr RiskClass READS{true, false};
inline constexpr RiskClass WRITES{false, false};
inline constexpr RiskClass WRITES_CONFIRMED{false, true};

// What a body knows of the call besides its arguments: the mode and whether the user
// confirmed it pick the shell sandbox of run_shell.
struct ToolRun {
  PermissionMode mode = PermissionMode::Ask;
  bool user_confirmed = false;
};

// Where a tool's call runs.
enum class ToolRuns {
  OnPool,    // the blocking pool, through dispatch_tool
  OnCaller,  // the caller's thread (the web tools, which wait on the network there)
  InAgent,   // the agent applies it itself; the executor never sees it (update_plan)
};

struct BuiltinTool {
  std::string_view name;
  std::string_view description;
  Json (*schema)();  // its keys in byte order, the order in which they are written
  ToolRuns runs = ToolRuns::OnPool;
  Result<std::string> (*body)(const Json& args, const ToolRun& run) = nullptr;  // none InAgent
  RiskClass risk = WRITES_CONFIRMED;
  bool accept_edits = false;   // accept-edits mode allows it without asking
  bool guards_config = false;  // a "path" naming the key or token files is refused, even to read
  bool guarded = true;         // the own-data guard looks at its arguments
  std::string_view carries{};  // the argument whose folder the call takes away (move, trash)
  std::string (*summary)(const Json& args) = nullptr;
  // The confirmation text, or nothing; a tool without one asks with its summary when its
  // risk class needs confirmation.
  std::optional<std::string> (*confirm)(const CallView& view) = nullptr;
};

// Every built-in tool, in the order they are offered (run_shell first, save_memory last).
std::span<const BuiltinTool> builtin_tools();

// The row of a name (exact, case-sensitive), or null for any other name.
const BuiltinTool* find_builtin_tool(std::string_view name);

}  // namespace pv
