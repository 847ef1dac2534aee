// The page files built into the program: looked up, decompressed, listed and their scripts hashed.

#include "context/page_assets.hpp"

#include <brotli/decode.h>

#include "context/asset_hash.hpp"

namespace vq::context {

// The path is hashed with the map's key; its bucket's displacement pair then picks one slot. Since
// every path lands on some entry, the final key comparison is what turns away paths not in the
// map. The early return keeps the modulo and slot maths away from empty spans.
const PageAsset* find_page_asset(const PageAssetMap& map, std::string_view path) {
  if (map.entries.empty() || map.displacements.empty()) return nullptr;
  const AssetHashes h = asset_hashes(map.key, path);
  const AssetDisplacement& d = map.displacements[h.bucket % map.displacements.size()];
  const PageAssetEntry& entry = map.entries[asset_slot(h, d.d1, d.d2, map.entries.size())];
  return entry.key == path ? &entry.asset : nullptr;
}

std::optional<std::string> brotli_decompress(const std::uint8_t* data, std::size_t size) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  std::size_t available_in = size;
  const std::uint8_t* next_in = data;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::uint8_t buffer[16384];
  // Each call writes at most 16384 bytes and says whether it needs more room. A truncated stream
  // reports that it needs more input, which ends the loop and fails the success check below.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    result =
        BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    // Appends only what this round produced: the buffer size minus the room left.
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  }
  // Bytes after the end of the stream make it no valid asset either.
  const bool ok = result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0;
  // The decoder state is released on both paths, before the result is judged.
  BrotliDecoderDestroyInstance(state);
  if (!ok) return std::nullopt;
  return out;
}

// Each call decodes the asset anew; nothing is kept between calls.
std::optional<std::string> page_asset_get(const PageAssets& assets, std::string_view path) {
  const PageAsset* asset = find_page_asset(assets.files, path);
  if (asset == nullptr) return std::nullopt;
  return brotli_decompress(asset->data, asset->size);
}

// The listing hands out the compressed bytes in table order, not decoded files.
std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> page_asset_list(
    const PageAssets& assets) {
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
  for (const auto& entry : assets.files.entries)
    out.emplace_back(entry.key, std::span(entry.asset.data, entry.asset.size));
  return out;
}

// The global hashes come first, then the hashes of every entry whose page matches, duplicates
// included.
std::vector<context::CspHash> page_script_hashes(const PageAssets& assets, std::string_view page) {
  std::vector<context::CspHash> out(assets.global_hashes.begin(), assets.global_hashes.end());
  for (const auto& own : assets.page_hashes) {
    if (own.page == page) out.insert(out.end(), own.hashes.begin(), own.hashes.end());
  }
  return out;
}

namespace {

class PageAssetSource final : public context::AssetSource {
 public:
  // `PageAssets` holds only spans and views, so this copies the references, not the bytes behind
  // them.
  explicit PageAssetSource(PageAssets assets) : assets_(assets) {}
  std::optional<std::string> get(std::string_view path) const override {
    return page_asset_get(assets_, path);
  }
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list() const override {
    return page_asset_list(assets_);
  }
  std::vector<context::CspHash> script_hashes(std::string_view page) const override {
    return page_script_hashes(assets_, page);
  }

 private:
  PageAssets assets_;
};

}  // namespace

std::unique_ptr<context::AssetSource> make_asset_source(PageAssets assets) {
  return std::make_unique<PageAssetSource>(assets);
}

}  // namespace vq::context
