#include "shell/gui/startup.hpp"

#include <glib-unix.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

#include "base/heap.hpp"
#include "base/os_error.hpp"
#include "mcp/mcp_connection.hpp"
#include "platform/gui/global_hotkey.hpp"
#include "platform/gui/single_instance.hpp"
#include "platform/gui/webview_window.hpp"
#include "platform/spawn.hpp"
#include "shell/task_commands.hpp"
#include "skills/skills.hpp"
#include "store/data_dir.hpp"
#include "store/session_store.hpp"
#include "store/trace.hpp"
#include "tool_impls/process_tools.hpp"

namespace pv {
namespace {

constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;
// How long a close waits for the running task to end after its stop; a tool that does not see
// the stop (a long shell command) must not keep the program from quitting.
constexpr auto CLOSE_WAIT_LIMIT = std::chrono::seconds(10);
constexpr guint CLOSE_POLL_MS = 20;
// The page's own background (--bg): the window's and the view's colour until the page paints.
constexpr const char* PAGE_BACKGROUND = "#14110d";

// Events go through the page channel, which is fixed at construction and outlives the window,
// so a worker that emits while the program ends never reaches the window itself.
class WindowApp final : public AppHandle {
 public:
  explicit WindowApp(gui::PageChannelPtr page) : page_(std::move(page)) {}

  gui::WebviewWindow* window = nullptr;  // UI thread only
  int exit_code = 0;                     // UI thread only

  void emit(const std::string& channel, Json payload) override {
    gui::emit_to_page(page_, channel, std::move(payload));
  }
  void minimize_main_window() override {
    if (window) window->minimize();
  }
  void exit(int code) override {
    exit_code = code;
    gtk_main_quit();
  }

 private:
  const gui::PageChannelPtr page_;
};

// The built-in commands of the shell that the page may call.
void answer_builtin(gui::WebviewWindow& window, const std::string& name, const ReplyPtr& reply) {
  static int next_listener = 1;
  if (name == "plugin:event|listen") return reply->ok(next_listener++);
  if (name == "plugin:event|unlisten") return reply->ok(nullptr);
  if (name == "plugin:window|start_dragging") {
    window.start_dragging();
    return reply->ok(nullptr);
  }
  if (name == "plugin:window|internal_toggle_maximize") {
    window.toggle_maximize();
    return reply->ok(nullptr);
  }
  if (name == "plugin:window|hide") {
    window.hide();
    return reply->ok(nullptr);
  }
  if (name == "plugin:window|show") {
    if (window.gtk_window()) gtk_widget_show(GTK_WIDGET(window.gtk_window()));
    return reply->ok(nullptr);
  }
  if (name == "plugin:window|set_focus") {
    window.show_and_focus();
    return reply->ok(nullptr);
  }
  if (name == "plugin:window|minimize") {
    window.minimize();
    return reply->ok(nullptr);
  }
  reply->error("内置命令 " + name + " 在这个平台上没有实现");
}

void toggle_main_window_on_hotkey(gui::WebviewWindow* window, bool pressed) {
  if (!pressed || window == nullptr) return;
  if (window->is_visible())
    window->hide();
  else
    window->show_and_focus();
}

// Closing the window while a task runs stops the task first, as the stop button does, so its
// partial answer is stored the way a stop stores it; the window goes away at once and the
// program quits once the task has ended (or the wait limit has passed).
struct CloseWait {
  PV pv;
  GtkWidget* window;
  std::chrono::steady_clock::time_point deadline;
};

gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer pv_ptr) {
  const PV& pv = *static_cast<const PV*>(pv_ptr);
  if (!pv.busy_flag->load()) return FALSE;  // the default: the window is destroyed, the loop ends
  stop_task(pv);
  gtk_widget_hide(window);
  auto* wait = new CloseWait{pv, window, std::chrono::steady_clock::now() + CLOSE_WAIT_LIMIT};
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, CLOSE_POLL_MS,
      [](gpointer p) -> gboolean {
        auto* w = static_cast<CloseWait*>(p);
        if (w->pv.busy_flag->load() && std::chrono::steady_clock::now() < w->deadline)
          return G_SOURCE_CONTINUE;
        gtk_widget_destroy(w->window);
        return G_SOURCE_REMOVE;
      },
      wait, [](gpointer p) { delete static_cast<CloseWait*>(p); });
  return TRUE;
}

struct ContextJob {
  AssetTable assets;
  AppContext result;
};

// Builds the context on a thread with an 8 MiB stack, as the main thread waits.
Result<AppContext> build_context(AssetTable assets) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK);
  ContextJob job{assets, {}};
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        pthread_setname_np(pthread_self(), "context");
        auto* j = static_cast<ContextJob*>(p);
        j->result = generate_context(j->assets);
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail("unable to create thread with 8MiB stack: " + error_text(rc));
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

// Before the process's first thread: a peer gone from a pipe is an error, not a signal, and
// the heap gives back what is freed.
void prepare_process() {
  ignore_sigpipe();
  keep_heap_returnable();
}

}  // namespace

int run(AppRunOptions options) {
  prepare_process();
  PV pv = PV::create();

  auto context = build_context(options.assets);
  if (!context) {
    std::cerr << context.error() << "\n";
    return STARTUP_FAILED_EXIT;
  }
  const AppContext& ctx = *context;

  // One program per data folder; a second start shows the first one's window and ends, before
  // it could touch the first one's MCP servers.
  auto instance = gui::SingleInstance::acquire(data_dir());
  if (!instance) return 0;
  secure_data_dir();

  // The global hotkey needs X11; GTK's X11 backend also serves under XWayland.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << STARTUP_FAILED_TEXT << ": 无法连接图形显示 (DISPLAY)\n";
    return STARTUP_FAILED_EXIT;
  }

  const gui::PageChannelPtr page = gui::make_page_channel();
  auto app = std::make_shared<WindowApp>(page);
  const WindowSettings& ws = ctx.windows.front();
  gui::WindowOptions wo;
  wo.title = ws.title;
  wo.width = ws.width;
  wo.height = ws.height;
  wo.min_width = ws.min_width;
  wo.min_height = ws.min_height;
  wo.center = ws.center;
  wo.icon_rgba = ctx.assets.icon_rgba;
  wo.start_url = options.start_url;
  wo.allow_foreign_navigation = options.allow_foreign_navigation;
  wo.page = page;
  wo.background = PAGE_BACKGROUND;
  const AssetTable assets = ctx.assets;
  wo.serve = [assets](const std::string& path) {
    ServedAsset a = serve_asset(assets, path);
    return gui::ServedBytes{std::move(a.mime), std::move(a.bytes)};
  };
  wo.open_external = [](const std::string& url) {
    // A link the user followed in the page.
    std::thread([url] { (void)open_target(Json{{"target", url}}, true); }).detach();
  };
  gui::WebviewWindow* window_ptr = nullptr;
  const PageAccessList* access = &ctx.page_access;
  wo.on_call = [&window_ptr, access, app, pv, &options](gui::PageRequest req, ReplyPtr reply) {
    const PageCall call{req.command, MAIN_WINDOW_LABEL, MAIN_WINDOW_LABEL, req.own_page};
    if (auto refusal = check_page_command(*access, call)) return reply->error(*refusal);
    if (is_builtin_command(req.command)) return answer_builtin(*window_ptr, req.command, reply);
    options.dispatch(app, pv, req.command, std::move(req.args), std::move(reply));
  };

  auto window = gui::WebviewWindow::create(std::move(wo));
  if (!window) {
    std::cerr << STARTUP_FAILED_TEXT << ": " << window.error() << "\n";
    return STARTUP_FAILED_EXIT;
  }
  window_ptr = window->get();
  app->window = window_ptr;
  g_signal_connect(window_ptr->gtk_window(), "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(window_ptr->gtk_window(), "delete-event", G_CALLBACK(on_delete), &pv);
  if (options.on_window) options.on_window(*window_ptr);

  // Set-up, before the page's first command is answered.
  install_builtin_skills();
  secure_skills_dir();
  kill_orphan_mcp_servers();
  remove_stale_temp_files_of_data();
  prepare_shell_sandbox();
  auto hotkey = gui::GlobalHotkey::grab_alt_g(
      [window_ptr](bool pressed) { toggle_main_window_on_hotkey(window_ptr, pressed); });
  if (!hotkey) trace_event("startup", Json{{"shortcut_skip", hotkey.error()}});

  instance->listen([window_ptr] { window_ptr->show_and_focus(); });
  // A termination signal ends the program as a close of the window does.
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        sig,
        [](gpointer window) -> gboolean {
          gtk_window_close(GTK_WINDOW(window));
          return G_SOURCE_CONTINUE;
        },
        window_ptr->gtk_window());
  }
  gtk_main();
  app->window = nullptr;
  // However the loop ended (a close of the window, the quit command, a signal), the servers go
  // with the program and leave no pid list behind.
  shutdown_mcp_servers();
  // A session whose save failed (a full disk) is tried once more; one that still cannot be
  // written is lost with the program, and the log says which.
  for (const std::string& id : save_unsaved_sessions()) {
    trace_event("session_unsaved_at_exit", Json{{"session", id}});
    std::cerr << "皮沃退出时没能保存会话 " << id << "(磁盘写不进去),最后的改动已丢失\n";
  }
  return app->exit_code;
}

}  // namespace pv
