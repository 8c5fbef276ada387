#pragma once
// The permission mode that the user picks for a message; it rules the permission gate.

#include <array>
#include <optional>
#include <string_view>

namespace pv {

enum class PermissionMode { Ask = 0, AcceptEdits = 1, Plan = 2, Auto = 3, Bypass = 4 };

inline constexpr std::array<PermissionMode, 5> ALL_PERMISSION_MODES{
    PermissionMode::Ask, PermissionMode::AcceptEdits, PermissionMode::Plan, PermissionMode::Auto,
    PermissionMode::Bypass};

// "ask", "accept_edits", "plan", "auto", "bypass".
constexpr std::string_view permission_mode_id(PermissionMode m) {
  switch (m) {
    case PermissionMode::Ask: return "ask";
    case PermissionMode::AcceptEdits: return "accept_edits";
    case PermissionMode::Plan: return "plan";
    case PermissionMode::Auto: return "auto";
    case PermissionMode::Bypass: return "bypass";
  }
  return "ask";
}

// The label shown to the user: "询问", "接受编辑", "计划", "自动", "绕过".
constexpr std::string_view permission_mode_label(PermissionMode m) {
  switch (m) {
    case PermissionMode::Ask: return "询问";
    case PermissionMode::AcceptEdits: return "接受编辑";
    case PermissionMode::Plan: return "计划";
    case PermissionMode::Auto: return "自动";
    case PermissionMode::Bypass: return "绕过";
  }
  return "询问";
}

constexpr std::optional<PermissionMode> permission_mode_from_id(std::string_view id) {
  for (const auto m : ALL_PERMISSION_MODES)
    if (permission_mode_id(m) == id) return m;
  return std::nullopt;
}

}  // namespace pv
