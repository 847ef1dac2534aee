// Build-time generator of the page-asset table.
//
//   page_assets_gen <page folder> <output.cpp> <function name> [<script path>]
//
// Every file below the page folder (names starting with a dot are left out) is compressed with
// Brotli and laid out in a perfect-hash map keyed by its path below the folder, with "/" between the
// parts and a leading "/". The SHA-256 digest of the page script (default "js/launcher.js") becomes
// the global script hash entry, in the source form a content security policy uses. The output is one
// C++ source that defines `vq::context::<function name>()`.

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "context/asset_hash.hpp"

namespace fs = std::filesystem;
using vq::context::asset_bucket_count;
using vq::context::asset_hashes;
using vq::context::asset_slot;
using vq::context::AssetHashes;

namespace {

struct Asset {
  std::string key;
  std::string plain;
  std::string stored;
  AssetHashes hashes{};
};

struct Layout {
  std::uint64_t key = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> displacements;
  std::vector<std::size_t> slots;  // slot -> index into the asset list
};

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "page_assets_gen: %s\n", text.c_str());
  std::exit(1);
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool is_text(const std::string& key) {
  for (const char* ext : {".html", ".css", ".js", ".json", ".svg", ".txt", ".map"}) {
    const std::string e(ext);
    if (key.size() >= e.size() && key.compare(key.size() - e.size(), e.size(), e) == 0) return true;
  }
  return false;
}

std::string compress(const std::string& plain, bool text) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                             text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    die("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string script_hash(const std::string& plain) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(plain.data(), plain.size(), digest, &len, EVP_sha256(), nullptr) != 1) die("sha-256 failed");
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// Tries to place every bucket, the largest first, with a displacement pair that sends all its keys to
// free slots. Fails (nullopt) when some bucket fits nowhere; the caller then tries another key.
std::optional<Layout> place(std::vector<Asset>& assets, std::uint64_t key) {
  const std::size_t n = assets.size();
  const std::size_t buckets = asset_bucket_count(n);
  std::vector<std::vector<std::size_t>> members(buckets);
  for (std::size_t i = 0; i < n; ++i) {
    assets[i].hashes = asset_hashes(key, assets[i].key);
    members[assets[i].hashes.bucket % buckets].push_back(i);
  }
  std::vector<std::size_t> order(buckets);
  for (std::size_t b = 0; b < buckets; ++b) order[b] = b;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return members[a].size() > members[b].size(); });

  Layout layout;
  layout.key = key;
  layout.displacements.assign(buckets, {0, 0});
  constexpr std::size_t npos = static_cast<std::size_t>(-1);
  layout.slots.assign(n, npos);
  for (std::size_t b : order) {
    bool placed = members[b].empty();
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        std::vector<std::size_t> taken;
        bool fits = true;
        for (std::size_t i : members[b]) {
          const std::size_t s = asset_slot(assets[i].hashes, d1, d2, n);
          if (layout.slots[s] != npos || std::find(taken.begin(), taken.end(), s) != taken.end()) {
            fits = false;
            break;
          }
          taken.push_back(s);
        }
        if (!fits) continue;
        for (std::size_t k = 0; k < taken.size(); ++k) layout.slots[taken[k]] = members[b][k];
        layout.displacements[b] = {d1, d2};
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  return layout;
}

std::string byte_array(const std::string& bytes) {
  std::ostringstream out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out << (i % 16 == 0 ? "\n    " : " ") << "0x" << std::hex
        << ((static_cast<unsigned>(bytes[i]) & 0xffu) >> 4) << (static_cast<unsigned>(bytes[i]) & 0xfu)
        << ",";
  }
  return out.str();
}

std::string cpp_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5)
    die("usage: page_assets_gen <page folder> <output.cpp> <function> [<script path>]");
  const fs::path root = argv[1];
  const fs::path output = argv[2];
  const std::string function = argv[3];
  const std::string script_key = "/" + std::string(argc == 5 ? argv[4] : "js/launcher.js");

  std::vector<Asset> assets;
  if (fs::is_directory(root)) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      const fs::path rel = entry.path().lexically_relative(root);
      bool hidden = false;
      std::string key;
      for (const auto& part : rel) {
        hidden = hidden || part.string().starts_with(".");
        key += "/" + part.string();
      }
      if (hidden) continue;
      Asset a;
      a.key = key;
      a.plain = read_all(entry.path());
      a.stored = compress(a.plain, is_text(key));
      assets.push_back(std::move(a));
    }
  }
  std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.key < b.key; });

  // The keys are tried in a fixed sequence, so the same page always gives the same table.
  std::optional<Layout> layout;
  std::uint64_t key = 0x5eed0f9a9e3779b9ULL;
  for (int attempt = 0; attempt < 100000 && !layout; ++attempt) {
    layout = place(assets, key);
    if (!layout) key = vq::context::asset_mix(key + 0x9e3779b97f4a7c15ULL);
  }
  if (!layout) die("no perfect-hash layout found");

  std::optional<std::string> hash;
  for (const auto& a : assets) {
    if (a.key == script_key) hash = script_hash(a.plain);
  }

  std::ostringstream out;
  out << "// Generated by tools/page_assets_gen from " << root.filename().string() << "/; do not edit.\n"
      << "#include \"context/page_assets.hpp\"\n\n"
      << "namespace vq::context {\nnamespace {\n\n";
  for (std::size_t s = 0; s < layout->slots.size(); ++s) {
    const Asset& a = assets[layout->slots[s]];
    out << "// " << a.key << ": " << a.plain.size() << " bytes, " << a.stored.size() << " stored\n"
        << "constexpr std::uint8_t asset_" << s << "[] = {" << byte_array(a.stored) << "\n};\n\n";
  }
  if (!assets.empty()) {
    out << "constexpr PageAssetEntry entries[] = {\n";
    for (std::size_t s = 0; s < layout->slots.size(); ++s) {
      out << "    {" << cpp_string(assets[layout->slots[s]].key) << ", {asset_" << s << ", sizeof asset_" << s
          << "}},\n";
    }
    out << "};\n\nconstexpr AssetDisplacement displacements[] = {\n";
    for (const auto& [d1, d2] : layout->displacements) out << "    {" << d1 << "u, " << d2 << "u},\n";
    out << "};\n\n";
  }
  if (hash) {
    out << "constexpr context::CspHash global_hashes[] = {{context::CspHashKind::Script, " << cpp_string(*hash)
        << "}};\n\n";
  }
  out << "}  // namespace\n\n"
      << "PageAssets " << function << "() {\n"
      << "  PageAssets assets;\n"
      << "  assets.files.key = 0x" << std::hex << layout->key << std::dec << "ULL;\n";
  if (!assets.empty())
    out << "  assets.files.displacements = displacements;\n  assets.files.entries = entries;\n";
  if (hash) out << "  assets.global_hashes = global_hashes;\n";
  out << "  return assets;\n}\n\n}  // namespace vq::context\n";

  fs::create_directories(output.parent_path());
  std::ofstream file(output, std::ios::binary | std::ios::trunc);
  file << out.str();
  if (!file) die("cannot write " + output.string());
  return 0;
}
