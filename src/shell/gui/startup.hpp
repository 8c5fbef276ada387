#pragma once
// The program's start: shared state, the application context built on a thread of its own, the
// window, the set-up (built-in skills, leftover MCP servers, Alt+G) and the event loop.

#include <functional>
#include <string>

#include "shell/app_context.hpp"
#include "shell/app_handle.hpp"

namespace pv {
namespace gui {
class WebviewWindow;
}

inline constexpr const char* TOGGLE_HOTKEY = "Alt+G";
inline constexpr const char* STARTUP_FAILED_TEXT = "皮沃启动失败";
inline constexpr int STARTUP_FAILED_EXIT = 101;

struct AppRunOptions {
  AssetTable assets;
  CommandHandler dispatch;  // the program's own commands
  // Only the bridge's own test program sets these.
  bool allow_foreign_navigation = false;
  std::string start_url = "pivora://app/index.html";
  // Test programs only: called once the window exists, before the page's first command.
  std::function<void(gui::WebviewWindow&)> on_window;
};

// Runs the application until it exits; gives the process's exit code.
int run(AppRunOptions options);

}  // namespace pv
