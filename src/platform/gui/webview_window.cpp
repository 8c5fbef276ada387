#include "platform/gui/webview_window.hpp"

#include <webkit2/webkit2.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace pv::gui {
namespace {

// Defines the frozen bridge before the page's own script runs. Calls go out as one JSON text
// {cmd, args}; the native side always resolves with the envelope text {ok, value | error}, so a
// refusal reaches the page as the plain error text rather than as WebKit's Error object.
constexpr const char* BRIDGE_SCRIPT = R"JS((function () {
  'use strict';
  if (window.__NATIVE__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.pivora;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  function invoke(cmd, args) {
    if (args === undefined || args === null) args = {};
    var text;
    try {
      text = JSON.stringify({ cmd: String(cmd), args: args });
    } catch (e) {
      return Promise.reject(String(e && e.message || e));
    }
    return post(text).then(function (reply) {
      var r = JSON.parse(reply);
      if (r.ok) return r.value;
      throw r.error;
    });
  }
  var listeners = new Map();
  var nextId = 1;
  function listen(event, handler) {
    return invoke('plugin:event|listen', { event: String(event) }).then(function () {
      var id = nextId++;
      listeners.set(id, { event: String(event), handler: handler });
      return function unlisten() {
        if (!listeners.delete(id)) return;
        invoke('plugin:event|unlisten', { event: String(event), eventId: id }).catch(function () {});
      };
    });
  }
  Object.defineProperty(window, '__pivoraDeliver', {
    value: function (batch) {
      for (var i = 0; i < batch.length; i++) {
        var name = batch[i][0], payload = batch[i][1];
        listeners.forEach(function (l) {
          if (l.event !== name) return;
          try { l.handler({ event: name, payload: payload }); } catch (e) { console.error(e); }
        });
      }
    },
    writable: false, configurable: false, enumerable: false
  });
  var api = Object.freeze({
    core: Object.freeze({ invoke: invoke }),
    event: Object.freeze({ listen: listen })
  });
  Object.defineProperty(window, '__NATIVE__', {
    value: api, writable: false, configurable: false, enumerable: true
  });
  // A primary press on an element that itself carries data-drag-region moves the window; a
  // double press toggles maximisation.
  window.addEventListener('mousedown', function (e) {
    if (e.button !== 0) return;
    var t = e.target;
    if (!t || t.nodeType !== 1 || !t.hasAttribute('data-drag-region')) return;
    if (e.detail === 2) invoke('plugin:window|internal_toggle_maximize').catch(function () {});
    else if (e.detail === 1) invoke('plugin:window|start_dragging').catch(function () {});
  }, true);
})();)JS";

bool is_ours(const char* uri) {
  return uri != nullptr && g_str_has_prefix(uri, APP_ORIGIN);
}

bool is_http(const char* uri) {
  return uri != nullptr &&
         (g_ascii_strncasecmp(uri, "http://", 7) == 0 || g_ascii_strncasecmp(uri, "https://", 8) == 0);
}

// Runs fn once on the UI thread.
void on_ui_thread(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

class ScriptReply final : public Reply {
 public:
  ScriptReply(WebKitScriptMessageReply* reply, JSCContext* ctx)
      : reply_(webkit_script_message_reply_ref(reply)),
        ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
  ~ScriptReply() override {
    if (!done_.load()) send(Json{{"error", "命令没有应答"}, {"ok", false}});
  }
  void ok(Json value) override { send(Json{{"ok", true}, {"value", std::move(value)}}); }
  void error(std::string text) override {
    send(Json{{"error", std::move(text)}, {"ok", false}});
  }

 private:
  void send(Json envelope) {
    if (done_.exchange(true)) return;
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* ctx = ctx_;
    std::string text = json_dump(envelope);
    on_ui_thread([reply, ctx, text = std::move(text)] {
      JSCValue* v = jsc_value_new_string(ctx, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  }
  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
  std::atomic<bool> done_{false};
};

}  // namespace

struct WebviewWindow::Impl {
  WindowOptions opts;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  WebKitWebContext* context = nullptr;
  bool iconified = false;

  std::mutex queue_mutex;
  std::vector<std::pair<std::string, Json>> queue;
  bool flush_scheduled = false;
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

  static void serve(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (webkit_uri_scheme_request_get_web_view(request) != self->view || !is_ours(uri)) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "refused");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    ServedBytes served = self->opts.serve(path ? path : "/");
    GBytes* bytes = g_bytes_new(served.bytes.data(), served.bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(served.bytes.size()));
    webkit_uri_scheme_response_set_content_type(response, served.mime.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    auto r = std::make_shared<ScriptReply>(reply, jsc_value_get_context(value));
    PageRequest req;
    req.own_page = is_ours(webkit_web_view_get_uri(self->view));
    if (!jsc_value_is_string(value)) {
      r->error("调用格式不对");
      return TRUE;
    }
    gchar* text = jsc_value_to_string(value);
    Json msg = json_parse_lenient(text ? text : "");
    g_free(text);
    if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
      r->error("调用格式不对");
      return TRUE;
    }
    req.command = msg["cmd"].get<std::string>();
    req.args = msg.contains("args") && !msg["args"].is_null() ? msg["args"] : Json::object();
    self->opts.on_call(std::move(req), r);
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      if (is_http(uri) && self->opts.open_external) self->opts.open_external(uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (is_ours(uri) || self->opts.allow_foreign_navigation)
      webkit_policy_decision_use(decision);
    else
      webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void on_destroy(GtkWidget*, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    self->alive->store(false);
    self->window = nullptr;
    self->view = nullptr;
  }

  static gboolean on_state(GtkWidget*, GdkEventWindowState* ev, gpointer self_ptr) {
    static_cast<Impl*>(self_ptr)->iconified =
        (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
  }

  void flush() {
    std::vector<std::pair<std::string, Json>> batch;
    {
      std::lock_guard<std::mutex> lock(queue_mutex);
      batch.swap(queue);
      flush_scheduled = false;
    }
    if (batch.empty() || view == nullptr || !is_ours(webkit_web_view_get_uri(view))) return;
    Json arr = Json::array();
    for (auto& [channel, payload] : batch) arr.push_back(Json::array({channel, std::move(payload)}));
    const std::string script =
        "window.__pivoraDeliver && window.__pivoraDeliver(" + json_dump(arr) + ");";
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
};

WebviewWindow::WebviewWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebviewWindow::~WebviewWindow() {
  impl_->alive->store(false);
  if (impl_->window) gtk_widget_destroy(impl_->window);
  if (impl_->ucm) g_object_unref(impl_->ucm);
  if (impl_->context) g_object_unref(impl_->context);
}

Result<std::unique_ptr<WebviewWindow>> WebviewWindow::create(WindowOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(options);
  Impl* self = impl.get();

  // An ephemeral context: the page keeps nothing of its own, so WebKit writes no caches.
  self->context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(self->context, APP_SCHEME, &Impl::serve, self, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(self->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, APP_SCHEME);

  self->ucm = webkit_user_content_manager_new();
  const gchar* allow[] = {"pivora://app/*", nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(self->ucm, script);
  webkit_user_script_unref(script);
  g_signal_connect(self->ucm, "script-message-with-reply-received::pivora",
                   G_CALLBACK(&Impl::on_message), self);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(self->ucm, "pivora",
                                                                              nullptr))
    return fail("页面桥接注册失败");

  self->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", self->context,
                                            "user-content-manager", self->ucm, nullptr));
  g_signal_connect(self->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), self);

  self->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(self->window);
  gtk_window_set_title(win, self->opts.title.c_str());
  gtk_window_set_default_size(win, self->opts.width, self->opts.height);
  if (self->opts.min_width > 0 || self->opts.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = self->opts.min_width;
    hints.min_height = self->opts.min_height;
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (self->opts.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  if (self->opts.icon_rgba) {
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(self->opts.icon_rgba, GDK_COLORSPACE_RGB, TRUE, 8,
                                               32, 32, 32 * 4, nullptr, nullptr);
    gtk_window_set_icon(win, icon);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  g_signal_connect(self->window, "window-state-event", G_CALLBACK(&Impl::on_state), self);
  g_signal_connect(self->window, "destroy", G_CALLBACK(&Impl::on_destroy), self);
  gtk_container_add(GTK_CONTAINER(self->window), GTK_WIDGET(self->view));
  webkit_web_view_load_uri(self->view, self->opts.start_url.c_str());
  gtk_widget_show_all(self->window);
  return std::unique_ptr<WebviewWindow>(new WebviewWindow(std::move(impl)));
}

void WebviewWindow::emit(const std::string& channel, Json payload) {
  std::lock_guard<std::mutex> lock(impl_->queue_mutex);
  impl_->queue.emplace_back(channel, std::move(payload));
  if (impl_->flush_scheduled) return;
  impl_->flush_scheduled = true;
  Impl* self = impl_.get();
  on_ui_thread([self, alive = impl_->alive] {
    if (alive->load()) self->flush();
  });
}

bool WebviewWindow::is_visible() const {
  return impl_->window && gtk_widget_get_visible(impl_->window) && !impl_->iconified;
}

void WebviewWindow::show_and_focus() {
  if (!impl_->window) return;
  GtkWindow* win = GTK_WINDOW(impl_->window);
  gtk_widget_show(impl_->window);
  gtk_window_deiconify(win);
  gtk_window_present_with_time(win, GDK_CURRENT_TIME);
}

void WebviewWindow::hide() {
  if (impl_->window) gtk_widget_hide(impl_->window);
}

void WebviewWindow::minimize() {
  if (impl_->window) gtk_window_iconify(GTK_WINDOW(impl_->window));
}

void WebviewWindow::start_dragging() {
  if (!impl_->window) return;
  GdkDisplay* display = gtk_widget_get_display(impl_->window);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(impl_->window), 1, x, y, GDK_CURRENT_TIME);
}

void WebviewWindow::toggle_maximize() {
  if (!impl_->window) return;
  GtkWindow* win = GTK_WINDOW(impl_->window);
  if (gtk_window_is_maximized(win))
    gtk_window_unmaximize(win);
  else
    gtk_window_maximize(win);
}

GtkWindow* WebviewWindow::gtk_window() const { return GTK_WINDOW(impl_->window); }

}  // namespace pv::gui
