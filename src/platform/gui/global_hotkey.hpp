#pragma once
// The global hotkey Alt+G on X11: a passive grab of G with Alt on the root window under every
// Caps Lock and Num Lock state, and a GDK filter that reports presses and releases. With
// detectable auto-repeat a held key gives one press, so the handler sees one press per press.

#include <functional>
#include <memory>

#include "base/result.hpp"

namespace pv::gui {

class GlobalHotkey {
 public:
  // pressed: true for a press, false for a release. Called on the UI thread.
  using Handler = std::function<void(bool pressed)>;

  // Fails with a display text when the display is not X11 or another client holds the keys.
  static Result<std::unique_ptr<GlobalHotkey>> grab_alt_g(Handler handler);
  ~GlobalHotkey();

  struct Impl;

 private:
  explicit GlobalHotkey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pv::gui
