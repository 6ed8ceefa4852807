// The main window's navigation decisions over product-like sites.
#include "src/navigation_policy.h"

#include <gtest/gtest.h>

#include <kq/site_settings.h>

namespace kq {
namespace {

// Positional fields: the maker domain first, then the two sister sites, then the auth backend
// host, which here lies outside the maker domain.
const NavigationSites kSites{"kestovar.example", "kestovarmortgage.example", "kestovarsign.example",
                             "auth.kestovar-backend.example"};

TEST(NavigationPolicy, Decisions) {
  using A = NavigationAction;
  struct Case {
    const char* url;
    A action;
    // The expected result of opens_outside_on_new_window, which takes only the URL and no site
    // settings.
    bool new_window_outside;
  };
  // The maker domain and any sub-domain load under any letter case or port, while look-alikes and
  // a trailing dot go outside. The sister sites load only on their exact host. Mailto goes
  // outside; about, data and blob load; tel, file, javascript, ftp elsewhere and the app's own
  // link scheme are cancelled. The second flag is true only in the http, https and mailto rows,
  // whatever the host.
  const Case cases[] = {
      // The maker's domain, whatever the scheme, port, sub-domain depth, query or case.
      {"https://kestovar.example/desktop/", A::load, true},
      {"https://kestovar.example/desktop/?code=abc", A::load, true},
      {"http://kestovar.example/", A::load, true},
      {"https://www.kestovar.example/", A::load, true},
      {"https://app.kestovar.example/x", A::load, true},
      {"https://a.b.c.kestovar.example/", A::load, true},
      {"https://kestovar.example:8443/desktop/", A::load, true},
      {"HTTPS://App.KESTOVAR.Example/Desktop/", A::load, true},
      {"ftp://kestovar.example/file", A::load, false},
      // Hosts that only look like it.
      {"https://evilkestovar.example/", A::open_outside, true},
      {"https://kestovar.example.evil.test/", A::open_outside, true},
      {"https://kestovar.example./desktop/", A::open_outside, true},
      {"https://kestovar.exampl/", A::open_outside, true},
      // The auth backend: its sign-in page always leaves the window, the rest by the plain rule.
      {"https://auth.kestovar-backend.example/auth/v1/authorize", A::open_outside, true},
      {"https://auth.kestovar-backend.example/auth/v1/authorize?provider=google&redirect_to=kestovardesktop%3A%2F%2Fauth-callback",
       A::open_outside, true},
      {"https://auth.kestovar-backend.example/auth/v1/token", A::open_outside, true},
      {"https://auth.kestovar-backend.example/", A::open_outside, true},
      // The sister sites, exact hosts only.
      {"https://kestovarmortgage.example/", A::load, true},
      {"https://kestovarsign.example/docs?id=1", A::load, true},
      {"https://app.kestovarmortgage.example/", A::open_outside, true},
      {"https://www.kestovarsign.example/", A::open_outside, true},
      // Schemes.
      {"mailto:someone@kestovar.example", A::open_outside, true},
      {"about:blank", A::load, false},
      {"data:text/html,<p>hi</p>", A::load, false},
      {"blob:https://evil.test/0b7c5d1e-7f3a-4c5e-9a3b-2d1f0e9c8b7a", A::load, false},
      {"tel:+15551234567", A::cancel, false},
      {"file:///C:/Users/me/secret.txt", A::cancel, false},
      {"ftp://files.evil.test/x", A::cancel, false},
      {"javascript:alert(1)", A::cancel, false},
      {"kestovardesktop://auth-callback", A::cancel, false},
      {"kestovardesktop://auth-callback?code=abc", A::cancel, false},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.url);
    ASSERT_TRUE(url.ok()) << c.url;
    EXPECT_EQ(decide_navigation(*url, kSites), c.action) << c.url;
    EXPECT_EQ(opens_outside_on_new_window(*url), c.new_window_outside) << c.url;
  }
}

// Here the backend host falls under the maker domain, so the authorize page going outside shows
// that the sign-in rule wins over the domain rule.
TEST(NavigationPolicy, AuthorizeLeavesEvenWhenTheBackendIsUnderTheDomain) {
  NavigationSites sites = kSites;
  sites.auth_backend_host = "auth.kestovar.example";
  auto authorize = Url::parse("https://auth.kestovar.example/auth/v1/authorize?provider=google");
  ASSERT_TRUE(authorize.ok());
  EXPECT_EQ(decide_navigation(*authorize, sites), NavigationAction::open_outside);
  // Only the byte-exact prefix marks the sign-in page; every other path on the host loads.
  for (const char* path : {"/auth/v1/user", "/AUTH/V1/authorize", "/auth/v1/Authorize", "/auth/v1/authoriz"}) {
    auto other = Url::parse(std::string("https://auth.kestovar.example") + path);
    ASSERT_TRUE(other.ok()) << path;
    EXPECT_EQ(decide_navigation(*other, sites), NavigationAction::load) << path;
  }
}

// Clearing the mortgage host must not let an empty host match hostless URLs: mailto still goes
// outside and file is still cancelled, as in the table.
TEST(NavigationPolicy, EmptySettingMatchesNoHostlessUrl) {
  NavigationSites sites = kSites;
  sites.mortgage_app_host.clear();
  auto mail = Url::parse("mailto:someone@kestovar.example");
  auto file = Url::parse("file:///etc/passwd");
  ASSERT_TRUE(mail.ok() && file.ok());
  EXPECT_EQ(decide_navigation(*mail, sites), NavigationAction::open_outside);
  EXPECT_EQ(decide_navigation(*file, sites), NavigationAction::cancel);
}

// The sites built from the site settings carry the shipped domain and backend host and must still
// let the shipped home URL load in the window.
TEST(NavigationPolicy, BuiltSitesKeepTheHomePage) {
  const NavigationSites sites = built_navigation_sites();
  EXPECT_EQ(sites.maker_domain, site::maker_domain);
  EXPECT_EQ(sites.auth_backend_host, site::auth_backend_host);
  auto home = Url::parse(site::home_url);
  ASSERT_TRUE(home.ok());
  EXPECT_EQ(decide_navigation(*home, sites), NavigationAction::load);
}

}  // namespace
}  // namespace kq
