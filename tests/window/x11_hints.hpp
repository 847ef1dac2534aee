#pragma once
// The window's size hints as the X server holds them, read in x11_hints.cpp apart from the X11 headers'
// macros.

#include <gdk/gdk.h>

struct SizeHints {
  bool has_min = false;
  bool has_max = false;
  int min_width = 0;
  int min_height = 0;
};

SizeHints read_size_hints(GdkWindow* window);
