// Prints one line "<window> <action> <atom>" for every _NET_WM_STATE request that a client sends
// to the root window (what a window manager would act on), until killed.
#include <X11/Xlib.h>

#include <cstdio>

int main() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  const Window root = DefaultRootWindow(d);
  XSelectInput(d, root, SubstructureNotifyMask);
  const Atom state = XInternAtom(d, "_NET_WM_STATE", False);
  XSync(d, False);
  std::puts("watching");
  std::fflush(stdout);
  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type != ClientMessage || ev.xclient.message_type != state) continue;
    for (int i = 1; i <= 2; ++i) {
      if (ev.xclient.data.l[i] == 0) continue;
      char* name = XGetAtomName(d, static_cast<Atom>(ev.xclient.data.l[i]));
      std::printf("%lu %ld %s\n", ev.xclient.window, ev.xclient.data.l[0], name ? name : "?");
      if (name) XFree(name);
    }
    std::fflush(stdout);
  }
}
