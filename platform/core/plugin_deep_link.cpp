/*
 * Keeps per-application deep-link state: the schemes read from the settings, the scheme registrar,
 * and the last recorded links behind a mutex. A link on the first launch's command line, or one
 * forwarded from a later launch, replaces the recorded links and is emitted as an event;
 * launch_urls hands out a copy. register_url_schemes and launch_urls read the state that
 * initialize stores.
 */
#include "plugin_deep_link.h"

#include <algorithm>
#include <mutex>

namespace kq {

namespace {

struct DeepLinkState {
  std::optional<std::vector<std::string>> schemes;
  RegisterUrlScheme register_scheme;
  std::mutex mutex;
  std::optional<std::vector<Url>> current_links;
};

// Under the state's lock: the listeners run inside the emit and must not read current_links.
void record_and_announce(const AppHandle& app, DeepLinkState& state, Url link) {
  std::lock_guard lock(state.mutex);
  // One link replaces, rather than extends, whatever an earlier launch recorded.
  state.current_links = std::vector<Url>{std::move(link)};
  ignore_failure(emit_event(app, deep_link_event, deep_link_payload(*state.current_links)),
                 "the link stays recorded for the page to read when the event cannot be sent");
}

}  // namespace

std::optional<std::vector<std::string>> deep_link_schemes(const Json* settings) {
  if (!settings || !settings->is_object()) return std::nullopt;
  auto desktop = settings->find("desktop");
  if (desktop == settings->end() || !desktop->is_object()) return std::nullopt;
  auto schemes = desktop->find("schemes");
  if (schemes == desktop->end() || !schemes->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& s : *schemes) {
    // Non-string entries are skipped; an empty array yields an empty list, not none, so nothing
    // registers and no link matches.
    if (s.is_string()) out.push_back(s.get<std::string>());
  }
  return out;
}

std::optional<Url> command_line_link(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
  // Index 0 is the program path; any argument besides the URL rejects the line.
  if (args.size() != 2) return std::nullopt;
  auto url = Url::parse(args[1]);
  if (!url) return std::nullopt;
  if (std::find(schemes.begin(), schemes.end(), url->scheme()) == schemes.end()) return std::nullopt;
  return std::move(url).value();
}

std::string deep_link_payload(const std::vector<Url>& links) {
  Json array = Json::array();
  for (const auto& link : links) array.push_back(link.href());
  return array.dump();
}

Result<void> DeepLinkPlugin::initialize(AppHandle& app, const Json* settings) {
  auto state = std::make_shared<DeepLinkState>();
  state->schemes = deep_link_schemes(settings);
  state->register_scheme = register_scheme_;
  app.manage_state(state);
  if (state->schemes) {
    if (auto link = command_line_link(app.args(), *state->schemes)) record_and_announce(app, *state, *link);
  }
  return {};
}

Result<void> register_url_schemes(const AppHandle& app) {
  auto& state = app_state<DeepLinkState>(app);
  // No configured schemes means nothing to register, which counts as success.
  if (!state.schemes) return {};
  for (const auto& scheme : *state.schemes) {
    if (auto r = state.register_scheme(scheme, app.config().identifier); !r) return r;
  }
  return {};
}

Result<std::optional<std::vector<Url>>> launch_urls(const AppHandle& app) {
  auto& state = app_state<DeepLinkState>(app);
  std::lock_guard lock(state.mutex);
  return state.current_links;
}

void forward_command_line(const AppHandle& app, const std::vector<std::string>& args) {
  // try_app_state rather than app_state: a forward that arrives without the plugin's state is
  // ignored.
  auto* state = try_app_state<DeepLinkState>(app);
  if (!state || !state->schemes) return;
  if (auto link = command_line_link(args, *state->schemes)) record_and_announce(app, *state, *link);
}

}  // namespace kq
