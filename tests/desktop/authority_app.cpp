// A test build of the program's facilities behind the program's own access authority, with one window
// "main" on the URL given and the app protocol "kq" serving the files of a folder, so that a local page
// can be shown in "main" (the program itself only ever shows remote pages there).
//   kq-authority-app <url> <folder served on kq://localhost/>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/access_check.h"
#include "core/app.h"
#include "core/commands.h"
#include "core/plugin_dialog.h"
#include "core/plugin_opener.h"
#include "native.h"
#include "package/program_authority.h"

namespace {

// index.html alone: this build serves one page.
kq::AppProtocolResponse serve_page(const std::filesystem::path& root, const kq::AppProtocolRequest& request) {
  if (request.path != "/index.html") return {404, "text/plain", "not found"};
  std::ifstream file(root / "index.html", std::ios::binary);
  if (!file) return {404, "text/plain", "not found"};
  return {200, "text/html", std::string(std::istreambuf_iterator<char>(file), {})};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: kq-authority-app <url> <folder>\n", stderr);
    return 2;
  }
  auto url = kq::Url::parse(argv[1]);
  if (!url) {
    std::fputs("the URL does not parse\n", stderr);
    return 2;
  }
  std::filesystem::path root = argv[2];
  kq::AppBuilder builder = kq::new_app_builder();
  builder.add_plugin(std::make_unique<kq::DialogPlugin>(kq::native::show_message_dialog));
  builder.add_plugin(std::make_unique<kq::OpenerPlugin>(kq::native::open_with_default_handler));
  builder.set_setup_step([url = *url, root](kq::AppHandle& app) -> kq::Result<void> {
    auto served = kq::register_app_protocol(app, "kq", [root](const kq::AppProtocolRequest& r) { return serve_page(root, r); });
    if (!served) return served.error();
    auto window = kq::new_window_builder(app, "main", url).window_title("Authority").build_window();
    if (!window) return window.error();
    return {};
  });

  const std::string identifier = "com.kestovar.authority-test";
  kq::AppContext context;
  context.config.identifier = identifier;
  context.access_check = std::make_shared<const kq::AccessCheck>(kq::build_access_authority());
  auto app = kq::build_app(std::move(builder), std::move(context), kq::native::make_window_system(identifier),
                           kq::native::process_args());
  if (!app) {
    std::fprintf(stderr, "cannot build the application: %s\n", app.error().message.c_str());
    return 1;
  }
  kq::run_app(std::move(app).value());
}
