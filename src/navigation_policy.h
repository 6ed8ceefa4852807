// What the main window does with a top-level navigation or a new-window request.
#pragma once

#include <string>

#include "core/url.h"

namespace kq {

// The hosts the window may stay on, and the auth backend whose sign-in page always leaves it.
struct NavigationSites {
  std::string maker_domain;
  std::string mortgage_app_host;
  std::string store_app_host;
  std::string auth_backend_host;
};

enum class NavigationAction {
  load,          // the web view goes on loading the URL
  open_outside,  // cancel, and hand the URL to the system's default handler
  cancel,        // cancel, nothing else happens
};

NavigationAction decide_navigation(const Url& url, const NavigationSites& sites);

// Whether a new-window request goes to the system's default handler; the request is refused anyway.
bool opens_outside_on_new_window(const Url& url);

// The sites the program was built with.
NavigationSites built_navigation_sites();

}  // namespace kq
