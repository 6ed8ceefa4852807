// The site's sign-up page under /signup/: it makes an unverified account and shows the link that
// confirms it (what the real site would send by e-mail), so both kinds of account can be tried.
#pragma once

#include "auth_store.h"

namespace httplib {
class Server;
}

namespace kq::site {

void install_signup_page(httplib::Server& server, AuthStore& store);

}  // namespace kq::site
