// The window icon: the image of the embedded icon group picked for a size, the mask rule for images without
// alpha, and every failure giving no icon.

#include <gtest/gtest.h>

#include <cstring>

#include "context/context.hpp"
#include "platform/icon/icon.hpp"
#include "support/little_endian.hpp"

namespace vq::context {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::put16;
using test::put32;

// A bitmap image as icon files store it: the header (its height counting colour and mask), the
// palette, the colour rows and the one-bit mask rows, both bottom-up. `pixel(x, y)` gives the colour as
// blue, green, red, alpha (the first three for 24 bits, the palette index in the first byte for
// 1 bit); `transparent(x, y)` the mask bit.
template <class Pixel, class Mask>
Bytes bitmap(int size, int bits, Pixel pixel, Mask transparent) {
  Bytes image;
  put32(image, 40);
  put32(image, size);
  put32(image, 2 * size);
  put16(image, 1);
  put16(image, bits);
  for (int i = 0; i < 6; ++i) put32(image, 0);
  if (bits == 1) {
    put32(image, 0x00000000);  // black
    put32(image, 0x00ffffff);  // white
  }
  const int colour_stride = (size * bits + 31) / 32 * 4;
  for (int y = size - 1; y >= 0; --y) {
    Bytes row(colour_stride, 0);
    for (int x = 0; x < size; ++x) {
      const std::array<std::uint8_t, 4> p = pixel(x, y);
      if (bits == 1) {
        if (p[0]) row[x / 8] |= 0x80 >> (x % 8);
      } else {
        std::memcpy(&row[x * bits / 8], p.data(), bits / 8);
      }
    }
    image.insert(image.end(), row.begin(), row.end());
  }
  const int mask_stride = (size + 31) / 32 * 4;
  for (int y = size - 1; y >= 0; --y) {
    Bytes row(mask_stride, 0);
    for (int x = 0; x < size; ++x) {
      if (transparent(x, y)) row[x / 8] |= 0x80 >> (x % 8);
    }
    image.insert(image.end(), row.begin(), row.end());
  }
  return image;
}

struct Image {
  int size;
  int bits;
  Bytes bytes;
};

// An icon file (an icon group) of the images.
Bytes group(const std::vector<Image>& images) {
  Bytes head, data;
  put16(head, 0);
  put16(head, 1);
  put16(head, images.size());
  std::uint32_t offset = 6 + 16 * images.size();
  for (const auto& i : images) {
    head.push_back(i.size >= 256 ? 0 : i.size);
    head.push_back(i.size >= 256 ? 0 : i.size);
    head.push_back(0);
    head.push_back(0);
    put16(head, 1);
    put16(head, i.bits);
    put32(head, i.bytes.size());
    put32(head, offset + data.size());
    data.insert(data.end(), i.bytes.begin(), i.bytes.end());
  }
  head.insert(head.end(), data.begin(), data.end());
  return head;
}

template <class Pixel, class Mask>
Bytes bitmap_group(int size, int bits, Pixel pixel, Mask transparent) {
  return group({{size, bits, bitmap(size, bits, pixel, transparent)}});
}

// A module whose one icon group is `bytes`, under `id`.
struct TestModule {
  TestModule(Bytes b, int i = ICON_RESOURCE_ID) : bytes(std::move(b)), id(i) {}
  Bytes bytes;
  int id;
  std::vector<icon::GroupResource> groups;
  icon::Module module() {
    groups = {{id, bytes}};
    return icon::Module{groups};
  }
};

// The RGBA pixel at (x, y).
std::array<std::uint8_t, 4> at(const WindowIcon& icon, int x, int y) {
  const std::size_t i = 4 * (std::size_t(y) * icon.width + x);
  return {icon.rgba[i], icon.rgba[i + 1], icon.rgba[i + 2], icon.rgba[i + 3]};
}

using Rgba = std::array<std::uint8_t, 4>;

// The program's own icon group: a dark square with transparent round corners.
TEST(WindowIcon, ProgramIconComesAtTheReportedSizeWith32ForNothing) {
  struct Case {
    icon::Size reported;
    std::uint32_t width, height;
  } cases[] = {
      {{32, 32}, 32, 32}, {{0, 0}, 32, 32},   {{-4, 0}, 32, 32},      {{0, 48}, 32, 48},
      {{48, 48}, 48, 48}, {{16, 16}, 16, 16}, {{256, 256}, 256, 256}, {{300, 200}, 300, 200},
  };
  for (const auto& c : cases) {
    auto icon = read_window_icon(icon::program_module(), c.reported);
    ASSERT_TRUE(icon) << icon.error();
    EXPECT_EQ(icon->width, c.width);
    EXPECT_EQ(icon->height, c.height);
    ASSERT_EQ(icon->rgba.size(), std::size_t(c.width) * c.height * 4);
    // A transparent corner, and the square's own colour #0e0d0b, opaque, near the left edge's middle.
    EXPECT_EQ(at(*icon, 0, 0)[3], 0) << c.width << "x" << c.height;
    const Rgba edge = at(*icon, c.width / 10, c.height / 2);
    EXPECT_NEAR(edge[0], 0x0e, 2);
    EXPECT_NEAR(edge[1], 0x0d, 2);
    EXPECT_NEAR(edge[2], 0x0b, 2);
    EXPECT_EQ(edge[3], 255);
  }
}

TEST(WindowIcon, SystemSizeIs32UnlessToldOtherwise) {
  const auto initial = icon::system_icon_size();
  EXPECT_EQ(initial.width, 32);
  EXPECT_EQ(initial.height, 32);
  auto icon = load_default_window_icon();
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 32u);
  icon::set_system_icon_size({64, 64});
  icon = load_default_window_icon();
  icon::set_system_icon_size(initial);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 64u);
  EXPECT_EQ(icon->height, 64u);
}

TEST(WindowIcon, ColourWithoutAlphaTakesItsTransparencyFromTheMask) {
  // Blue, green, red as stored; the left half of the mask is black (opaque).
  const auto colour = [](int x, int y) {
    return std::array<std::uint8_t, 4>{10, std::uint8_t(x), std::uint8_t(y), 0};
  };
  const auto right_half = [](int x, int) { return x >= 8; };
  for (int bits : {32, 24}) {
    TestModule m{bitmap_group(16, bits, colour, right_half)};
    auto icon = read_window_icon(m.module(), {16, 16});
    ASSERT_TRUE(icon) << icon.error();
    EXPECT_EQ(at(*icon, 3, 5), (Rgba{5, 3, 10, 255})) << bits;  // red and blue swapped into place
    EXPECT_EQ(at(*icon, 12, 7), (Rgba{7, 12, 10, 0})) << bits;
  }

  // With any alpha at all, the colour image's own alpha stands and the mask is not looked at.
  const auto with_alpha = [](int x, int) {
    return std::array<std::uint8_t, 4>{1, 2, 3, std::uint8_t(x == 0 ? 0 : 128)};
  };
  TestModule m{bitmap_group(16, 32, with_alpha, [](int, int) { return true; })};
  auto icon = read_window_icon(m.module(), {16, 16});
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_EQ(at(*icon, 0, 0), (Rgba{3, 2, 1, 0}));
  EXPECT_EQ(at(*icon, 5, 5), (Rgba{3, 2, 1, 128}));
}

// The image of the same size; else the smallest larger one; else the largest; each scaled to the size.
TEST(WindowIcon, TheImageThatSuitsTheSizeIsChosen) {
  const auto plain = [](std::uint8_t blue) {
    return [blue](int, int) { return std::array<std::uint8_t, 4>{blue, 0, 0, 255}; };
  };
  const auto none = [](int, int) { return false; };
  TestModule m{group({{16, 32, bitmap(16, 32, plain(16), none)},
                      {64, 32, bitmap(64, 32, plain(64), none)},
                      {48, 24, bitmap(48, 24, plain(47), none)},
                      {48, 32, bitmap(48, 32, plain(48), none)}})};
  struct Case {
    int size;
    std::uint8_t blue;
  } cases[] = {{16, 16}, {8, 16}, {17, 48}, {32, 48}, {48, 48}, {60, 64}, {64, 64}, {100, 64}};
  for (const auto& c : cases) {
    auto icon = read_window_icon(m.module(), {c.size, c.size});
    ASSERT_TRUE(icon) << icon.error();
    EXPECT_EQ(icon->width, std::uint32_t(c.size));
    EXPECT_EQ(at(*icon, c.size / 2, c.size / 2)[2], c.blue) << c.size;
  }
}

TEST(WindowIcon, AScaledMaskKeepsItsShape) {
  const auto black = [](int, int) { return std::array<std::uint8_t, 4>{0, 0, 0, 0}; };
  TestModule m{bitmap_group(32, 32, black, [](int x, int) { return x < 16; })};
  auto icon = read_window_icon(m.module(), {0, 0});  // 32
  ASSERT_TRUE(icon);
  icon = read_window_icon(m.module(), {8, 8});
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_EQ(at(*icon, 1, 4)[3], 0);
  EXPECT_EQ(at(*icon, 6, 4)[3], 255);
}

TEST(WindowIcon, EveryFailureIsNoIcon) {
  const auto black = [](int, int) { return std::array<std::uint8_t, 4>{0, 0, 0, 0}; };
  const auto none = [](int, int) { return false; };
  struct Case {
    const char* what;
    TestModule module;
    std::string error;
  } cases[] = {
      {"monochrome", {bitmap_group(16, 1, black, none)}, "monochrome icons are not supported"},
      {"other group id", {bitmap_group(16, 32, black, none), 1}, "the module has no icon group 32512"},
      {"empty group", {Bytes{}}, "icon group is truncated"},
      {"not an icon group", {Bytes{0, 0, 2, 0, 1, 0}}, "not an icon group"},
      {"image outside the group",
       {[&] {
         Bytes b = bitmap_group(16, 32, black, none);
         b.resize(b.size() - 10);
         return b;
       }()},
       "icon image lies outside its group"},
      {"broken PNG",
       {[&] {
         Bytes b = bitmap_group(16, 32, black, none);
         const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
         std::memcpy(&b[22], signature, 8);
         return b;
       }()},
       ""},
  };
  for (auto& c : cases) {
    auto icon = read_window_icon(c.module.module(), {32, 32});
    ASSERT_FALSE(icon) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(icon.error(), c.error) << c.what;
    }
  }
  // A module without any icon group: the program still starts, without a default icon.
  EXPECT_FALSE(read_window_icon(icon::Module{}, {32, 32}));
}

}  // namespace
}  // namespace vq::context
