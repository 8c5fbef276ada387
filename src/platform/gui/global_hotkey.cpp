/*
 * Makes Alt+G a global hotkey on X11 and reports its presses and releases to a handler. grab_alt_g
 * looks up G's keycode and the Num Lock modifier bit, then grabs G with Alt on the root window
 * once for each Caps Lock and Num Lock combination, undoing earlier grabs if one fails. Only after
 * every grab succeeds does it install a GDK filter for all windows. The filter turns matching key
 * events into handler calls, using down to pair each press with one release. The destructor
 * removes the filter and releases the grabs.
 */
#include "platform/gui/global_hotkey.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <vector>

namespace pv::gui {

struct GlobalHotkey::Impl {
  Display* display = nullptr;
  GdkDisplay* gdk_display = nullptr;
  Window root = 0;
  KeyCode keycode = 0;
  unsigned num_lock = 0;
  std::vector<unsigned> grabbed;  // modifier combinations held
  Handler handler;
  bool down = false;

  static GdkFilterReturn filter(GdkXEvent* gdk_xevent, GdkEvent*, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    auto* ev = static_cast<XEvent*>(gdk_xevent);
    if (ev->type != KeyPress && ev->type != KeyRelease) return GDK_FILTER_CONTINUE;
    if (ev->xkey.window != self->root || ev->xkey.keycode != self->keycode)
      return GDK_FILTER_CONTINUE;
    // Lock bits are dropped so all four grabbed variants look alike: Alt with Num Lock on Mod2
    // gives Mod1Mask|Mod2Mask, which becomes Mod1Mask.
    const unsigned relevant = ev->xkey.state & ~(LockMask | self->num_lock);
    if (ev->type == KeyPress) {
      if ((relevant & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask)) != Mod1Mask)
        return GDK_FILTER_CONTINUE;
      if (self->down) return GDK_FILTER_REMOVE;  // auto-repeat of a held key
      self->down = true;
      self->handler(true);
    } else {
      // A release with no reported press is swallowed, so the handler always sees true and false
      // in turn.
      if (!self->down) return GDK_FILTER_REMOVE;
      self->down = false;
      self->handler(false);
    }
    return GDK_FILTER_REMOVE;
  }

  void ungrab_all() {
    for (const unsigned mods : grabbed) XUngrabKey(display, keycode, Mod1Mask | mods, root);
    grabbed.clear();
    XFlush(display);
  }
};

// Returns the bit of the last modifier whose keys include Num_Lock, or Mod2Mask when there is no
// map or no such key.
static unsigned num_lock_mask(Display* display) {
  const KeyCode nl = XKeysymToKeycode(display, XK_Num_Lock);
  unsigned mask = 0;
  XModifierKeymap* map = XGetModifierMapping(display);
  if (map == nullptr) return Mod2Mask;
  for (int mod = 0; mod < 8; ++mod)
    for (int k = 0; k < map->max_keypermod; ++k)
      if (nl != 0 && map->modifiermap[mod * map->max_keypermod + k] == nl) mask = 1u << mod;
  XFreeModifiermap(map);
  return mask ? mask : Mod2Mask;
}

Result<std::unique_ptr<GlobalHotkey>> GlobalHotkey::grab_alt_g(Handler handler) {
  GdkDisplay* gdk_display = gdk_display_get_default();
  if (gdk_display == nullptr || !GDK_IS_X11_DISPLAY(gdk_display))
    return fail("全局快捷键需要 X11 显示服务");
  auto impl = std::make_unique<Impl>();
  impl->gdk_display = gdk_display;
  impl->display = GDK_DISPLAY_XDISPLAY(gdk_display);
  impl->root = DefaultRootWindow(impl->display);
  impl->keycode = XKeysymToKeycode(impl->display, XK_g);
  impl->num_lock = num_lock_mask(impl->display);
  impl->handler = std::move(handler);
  if (impl->keycode == 0) return fail("键盘布局里没有 G 键");

  Bool supported = False;
  XkbSetDetectableAutoRepeat(impl->display, True, &supported);

  const unsigned variants[] = {0, LockMask, impl->num_lock, LockMask | impl->num_lock};
  for (const unsigned mods : variants) {
    // The trap together with XSync makes a failed grab show up here as an error code.
    gdk_x11_display_error_trap_push(gdk_display);
    XGrabKey(impl->display, impl->keycode, Mod1Mask | mods, impl->root, False, GrabModeAsync,
             GrabModeAsync);
    XSync(impl->display, False);
    const int err = gdk_x11_display_error_trap_pop(gdk_display);
    if (err != 0) {
      impl->ungrab_all();
      return fail(err == BadAccess ? "Alt+G 已被其他程序占用"
                                   : "注册 Alt+G 失败 (X 错误 " + std::to_string(err) + ")");
    }
    impl->grabbed.push_back(mods);
  }
  // impl.get() stays valid as user data because the unique_ptr is moved, not its object.
  gdk_window_add_filter(nullptr, &Impl::filter, impl.get());
  return std::unique_ptr<GlobalHotkey>(new GlobalHotkey(std::move(impl)));
}

GlobalHotkey::GlobalHotkey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GlobalHotkey::~GlobalHotkey() {
  gdk_window_remove_filter(nullptr, &Impl::filter, impl_.get());
  impl_->ungrab_all();
}

}  // namespace pv::gui
