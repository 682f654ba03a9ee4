/*
 * Checks how Brotli-compressed page files are found by key and unpacked, how request paths become
 * keys, and which content type a key gets. The lookup tests use a small table packed at run time,
 * which lets them include a truncated stream and a wrong length. The tests of the embedded table
 * read what was built into the program and check that the files the page names are there and that
 * no demonstration code is.
 */
#include "tovan/shell/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovan::shell {
namespace {

std::vector<unsigned char> pack(const std::string& raw) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(raw.size()) + 16);
  // size goes in as the room available and comes out as the bytes written, to which the buffer is
  // then cut.
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                    reinterpret_cast<const uint8_t*>(raw.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// A page large enough to need several rounds of the 4096-byte buffer.
const std::string kShell = "<!doctype html><title>t</title>";
// At 20003 bytes this takes five rounds of 4096, and the differing last three bytes show whether
// the tail arrived.
const std::string kScript = std::string(20000, 'x') + "end";

struct SmallTable : ::testing::Test {
  // The order of the members matters: cut is made from script, and table uses all three.
  std::vector<unsigned char> shell = pack(kShell), script = pack(kScript);
  std::vector<unsigned char> cut = std::vector<unsigned char>(script.begin(), script.begin() + 8);
  std::vector<StoredAsset> table{
      {"/assets/a.js", script, kScript.size()},
      {"/assets/cut.js", cut, kScript.size()},
      {"/assets/liar.js", shell, kShell.size() + 1},
      {"/index.html", shell, kShell.size()},
  };
};

TEST_F(SmallTable, LookupIsExactAndDecompressesWholeFiles) {
  EXPECT_EQ(find_asset(table, "/index.html"), kShell);
  EXPECT_EQ(find_asset(table, "/assets/a.js"), kScript);
  for (const char* miss : {"index.html", "/INDEX.HTML", "/index.html/", "//index.html", ""}) {
    EXPECT_FALSE(find_asset(table, miss)) << miss;
  }
}

TEST_F(SmallTable, DamagedOrMislabelledStreamsCountAsMissing) {
  EXPECT_FALSE(find_asset(table, "/assets/cut.js"));
  EXPECT_FALSE(find_asset(table, "/assets/liar.js"));
}

TEST(EmbeddedAssets, HoldThePageShellAndEveryFileItNames) {
  const auto table = embedded_assets();
  const auto shell = find_asset(table, "/index.html");
  ASSERT_TRUE(shell);
  // Every /assets/ file the shell refers to is in the table.
  size_t at = 0;
  int refs = 0;
  // The match starts at the opening quote, so the key begins one character later and ends before
  // the closing quote.
  while ((at = shell->find("\"/assets/", at)) != std::string::npos) {
    const size_t end = shell->find('"', at + 1);
    const std::string key = shell->substr(at + 1, end - at - 1);
    EXPECT_TRUE(find_asset(table, key)) << key;
    ++refs;
    at = end;
  }
  EXPECT_GE(refs, 2);  // the script and the stylesheet
  for (const auto& a : table) EXPECT_TRUE(find_asset(table, a.key)) << a.key;
}

// The window embeds the real build only: no demonstration backend, no chunk
// of it, no script that falls back to it.
TEST(EmbeddedAssets, HoldNoDemonstrationCode) {
  for (const auto& a : embedded_assets()) {
    EXPECT_EQ(a.key.find("/assets/mock-"), std::string_view::npos) << a.key;
    const auto body = find_asset(embedded_assets(), a.key);
    ASSERT_TRUE(body) << a.key;
    // Only text files are searched, since image or font data could contain these bytes by chance.
    if (a.key.ends_with(".js") || a.key.ends_with(".css") || a.key.ends_with(".html")) {
      EXPECT_EQ(body->find("mock"), std::string::npos) << a.key;
    }
  }
}

TEST(AssetKeys, RequestPathsMapOnlyToPlainKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/index-AbC_12-x.js", "/assets/index-AbC_12-x.js"},
      {"/assets/../index.html", nullptr},
      {"/./index.html", nullptr},
      {"/assets//x.js", nullptr},
      {"/assets/", nullptr},
      {"/assets/%2e%2e/x", nullptr},
      {"/a\\b", nullptr},
      {"/a b", nullptr},
      {"index.html", nullptr},
  };
  // A null key means that the path must be refused.
  for (const auto& [path, key] : cases) {
    const auto got = asset_key_for_path(path);
    if (key) {
      EXPECT_EQ(got, key) << path;
    } else {
      EXPECT_FALSE(got) << path;
    }
  }
}

TEST(AssetKeys, ContentTypesByExtension) {
  EXPECT_EQ(content_type("/index.html"), "text/html");
  EXPECT_EQ(content_type("/assets/x.js"), "text/javascript");
  EXPECT_EQ(content_type("/assets/x.css"), "text/css");
  EXPECT_EQ(content_type("/assets/x.woff2"), "font/woff2");
  EXPECT_EQ(content_type("/assets/x.png"), "image/png");
  // An extension without a type of its own falls back to plain binary data.
  EXPECT_EQ(content_type("/assets/x.bin"), "application/octet-stream");
}

}  // namespace
}  // namespace tovan::shell
