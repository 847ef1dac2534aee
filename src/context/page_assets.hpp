#pragma once
// The page files stored inside the program, compressed with Brotli, in a perfect-hash map built at
// build time (tools/page_assets_gen.cpp), and the asset source through which the shell serves them.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "context/asset_source.hpp"

namespace vq::context {

// The file's bytes compressed with Brotli, nothing else: no header, no length, no checksum.
struct PageAsset {
  const std::uint8_t* data;
  std::size_t size;
};

struct PageAssetEntry {
  std::string_view key;
  PageAsset asset;
};

struct AssetDisplacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

// The perfect-hash map: the 64-bit hash key, one displacement pair per bucket, the entries in table
// order.
struct PageAssetMap {
  std::uint64_t key = 0;
  std::span<const AssetDisplacement> displacements;
  std::span<const PageAssetEntry> entries;
};

struct PageHashes {
  std::string_view page;
  std::span<const context::CspHash> hashes;
};

struct PageAssets {
  PageAssetMap files;
  std::span<const context::CspHash> global_hashes;
  std::span<const PageHashes> page_hashes;
};

// The program's own page, generated from ui/ when the program is built.
PageAssets page_assets();

// The entry whose key equals `path` byte for byte, or null.
const PageAsset* find_page_asset(const PageAssetMap& map, std::string_view path);
// A whole Brotli stream decoded into a new buffer; nothing when it is not one complete, valid stream.
std::optional<std::string> brotli_decompress(const std::uint8_t* data, std::size_t size);

// The asset-source operations over `PageAssets`.
std::optional<std::string> page_asset_get(const PageAssets& assets, std::string_view path);
std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> page_asset_list(
    const PageAssets& assets);
std::vector<context::CspHash> page_script_hashes(const PageAssets& assets, std::string_view page);

// `PageAssets` behind the shell's asset-source interface.
std::unique_ptr<context::AssetSource> make_asset_source(PageAssets assets);

}  // namespace vq::context
