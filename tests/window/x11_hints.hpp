#pragma once
#include <gdk/gdk.h>

struct SizeHints {
  bool has_min = false;
  bool has_max = false;
  int min_width = 0;
  int min_height = 0;
};

SizeHints read_size_hints(GdkWindow* window);
