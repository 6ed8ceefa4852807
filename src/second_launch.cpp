/*
 * Turns links of the program's scheme into navigations of the main window. Links come from
 * deep-link event payloads, from a second launch's arguments or from the launch itself. The link's
 * query is put on the home URL, and the window is navigated, unminimised and focused. Links of
 * other schemes are dropped without a message, and so is any payload that is not a JSON array of
 * URL strings.
 */
#include "src/second_launch.h"

#include <kq/site_settings.h>

#include <cstdio>

#include "core/plugin_deep_link.h"
#include "src/faults.h"
#include "src/shell.h"

namespace kq {

std::string home_url_text() {
  // KQ_FAULT_HOME_URL replaces the built-in home URL as written; a value that does not parse makes
  // handle_deep_link and setup end the process.
  if (auto home = faults::fault("KQ_FAULT_HOME_URL")) return *home;
  return std::string(site::home_url);
}

std::optional<Url> deep_link_target(const Url& home, const Url& link) {
  if (link.scheme() != program_scheme) return std::nullopt;
  Url target = home;
  target.set_query(link.query());
  return target;
}

std::optional<std::vector<Url>> read_deep_link_payload(std::string_view payload) {
  Json json = Json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!json.is_array()) return std::nullopt;  // also what a parse error gives
  std::vector<Url> links;
  for (const auto& element : json) {
    // One bad element rejects the whole payload, not just that element.
    if (!element.is_string()) return std::nullopt;
    auto url = Url::parse(element.get_ref<const std::string&>());
    if (!url) return std::nullopt;
    links.push_back(std::move(url).value());
  }
  return links;
}

void handle_deep_link(const AppHandle& app, const Url& link) {
  if (link.scheme() != program_scheme) return;
  auto home = Url::parse(home_url_text());
  if (!home) fatal("home url: " + home.error().message);
  // The scheme was checked above, so target holds a value here.
  auto target = deep_link_target(*home, link);
  auto window = find_main_window(app);
  if (!window) return;
  if (faults::fault("KQ_FAULT_TRACE_LINKS")) std::fprintf(stderr, "deep link handled: %s\n", target->href().c_str());
  ignore_failure(navigate_window(*window, *target), "a link the window cannot show leaves it on its page");
  ignore_failure(unminimize_window(*window), "raising the window is best effort");
  ignore_failure(focus_window(*window), "raising the window is best effort");
}

void on_deep_link_event(const AppHandle& app, const Event& event) {
  auto links = read_deep_link_payload(event.payload);
  if (!links) return;
  for (const auto& link : *links) handle_deep_link(app, link);
}

void on_second_instance(AppHandle& app, std::vector<std::string> args, std::string /*working_directory*/) {
  forward_command_line(app, args);
  for (const auto& arg : args) {
    // Every argument that parses as a URL is tried; handle_deep_link ignores those of other
    // schemes.
    if (auto url = Url::parse(arg)) handle_deep_link(app, *url);
  }
  // No unminimize here: a launch without a link leaves a minimised window as it is.
  if (auto window = find_main_window(app)) ignore_failure(focus_window(*window), "raising the window is best effort");
}

}  // namespace kq
