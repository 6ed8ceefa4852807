// The asset table the build made from its own web desktop build (KQ_WEB_DIST), checked against the
// files there and against Debian's brotli and openssl tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "package/app_context.h"
#include "package/embedded_assets.h"
#include "update_fixtures.h"

namespace kq {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::shell_quote;
using testing::TempDir;
using testing::write_text;

// key is the path under KQ_WEB_DIST with a leading "/" and forward slashes, so "assets/app.js"
// becomes "/assets/app.js"; path is the file on disk.
struct BuiltFile {
  std::string key;
  fs::path path;
};

// Walks the whole build tree, keeps only regular files and sorts by key, so the lists line up with
// the sorted stored keys.
std::vector<BuiltFile> built_files() {
  std::vector<BuiltFile> files;
  for (const auto& entry : fs::recursive_directory_iterator(KQ_WEB_DIST)) {
    if (entry.is_regular_file())
      files.push_back({"/" + entry.path().lexically_relative(KQ_WEB_DIST).generic_string(), entry.path()});
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return files;
}

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  std::string text = read_text(path);
  return {text.begin(), text.end()};
}

// Runs the command through the shell and reads its output in 4096-byte chunks until fread returns
// 0. A nonzero exit status fails the test, but the output is still returned; if popen fails, the
// result is empty.
std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return out;
}

// Both ".js" and ".mjs" files count as scripts for the hash test.
bool is_script(std::string_view key) { return key.ends_with(".js") || key.ends_with(".mjs"); }

TEST(EmbeddedAssets, HoldEveryFileOfTheBuildUnderItsKeyByteForByte) {
  AssetTable table = embedded::asset_table();
  std::vector<BuiltFile> files = built_files();
  EXPECT_EQ(files.size(), 10u)
      << "the page, its script and style sheet, the slide renderer, the checksum worker, five libraries";

  std::vector<std::string> stored_keys;
  // iterate's order is not assumed; the keys are sorted before the comparison.
  for (const StoredAsset& entry : table.iterate()) stored_keys.emplace_back(entry.key);
  std::sort(stored_keys.begin(), stored_keys.end());
  std::vector<std::string> built_keys;
  for (const BuiltFile& file : files) built_keys.push_back(file.key);
  EXPECT_EQ(stored_keys, built_keys);

  for (const BuiltFile& file : files) {
    auto bytes = table.get(file.key);
    ASSERT_TRUE(bytes.has_value()) << file.key;
    // get decompresses the stored stream, and the result must match the file on disk byte for
    // byte.
    EXPECT_TRUE(*bytes == file_bytes(file.path)) << file.key;
  }
}

TEST(EmbeddedAssets, AnswerOnlyTheExactKey) {
  AssetTable table = embedded::asset_table();
  // Near misses of a real key: missing slash, changed case, trailing slash, doubled slash, wrong
  // extension, trailing space and an embedded NUL. The two-argument string constructor keeps all
  // 12 characters, including the "\0". Directory-like keys, the empty key and "/" are refused too.
  std::vector<std::string> refused = {"index.html", "/INDEX.HTML", "/index.html/", "//index.html", "/index.htm",
                                      "/index.html ", "/", "", std::string("/index.html\0", 12), "/app/",
                                      "/app", "/desktop/index.html"};
  for (const BuiltFile& file : built_files()) {
    // Each file is also tried with a "/desktop" prefix, without its leading slash and without its
    // last character.
    refused.push_back("/desktop" + file.key);  // as the page's own links name them
    refused.push_back(file.key.substr(1));
    refused.push_back(file.key.substr(0, file.key.size() - 1));
  }
  for (const std::string& key : refused) {
    EXPECT_EQ(table.find(key), nullptr) << key;
    EXPECT_FALSE(table.get(key).has_value()) << key;
  }
  // A control showing that the exact key still answers.
  EXPECT_TRUE(table.get("/index.html").has_value());
}

TEST(EmbeddedAssets, IterateGivesTheStoredStreamsThatBrotliDecompresses) {
  AssetTable table = embedded::asset_table();
  TempDir dir;
  std::size_t packed = 0, unpacked = 0;
  for (const StoredAsset& entry : table.iterate()) {
    SCOPED_TRACE(std::string(entry.key));
    const StoredAsset* found = table.find(entry.key);
    ASSERT_NE(found, nullptr);
    // Equal data pointers show that find and iterate hand out the same stored bytes, not copies.
    EXPECT_EQ(found->compressed.data(), entry.compressed.data()) << "iterate hands out the stored bytes";
    ASSERT_FALSE(entry.compressed.empty());
    EXPECT_EQ(entry.compressed[0] & 0x0f, 0x0b) << "the stream header says a 22-bit window";

    fs::path stream = dir.path() / "stream.br";
    write_text(stream, {reinterpret_cast<const char*>(entry.compressed.data()), entry.compressed.size()});
    // relative_path drops the key's leading "/", so the key joins under KQ_WEB_DIST instead of
    // replacing it.
    std::string original = read_text(fs::path(KQ_WEB_DIST) / fs::path(entry.key).relative_path());
    EXPECT_EQ(command_output("brotli --decompress --stdout " + shell_quote(stream.string())), original);
    packed += entry.compressed.size();
    unpacked += original.size();
  }
  // The stored streams together must come to less than half the size of the original files.
  EXPECT_LT(packed * 2, unpacked) << "stored compressed: " << packed << " of " << unpacked << " bytes";
}

TEST(EmbeddedAssets, ScriptHashesAreThoseOfOpenSslSortedForEveryPage) {
  AssetTable table = embedded::asset_table();
  std::vector<std::string> expected;
  for (const BuiltFile& file : built_files()) {
    if (!is_script(file.key)) continue;
    std::string digest = command_output("openssl dgst -sha256 -binary " + shell_quote(file.path.string()) +
                                        " | base64 -w0");
    expected.push_back("'sha256-" + digest + "'");
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected.size(), 8u);

  // The same sorted list must come back for the page, for the root and for a page not in the
  // table, so the hashes do not depend on the page.
  for (std::string_view page : {"/index.html", "/", "/app/none.html"}) {
    std::vector<std::string> texts;
    for (const ScriptHash& hash : table.csp_hashes(page)) {
      EXPECT_EQ(hash.kind, ScriptHash::Kind::script);
      EXPECT_EQ(hash.text.size(), 53u) << hash.text;
      texts.emplace_back(hash.text);
    }
    EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end()));
    EXPECT_EQ(texts, expected) << page;
  }
}

// Brotli carries no checksum: a changed byte inside a stream may still decode, to other bytes. A changed
// stream header breaks the whole stream, and a stream that ends early never completes.
TEST(EmbeddedAssets, ADamagedOrCutShortStreamGivesNone) {
  AssetTable table = embedded::asset_table();
  std::vector<StoredAsset> stored = table.iterate();
  struct Damage {
    const char* what;
    void (*apply)(std::vector<unsigned char>&);
  };
  const Damage damages[] = {
      {"cut short by one byte", [](std::vector<unsigned char>& s) { s.pop_back(); }},
      {"cut to half", [](std::vector<unsigned char>& s) { s.resize(s.size() / 2); }},
      {"empty", [](std::vector<unsigned char>& s) { s.clear(); }},
      {"first byte flipped", [](std::vector<unsigned char>& s) { s[0] ^= 0xff; }},
  };
  for (const Damage& damage : damages) {
    // Only one stream is damaged at a time, in a copy of the stored list, so every other entry of
    // the rebuilt table stays intact.
    for (std::size_t i = 0; i < stored.size(); ++i) {
      std::vector<unsigned char> broken(stored[i].compressed.begin(), stored[i].compressed.end());
      damage.apply(broken);
      std::vector<StoredAsset> files = stored;
      files[i].compressed = broken;
      // The damaged table is rebuilt with the embedded index and script hashes, so only the one
      // stream differs.
      AssetTable damaged(files, embedded::asset_index, embedded::script_hashes, {});
      EXPECT_FALSE(damaged.get(stored[i].key).has_value()) << damage.what << ": " << stored[i].key;
    }
  }
}

// The answer is allocated at the recorded size: a stream that unpacks to more or fewer bytes is refused,
// never cut to the size or handed out short.
TEST(EmbeddedAssets, AStreamThatUnpacksToAnotherSizeThanRecordedGivesNone) {
  AssetTable table = embedded::asset_table();
  std::vector<StoredAsset> stored = table.iterate();
  for (std::size_t i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE(std::string(stored[i].key));
    const std::size_t size = stored[i].size;
    ASSERT_EQ(size, table.get(stored[i].key)->size());
    // Four wrong recorded sizes are tried for each file: zero, one short, one over and double.
    for (std::size_t recorded : {std::size_t{0}, size - 1, size + 1, size * 2}) {
      std::vector<StoredAsset> files = stored;
      files[i].size = recorded;
      AssetTable crafted(files, embedded::asset_index, embedded::script_hashes, {});
      EXPECT_FALSE(crafted.get(stored[i].key).has_value()) << "recorded " << recorded << " of " << size;
    }
  }
}

TEST(EmbeddedAssets, AnEmptyFileIsAnEmptyAnswer) {
  const unsigned char empty_stream[] = {0x3b};  // brotli's stream of no bytes, 22-bit window
  std::vector<std::uint8_t> nothing;
  // The second argument is the expected size. Zero gives an empty vector, while 1 gives no answer,
  // because the stream unpacks to fewer bytes than recorded.
  EXPECT_EQ(brotli_decompress(empty_stream, 0), nothing);
  EXPECT_FALSE(brotli_decompress(empty_stream, 1).has_value());
}

TEST(EmbeddedAssets, TheApplicationContextOwnsTheTable) {
  AppContext context = build_app_context(embedded::asset_table());
  ASSERT_NE(context.assets, nullptr);
  // setup runs before any lookup through the context's table.
  context.assets->setup();
  auto page = context.assets->get("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(*page == file_bytes(fs::path(KQ_WEB_DIST) / "index.html"));
  // The counts must match the embedded file list and the embedded script hashes.
  EXPECT_EQ(context.assets->iterate().size(), embedded::asset_files.size());
  EXPECT_EQ(context.assets->csp_hashes("/index.html").size(), embedded::script_hashes.size());
}

}  // namespace
}  // namespace kq
