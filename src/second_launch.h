// Deep links and the second launch: sign-in links of the program's scheme become a navigation of the
// window "main" to the home URL with the link's query.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/url.h"

namespace kq {

inline constexpr std::string_view program_scheme = "kestovardesktop";

// The home URL's text as the build has it.
std::string home_url_text();

// The home URL with the link's query: none when the link is not of the program's scheme.
std::optional<Url> deep_link_target(const Url& home, const Url& link);

// The event payload: a JSON array whose every element is a string that parses as a URL; else none.
std::optional<std::vector<Url>> read_deep_link_payload(std::string_view payload);

void handle_deep_link(const AppHandle& app, const Url& link);
void on_deep_link_event(const AppHandle& app, const Event& event);
void on_second_instance(AppHandle& app, std::vector<std::string> args, std::string working_directory);

}  // namespace kq
