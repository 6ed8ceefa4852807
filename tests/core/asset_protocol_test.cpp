// The framework serves the context's embedded assets on its own app protocol, with their media types.
#include "core/asset_protocol.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/app.h"
#include "fake_window_system.h"
#include "package/embedded_assets.h"

namespace kq {
namespace {

namespace fs = std::filesystem;

std::string built_file(std::string_view key) {
  std::ifstream in(fs::path(KQ_WEB_DIST) / fs::path(key).relative_path(), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(AssetProtocol, TheFrameworkServesEveryKeyWithItsMediaTypeAndNothingElse) {
  auto log = std::make_shared<testing::FakeWindowLog>();
  AppContext context;
  context.assets = std::make_unique<AssetTable>(embedded::asset_table());
  auto app = build_app(AppBuilder(), std::move(context), std::make_unique<testing::FakeWindowSystem>(log),
                       {"/usr/bin/program"});
  ASSERT_TRUE(app.ok()) << app.error().message;
  ASSERT_EQ(log->protocols.count(std::string(framework_name)), 1u);
  const AppProtocolHandler& serve = log->protocols.at(std::string(framework_name));
  EXPECT_TRUE(log->specs.empty()) << "no window opens it";

  for (const StoredAsset& entry : embedded::asset_table().iterate()) {
    std::string key(entry.key);
    AppProtocolResponse response = serve({"GET", "kq://localhost" + key, key});
    EXPECT_EQ(response.status, 200) << key;
    EXPECT_EQ(response.media_type, asset_media_type(key)) << key;
    EXPECT_TRUE(response.body == built_file(key)) << key;
  }
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  for (const Case& c : {Case{"GET", "/INDEX.HTML", 404}, Case{"GET", "/", 404}, Case{"GET", "/%69ndex.html", 404},
                        Case{"GET", "/desktop/index.html", 404}, Case{"POST", "/index.html", 405}}) {
    EXPECT_EQ(serve({c.method, std::string("kq://localhost") + c.path, c.path}).status, c.status)
        << c.method << " " << c.path;
  }
}

TEST(AssetProtocol, MediaTypesOfTheBuildsFiles) {
  struct Case {
    const char* key;
    const char* media_type;
  };
  for (const Case& c : {Case{"/index.html", "text/html"}, Case{"/app/index-x.js", "text/javascript"},
                        Case{"/app/pdf.worker.min-x.mjs", "text/javascript"}, Case{"/app/index-x.css", "text/css"},
                        Case{"/app/x.json", "application/json"}, Case{"/app/x.bin", "application/octet-stream"},
                        Case{"/app/js", "application/octet-stream"}}) {
    EXPECT_EQ(asset_media_type(c.key), c.media_type) << c.key;
  }
}

}  // namespace
}  // namespace kq
