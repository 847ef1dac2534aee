#pragma once
// The icon resources embedded in the program and the system's icon functions over them: the
// large-icon size the system reports, and loading an icon of a group at a size, which picks the
// group's image that suits that size best and scales it, as the desktop's icon loader does.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"

namespace vq::icon {

// One icon group resource: the bytes of an icon file (a directory of images, each a PNG file or a
// device-independent bitmap with its mask).
struct GroupResource {
  int id;
  std::span<const std::uint8_t> bytes;
};

// The resources of a module (the program itself, or a module a test makes).
struct Module {
  std::span<const GroupResource> groups;
};

// The program's own resources.
Module program_module();

struct Size {
  int width;
  int height;
};

// The large-icon size the system reports: 32 x 32 unless it was set otherwise.
Size system_icon_size();
void set_system_icon_size(Size size);

// An icon as the system hands it out: the colour bitmap (absent for a monochrome icon) and the mask
// bitmap, each width x height pixels of four bytes (blue, green, red, alpha), rows from the top. A
// mask pixel is 0 in every byte where the icon is opaque and 255 in the first three where it is not.
struct Icon {
  int width = 0;
  int height = 0;
  std::optional<std::vector<std::uint8_t>> colour;
  std::vector<std::uint8_t> mask;
};

// The icon of group `id` at width x height: the group's image that fits that size best (the same size,
// else the smallest larger one, else the largest), scaled to it.
Result<Icon> load_icon(const Module& module, int id, int width, int height);

}  // namespace vq::icon
