// A test build of the framework on the real backend: one window "main" on the URL given, the app
// protocol "kq" serving the files of a folder, and the test-only grant of "plugin:test|echo" to local
// callers in "main". The command answers with its arguments and its caller as the framework got them.
//   kq-page-calls-app <url> <folder served on kq://localhost/>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "core/app.h"
#include "core/commands.h"
#include "native.h"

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

class EchoPlugin final : public kq::Plugin {
 public:
  EchoPlugin() : Plugin("test") {}
  kq::Result<void> initialize(kq::AppHandle& app, const Json*) override {
    // Runs in every frame before the page's scripts: the bridge is there already.
    kq::add_page_script(app, "window.__kqEarlyCall = window.__KQ_INTERNALS__.invoke('plugin:test|echo', {early: true});");
    return kq::register_command(app, "test", "echo", [](kq::CommandCall call) -> kq::Task<kq::Result<Json>> {
      co_return Json{{"args", call.args},
                     {"caller",
                      {{"url", call.caller.url},
                       {"main_frame", call.caller.main_frame},
                       {"window", call.caller.window_label},
                       {"webview", call.caller.webview_label}}}};
    });
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: kq-page-calls-app <url> <folder>\n", stderr);
    return 2;
  }
  auto url = kq::Url::parse(argv[1]);
  if (!url) {
    std::fputs("the URL does not parse\n", stderr);
    return 2;
  }
  std::filesystem::path root = argv[2];
  kq::AppBuilder builder = kq::new_app_builder();
  builder.add_plugin(std::make_unique<EchoPlugin>());
  builder.set_setup_step([url = *url, root](kq::AppHandle& app) -> kq::Result<void> {
    if (auto r = kq::register_app_protocol(app, "kq", [root](const kq::AppProtocolRequest& request) {
          return serve_file(root, request);
        });
        !r) {
      return r.error();
    }
    auto window = kq::new_window_builder(app, "main", url).window_title("Page calls").build_window();
    if (!window) return window.error();
    return {};
  });

  const std::string identifier = "com.kestovar.page-calls-test";
  kq::AppContext context;
  context.config.identifier = identifier;
  context.access_authority = std::make_shared<kq::LocalCommandGrants>(
      std::vector<kq::LocalCommandGrants::Grant>{{"plugin:test|echo", "main"}});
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
