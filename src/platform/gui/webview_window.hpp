#pragma once
// The one window of the program: a GTK window holding a WebKit view that shows the embedded
// page from the custom scheme pivora://app/, with the page bridge `__NATIVE__` defined by a
// user script at document start (top frame, our scheme only) and a script message handler that
// answers every call exactly once with an {ok, value | error} envelope. A call is taken only when
// it carries the window's secret, which only the bridge in our page's main frame knows; a reply
// goes back to the document that made the call (each document names itself). Events are queued
// from any thread and delivered in order, in batches, on the UI thread. Navigation away from our
// scheme is refused; a new-window request for an http(s) address goes to the system opener.
// The context menu offers only cut, copy, paste and select all, where WebKit would offer them.
//
// GTK is touched only on the UI thread; reply and emit_to_page may be called from any thread.

#include <functional>
#include <memory>
#include <string>

#include <gtk/gtk.h>

#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/reply.hpp"

namespace pv::gui {

inline constexpr const char* APP_SCHEME = "pivora";
inline constexpr const char* APP_ORIGIN = "pivora://app/";

using pv::Reply;
using pv::ReplyPtr;

struct PageRequest {
  std::string command;
  Json args;              // an object; {} when the page passed none
  bool own_page = false;  // the calling page is our own (served from our scheme)
};

struct ServedBytes {
  std::string mime;
  std::string bytes;
};

// The way to the page: replies and events in one ordered stream. It is shared, so a worker that
// replies or emits after the window has gone only finds nothing to deliver to.
class PageChannel;
using PageChannelPtr = std::shared_ptr<PageChannel>;

// Any thread. Queues one event for the page's listeners of channel.
void emit_to_page(const PageChannelPtr& page, const std::string& channel, Json payload);

// A channel that no window shows yet; the window given it at its creation delivers through it.
PageChannelPtr make_page_channel();

struct WindowOptions {
  std::string title;
  int width = 800, height = 600, min_width = 0, min_height = 0;
  bool center = true;
  const unsigned char* icon_rgba = nullptr;  // 32 x 32
  std::string start_url = "pivora://app/index.html";
  // Serves one path of our scheme ("/index.html", "/assets/logo-badge.png", "/").
  std::function<ServedBytes(const std::string& path)> serve;
  // Called on the UI thread for every page call.
  std::function<void(PageRequest, ReplyPtr)> on_call;
  // A link that asked for a new window (http or https only).
  std::function<void(const std::string& url)> open_external;
  // Where replies and events go; made here when not given.
  PageChannelPtr page;
  // The colour of the window and of the view until the page paints (a CSS colour, such as the
  // page's own background); empty: GTK's theme and WebKit's white.
  std::string background;
  // The window maps once the start page has loaded, or after this long at the latest.
  int show_limit_ms = 1500;
  // Only for the bridge's own tests: let the view leave our scheme.
  bool allow_foreign_navigation = false;
};

// Runs fn once on the UI thread, after what is already queued there; any thread.
void on_ui_thread(std::function<void()> fn);

class WebviewWindow {
 public:
  // Creates the window and starts loading the start page; the window shows once that page has
  // loaded (or at the show limit), so its first frames are not those of an empty view. Needs
  // gtk_init first.
  static Result<std::unique_ptr<WebviewWindow>> create(WindowOptions options);
  ~WebviewWindow();

  // Window operations, UI thread only.
  bool is_visible() const;  // shown and not iconified
  void show_and_focus();
  void hide();
  void minimize();
  void start_dragging();
  void toggle_maximize();
  GtkWindow* gtk_window() const;
  GtkWidget* web_view() const;  // the WebKitWebView, for test programs that drive the page

 private:
  struct Impl;
  explicit WebviewWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pv::gui
