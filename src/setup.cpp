/*
 * The setup step. It registers URL schemes and listens for deep-link events. It builds the main
 * window with its title, sizes, an init script that sets window.__KQ_DESKTOP_APP, and hooks that
 * apply the navigation policy. It then starts the update check and handles the links the program
 * was launched with.
 */
#include <optional>

#include "core/plugin_deep_link.h"
#include "core/runtime.h"
#include "src/faults.h"
#include "src/second_launch.h"
#include "src/shell.h"
#include "src/updates.h"

namespace kq {

namespace {
constexpr std::string_view main_label = "main";
constexpr std::string_view desktop_flag = "window.__KQ_DESKTOP_APP = true;";
}  // namespace

Result<void> setup_app(AppHandle& app) {
  ignore_failure(register_url_schemes(app), "scheme registration is best effort; the program runs without it");

  // Held weakly: the listener lives inside the application it refers to, for as long as it does.
  listen_event(app, std::string(deep_link_event), [weak = app.downgrade()](const Event& event) {
    if (auto app = AppHandle::upgrade(weak)) on_deep_link_event(*app, event);
  });

  auto home = parse_url(home_url_text());
  if (!home) fatal("url: " + home.error().message);
  auto builder = new_window_builder(app, std::string(main_label), *home);
  builder.window_title("Kestovar Desktop")
      .window_inner_size(1440, 900)
      .window_min_inner_size(900, 600)
      .window_init_script(std::string(desktop_flag))
      .navigation_hook([app = clone_app_handle(app)](const Url& url) {
        faults::delay_navigation_answer(url.href());
        return allow_navigation(app, url);
      })
      .new_window_hook([app = clone_app_handle(app)](const Url& url, NewWindowFeatures features) {
        return open_new_window_externally(app, url, features);
      });
  // A failed window build fails the whole setup step, so the update check and launch links never
  // run.
  if (auto window = build_window(builder); !window) return window.error();

  spawn_task(app, check_for_updates(clone_app_handle(app)));

  // launch_urls may fail or return no links; both cases leave the window on the home page.
  if (auto links = launch_urls(app); links && links->has_value()) {
    for (const auto& link : **links) handle_deep_link(app, link);
  }
  return {};
}

std::optional<Window> find_main_window(const AppHandle& app) { return find_window(app, main_label); }

}  // namespace kq
