// The yardstick of the window benchmark: a bare GTK window with a WebKit view of the same size
// showing a small page that sends one message and gets one answer back, as the program's page
// does with its first command. BENCH_FIRST_ANSWER names the file that gets the monotonic time
// in nanoseconds once the page has taken the answer.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

constexpr const char* PAGE = R"(<!DOCTYPE html><html lang="zh-CN"><head><meta charset="utf-8">
<title>bare</title></head><body><p>你好,这是一个小页面。</p><p id="out">…</p><script>
window.answer = (text) => { document.getElementById('out').textContent = text; };
window.webkit.messageHandlers.bench.postMessage(JSON.stringify({ id: 1, cmd: 'get_state' }));
</script></body></html>)";

std::string g_first;

void noted(GObject*, GAsyncResult*, gpointer) {
  const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
  if (g_first.empty()) return;
  const std::string tmp = g_first + ".part";
  std::ofstream(tmp) << ns << "\n";
  std::rename(tmp.c_str(), g_first.c_str());
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer view) {
  auto* v = WEBKIT_WEB_VIEW(view);
  webkit_web_view_evaluate_javascript(v, "window.answer('{\"activated\":false}')", -1, nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  webkit_web_view_evaluate_javascript(v, "0", -1, nullptr, nullptr, nullptr, &noted, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* f = std::getenv("BENCH_FIRST_ANSWER")) g_first = f;
  gtk_init(&argc, &argv);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(ucm, "bench");
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(ucm);
  g_signal_connect(ucm, "script-message-received::bench", G_CALLBACK(on_message), view);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1080, 740);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), PAGE, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
