/*
 * Window hooks on top of the navigation policy. The policy's action decides whether the page
 * loads, and URLs meant for the system go to the opener; an opening failure is ignored, so the
 * hook's answer does not depend on it.
 */
#include "core/plugin_opener.h"
#include "src/navigation_policy.h"
#include "src/shell.h"

namespace kq {

bool allow_navigation(const AppHandle& app, const Url& url) {
  // Built on the first call and reused by every later one.
  static const NavigationSites sites = built_navigation_sites();
  switch (decide_navigation(url, sites)) {
    case NavigationAction::load:
      return true;
    case NavigationAction::open_outside:
      ignore_failure(open_externally(app, url.href()), "the page stays put whether or not the link opens outside");
      return false;
    case NavigationAction::cancel:
      return false;
  }
  return false;
}

NewWindowDecision open_new_window_externally(const AppHandle& app, const Url& url, NewWindowFeatures) {
  if (opens_outside_on_new_window(url)) {
    ignore_failure(open_externally(app, url.href()), "a new window is refused whether or not the link opens outside");
  }
  return NewWindowDecision::deny;
}

}  // namespace kq
