// The program's own window, page and commands, with two test-only additions:
//  - PIVORA_GUI_DRIVER_FILE: a loopback driver. Each line {"body": script} sent to it runs the
//    script as the body of an async function in the page and is answered by one line,
//    {"ok":true,"value":…} or {"ok":false,"error":…}; the port is written to that file once the
//    driver listens. The line {"dialogs": true} is answered at once with the number of script
//    dialogs the page has opened so far, and {"menus": true} with the context menus the window
//    has shown, each as the list of its item labels. It uses nothing the program does not link
//    already.
//  - PIVORA_GUI_FIRST_ANSWER: once the page has received the reply to its first program command,
//    the monotonic clock in nanoseconds is written to that file.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/fs.hpp"
#include "platform/gui/webview_window.hpp"
#include "shell/commands.hpp"
#include "shell/gui/startup.hpp"

namespace {

using pv::gui::on_ui_thread;

GtkWidget* g_view = nullptr;  // UI thread only
int g_dialogs = 0;  // script dialogs (alert, confirm, prompt) the page has opened; UI thread
pv::Json g_menus = pv::Json::array();  // the labels of each context menu shown; UI thread

long long monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Passes the answer on, then notes the time once the page has taken it: the outbox flushes
// on an idle callback queued before ours, and scripts run in the page in the order sent.
class FirstAnswer final : public pv::Reply {
 public:
  FirstAnswer(pv::ReplyPtr inner, std::string path)
      : inner_(std::move(inner)), path_(std::move(path)) {}
  void ok(pv::Json value) override {
    inner_->ok(std::move(value));
    noted();
  }
  void ok_ordered(pv::OrderedJson value) override {
    inner_->ok_ordered(std::move(value));
    noted();
  }
  void error(std::string text) override {
    inner_->error(std::move(text));
    noted();
  }

 private:
  void noted() {
    on_ui_thread([path = path_] {
      if (!g_view) return;
      webkit_web_view_evaluate_javascript(
          WEBKIT_WEB_VIEW(g_view), "0", -1, nullptr, nullptr, nullptr,
          [](GObject*, GAsyncResult*, gpointer p) {
            auto* path = static_cast<std::string*>(p);
            (void)pv::write_file_atomic(*path, std::to_string(monotonic_ns()) + "\n");
            delete path;
          },
          new std::string(path));
    });
  }
  pv::ReplyPtr inner_;
  std::string path_;
};

std::string envelope_error(const std::string& text) {
  return pv::json_dump(pv::Json{{"ok", false}, {"error", text}});
}

// One driver connection: lines of {"body": script} in, lines of envelopes out, in turn.
struct DriverConnection {
  GSocketConnection* connection = nullptr;
  GDataInputStream* in = nullptr;

  ~DriverConnection() {
    g_object_unref(in);
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    g_object_unref(connection);
  }

  void read_next() {
    g_data_input_stream_read_line_async(
        in, G_PRIORITY_DEFAULT, nullptr,
        [](GObject*, GAsyncResult* result, gpointer p) {
          auto* self = static_cast<DriverConnection*>(p);
          gsize length = 0;
          char* line =
              g_data_input_stream_read_line_finish_utf8(self->in, result, &length, nullptr);
          if (!line) return delete self;  // the test closed its end
          const pv::Json request = pv::json_parse_lenient(line);
          g_free(line);
          if (request.is_object() && request.contains("menus"))
            return self->answer(R"({"ok":true,"value":)" + pv::json_dump(g_menus) + "}");
          if (request.is_object() && request.contains("dialogs"))
            return self->answer(R"({"ok":true,"value":)" + std::to_string(g_dialogs) + "}");
          if (!request.is_object() || !request.contains("body") || !request["body"].is_string())
            return self->answer(envelope_error("a request is {\"body\": script}"));
          self->evaluate(request["body"].get<std::string>());
        },
        this);
  }

  void evaluate(const std::string& body) {
    if (!g_view) return answer(envelope_error("no page"));
    webkit_web_view_call_async_javascript_function(
        WEBKIT_WEB_VIEW(g_view), body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr,
        nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer p) {
          auto* self = static_cast<DriverConnection*>(p);
          GError* err = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &err);
          if (!value) {
            const std::string text = err ? err->message : "failed";
            if (err) g_error_free(err);
            return self->answer(envelope_error(text));
          }
          std::string json = "null";
          if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
            if (char* text = jsc_value_to_json(value, 0)) {
              json = text;
              g_free(text);
            }
          }
          g_object_unref(value);
          self->answer(R"({"ok":true,"value":)" + json + "}");
        },
        this);
  }

  void answer(std::string envelope) {
    envelope += "\n";
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    if (!g_output_stream_write_all(out, envelope.data(), envelope.size(), nullptr, nullptr,
                                   nullptr))
      return delete this;
    read_next();
  }
};

// The driver listens on a loopback port of its own and runs on the UI thread's main loop.
void start_driver(const std::string& port_file) {
  GSocketService* service = g_socket_service_new();
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
  GSocketAddress* bound = nullptr;
  const gboolean listening =
      g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                    G_SOCKET_PROTOCOL_TCP, nullptr, &bound, nullptr);
  g_object_unref(address);
  g_object_unref(loopback);
  if (!listening) std::exit(3);
  const int port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  g_object_unref(bound);
  g_signal_connect(
      service, "incoming",
      G_CALLBACK(+[](GSocketService*, GSocketConnection* connection, GObject*, gpointer) {
        auto* c = new DriverConnection;
        c->connection = G_SOCKET_CONNECTION(g_object_ref(connection));
        c->in = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
        c->read_next();
        return TRUE;
      }),
      nullptr);
  g_socket_service_start(service);
  (void)pv::write_file_atomic(port_file, std::to_string(port) + "\n");
}

}  // namespace

int main() {
  pv::AppRunOptions options;
  options.assets = pv::embedded_assets();
  pv::CommandHandler commands = pv::make_command_handler();
  const char* first = std::getenv("PIVORA_GUI_FIRST_ANSWER");
  auto answered = std::make_shared<std::atomic<bool>>(false);
  options.dispatch = [commands, first = std::string(first ? first : ""), answered](
                         const pv::AppHandlePtr& app, const pv::PV& pv, const std::string& name,
                         pv::Json args, pv::ReplyPtr reply) {
    if (!first.empty() && !answered->exchange(true))
      reply = std::make_shared<FirstAnswer>(std::move(reply), first);
    commands(app, pv, name, std::move(args), std::move(reply));
  };
  const char* driver = std::getenv("PIVORA_GUI_DRIVER_FILE");
  options.on_window = [driver = std::string(driver ? driver : "")](pv::gui::WebviewWindow& w) {
    g_view = w.web_view();
    // Counted only; WebKit shows the dialog as it always does.
    g_signal_connect(g_view, "script-dialog",
                     G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog*, gpointer) -> gboolean {
                       ++g_dialogs;
                       return FALSE;
                     }),
                     nullptr);
    // After the window's own handler: the menu as it is shown (a handled one never gets here).
    g_signal_connect_after(
        g_view, "context-menu",
        G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                       gpointer) -> gboolean {
          pv::Json labels = pv::Json::array();
          for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next) {
            // Only the old action object still carries the label an item shows.
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            GtkAction* a = webkit_context_menu_item_get_action(WEBKIT_CONTEXT_MENU_ITEM(l->data));
            const char* label = a ? gtk_action_get_label(a) : nullptr;
            G_GNUC_END_IGNORE_DEPRECATIONS
            labels.push_back(label ? label : "");
          }
          g_menus.push_back(std::move(labels));
          return FALSE;
        }),
        nullptr);
    g_signal_connect(w.gtk_window(), "destroy",
                     G_CALLBACK(+[](GtkWidget*, gpointer) { g_view = nullptr; }), nullptr);
    if (!driver.empty()) start_driver(driver);
  };
  return pv::run(std::move(options));
}
