#pragma once
// The permission gate: every tool call passes decide_permission before it runs, and gets
// Allow, Ask (with the confirmation title) or Deny (with the text returned to the model).
// Three layers, in order:
//  1. the own-data guard, in every mode: calls that would change the program's files in the
//     data folder, and any call that would show the model the user's key or the MCP servers'
//     tokens (config.json, mcp.json and the copies saves and editors make of them), are
//     refused. Paths are compared after normalising ('.', '..' and the symbolic links of the
//     existing components resolved) as well as in the form the tool would use; a secret file
//     that is a link is guarded at its own path and at the file it leads to; every text of
//     an MCP tool's arguments, at any depth, counts as a path and as a file: address. The file
//     tools judge again what they open (tool_impls/own_data.hpp);
//  2. MCP tools: the trust level of their server (mcp.json) with the mode;
//  3. the mode rules for everything else, from the tool's row (risk class, accept-edits), the
//     confirmation text of the call and the shell-command classes; a file tool's write into a
//     protected location (platform/protected_paths.hpp) or into a hidden entry of the home
//     folder (tool_impls/write_places.hpp) asks in ask, accept-edits and auto.
// No state: each call reads the environment, the file system and mcp.json afresh.

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "platform/protected_paths.hpp"
#include "store/permission_mode.hpp"
#include "tool_impls/own_data.hpp"  // OWN_DATA_DENIED_TEXT
#include "tools/tool_table.hpp"     // RiskClass

namespace pv {

inline constexpr std::string_view MCP_DENIED_TEXT =
    "【未执行】这个 MCP server "
    "被你设为「拒绝」。如需用它,去技能/连接器设置改成「询问」或「信任」。";
inline constexpr std::string_view PLAN_REASON_SHELL = "这条命令会改动系统";
inline constexpr std::string_view PLAN_REASON_CLIPBOARD = "写剪贴板";
inline constexpr std::string_view PLAN_REASON_TOOL = "这个工具会改动文件或系统";
inline constexpr std::string_view PLAN_REASON_MCP = "外部 MCP 工具调用";

// "【计划模式】现在只做规划不动手,{reason}被拒绝。..."
std::string plan_mode_denied_text(std::string_view reason);
// "调用外部工具: {display name}"
std::string mcp_confirm_text(std::string_view display_name);
// "灾难级命令(自动模式也需确认): {first 100 characters of the command}"
std::string catastrophic_confirm_text(std::string_view command);
// The confirmation of a file tool's write into a protected location (a startup file, an
// autostart entry, a folder of programs, the keys, a repository's hooks): where, and what
// runs from there later. Asked in ask, accept-edits and auto mode.
std::string protected_write_confirm_text(ProtectedKind kind, std::string_view path);
// The same for a write into a hidden entry of the home folder (~/.npmrc, ~/.local/lib, ...),
// where programs keep the settings they read when they run later.
std::string hidden_write_confirm_text(std::string_view path);

struct PermissionDecision {
  enum class Kind { Allow, Ask, Deny };
  Kind kind = Kind::Allow;
  std::string text;  // Ask: the confirmation title; Deny: the tool's result for the model

  static PermissionDecision allow() { return {Kind::Allow, {}}; }
  static PermissionDecision ask(std::string t) { return {Kind::Ask, std::move(t)}; }
  static PermissionDecision deny(std::string t) { return {Kind::Deny, std::move(t)}; }
  bool operator==(const PermissionDecision&) const = default;
};

// The risk class of a built-in tool's row; unknown and MCP names are (false, true).
RiskClass tool_risk_class(std::string_view name);

// `args` is the call's argument object (an empty object when the model sent no valid JSON);
// only its string members under the keys that a rule reads are looked at.
PermissionDecision decide_permission(PermissionMode mode, std::string_view name, const Json& args);
// The same for a call already viewed, judged by the view's row (which the table need not hold).
PermissionDecision decide_permission(PermissionMode mode, const CallView& view);

}  // namespace pv
