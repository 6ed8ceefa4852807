// The framework serves the context's embedded assets on its own app protocol, with their media types.
#include "core/asset_protocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <fstream>
#include <iterator>

#include "core/app.h"
#include "fake_window_system.h"
#include "package/embedded_assets.h"

namespace kq {
namespace {

namespace fs = std::filesystem;

// Reads the file for a key from the web build's output directory. relative_path drops the key's
// leading slash, so the key joins under KQ_WEB_DIST instead of replacing it. An unreadable file
// gives an empty string.
std::string built_file(std::string_view key) {
  std::ifstream in(fs::path(KQ_WEB_DIST) / fs::path(key).relative_path(), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// build_app registers the framework's protocol from context.assets even though no window is
// opened. The fake stores the handler in protocols, and serve calls that handler directly.
TEST(AssetProtocol, TheFrameworkServesEveryKeyWithItsMediaTypeAndNothingElse) {
  auto log = std::make_shared<testing::FakeWindowLog>();
  AppContext context;
  context.assets = std::make_unique<AssetTable>(embedded::asset_table());
  auto app = build_app(AppBuilder(), std::move(context), std::make_unique<testing::FakeWindowSystem>(log),
                       {"/usr/bin/program"});
  ASSERT_TRUE(app.ok()) << app.error().message;
  ASSERT_EQ(log->protocols.count(std::string(framework_name)), 1u);
  auto serve = [&](AppProtocolRequest request) { return log->fetch(std::string(framework_name), std::move(request)); };
  EXPECT_TRUE(log->specs.empty()) << "no window opens it";

  for (const StoredAsset& entry : embedded::asset_table().iterate()) {
    std::string key(entry.key);
    // Each key is fetched twice, checking both the first answer and a repeated answer against the
    // built file.
    for (int again = 0; again < 2; ++again) {  // decoded, then kept
      AppProtocolResponse response = serve({"GET", "kq://localhost" + key, key});
      EXPECT_EQ(response.status, 200) << key;
      EXPECT_EQ(response.media_type, asset_media_type(key)) << key;
      ASSERT_TRUE(response.shared_body) << key;
      EXPECT_TRUE(*response.shared_body == built_file(key)) << key;
    }
  }
  struct Case {
    const char* method;
    const char* url;
    const char* path;
    int status;
  };
  // Keys match exactly, so a different case, the bare root, a percent-encoded path or an unknown
  // path all get 404. A method other than GET gets 405.
  for (const Case& c : {Case{"GET", "kq://localhost/INDEX.HTML", "/INDEX.HTML", 404},
                        Case{"GET", "kq://localhost/", "/", 404},
                        Case{"GET", "kq://localhost/%69ndex.html", "/%69ndex.html", 404},
                        Case{"GET", "kq://localhost/desktop/index.html", "/desktop/index.html", 404},
                        Case{"POST", "kq://localhost/index.html", "/index.html", 405},
                        // Only the form the backend serves is the program's own.
                        Case{"GET", "kq://evil.example/index.html", "/index.html", 404},
                        Case{"GET", "kq://localhost:81/index.html", "/index.html", 404},
                        Case{"GET", "http://kq.localhost/index.html", "/index.html", 404}}) {
    EXPECT_EQ(serve({c.method, c.url, c.path}).status, c.status) << c.method << " " << c.url;
  }
}

TEST(AssetProtocol, ManyRequestsAtOnceAreAnsweredOffTheCallingThreadAFewAtATime) {
  struct Counts {
    // running counts handlers active right now and most records its peak. on_caller counts
    // handlers run on the test thread, and kept_waiting counts handlers that gave up waiting for
    // open.
    std::atomic<int> running{0}, most{0}, on_caller{0}, kept_waiting{0};
    std::thread::id caller = std::this_thread::get_id();
    // Opened once every request has been handed over: a handler run during the hand-over waits in vain.
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
  };
  // A protocol whose handlers hold on until every request is in, then take 5 ms each.
  class SlowProtocol final : public Plugin {
   public:
    explicit SlowProtocol(std::shared_ptr<Counts> counts) : Plugin("slow"), counts_(std::move(counts)) {}
    Result<void> initialize(AppHandle& app, const Json*) override {
      return register_app_protocol(app, "slow", [c = counts_](const AppProtocolRequest& request) {
        if (std::this_thread::get_id() == c->caller) ++c->on_caller;
        int now = ++c->running;
        // Lock-free maximum. A failed compare_exchange reloads seen, and the loop stops once most
        // already holds at least now.
        for (int seen = c->most; now > seen && !c->most.compare_exchange_weak(seen, now);) {
        }
        // A handler started during the hand-over would wait here until open is set. A 2 s timeout
        // counts it as kept waiting instead of blocking forever.
        if (c->opened.wait_for(std::chrono::seconds(2)) != std::future_status::ready) ++c->kept_waiting;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        --c->running;
        return AppProtocolResponse{200, "text/plain", request.path};
      });
    }

   private:
    std::shared_ptr<Counts> counts_;
  };
  auto counts = std::make_shared<Counts>();
  auto log = std::make_shared<testing::FakeWindowLog>();
  AppBuilder builder;
  builder.add_plugin(std::make_unique<SlowProtocol>(counts));
  auto app = build_app(std::move(builder), AppContext{}, std::make_unique<testing::FakeWindowSystem>(log), {"/p"});
  ASSERT_TRUE(app.ok()) << app.error().message;

  constexpr int requests = 40;
  std::vector<std::future<AppProtocolResponse>> answers;
  std::vector<std::shared_ptr<std::promise<AppProtocolResponse>>> promises;
  for (int i = 0; i < requests; ++i) {
    auto answered = std::make_shared<std::promise<AppProtocolResponse>>();
    answers.push_back(answered->get_future());
    std::string path = "/" + std::to_string(i);
    // The second argument is the reply callback. Each response travels back to the test through
    // its own promise.
    log->protocols.at("slow")({"GET", "slow://localhost" + path, path},
                              [answered](AppProtocolResponse r) { answered->set_value(std::move(r)); });
  }
  counts->open.set_value();
  for (int i = 0; i < requests; ++i) {
    ASSERT_EQ(answers[i].wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(answers[i].get().body, "/" + std::to_string(i));
  }
  EXPECT_EQ(counts->on_caller, 0);
  // No handler ran before the hand-over was done.
  EXPECT_EQ(counts->kept_waiting, 0);
  // Handlers overlapped, but never more than four at once.
  EXPECT_GE(counts->most, 2);
  EXPECT_LE(counts->most, 4);
}

// The media type follows the extension. .js and .mjs both give text/javascript, and "/app/js",
// with no dot, falls back to application/octet-stream like an unknown extension.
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
