#include "navigation_policy.h"

#include <kq/site_settings.h>

namespace kq {
namespace {

bool handed_to_system(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// An empty setting names no site: it must not match URLs that have no host, such as mailto:.
bool same_host(std::string_view host, const std::string& setting) { return !setting.empty() && host == setting; }

bool on_allow_list(std::string_view host, const NavigationSites& sites) {
  const std::string& domain = sites.maker_domain;
  if (!domain.empty()) {
    if (host == domain) return true;
    if (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.')
      return true;  // "www." and every other sub-domain, of any depth
  }
  return same_host(host, sites.mortgage_app_host) || same_host(host, sites.store_app_host);
}

}  // namespace

NavigationAction decide_navigation(const Url& url, const NavigationSites& sites) {
  const std::string_view scheme = url.scheme();
  if (scheme == "about" || scheme == "blob" || scheme == "data") return NavigationAction::load;
  const std::string_view host = url.host().value_or(std::string_view());
  // The sign-in page must open in the browser even if its host were on the allow-list.
  const bool authorize = same_host(host, sites.auth_backend_host) && url.path().starts_with("/auth/v1/authorize");
  if (!authorize && on_allow_list(host, sites)) return NavigationAction::load;
  return handed_to_system(scheme) ? NavigationAction::open_outside : NavigationAction::cancel;
}

bool opens_outside_on_new_window(const Url& url) { return handed_to_system(url.scheme()); }

NavigationSites built_navigation_sites() {
  return NavigationSites{std::string(site::maker_domain), std::string(site::mortgage_app_host),
                         std::string(site::store_app_host), std::string(site::auth_backend_host)};
}

}  // namespace kq
