// Holds Alt+G on the X display (as another program would) until killed.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>

int main() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  const KeyCode g = XKeysymToKeycode(d, XK_g);
  for (unsigned mods : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
    XGrabKey(d, g, Mod1Mask | mods, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
  XSync(d, False);
  std::puts("grabbed");
  std::fflush(stdout);
  for (;;) pause();
}
