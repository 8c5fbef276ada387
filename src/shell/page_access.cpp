#include "shell/page_access.hpp"

namespace pv {
namespace {

// The default sets of the shell's core modules, and the single window permissions the grant adds.
const char* const GRANTED[] = {
    // core:app (default set)
    "app|bundle_type",
    "app|identifier",
    "app|name",
    "app|register_listener",
    "app|remove_listener",
    "app|shell_version",
    "app|supports_multiple_windows",
    "app|version",
    // core:event
    "event|emit",
    "event|emit_to",
    "event|listen",
    "event|unlisten",
    // core:image
    "image|from_bytes",
    "image|from_path",
    "image|new",
    "image|rgba",
    "image|size",
    // core:menu
    "menu|append",
    "menu|create_default",
    "menu|get",
    "menu|insert",
    "menu|is_checked",
    "menu|is_enabled",
    "menu|items",
    "menu|new",
    "menu|popup",
    "menu|prepend",
    "menu|remove",
    "menu|remove_at",
    "menu|set_accelerator",
    "menu|set_as_app_menu",
    "menu|set_as_help_menu_for_nsapp",
    "menu|set_as_window_menu",
    "menu|set_as_windows_menu_for_nsapp",
    "menu|set_checked",
    "menu|set_enabled",
    "menu|set_icon",
    "menu|set_text",
    "menu|text",
    // core:path
    "path|basename",
    "path|dirname",
    "path|extname",
    "path|is_absolute",
    "path|join",
    "path|normalize",
    "path|resolve",
    "path|resolve_directory",
    // core:resources
    "resources|close",
    // core:tray
    "tray|get_by_id",
    "tray|new",
    "tray|remove_by_id",
    "tray|set_icon",
    "tray|set_icon_as_template",
    "tray|set_icon_with_as_template",
    "tray|set_menu",
    "tray|set_show_menu_on_left_click",
    "tray|set_temp_dir_path",
    "tray|set_title",
    "tray|set_tooltip",
    "tray|set_visible",
    // core:webview (default set)
    "webview|get_all_webviews",
    "webview|internal_toggle_devtools",
    "webview|webview_position",
    "webview|webview_size",
    // core:window (default set)
    "window|activity_name",
    "window|available_monitors",
    "window|current_monitor",
    "window|cursor_position",
    "window|get_all_windows",
    "window|inner_position",
    "window|inner_size",
    "window|internal_toggle_maximize",
    "window|is_always_on_top",
    "window|is_closable",
    "window|is_decorated",
    "window|is_enabled",
    "window|is_focused",
    "window|is_fullscreen",
    "window|is_maximizable",
    "window|is_maximized",
    "window|is_minimizable",
    "window|is_minimized",
    "window|is_resizable",
    "window|is_visible",
    "window|monitor_from_point",
    "window|outer_position",
    "window|outer_size",
    "window|primary_monitor",
    "window|scale_factor",
    "window|scene_identifier",
    "window|theme",
    "window|title",
    // core:window, single permissions
    "window|hide",
    "window|minimize",
    "window|set_focus",
    "window|show",
    "window|start_dragging",
};

// Glob match with '*' and '?'.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool rule_fits(const AccessRule& rule, const PageCall& call) {
  if (rule.own_pages != call.own_page) return false;
  for (const auto& w : rule.window_patterns)
    if (glob_match(w, call.window_label)) return true;
  for (const auto& w : rule.webview_patterns)
    if (glob_match(w, call.webview_label)) return true;
  return false;
}

}  // namespace

PageAccessList build_page_access_list() {
  PageAccessList list;
  for (const char* name : GRANTED)
    list.allowed[std::string("plugin:") + name].push_back(AccessRule{true, {"main"}, {}, {}});
  return list;
}

std::optional<std::string> check_page_command(const PageAccessList& list, const PageCall& call) {
  const bool needs_rule =
      is_builtin_command(call.command) || list.app_permissions || !call.own_page;
  if (!needs_rule) return std::nullopt;
  const std::string name(call.command);
  bool allowed = false;
  if (const auto it = list.allowed.find(name); it != list.allowed.end())
    for (const auto& rule : it->second) allowed = allowed || rule_fits(rule, call);
  if (const auto it = list.denied.find(name); it != list.denied.end())
    for (const auto& rule : it->second)
      if (rule_fits(rule, call)) allowed = false;
  if (allowed) return std::nullopt;
  return "Command " + name + " not allowed by ACL";
}

}  // namespace pv
