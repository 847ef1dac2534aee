// The size hints a window gives the window manager, read back from the X server. Kept apart because
// the X11 headers define macros (Status, Bool) that clash with the program's own names.

#include "x11_hints.hpp"

#include <X11/Xutil.h>
#include <gdk/gdkx.h>

SizeHints read_size_hints(GdkWindow* window) {
  XSizeHints hints{};
  long supplied = 0;
  SizeHints out;
  if (!XGetWMNormalHints(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), &hints, &supplied)) return out;
  out.has_min = hints.flags & PMinSize;
  out.has_max = hints.flags & PMaxSize;
  if (out.has_min) {
    out.min_width = hints.min_width;
    out.min_height = hints.min_height;
  }
  return out;
}
