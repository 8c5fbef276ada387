#pragma once
// The permission modes that the user picks for a message, one row each: the menu's texts and the
// page's hint, the system prompt's line, the refusal the model reads, and the rule that the
// permission gate and the shell's sandbox follow (the sandbox's rules stand after the rows).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pv {

enum class PermissionMode { Ask = 0, AcceptEdits = 1, Plan = 2, Auto = 3, Bypass = 4 };

// What meets a call that may change something; it also picks the shell's sandbox.
enum class ModeChanges : std::uint8_t {
  // Only reads run, the rest is refused. Commands run in a read-only sandbox without network,
  // and not at all without a sandbox.
  Refused,
  // A call asks when its tool's risk class or confirmation says so. A command that the user did
  // not confirm writes only near its folder and gets no desktop.
  Asked,
  // Calls run unasked; commands keep the desktop.
  Allowed,
};

// What the permission gate does in a mode (the data folder's guard holds in all of them).
struct ModeGate {
  ModeChanges changes;
  bool edits_unasked;           // with Asked: the file tools' edits run without asking
  bool catastrophic_asked;      // a catastrophic command asks, also where the rest runs unasked
  bool protected_writes_asked;  // a file tool's write into a protected location asks
};

struct PermissionModeRow {
  PermissionMode mode;
  std::string_view id;
  std::string_view alias;  // an older name that send_message still takes for it, or empty
  std::string_view label;  // shown to the user
  std::string_view desc;   // its line in the mode menu
  std::string_view key;    // its key in the mode menu: the row's 1-based position
  std::string_view hint;   // the page's line under the composer: what the mode does
  bool needs_enable;       // the page asks before switching to it
  bool danger;             // the page marks the mode button while it is chosen
  // The task only investigates and ends in a plan for the user to confirm: its end says whether
  // a plan is ready, and an answer that claims work done without a tool is not questioned.
  bool plans;
  // The system prompt's line. Every comma, colon, semicolon and parenthesis written in ASCII
  // here is meant to be ASCII.
  std::string_view prompt;
  // Where the mode refuses changes: the result the model reads for a refused call, its "{}" the
  // reason. Empty in every other mode.
  std::string_view refusal;
  ModeGate gate;
};

// One row per mode, in the enum's order.
inline constexpr PermissionModeRow PERMISSION_MODES[] = {
    {.mode = PermissionMode::Ask,
     .id = "ask",
     .alias = "",
     .label = "询问",
     .desc = "默认:危险操作先问你,其余直接做",
     .key = "1",
     .hint = "危险操作会先问你",
     .needs_enable = false,
     .danger = false,
     .plans = false,
     .prompt =
         "当前权限=询问:破坏性操作(删除/覆盖/危险命令)会自动弹确认卡给用户点头,其余直接执行。",
     .refusal = "",
     .gate = {.changes = ModeChanges::Asked,
              .edits_unasked = false,
              .catastrophic_asked = true,
              .protected_writes_asked = true}},
    {.mode = PermissionMode::AcceptEdits,
     .id = "accept_edits",
     .alias = "",
     .label = "接受编辑",
     .desc = "写文件/改文件自动放行,删除等危险仍先问",
     .key = "2",
     .hint = "改文件直接做,删除等危险操作先问你",
     .needs_enable = false,
     .danger = false,
     .plans = false,
     .prompt = "当前权限=接受编辑:写文件/改文件/建目录自动放行;删除、危险命令等仍会弹确认卡。",
     .refusal = "",
     .gate = {.changes = ModeChanges::Asked,
              .edits_unasked = true,
              .catastrophic_asked = true,
              .protected_writes_asked = true}},
    {.mode = PermissionMode::Plan,
     .id = "plan",
     .alias = "readonly",
     .label = "计划",
     .desc = "只调查不动手,先给你一份可执行计划,确认后再做",
     .key = "3",
     .hint = "只调查不动手,先给你计划",
     .needs_enable = false,
     .danger = false,
     .plans = true,
     .prompt = "当前=计划模式:只调查不动手。用只读工具(读文件/列目录/搜索/联网)把情况摸清,最后用 "
               "update_plan "
               "输出一份编号、可执行的完整计划,每步说清要做什么、动到哪些文件。不要尝试任何改动,"
               "改动会被拒绝。用户确认后我会切到执行模式真正落地。",
     .refusal = "【计划模式】现在只做规划不动手,{}被拒绝。继续用只读工具(读文件/列目录/搜索/"
                "联网)把情况摸清,最后用 update_plan "
                "输出一份可执行的完整计划;用户确认后会切到执行模式真正落地。",
     .gate = {.changes = ModeChanges::Refused,
              .edits_unasked = false,
              .catastrophic_asked = false,
              .protected_writes_asked = false}},
    {.mode = PermissionMode::Auto,
     .id = "auto",
     .alias = "full",
     .label = "自动",
     .desc = "全自动:除灾难级命令外都不打扰你",
     .key = "4",
     .hint = "除灾难级命令外都不问你",
     .needs_enable = false,
     .danger = false,
     .plans = false,
     .prompt = "当前权限=自动:除灾难级命令外都直接执行,不打扰用户。",
     .refusal = "",
     .gate = {.changes = ModeChanges::Allowed,
              .edits_unasked = false,
              .catastrophic_asked = true,
              .protected_writes_asked = true}},
    {.mode = PermissionMode::Bypass,
     .id = "bypass",
     .alias = "",
     .label = "绕过",
     .desc = "完全放手:连灾难级命令也不拦(慎用)",
     .key = "5",
     .hint = "不经询问执行一切操作,包括灾难级命令",
     .needs_enable = true,
     .danger = true,
     .plans = false,
     .prompt = "当前权限=绕过:所有操作直接执行(含灾难级)。务必谨慎,做任何破坏性操作前在回复里说清你"
               "要做什么。",
     .refusal = "",
     .gate = {.changes = ModeChanges::Allowed,
              .edits_unasked = false,
              .catastrophic_asked = false,
              .protected_writes_asked = false}},
};

namespace permission_mode_checks {

constexpr bool rows_in_mode_order() {
  for (std::size_t i = 0; i < std::size(PERMISSION_MODES); ++i)
    if (static_cast<std::size_t>(PERMISSION_MODES[i].mode) != i) return false;
  return true;
}

constexpr bool rows_filled_in() {
  for (std::size_t i = 0; i < std::size(PERMISSION_MODES); ++i) {
    const PermissionModeRow& r = PERMISSION_MODES[i];
    if (r.id.empty() || r.label.empty() || r.desc.empty() || r.hint.empty() || r.prompt.empty())
      return false;
    if (r.key.size() != 1 || r.key[0] != static_cast<char>('1' + i)) return false;
  }
  return true;
}

// How often `part` occurs in `text`.
constexpr std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A refused change is not asked for and has its refusal (with one place for the reason), an
// asked one asks for a catastrophic command too, and only where changes ask may edits skip the
// question.
constexpr bool gates_consistent() {
  for (const PermissionModeRow& r : PERMISSION_MODES) {
    const ModeGate& g = r.gate;
    if ((g.changes == ModeChanges::Refused) != (occurrences(r.refusal, "{}") == 1)) return false;
    if (g.changes == ModeChanges::Refused && (g.catastrophic_asked || g.protected_writes_asked))
      return false;
    if (g.changes == ModeChanges::Asked && !g.catastrophic_asked) return false;
    if (g.edits_unasked && g.changes != ModeChanges::Asked) return false;
  }
  return true;
}

}  // namespace permission_mode_checks

static_assert(std::size(PERMISSION_MODES) == static_cast<std::size_t>(PermissionMode::Bypass) + 1,
              "one row per permission mode");
static_assert(permission_mode_checks::rows_in_mode_order(), "rows in the enum's order");
static_assert(permission_mode_checks::rows_filled_in(), "every text set, keys 1, 2, ...");
static_assert(permission_mode_checks::gates_consistent(), "a gate rule that the gate can follow");

// A value outside the enum reads as ask.
constexpr const PermissionModeRow& permission_mode_row(PermissionMode m) {
  const auto i = static_cast<std::size_t>(m);
  return i < std::size(PERMISSION_MODES) ? PERMISSION_MODES[i] : PERMISSION_MODES[0];
}

inline constexpr auto ALL_PERMISSION_MODES = [] {
  std::array<PermissionMode, std::size(PERMISSION_MODES)> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = PERMISSION_MODES[i].mode;
  return out;
}();

// "ask", "accept_edits", "plan", "auto", "bypass".
constexpr std::string_view permission_mode_id(PermissionMode m) {
  return permission_mode_row(m).id;
}

// The label shown to the user: "询问", "接受编辑", "计划", "自动", "绕过".
constexpr std::string_view permission_mode_label(PermissionMode m) {
  return permission_mode_row(m).label;
}

constexpr std::optional<PermissionMode> permission_mode_from_id(std::string_view id) {
  for (const PermissionModeRow& r : PERMISSION_MODES)
    if (r.id == id) return r.mode;
  return std::nullopt;
}

// Whether the user stands behind a call: confirmed it, or chose a mode that runs every call
// unasked. Never where the mode refuses changes.
constexpr bool call_consented(const PermissionModeRow& row, bool user_confirmed) {
  if (row.gate.changes == ModeChanges::Refused) return false;
  return user_confirmed || row.gate.changes == ModeChanges::Allowed;
}
constexpr bool call_consented(PermissionMode mode, bool user_confirmed) {
  return call_consented(permission_mode_row(mode), user_confirmed);
}

// Whether a shell command runs with the user's desktop session: only one the user stands behind.
constexpr bool shell_keeps_desktop(PermissionMode mode, bool user_confirmed) {
  return call_consented(mode, user_confirmed);
}

// Whether a shell command may write only its working folder, /tmp and /var/tmp, with the
// protected locations read-only there too: one the user did not confirm where changes ask.
constexpr bool shell_writes_limited(PermissionMode mode, bool user_confirmed) {
  return !user_confirmed && permission_mode_row(mode).gate.changes == ModeChanges::Asked;
}

}  // namespace pv
