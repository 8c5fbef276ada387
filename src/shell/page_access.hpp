#pragma once
// Which built-in commands of the window shell ("plugin:<module>|<command>") the page may call:
// the grant of the main window resolved into an access list. The program's own commands need
// no grant when they come from the program's own page; a page at any other address may call
// nothing.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pv {

struct AccessRule {
  bool own_pages = true;                     // the program's own pages, no remote address
  std::vector<std::string> window_patterns;  // glob patterns of window labels
  std::vector<std::string> webview_patterns;
  std::optional<unsigned long long> scope_id;
};

struct PageAccessList {
  std::map<std::string, std::vector<AccessRule>> allowed;
  std::map<std::string, std::vector<AccessRule>> denied;
  bool app_permissions = false;
};

// The main window's grant resolved: 97 built-in command names, each with one rule.
PageAccessList build_page_access_list();

struct PageCall {
  std::string_view command;
  std::string_view window_label;
  std::string_view webview_label;
  bool own_page = false;  // the calling page is served from the embedded assets
};

// Nothing when the call may go on, else the refusal text that names the command.
std::optional<std::string> check_page_command(const PageAccessList& list, const PageCall& call);

inline bool is_builtin_command(std::string_view name) {
  return name.rfind("plugin:", 0) == 0;
}

}  // namespace pv
