// The embedded icon group, and one of its images loaded at a size as pixels and a mask.

#include "platform/icon/icon.hpp"

#include <fmt/format.h>
#include <png.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>

// The program's icon group (icons/icon.ico), embedded by cmake/generate_icon_group.cmake.
extern const unsigned char vq_icon_group_32512[];
extern const std::size_t vq_icon_group_32512_size;

namespace vq::icon {
namespace {

// The size that system_icon_size reports until set_system_icon_size changes it. Width and height
// are separate atomics, so a reader racing a writer can see the new width with the old height.
std::atomic<int> g_icon_width{32};
std::atomic<int> g_icon_height{32};

// Images larger than this are no icon images; refusing them keeps a broken group from asking for
// gigabytes.
constexpr int MAX_SIDE = 4096;

using Bytes = std::span<const std::uint8_t>;

// Reads a little-endian 16-bit value: bytes 0x34 0x12 give 0x1234. Callers must have checked that
// `at + 1` lies inside `b`.
std::uint32_t u16(Bytes b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8;
}
// Two 16-bit halves, the low half first, so bytes 78 56 34 12 give 0x12345678.
std::uint32_t u32(Bytes b, std::size_t at) {
  return u16(b, at) | u16(b, at + 2) << 16;
}

// One directory entry. Width and height run from 1 to 256, `bits` is the colour depth the entry
// announces, and `data` is the image's bytes within the group.
struct Entry {
  int width;
  int height;
  int bits;
  Bytes data;
};

// The group starts with a 6-byte header: a zero word, the type 1 and an image count. Then come
// 16-byte entries with the bits at offset 6, the size at 8 and the offset at 12. Two images
// therefore need at least 38 bytes. The offset and size are added in 64 bits, so two 32-bit values
// cannot wrap past the check.
Result<std::vector<Entry>> read_directory(Bytes group) {
  if (group.size() < 6) return fail("icon group is truncated");
  if (u16(group, 0) != 0 || u16(group, 2) != 1) return fail("not an icon group");
  const std::size_t count = u16(group, 4);
  if (count == 0) return fail("icon group has no images");
  if (group.size() < 6 + 16 * count) return fail("icon group is truncated");
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + 16 * i;
    const std::uint64_t size = u32(group, at + 8);
    const std::uint64_t offset = u32(group, at + 12);
    if (offset + size > group.size()) return fail("icon image lies outside its group");
    // A width or height byte of 0 stands for 256.
    entries.push_back({group[at] == 0 ? 256 : group[at], group[at + 1] == 0 ? 256 : group[at + 1],
                       static_cast<int>(u16(group, at + 6)), group.subspan(offset, size)});
  }
  return entries;
}

// The entry of the same size with the most colours; else the smallest larger one; else the largest.
const Entry& choose(const std::vector<Entry>& entries, int width, int height) {
  // A null `best` always loses, so the first entry seen is always taken. A different area wins by
  // being smaller when `smaller` is set, else by being larger. An equal area falls back to more
  // bits.
  auto better = [](const Entry* best, const Entry& e, bool smaller) {
    if (best == nullptr) return true;
    const long area = long(e.width) * e.height, best_area = long(best->width) * best->height;
    if (area != best_area) return smaller ? area < best_area : area > best_area;
    return e.bits > best->bits;
  };
  const Entry* exact = nullptr;
  const Entry* larger = nullptr;
  const Entry* largest = nullptr;
  for (const auto& e : entries) {
    if (e.width == width && e.height == height && better(exact, e, false)) exact = &e;
    // Among the entries at least as large on both sides, the smallest area wins. Asked for 32x32
    // with 16, 48 and 64 on offer, this picks 48.
    if (e.width >= width && e.height >= height && better(larger, e, true)) larger = &e;
    if (better(largest, e, false)) largest = &e;
  }
  // `largest` is set by the first entry, and read_directory fails on an empty group, so the last
  // fallback always has an entry.
  return exact ? *exact : larger ? *larger : *largest;
}

// Mask pixels are four bytes: white for transparent, black for opaque, with the fourth byte always
// 0.
void set_mask(std::vector<std::uint8_t>& mask, std::size_t pixel, bool transparent) {
  const std::uint8_t v = transparent ? 255 : 0;
  mask[4 * pixel] = mask[4 * pixel + 1] = mask[4 * pixel + 2] = v;
  mask[4 * pixel + 3] = 0;
}

// What libpng holds for one image, given back on every way out of the decoder. Freeing an image that
// libpng has already given back does nothing.
struct PngImage {
  png_image image{};
  PngImage() { image.version = PNG_IMAGE_VERSION; }
  ~PngImage() { png_image_free(&image); }
  PngImage(const PngImage&) = delete;
  PngImage& operator=(const PngImage&) = delete;
};

// libpng first reads the head to learn the size. Once the size is checked, it decodes into a
// buffer that PNG_IMAGE_SIZE sizes for the chosen format. Only pixels with alpha 0 become
// transparent in the mask.
Result<Icon> decode_png(Bytes data) {
  PngImage png;
  png_image& image = png.image;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) {
    return fail(std::string("icon image: ") + image.message);
  }
  if (image.width == 0 || image.height == 0 || image.width > MAX_SIDE || image.height > MAX_SIDE) {
    return fail("icon image has an unusable size");
  }
  // The format must be set before PNG_IMAGE_SIZE, which depends on it.
  image.format = PNG_FORMAT_BGRA;
  Icon icon;
  icon.width = static_cast<int>(image.width);
  icon.height = static_cast<int>(image.height);
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    return fail(std::string("icon image: ") + image.message);
  }
  const std::size_t n = std::size_t(icon.width) * icon.height;
  icon.mask.assign(4 * n, 0);
  for (std::size_t p = 0; p < n; ++p) set_mask(icon.mask, p, pixels[4 * p + 3] == 0);
  icon.colour = std::move(pixels);
  return icon;
}

// A device-independent bitmap as icon files store it: the header, the palette, the colour rows and
// then the one-bit mask rows, both from the bottom up, the height counting both.
Result<Icon> decode_dib(Bytes data) {
  if (data.size() < 40 || u32(data, 0) < 40 || u32(data, 0) > data.size())
    return fail("icon bitmap is truncated");
  const std::size_t header = u32(data, 0);
  const auto width = static_cast<std::int32_t>(u32(data, 4));
  // The stored height counts the colour rows and the mask rows together, so it must be even.
  const auto double_height = static_cast<std::int32_t>(u32(data, 8));
  const int bits = static_cast<int>(u16(data, 14));
  if (width <= 0 || double_height <= 0 || double_height % 2 != 0 || width > MAX_SIDE ||
      double_height / 2 > MAX_SIDE) {
    return fail("icon bitmap has an unusable size");
  }
  if (u32(data, 16) != 0) return fail("compressed icon bitmaps are not supported");
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) {
    return fail(fmt::format("icon bitmaps of {} bits per pixel are not supported", bits));
  }
  const std::size_t w = std::size_t(width), h = std::size_t(double_height / 2);
  // Depths up to 8 bits use a palette whose length is the count at offset 32, or 2^bits when that
  // count is 0. At 4 bits that means 16 entries, 64 bytes.
  const std::size_t colours = bits <= 8 ? (u32(data, 32) != 0 ? u32(data, 32) : 1u << bits) : 0;
  // Rows are padded to 4 bytes. At width 20, 24 bits give 480 bits, which rounds to 60 bytes, and
  // the mask row takes 4 bytes.
  const std::size_t colour_stride = (w * bits + 31) / 32 * 4;
  const std::size_t mask_stride = (w + 31) / 32 * 4;
  const std::size_t palette_at = header;
  const std::size_t colour_at = palette_at + 4 * colours;
  const std::size_t mask_at = colour_at + colour_stride * h;
  // This one check bounds the palette, every colour row and every mask row.
  if (colours > 256 || mask_at + mask_stride * h > data.size()) return fail("icon bitmap is truncated");

  Icon icon;
  icon.width = width;
  icon.height = static_cast<int>(h);
  icon.mask.assign(4 * w * h, 0);
  for (std::size_t y = 0; y < h; ++y) {
    // Rows are stored from the bottom up, so target row y reads stored row h-1-y.
    const std::size_t row = mask_at + (h - 1 - y) * mask_stride;
    for (std::size_t x = 0; x < w; ++x)
      set_mask(icon.mask, y * w + x, (data[row + x / 8] >> (7 - x % 8)) & 1);
  }
  if (bits == 1) return icon;  // monochrome: the system gives no colour bitmap

  std::vector<std::uint8_t> pixels(4 * w * h, 0);
  for (std::size_t y = 0; y < h; ++y) {
    const std::size_t row = colour_at + (h - 1 - y) * colour_stride;
    for (std::size_t x = 0; x < w; ++x) {
      std::uint8_t* out = &pixels[4 * (y * w + x)];
      if (bits == 32) {
        std::copy_n(&data[row + 4 * x], 4, out);
      } else if (bits == 24) {
        // At 24 bits and from a palette only three bytes are copied, so alpha stays 0.
        std::copy_n(&data[row + 3 * x], 3, out);
      } else {
        const std::size_t bit = x * bits;
        // For 4 bits at x=0 the shift is 4, giving the high nibble; at x=1 the shift is 0, giving
        // the low nibble.
        const std::size_t index = (data[row + bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        if (index >= colours) return fail("icon bitmap names a colour outside its palette");
        std::copy_n(&data[palette_at + 4 * index], 3, out);
      }
    }
  }
  icon.colour = std::move(pixels);
  return icon;
}

// Area averaging: each target pixel takes the source pixels it covers, weighted by how much of each it
// covers. Colours are averaged by their opacity when the image has any, so that transparent pixels
// leave no dark fringe; an image without any alpha keeps plain averages (and no alpha).
std::vector<std::uint8_t> resample(const std::vector<std::uint8_t>& src, int sw, int sh, int dw, int dh,
                                   bool weigh_by_alpha) {
  std::vector<std::uint8_t> out(4 * std::size_t(dw) * dh);
  // `fx` and `fy` are source pixels per target pixel. Scaling 48 to 32 gives 1.5, so target pixel
  // 1 covers source 1.5 to 3: half of pixel 1 and all of pixel 2.
  const double fx = double(sw) / dw, fy = double(sh) / dh;
  for (int dy = 0; dy < dh; ++dy) {
    const double y0 = dy * fy, y1 = (dy + 1) * fy;
    for (int dx = 0; dx < dw; ++dx) {
      const double x0 = dx * fx, x1 = (dx + 1) * fx;
      double acc[4] = {0, 0, 0, 0}, total = 0;
      // The coordinates are never negative, so int() floors them. The `sy < sh` bound keeps
      // rounding at the far edge inside the source.
      for (int sy = int(y0); sy < sh && sy < y1; ++sy) {
        const double wy = std::min<double>(sy + 1, y1) - std::max<double>(sy, y0);
        for (int sx = int(x0); sx < sw && sx < x1; ++sx) {
          const double wgt = wy * (std::min<double>(sx + 1, x1) - std::max<double>(sx, x0));
          const std::uint8_t* p = &src[4 * (std::size_t(sy) * sw + sx)];
          const double a = weigh_by_alpha ? p[3] / 255.0 : 1.0;
          for (int c = 0; c < 3; ++c) acc[c] += p[c] * a * wgt;
          acc[3] += a * wgt;
          total += wgt;
        }
      }
      std::uint8_t* q = &out[4 * (std::size_t(dy) * dw + dx)];
      // `acc[3]` holds the alpha-weighted area, or the plain area when alpha is not weighed. A
      // fully transparent target pixel gets colour 0.
      for (int c = 0; c < 3; ++c) q[c] = acc[3] > 0 ? std::uint8_t(std::lround(acc[c] / acc[3])) : 0;
      // Alpha is the mean opacity over the covered area; images without alpha keep 0.
      q[3] = weigh_by_alpha && total > 0 ? std::uint8_t(std::lround(255.0 * acc[3] / total)) : 0;
    }
  }
  return out;
}

Icon scale(Icon icon, int width, int height) {
  // An icon already at the asked size is returned as it is.
  if (icon.width == width && icon.height == height) return icon;
  Icon out;
  out.width = width;
  out.height = height;
  if (icon.colour) {
    bool has_alpha = false;
    // Any nonzero alpha byte counts. A 24-bit bitmap leaves every alpha at 0 and so gets plain
    // averages.
    for (std::size_t p = 3; p < icon.colour->size(); p += 4) has_alpha = has_alpha || (*icon.colour)[p] != 0;
    out.colour = resample(*icon.colour, icon.width, icon.height, width, height, has_alpha);
  }
  out.mask = resample(icon.mask, icon.width, icon.height, width, height, false);
  // The mask is averaged like a colour image and then thresholded. A target pixel turns
  // transparent when at least about half its covered area was.
  for (std::size_t p = 0; p < out.mask.size() / 4; ++p) set_mask(out.mask, p, out.mask[4 * p] >= 128);
  return out;
}

}  // namespace

Module program_module() {
  static const GroupResource GROUPS[] = {
      {32512, Bytes(vq_icon_group_32512, vq_icon_group_32512_size)},
  };
  return Module{GROUPS};
}

Size system_icon_size() {
  return {g_icon_width.load(), g_icon_height.load()};
}

void set_system_icon_size(Size size) {
  g_icon_width = size.width;
  g_icon_height = size.height;
}

// Finds the group and reads its directory. It then picks the entry closest to the asked size,
// decodes it as PNG or as bitmap, and scales it to exactly `width` by `height`.
Result<Icon> load_icon(const Module& module, int id, int width, int height) {
  if (width <= 0 || height <= 0 || width > MAX_SIDE || height > MAX_SIDE) return fail("unusable icon size");
  const GroupResource* group = nullptr;
  for (const auto& g : module.groups) {
    // No break, so when several groups share an id, the last one wins.
    if (g.id == id) group = &g;
  }
  if (group == nullptr) return fail(fmt::format("the module has no icon group {}", id));
  auto entries = read_directory(group->bytes);
  if (!entries) return entries.failure();
  const Entry& entry = choose(*entries, width, height);
  static constexpr std::uint8_t PNG_SIGNATURE[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Entries that do not start with the PNG signature are read as bitmaps.
  const bool png = entry.data.size() >= 8 && std::equal(PNG_SIGNATURE, PNG_SIGNATURE + 8, entry.data.begin());
  auto icon = png ? decode_png(entry.data) : decode_dib(entry.data);
  if (!icon) return icon.failure();
  return scale(std::move(*icon), width, height);
}

}  // namespace vq::icon
