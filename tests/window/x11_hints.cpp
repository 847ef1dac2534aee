// What windows tell the window manager, read back from the X server. Kept apart because the X11
// headers define macros (Status, Bool) that clash with the program's own names.

#include "x11_hints.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace {

// The items of a window's property; 32-bit items come as longs, as Xlib hands them out.
template <class Item>
std::vector<Item> read_property(Display* display, Window window, const char* name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* data = nullptr;
  std::vector<Item> items;
  // Asks for up to 1<<24 32-bit units of the property and reads it only when the server reports
  // the requested type; a missing property or one of another type leaves the result empty.
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1 << 24, False, type, &actual,
                         &format, &count, &left, &data) == Success &&
      actual == type && data != nullptr) {
    const Item* first = reinterpret_cast<const Item*>(data);
    items.assign(first, first + count);
  }
  // Xlib can allocate data even when the type check above rejects it, so it is freed whenever it
  // is set, not only after a copy.
  if (data != nullptr) XFree(data);
  return items;
}

}  // namespace

SizeHints read_size_hints(GdkWindow* window) {
  XSizeHints hints{};
  long supplied = 0;
  SizeHints out;
  // Without WM_NORMAL_HINTS the call fails and every field keeps its default: no minimum, no
  // maximum, zero sizes.
  if (!XGetWMNormalHints(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), &hints, &supplied)) return out;
  out.has_min = hints.flags & PMinSize;
  out.has_max = hints.flags & PMaxSize;
  // The minimum is copied only when PMinSize is set; for the maximum only the flag is reported,
  // not its width or height.
  if (out.has_min) {
    out.min_width = hints.min_width;
    out.min_height = hints.min_height;
  }
  return out;
}

WmClass read_wm_class(GdkWindow* window) {
  XClassHint hint{};
  WmClass out;
  if (XGetClassHint(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), &hint)) {
    // Either name may be null, and building a std::string from null is undefined, so an absent
    // name becomes empty.
    out.instance = hint.res_name ? hint.res_name : "";
    out.name = hint.res_class ? hint.res_class : "";
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  return out;
}

std::string read_title(GdkWindow* window) {
  Display* display = GDK_WINDOW_XDISPLAY(window);
  const auto text = read_property<char>(display, GDK_WINDOW_XID(window), "_NET_WM_NAME",
                                        XInternAtom(display, "UTF8_STRING", False));
  return std::string(text.begin(), text.end());
}

WmIcon read_wm_icon(GdkWindow* window) {
  const auto items = read_property<unsigned long>(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window),
                                                  "_NET_WM_ICON", XA_CARDINAL);
  WmIcon icon;
  // The first two items are width and height, and at least width*height pixels must follow. For
  // example, 2x3 needs 6 pixels after them, so 8 items in all.
  if (items.size() < 2 || items.size() - 2 < items[0] * items[1]) return icon;
  icon.width = static_cast<int>(items[0]);
  icon.height = static_cast<int>(items[1]);
  for (std::size_t i = 2; i < 2 + items[0] * items[1]; ++i) {
    const unsigned long argb = items[i];
    // Each item packs one pixel as ARGB. These shifts write it out as R, G, B, A, so 0x80FF0000
    // becomes FF 00 00 80.
    for (int shift : {16, 8, 0, 24}) icon.rgba.push_back(static_cast<std::uint8_t>(argb >> shift));
  }
  return icon;
}

GdkWindow* find_window_of(GdkDisplay* display, pid_t pid) {
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  GdkWindow* found = nullptr;
  with_x_errors_trapped(display, [&] {
    if (!XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) return;
    for (unsigned int i = 0; i < count && found == nullptr; ++i) {
      XWindowAttributes attributes{};
      // A window that cannot be queried or is not viewable is passed over; the pid is read only
      // from windows still on screen.
      if (!XGetWindowAttributes(x, children[i], &attributes) || attributes.map_state != IsViewable) continue;
      const auto owner = read_property<unsigned long>(x, children[i], "_NET_WM_PID", XA_CARDINAL);
      // A match needs exactly one item equal to the pid, and the loop then stops at the first
      // window found.
      if (owner.size() == 1 && owner[0] == static_cast<unsigned long>(pid)) {
        found = gdk_x11_window_foreign_new_for_display(display, children[i]);
      }
    }
    // The child list is freed inside the trapped call, even when no window matched.
    if (children != nullptr) XFree(children);
  });
  return found;
}

unsigned long x_id_of(GdkWindow* window) {
  return GDK_WINDOW_XID(window);
}

void with_x_errors_trapped(GdkDisplay* display, const std::function<void()>& read) {
  gdk_x11_display_error_trap_push(display);
  read();
  gdk_x11_display_error_trap_pop_ignored(display);
}
