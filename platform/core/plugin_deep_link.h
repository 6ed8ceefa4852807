// The deep-link facility: the program's URL schemes, the launch's link and links forwarded by a second
// launch, announced as the event "deep-link://new-url".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app.h"
#include "url.h"

namespace kq {

inline constexpr std::string_view deep_link_event = "deep-link://new-url";

// Registers one scheme for the current user, so that the system starts this program for its links.
using RegisterUrlScheme = std::function<Result<void>(const std::string& scheme, const std::string& identifier)>;

class DeepLinkPlugin : public Plugin {
 public:
  explicit DeepLinkPlugin(RegisterUrlScheme register_scheme)
      : Plugin("deep-link"), register_scheme_(std::move(register_scheme)) {}
  Result<void> initialize(AppHandle& app, const Json* settings) override;

 private:
  RegisterUrlScheme register_scheme_;
};

// The desktop schemes of the facility's settings ({"desktop":{"schemes":[...]}}), or none.
std::optional<std::vector<std::string>> deep_link_schemes(const Json* settings);

// The command line's link: exactly two arguments, the second a URL of one of the schemes.
std::optional<Url> command_line_link(const std::vector<std::string>& args, const std::vector<std::string>& schemes);

// The event's payload: a JSON array of the URLs' texts.
std::string deep_link_payload(const std::vector<Url>& links);

// Registers every configured scheme in order; stops at the first failure and returns it.
Result<void> register_url_schemes(const AppHandle& app);
// A copy of the last recorded links; none when nothing was recorded.
Result<std::optional<std::vector<Url>>> launch_urls(const AppHandle& app);
// Takes a second launch's command line: a link alone replaces the recorded links and is announced.
void forward_command_line(const AppHandle& app, const std::vector<std::string>& args);

}  // namespace kq
