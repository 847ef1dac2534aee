#pragma once
// What a window tells the window manager, as the X server holds it: of the program's own window (the
// window harness) or of another program's (the installed launcher, found by its process); read in
// x11_hints.cpp apart from the X11 headers' macros.

#include <gdk/gdk.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct SizeHints {
  bool has_min = false;
  bool has_max = false;
  int min_width = 0;
  int min_height = 0;
};

SizeHints read_size_hints(GdkWindow* window);

// WM_CLASS: the instance name, then the class name.
struct WmClass {
  std::string instance;
  std::string name;
};

WmClass read_wm_class(GdkWindow* window);

// The title of _NET_WM_NAME (UTF-8).
std::string read_title(GdkWindow* window);

// The first image of _NET_WM_ICON: RGBA pixels, not premultiplied, rows from the top.
struct WmIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

WmIcon read_wm_icon(GdkWindow* window);

// The mapped top-level window of the process `pid` (by _NET_WM_PID) as a foreign window, or nullptr;
// the caller owns the reference.
GdkWindow* find_window_of(GdkDisplay* display, pid_t pid);

// The window's X id, as tools such as xdotool name it.
unsigned long x_id_of(GdkWindow* window);

// Runs `read` with the X errors of `display` trapped: a window of another program may go away while
// it is read.
void with_x_errors_trapped(GdkDisplay* display, const std::function<void()>& read);
