// A test build of the framework on the real backend: one window "main" on the URL given, the app
// protocol "kq" serving the files of a folder, and the test-only grant of "plugin:test|echo" to local
// callers in "main". The command answers with its arguments and its caller as the framework got them,
// and writes the same as one line "echo <JSON>" to standard output: what the framework accepted, also
// for documents that are gone before they could see the answer. "plugin:test|main_loop" answers the
// main loop's slowest answer (ms) to a heartbeat posted every 10 ms since the last time it was asked.
//   kq-page-calls-app <url> <folder served on kq://localhost/>
//   kq-page-calls-app <url> --embedded-assets <report URL> [<script file>]: the framework serves the
//   program's own asset table, and the main frame reports what it fetched of it to the report URL; the
//   script in the file, when given, runs in every frame too.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "core/app.h"
#include "core/commands.h"
#include "local_command_grants.h"
#include "native.h"
#include "package/embedded_assets.h"

namespace {

using kq::Json;

kq::AppProtocolResponse serve_file(const std::filesystem::path& root, const kq::AppProtocolRequest& request) {
  static const std::map<std::string, std::string> media_types{
      {".html", "text/html"}, {".js", "text/javascript"}, {".json", "application/json"}, {".css", "text/css"}};
  // Plain names only: nothing percent-encoded, nothing outside the folder.
  const std::string& path = request.path;
  bool plain = path.size() > 1 && path[0] == '/' && path.find("..") == std::string::npos &&
               path.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-/") ==
                   std::string::npos;
  if (!plain) return {404, "text/plain", "not found"};
  std::ifstream file(root / path.substr(1), std::ios::binary);
  if (!file) return {404, "text/plain", "not found"};
  auto type = media_types.find(std::filesystem::path(path).extension().string());
  return {200, type == media_types.end() ? "application/octet-stream" : type->second,
          std::string(std::istreambuf_iterator<char>(file), {})};
}

// How late the main loop ran the heartbeat's tasks at worst, in microseconds, since it was last asked.
std::atomic<long long> worst_main_loop_answer{0};

void start_heartbeat(const kq::AppHandle& app) {
  std::thread([app] {
    for (;;) {
      auto posted = std::chrono::steady_clock::now();
      app.run_on_main([posted] {
        long long late = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - posted).count();
        for (long long seen = worst_main_loop_answer; late > seen && !worst_main_loop_answer.compare_exchange_weak(seen, late);) {
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }).detach();
}

class EchoPlugin final : public kq::Plugin {
 public:
  EchoPlugin() : Plugin("test") {}
  kq::Result<void> initialize(kq::AppHandle& app, const Json*) override {
    // Runs in every frame before the page's scripts: the bridge is there already.
    kq::add_page_script(app, "window.__kqEarlyCall = window.__KQ_INTERNALS__.invoke('plugin:test|echo', {early: true});");
    auto main_loop = kq::register_command(app, "test", "main_loop", [](kq::CommandCall) -> kq::Task<kq::Result<Json>> {
      co_return Json(static_cast<double>(worst_main_loop_answer.exchange(0)) / 1000.0);
    });
    if (!main_loop) return main_loop;
    return kq::register_command(app, "test", "echo", [](kq::CommandCall call) -> kq::Task<kq::Result<Json>> {
      Json answer{{"args", call.args},
                  {"caller",
                   {{"url", call.caller.url},
                    {"main_frame", call.caller.main_frame},
                    {"main_frame_url", call.caller.main_frame_url},
                    {"window", call.caller.window_label},
                    {"webview", call.caller.webview_label}}}};
      std::printf("echo %s\n", answer.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
      std::fflush(stdout);
      co_return answer;
    });
  }
};

// The carried page cannot run from the protocol (its links start with "/desktop/"), so the report tells
// what the page and its script's key give when fetched.
std::string embedded_assets_report_script(const std::string& report_url) {
  return "const reportUrl = " + Json(report_url).dump() + ";\n" + R"js(
if (window === window.top) addEventListener('DOMContentLoaded', async () => {
  const digest = async (path) => {
    const response = await fetch(path);
    const bytes = new Uint8Array(await crypto.subtle.digest('SHA-256', await response.arrayBuffer()));
    return {status: response.status, type: response.headers.get('content-type'),
            sha256: Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')};
  };
  const script = new URL(document.querySelector('script[type=module]').src).pathname.replace(/^\/desktop/, '');
  const seen = {title: document.title, script, index: await digest('/index.html'), module: await digest(script)};
  fetch(reportUrl + '?assets=' + encodeURIComponent(JSON.stringify(seen)), {mode: 'no-cors'});
});
)js";
}

class AssetReportPlugin final : public kq::Plugin {
 public:
  AssetReportPlugin(std::string report_url, std::string script)
      : Plugin("assets-report"), report_url_(std::move(report_url)), script_(std::move(script)) {}
  kq::Result<void> initialize(kq::AppHandle& app, const Json*) override {
    kq::add_page_script(app, embedded_assets_report_script(report_url_));
    if (!script_.empty()) kq::add_page_script(app, script_);
    return {};
  }

 private:
  std::string report_url_;
  std::string script_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !((argc == 4 || argc == 5) && std::string_view(argv[2]) == "--embedded-assets")) {
    std::fputs("usage: kq-page-calls-app <url> (<folder> | --embedded-assets <report URL> [<script file>])\n", stderr);
    return 2;
  }
  auto url = kq::Url::parse(argv[1]);
  if (!url) {
    std::fputs("the URL does not parse\n", stderr);
    return 2;
  }
  const bool embedded_assets = std::string_view(argv[2]) == "--embedded-assets";
  std::filesystem::path root = argv[2];
  kq::AppBuilder builder = kq::new_app_builder();
  builder.add_plugin(std::make_unique<EchoPlugin>());
  if (embedded_assets) {
    std::string script;
    if (argc == 5) {
      std::ifstream file(argv[4], std::ios::binary);
      if (!file) {
        std::fputs("the script file cannot be read\n", stderr);
        return 2;
      }
      script.assign(std::istreambuf_iterator<char>(file), {});
    }
    builder.add_plugin(std::make_unique<AssetReportPlugin>(argv[3], std::move(script)));
  }
  builder.set_setup_step([url = *url, root, embedded_assets](kq::AppHandle& app) -> kq::Result<void> {
    start_heartbeat(app);
    // With the embedded assets the framework serves them itself.
    if (!embedded_assets) {
      auto served = kq::register_app_protocol(app, "kq", [root](const kq::AppProtocolRequest& request) {
        return serve_file(root, request);
      });
      if (!served) return served.error();
    }
    auto window = kq::new_window_builder(app, "main", url).window_title("Page calls").build_window();
    if (!window) return window.error();
    return {};
  });

  const std::string identifier = "com.kestovar.page-calls-test";
  kq::AppContext context;
  context.config.identifier = identifier;
  if (embedded_assets) context.assets = std::make_unique<kq::AssetTable>(kq::embedded::asset_table());
  using Grants = kq::testing::LocalCommandGrants;
  context.access_check = std::make_shared<Grants>(
      std::vector<Grants::Grant>{{"plugin:test|echo", "main"}, {"plugin:test|main_loop", "main"}});
  // A 2 x 2 icon: red, green, blue, half-transparent white.
  context.default_window_icon =
      kq::RgbaIcon{{255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128}, 2, 2};
  auto app = kq::build_app(std::move(builder), std::move(context),
                           kq::native::make_window_system(identifier), kq::native::process_args());
  if (!app) {
    std::fprintf(stderr, "cannot build the application: %s\n", app.error().message.c_str());
    return 1;
  }
  kq::run_app(std::move(app).value());
}
