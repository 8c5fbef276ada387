#pragma once
// The built-in tools, one row each: what the model is offered (name, Chinese description, JSON
// Schema), the body that runs the call, how the permission gate judges it and the texts the
// user sees about it. The definitions, the executor, the labels, the gate and the agent look a
// call's row up by its name and take every decision about the tool from the row, so a new
// tool is one new row.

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
// confirmed it pick the shell sandbox of run_shell; the mode tells the writing file tools
// which places a link may not lead them into.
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

// An argument that names a path. Every one is judged by the own-data guard.
struct PathArg {
  std::string_view key;
  bool written = false;  // the call writes there: a write into a protected location asks
  bool carried = false;  // the call takes it away with its folder (move, trash)
};

inline constexpr PathArg PATH_ARG[] = {{.key = "path"}};
inline constexpr std::span<const PathArg> NO_PATHS{};

// What the gate reads in a call's arguments besides the row's risk class.
enum class ArgCheck {
  None,
  // "command" is a bash command line: plan mode allows it only when it reads, auto mode asks
  // before a catastrophic one, the own-data guard reads its words, the confirmation card shows
  // it line by line and the chat notes a missing sandbox before the first one runs.
  ShellCommand,
  ClipboardWrite,  // "action": "write" changes the clipboard, which plan mode refuses
};

// What a successful call shows in the chat besides its tool message.
enum class OutputKind {
  None,
  FileWritten,  // an "output" card for the file its "path" names
  Screenshot,   // an "output" card for the image its result's first line names
  Web,          // a "source" for each web address in its result
};

struct BuiltinTool {
  std::string_view name;
  std::string_view description;
  Json (*schema)();  // its keys in byte order, the order in which they are written
  ToolRuns runs = ToolRuns::OnPool;
  Result<std::string> (*body)(const Json& args, const ToolRun& run) = nullptr;  // none InAgent
  RiskClass risk = WRITES_CONFIRMED;
  bool accept_edits = false;  // accept-edits mode allows it without asking
  // Its path arguments; a row whose tool takes no path says so with NO_PATHS.
  std::span<const PathArg> paths = PATH_ARG;
  // Why a path argument may name the key or token files. Empty: such a path is refused in
  // every mode, even to read.
  std::string_view config_unguarded{};
  bool guarded = true;                    // the own-data guard looks at its arguments
  ArgCheck check = ArgCheck::None;        // what the gate reads in its arguments
  OutputKind outputs = OutputKind::None;  // what its result shows in the chat
  std::string (*summary)(const Json& args) = nullptr;
  // The confirmation text, or nothing; a tool without one asks with its summary when its
  // risk class needs confirmation.
  std::optional<std::string> (*confirm)(const CallView& view) = nullptr;
};

// Every built-in tool, in the order they are offered (run_shell first, save_memory last).
std::span<const BuiltinTool> builtin_tools();

// The row of a name (exact, case-sensitive), or null for any other name.
const BuiltinTool* find_builtin_tool(std::string_view name);

// Every key that some row takes a path under, each once.
std::span<const std::string_view> builtin_path_keys();

}  // namespace pv
