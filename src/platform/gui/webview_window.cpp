#include "platform/gui/webview_window.hpp"

#include <webkit2/webkit2.h>

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "base/thread_annotations.hpp"
#include "base/utf8.hpp"

namespace pv::gui {
namespace {

// Defines the frozen bridge before the page's own script runs. A call goes out as
// {key, doc, id, call}: the window's secret (only this script in our page's main frame has it),
// the document's own random name, the call's number in that document and the call itself as one
// JSON text {cmd, args}. A reply comes back under the document's name and the call's number, so
// a reply meant for an earlier document (before a reload) settles nothing here. The native side
// always resolves with the envelope {ok, value | error}, so a refusal reaches the page as the
// plain error text rather than as WebKit's Error object. The secret is passed in as KEY when
// the window is made.
constexpr const char* BRIDGE_SCRIPT = R"JS((function (KEY) {
  'use strict';
  if (window.__NATIVE__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.pivora;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var doc = Array.prototype.map.call(crypto.getRandomValues(new Uint32Array(4)), function (n) {
    return ('0000000' + n.toString(16)).slice(-8);
  }).join('');
  var pending = new Map();
  var nextCall = 1;
  function invoke(cmd, args) {
    if (args === undefined || args === null) args = {};
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      var text;
      try {
        text = JSON.stringify({ cmd: String(cmd), args: args });
      } catch (e) {
        reject(String(e && e.message || e));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      post({ key: KEY, doc: doc, id: id, call: text });
    });
  }
  var listeners = new Map();
  var nextListener = 1;
  function listen(event, handler) {
    // Registered before the native side hears of it, so no event sent after the call is missed.
    var id = nextListener++;
    listeners.set(id, { event: String(event), handler: handler });
    return invoke('plugin:event|listen', { event: String(event) }).then(function () {
      return function unlisten() {
        if (!listeners.delete(id)) return;
        invoke('plugin:event|unlisten', { event: String(event), eventId: id }).catch(function () {});
      };
    }, function (e) {
      listeners.delete(id);
      throw e;
    });
  }
  // Replies and events arrive in one ordered stream: ["r", document, call id, envelope] and
  // ["e", channel, payload]. A reply is always {ok, value | error}.
  Object.defineProperty(window, '__pivoraDeliver', {
    value: function (batch) {
      for (var i = 0; i < batch.length; i++) {
        var item = batch[i];
        if (item[0] === 'r') {
          if (item[1] !== doc) continue;
          var call = pending.get(item[2]);
          if (!call) continue;
          pending.delete(item[2]);
          if (item[3].ok) call.resolve(item[3].value); else call.reject(item[3].error);
          continue;
        }
        var name = item[1], payload = item[2];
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
}))JS";

// What the context menu keeps: the editing actions of a text field, labelled in the page's
// language. Navigation (Back, Reload) and the rest of a browser's menu have no place here: a
// reload in the middle of a task would drop the page's view of it.
struct MenuAction {
  WebKitContextMenuAction action;
  const char* label;
};
constexpr MenuAction TEXT_FIELD_ACTIONS[] = {
    {WEBKIT_CONTEXT_MENU_ACTION_CUT, "剪切"},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY, "复制"},
    {WEBKIT_CONTEXT_MENU_ACTION_PASTE, "粘贴"},
    {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, "全选"},
};

constexpr const char* UNREADABLE_CALL = "调用无法解析";
constexpr const char* DELIVER_BODY =
    "if (window.__pivoraDeliver) window.__pivoraDeliver(JSON.parse(batch));";
constexpr const char* BAD_CALL = "调用格式不对";

// 128 random bits as hex: the window's secret, known to the bridge in our main frame only.
std::string make_secret() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0)
      got += static_cast<std::size_t>(n);
    else if (errno != EINTR)
      std::abort();  // no randomness: no bridge can be trusted
  }
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

bool same_secret(const std::string& given, const std::string& secret) {
  if (given.size() != secret.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < secret.size(); ++i)
    diff |= static_cast<unsigned char>(given[i] ^ secret[i]);
  return diff == 0;
}

// A property of a posted object, when it is a string.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::optional<std::string> out;
  if (v && jsc_value_is_string(v)) {
    gchar* text = jsc_value_to_string(v);
    if (text) out = text;
    g_free(text);
  }
  if (v) g_object_unref(v);
  return out;
}

// A call's text as the bridge wrote it (JSON.stringify's output, valid UTF-8). The program's own
// reader copies strings in blocks, so a call that carries a picture of many megabytes costs a
// small part of what the general parser takes; whatever it refuses (a lone surrogate escape)
// goes the general way, so the outcome is the same.
Json parse_call(std::string_view text) {
  Json value;
  JsonReader reader(text, JSON_MAX_DEPTH);
  if (utf8_valid(text) && reader.read_value(value) && reader.finish()) return value;
  return json_parse_lenient(text);
}

// The call's number in its document: a whole number the bridge counts from 1.
std::optional<std::int64_t> call_number(JSCValue* object) {
  JSCValue* v = jsc_value_object_get_property(object, "id");
  std::optional<std::int64_t> out;
  if (v && jsc_value_is_number(v)) {
    const double d = jsc_value_to_double(v);
    if (d >= 1 && d <= 9007199254740991.0 && d == static_cast<double>(static_cast<std::int64_t>(d)))
      out = static_cast<std::int64_t>(d);
  }
  if (v) g_object_unref(v);
  return out;
}

bool is_ours(const char* uri) {
  return uri != nullptr && g_str_has_prefix(uri, APP_ORIGIN);
}

bool is_http(const char* uri) {
  return uri != nullptr && (g_ascii_strncasecmp(uri, "http://", 7) == 0 ||
                            g_ascii_strncasecmp(uri, "https://", 8) == 0);
}

}  // namespace

// What goes to the page: replies and events in one ordered queue, ["r", document, call id,
// envelope] and ["e", channel, payload], flushed in batches on the UI thread. Shared with the
// application, replies and idle callbacks, so a late reply or event from a worker after the
// window has gone is simply dropped.
class PageChannel : public std::enable_shared_from_this<PageChannel> {
 public:
  Mutex mutex;
  std::vector<std::string> queue PV_GUARDED_BY(mutex);  // serialised items
  bool scheduled PV_GUARDED_BY(mutex) = false;
  // UI thread only; null until the window shows it, and once it is gone.
  WebKitWebView* view = nullptr;

  void enqueue(std::string item) {
    MutexLock lock(mutex);
    queue.push_back(std::move(item));
    if (scheduled) return;
    scheduled = true;
    on_ui_thread([self = shared_from_this()] { self->flush(); });
  }

  void flush() {
    std::vector<std::string> batch;
    {
      MutexLock lock(mutex);
      batch.swap(queue);
      scheduled = false;
    }
    if (batch.empty() || view == nullptr || !is_ours(webkit_web_view_get_uri(view))) return;
    std::string items = "[";
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (i) items += ',';
      items += batch[i];
    }
    items += ']';
    // A GVariant string must be valid UTF-8; the program's JSON always is.
    if (!utf8_valid(items)) items = utf8_lossy(items);
    // One function body for every batch, the batch its argument: a script of its own per
    // batch, payload inline, is compiled and kept by the web process, which then grows with
    // every task.
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "batch",
                          g_variant_new_take_string(g_strndup(items.data(), items.size())));
    webkit_web_view_call_async_javascript_function(view, DELIVER_BODY, -1,
                                                   g_variant_builder_end(&args), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
  }
};

namespace {

class QueuedReply final : public Reply {
 public:
  QueuedReply(PageChannelPtr outbox, std::string doc, std::int64_t call_id)
      : outbox_(std::move(outbox)), doc_(std::move(doc)), id_(call_id) {}
  ~QueuedReply() override {
    if (!done_.load()) error("命令没有应答");
  }
  void ok(Json value) override { send(R"({"ok":true,"value":)" + json_dump(value) + "}"); }
  // A record keeps its declared key order on its way to the page.
  void ok_ordered(OrderedJson value) override {
    send(R"({"ok":true,"value":)" + json_dump(value) + "}");
  }
  void error(std::string text) override {
    send(json_dump(Json{{"error", std::move(text)}, {"ok", false}}));
  }

 private:
  void send(std::string envelope) {
    if (done_.exchange(true)) return;
    outbox_->enqueue(R"(["r",)" + json_quote(doc_) + "," + std::to_string(id_) + "," + envelope +
                     "]");
  }
  PageChannelPtr outbox_;
  std::string doc_;
  std::int64_t id_;
  std::atomic<bool> done_{false};
};

}  // namespace

PageChannelPtr make_page_channel() {
  return std::make_shared<PageChannel>();
}

void emit_to_page(const PageChannelPtr& page, const std::string& channel, Json payload) {
  page->enqueue(json_dump(Json::array({"e", channel, std::move(payload)})));
}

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

struct WebviewWindow::Impl {
  WindowOptions opts;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  WebKitWebContext* context = nullptr;
  bool iconified = false;
  // The primary button as the events handed to the view so far tell: whether it is down and
  // where it went down, and whether the page asked for that press to move the window.
  bool primary_held = false;
  bool move_armed = false;
  double press_x = 0, press_y = 0;
  const std::string secret = make_secret();
  PageChannelPtr outbox;
  bool shown_once = false;
  guint show_timer = 0;
  // GTK's own text fields stop blinking their caret once nobody has typed or clicked for
  // gtk-cursor-blink-timeout seconds; WebKit's blink as long as they have the focus, and every
  // blink repaints the page. So the window lets the blink rest after that time, as GTK does, and
  // brings it back with the next key, click or focus. It rests by a blink time too long to come
  // round: with the blink switched off instead, WebKit keeps rendering frames for the caret.
  bool blink_wanted = false;  // the user's gtk-cursor-blink
  bool blink_resting = false;
  gint blink_time_ms = 1200;  // the user's gtk-cursor-blink-time
  guint blink_timeout_s = 10;
  guint blink_timer = 0;

  void watch_caret_blink() {
    gboolean blink = FALSE;
    gint timeout = 0;
    g_object_get(gtk_settings_get_default(), "gtk-cursor-blink", &blink, "gtk-cursor-blink-time",
                 &blink_time_ms, "gtk-cursor-blink-timeout", &timeout, nullptr);
    blink_wanted = blink;
    if (timeout > 0) blink_timeout_s = static_cast<guint>(timeout);
    input_seen();
  }

  void input_seen() {
    if (!blink_wanted) return;
    if (blink_resting) {
      blink_resting = false;
      g_object_set(gtk_settings_get_default(), "gtk-cursor-blink-time", blink_time_ms, nullptr);
    }
    if (blink_timer) g_source_remove(blink_timer);
    blink_timer = g_timeout_add_seconds(blink_timeout_s, &Impl::on_blink_rest, this);
  }

  static gboolean on_blink_rest(gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    self->blink_resting = true;
    g_object_set(gtk_settings_get_default(), "gtk-cursor-blink-time", G_MAXINT, nullptr);
    self->blink_timer = g_timeout_add(CARET_SHOW_DELAY_MS, &Impl::on_blink_rested, self);
    return G_SOURCE_REMOVE;
  }

  // The caret rests where the blink left it, perhaps hidden: once the web process has the new
  // blink time, the field is focused afresh (its selection kept), which shows the caret steady.
  static constexpr guint CARET_SHOW_DELAY_MS = 300;
  static gboolean on_blink_rested(gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    self->blink_timer = 0;
    static constexpr const char* SHOW_CARET =
        "(function(){var e=document.activeElement;"
        "if(!e||(e.tagName!=='INPUT'&&e.tagName!=='TEXTAREA'))return;"
        "var s=e.selectionStart,t=e.selectionEnd,d=e.selectionDirection;"
        "e.blur();e.focus({preventScroll:true});"
        "if(typeof s==='number')e.setSelectionRange(s,t,d);})();";
    if (self->blink_resting && self->view != nullptr &&
        is_ours(webkit_web_view_get_uri(self->view)))
      webkit_web_view_evaluate_javascript(self->view, SHOW_CARET, -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    return G_SOURCE_REMOVE;
  }

  static gboolean on_input(GtkWidget*, GdkEvent*, gpointer self_ptr) {
    static_cast<Impl*>(self_ptr)->input_seen();
    return FALSE;
  }

  void show_first() {
    if (show_timer) g_source_remove(show_timer);
    show_timer = 0;
    if (shown_once || window == nullptr) return;
    shown_once = true;
    gtk_widget_show(window);
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<Impl*>(self_ptr)->show_first();
  }

  static gboolean on_show_limit(gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    self->show_timer = 0;
    self->show_first();
    return G_SOURCE_REMOVE;
  }

  // The window's and the view's own colour, which fill every frame before the page's first.
  void paint_background() {
    GdkRGBA rgba;
    if (opts.background.empty() || !gdk_rgba_parse(&rgba, opts.background.c_str())) return;
    webkit_web_view_set_background_color(view, &rgba);
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule = "window { background-color: " + opts.background + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }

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

  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                         gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Only our bridge, in the main frame of our page, knows the secret: a frame inside the page
    // (or any other poster) is not answered at all.
    if (!jsc_value_is_object(value)) return;
    const std::optional<std::string> key = string_property(value, "key");
    if (!key || !same_secret(*key, self->secret)) return;
    const std::optional<std::string> doc = string_property(value, "doc");
    const std::optional<std::int64_t> id = call_number(value);
    if (!doc || !id) return;  // not a call of our bridge's making: there is nobody to answer
    auto reply = std::make_shared<QueuedReply>(self->outbox, *doc, *id);
    const std::optional<std::string> text = string_property(value, "call");
    Json msg = parse_call(text ? *text : "");
    if (!msg.is_object()) return reply->error(UNREADABLE_CALL);
    if (!msg.contains("cmd") || !msg["cmd"].is_string()) return reply->error(BAD_CALL);
    PageRequest req;
    req.own_page = is_ours(webkit_web_view_get_uri(self->view));
    req.command = msg["cmd"].get<std::string>();
    auto args = msg.find("args");
    req.args = args != msg.end() && !args->is_null() ? std::move(*args) : Json::object();
    self->opts.on_call(std::move(req), std::move(reply));
  }

  // Rebuilds the menu WebKit offers from the text-field actions it holds, in their fixed order;
  // with none of them there is no menu at all.
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) {
    bool offered[std::size(TEXT_FIELD_ACTIONS)] = {};
    for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next) {
      const WebKitContextMenuAction a =
          webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(l->data));
      for (std::size_t i = 0; i < std::size(TEXT_FIELD_ACTIONS); ++i)
        if (TEXT_FIELD_ACTIONS[i].action == a) offered[i] = true;
    }
    webkit_context_menu_remove_all(menu);
    for (std::size_t i = 0; i < std::size(TEXT_FIELD_ACTIONS); ++i)
      if (offered[i])
        webkit_context_menu_append(menu,
                                   webkit_context_menu_item_new_from_stock_action_with_label(
                                       TEXT_FIELD_ACTIONS[i].action, TEXT_FIELD_ACTIONS[i].label));
    return webkit_context_menu_get_n_items(menu) == 0;  // true: nothing is shown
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

  // A page of our own goes to the view with the load itself, sparing the first round trip
  // through the scheme handler at start-up; its address, and so its origin, stay ours.
  void load_start_page() {
    const std::string& url = opts.start_url;
    const std::string root = std::string(APP_ORIGIN).substr(0, std::strlen(APP_ORIGIN) - 1);
    if (!is_ours(url.c_str()) || url.find_first_of("?#") != std::string::npos) {
      webkit_web_view_load_uri(view, url.c_str());
      return;
    }
    ServedBytes page = opts.serve(url.substr(root.size()));
    GBytes* bytes = g_bytes_new(page.bytes.data(), page.bytes.size());
    webkit_web_view_load_bytes(view, bytes, page.mime.c_str(), nullptr, url.c_str());
    g_bytes_unref(bytes);
  }

  static void on_destroy(GtkWidget*, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    if (self->show_timer) g_source_remove(self->show_timer);
    self->show_timer = 0;
    if (self->blink_timer) g_source_remove(self->blink_timer);
    self->blink_timer = 0;
    self->outbox->view = nullptr;
    self->window = nullptr;
    self->view = nullptr;
  }

  static gboolean on_state(GtkWidget*, GdkEventWindowState* ev, gpointer self_ptr) {
    static_cast<Impl*>(self_ptr)->iconified =
        (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
  }

  // Seen before the view handles the event (its handler runs last).
  static gboolean on_button(GtkWidget*, GdkEventButton* ev, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    if (ev->type == GDK_BUTTON_PRESS) self->input_seen();
    if (ev->button != 1) return FALSE;
    self->primary_held = ev->type != GDK_BUTTON_RELEASE;
    self->move_armed = false;
    if (ev->type == GDK_BUTTON_PRESS) {
      self->press_x = ev->x_root;
      self->press_y = ev->y_root;
    }
    return FALSE;
  }

  static gboolean on_motion(GtkWidget*, GdkEventMotion* ev, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    if (self->move_armed && (ev->state & GDK_BUTTON1_MASK) != 0)
      self->move_if_past_threshold(ev->x_root, ev->y_root, ev->time);
    return FALSE;
  }

  // The move begins once the pointer has left the press by the drag threshold, from where the
  // press was, so a double press (no motion) never starts one.
  void move_if_past_threshold(double x, double y, guint32 time) {
    gint threshold = 8;
    g_object_get(gtk_widget_get_settings(window), "gtk-dnd-drag-threshold", &threshold, nullptr);
    if (std::abs(x - press_x) < threshold && std::abs(y - press_y) < threshold) return;
    move_armed = false;
    gtk_window_begin_move_drag(GTK_WINDOW(window), 1, static_cast<gint>(press_x),
                               static_cast<gint>(press_y), time);
  }
};

WebviewWindow::WebviewWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebviewWindow::~WebviewWindow() {
  impl_->outbox->view = nullptr;
  if (impl_->show_timer) g_source_remove(impl_->show_timer);
  if (impl_->blink_timer) g_source_remove(impl_->blink_timer);
  if (impl_->window) gtk_widget_destroy(impl_->window);
  if (impl_->ucm) g_object_unref(impl_->ucm);
  if (impl_->context) g_object_unref(impl_->context);
}

Result<std::unique_ptr<WebviewWindow>> WebviewWindow::create(WindowOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(options);
  Impl* self = impl.get();
  self->outbox = self->opts.page ? self->opts.page : make_page_channel();

  // An ephemeral context: the page keeps nothing of its own, so WebKit writes no caches.
  self->context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(self->context, APP_SCHEME, &Impl::serve, self, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(self->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, APP_SCHEME);

  self->ucm = webkit_user_content_manager_new();
  const gchar* allow[] = {"pivora://app/*", nullptr};
  const std::string source = BRIDGE_SCRIPT + ("(" + json_quote(self->secret) + ");");
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(self->ucm, script);
  webkit_user_script_unref(script);
  g_signal_connect(self->ucm, "script-message-received::pivora", G_CALLBACK(&Impl::on_message),
                   self);
  if (!webkit_user_content_manager_register_script_message_handler(self->ucm, "pivora"))
    return fail("页面桥接注册失败");

  self->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", self->context,
                                            "user-content-manager", self->ucm, nullptr));
  g_signal_connect(self->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), self);
  g_signal_connect(self->view, "button-press-event", G_CALLBACK(&Impl::on_button), self);
  g_signal_connect(self->view, "button-release-event", G_CALLBACK(&Impl::on_button), self);
  g_signal_connect(self->view, "motion-notify-event", G_CALLBACK(&Impl::on_motion), self);
  g_signal_connect(self->view, "context-menu", G_CALLBACK(&Impl::on_context_menu), self);
  self->outbox->view = self->view;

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
  g_signal_connect(self->window, "key-press-event", G_CALLBACK(&Impl::on_input), self);
  g_signal_connect(self->window, "focus-in-event", G_CALLBACK(&Impl::on_input), self);
  self->watch_caret_blink();
  gtk_container_add(GTK_CONTAINER(self->window), GTK_WIDGET(self->view));
  self->paint_background();
  g_signal_connect(self->view, "load-changed", G_CALLBACK(&Impl::on_load_changed), self);
  self->load_start_page();
  gtk_widget_show(GTK_WIDGET(self->view));
  self->show_timer = g_timeout_add(static_cast<guint>(std::max(0, self->opts.show_limit_ms)),
                                   &Impl::on_show_limit, self);
  return std::unique_ptr<WebviewWindow>(new WebviewWindow(std::move(impl)));
}

bool WebviewWindow::is_visible() const {
  return impl_->window && gtk_widget_get_visible(impl_->window) && !impl_->iconified;
}

void WebviewWindow::show_and_focus() {
  if (!impl_->window) return;
  GtkWindow* win = GTK_WINDOW(impl_->window);
  impl_->show_first();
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
  // The page asks after its press reached it; on a busy machine the release and the next press
  // may already have come. A move begun at once would hold the pointer and swallow the second
  // press of a double press, so the press still held is armed and moves on its first motion
  // past the threshold (which may already have come).
  if (!impl_->window || !impl_->primary_held) return;
  impl_->move_armed = true;
  GdkDevice* pointer =
      gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(impl_->window)));
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  impl_->move_if_past_threshold(x, y, GDK_CURRENT_TIME);
}

void WebviewWindow::toggle_maximize() {
  if (!impl_->window) return;
  GtkWindow* win = GTK_WINDOW(impl_->window);
  if (gtk_window_is_maximized(win))
    gtk_window_unmaximize(win);
  else
    gtk_window_maximize(win);
}

GtkWindow* WebviewWindow::gtk_window() const {
  return GTK_WINDOW(impl_->window);
}

GtkWidget* WebviewWindow::web_view() const {
  return GTK_WIDGET(impl_->view);
}

}  // namespace pv::gui
