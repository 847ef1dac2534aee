// The page files built into the program: lookup by exact key in the perfect-hash table, decompression to the
// bytes on disk, the script hashes, and stored bytes that do not decompress.

#include "context/page_assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "platform/crypto/crypto.hpp"
#include "support/support.hpp"

namespace vq::context {
// Tables generated at build time from the tests' own folders (tests/window/CMakeLists.txt).
PageAssets fixture_page_assets();
PageAssets many_page_assets();

namespace {

namespace fs = std::filesystem;

// The folder the fixture table is built from, so each file in it must come back from that table
// byte for byte.
const fs::path FIXTURE = fs::path(VQ_SOURCE_DIR) / "tests/fixtures/page";

// Every file below `root` under its asset key.
std::vector<std::pair<std::string, std::string>> files_below(const fs::path& root) {
  std::vector<std::pair<std::string, std::string>> out;
  // A missing folder gives no files, and the test below then expects an empty listing from the
  // table.
  if (!fs::is_directory(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Names starting with a dot are left out, so the listing must hold exactly the other files.
    if (e.is_regular_file() && !e.path().filename().string().starts_with(".")) {
      // The key is the path relative to `root` with forward slashes and one leading slash:
      // `root/js/launcher.js` becomes "/js/launcher.js".
      out.emplace_back("/" + e.path().lexically_relative(root).generic_string(), test::read_file(e.path()));
    }
  }
  return out;
}

// Keys are matched as they stand: case, a missing or doubled leading slash, a trailing slash or
// space, "./" and a folder prefix are not smoothed away.
TEST(PageAssets, LookupMatchesExactKeysOnly) {
  const PageAssets assets = fixture_page_assets();
  struct Case {
    const char* path;
    bool found;
  } cases[] = {
      {"/index.html", true},
      {"/style.css", true},
      {"/js/launcher.js", true},
      {"/INDEX.HTML", false},
      {"/Index.html", false},
      {"index.html", false},
      {"/ui/index.html", false},
      {"ui/index.html", false},
      {"/page/index.html", false},
      {"/index.html/", false},
      {"/index.htm", false},
      {"/index.html ", false},
      {"//index.html", false},
      {"/launcher.js", false},
      {"/js/", false},
      {"/", false},
      {"", false},
      {"/./index.html", false},
  };
  for (const auto& c : cases) {
    // The raw lookup and the decompressing get are checked side by side, so they must agree on
    // every path.
    EXPECT_EQ(find_page_asset(assets.files, c.path) != nullptr, c.found) << c.path;
    EXPECT_EQ(page_asset_get(assets, c.path).has_value(), c.found) << c.path;
  }
}

TEST(PageAssets, EveryKeyOfATableWithManyBucketsIsFound) {
  const PageAssets assets = many_page_assets();
  ASSERT_EQ(assets.files.entries.size(), 40u);
  // More than one displacement means the 40 keys are spread over several buckets, so lookups
  // through every bucket are exercised.
  EXPECT_GT(assets.files.displacements.size(), 1u);
  for (int i = 1; i <= 40; ++i) {
    const std::string key = "/dir" + std::to_string(i) + "/file" + std::to_string(i) + ".txt";
    EXPECT_EQ(page_asset_get(assets, key), "file number " + std::to_string(i) + "\n") << key;
    // A key such as "/dir1/file2.txt" has the shape of the real keys but names no entry, so a
    // lookup must compare the whole key to return null.
    EXPECT_EQ(
        find_page_asset(assets.files, "/dir" + std::to_string(i) + "/file" + std::to_string(i + 1) + ".txt"),
        nullptr);
  }
}

// The fixture table and the program's own table both give back, for every file of their folder, its
// bytes exactly; the listing names each file once with its stored bytes, in table order.
TEST(PageAssets, EachFileDecompressesToItsBytesOnDisk) {
  struct Table {
    PageAssets assets;
    fs::path folder;
  } tables[] = {{fixture_page_assets(), FIXTURE}, {page_assets(), fs::path(VQ_SOURCE_DIR) / "ui"}};
  for (const auto& t : tables) {
    const auto files = files_below(t.folder);
    for (const auto& [key, bytes] : files) EXPECT_EQ(page_asset_get(t.assets, key), bytes) << key;

    const auto listed = page_asset_list(t.assets);
    // Equal counts here, and an equal count of distinct keys at the end, mean each file is listed
    // exactly once.
    ASSERT_EQ(listed.size(), files.size()) << t.folder;
    std::set<std::string_view> keys;
    for (std::size_t i = 0; i < listed.size(); ++i) {
      EXPECT_EQ(listed[i].first, t.assets.files.entries[i].key);
      // Pointer equality: the listing refers to the table's stored bytes, not to decompressed or
      // copied ones.
      EXPECT_EQ(listed[i].second.data(), t.assets.files.entries[i].asset.data);
      EXPECT_FALSE(listed[i].second.empty());
      keys.insert(listed[i].first);
    }
    EXPECT_EQ(keys.size(), files.size());
  }
}

TEST(PageAssets, ScriptHashMatchesTheServedScript) {
  const PageAssets assets = fixture_page_assets();
  const auto script = page_asset_get(assets, "/js/launcher.js");
  ASSERT_TRUE(script);
  const auto digest = crypto::sha256(*script);
  // The CSP source form: base64 of the 32-byte digest is 44 characters, so 1 + 7 + 44 + 1 quote
  // and prefix characters give the 53 checked below.
  const std::string expected =
      "'sha256-" + crypto::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), 32)) +
      "'";
  // Every page name, including one not in the table and the empty one, yields the same single
  // script hash.
  for (const char* page : {"/index.html", "/other.html", ""}) {
    const auto hashes = page_script_hashes(assets, page);
    ASSERT_EQ(hashes.size(), 1u) << page;
    EXPECT_EQ(hashes[0].kind, context::CspHashKind::Script);
    EXPECT_EQ(hashes[0].value, expected);
    EXPECT_EQ(hashes[0].value.size(), 53u);
  }
  // The same through the asset-source interface the shell holds.
  const auto source = make_asset_source(assets);
  EXPECT_EQ(source->get("/js/launcher.js"), script);
  EXPECT_EQ(source->get("/missing.js"), std::nullopt);
  // The fixture table's three files.
  EXPECT_EQ(source->list().size(), 3u);
  EXPECT_EQ(source->script_hashes("/index.html")[0].value, expected);
}

TEST(PageAssets, StoredBytesThatDoNotDecompressAreNotFound) {
  const PageAssets good = fixture_page_assets();
  const PageAsset* style = find_page_asset(good.files, "/style.css");
  ASSERT_NE(style, nullptr);
  const std::vector<std::uint8_t> whole(style->data, style->data + style->size);
  std::vector<std::uint8_t> trailing_bytes = whole;
  // A complete stream followed by one extra byte must be refused, as must one missing its last
  // three bytes.
  trailing_bytes.push_back(0x00);
  const std::vector<std::uint8_t> trailing = trailing_bytes;
  const std::vector<std::uint8_t> truncated(whole.begin(), whole.end() - 3);
  const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff, 0x12, 0x34};

  EXPECT_TRUE(brotli_decompress(whole.data(), whole.size()).has_value());
  for (const std::vector<std::uint8_t>* bytes : {&trailing, &truncated, &garbage}) {
    EXPECT_EQ(brotli_decompress(bytes->data(), bytes->size()), std::nullopt);
  }
  // No bytes at all, given as a null pointer, also fail to decompress.
  EXPECT_EQ(brotli_decompress(nullptr, 0), std::nullopt);

  // A table whose one entry holds a broken stream: the lookup finds it, the get yields nothing.
  PageAssets broken = good;
  // The entries are copied into a vector so that one of them can be pointed at the truncated
  // stream while its key stays the same.
  std::vector<PageAssetEntry> entries(good.files.entries.begin(), good.files.entries.end());
  for (auto& e : entries) {
    if (e.key == "/style.css") e.asset = {truncated.data(), truncated.size()};
  }
  broken.files.entries = entries;
  EXPECT_NE(find_page_asset(broken.files, "/style.css"), nullptr);
  EXPECT_EQ(page_asset_get(broken, "/style.css"), std::nullopt);
  // The other entries still decompress, so the failure stays with the one broken entry.
  EXPECT_TRUE(page_asset_get(broken, "/index.html").has_value());
}

TEST(PageAssets, AnEmptyTableFindsNothing) {
  // A default-built table has no entries: every call returns empty or nothing instead of failing.
  const PageAssets empty;
  EXPECT_EQ(page_asset_get(empty, "/index.html"), std::nullopt);
  EXPECT_TRUE(page_asset_list(empty).empty());
  EXPECT_TRUE(page_script_hashes(empty, "/index.html").empty());
}

}  // namespace
}  // namespace vq::context
