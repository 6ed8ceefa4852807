// The auth backend's REST calls under /auth/v1/, with the backend's request and error shapes.
#pragma once

#include <string>
#include <vector>

#include "auth_store.h"

namespace httplib {
class Server;
}

namespace kq::site {

struct AuthConfig {
  std::string anon_key;
  // Web origins ("http://localhost:8417") that may receive sign-in redirects and make CORS calls.
  std::vector<std::string> web_origins;
};

// The one native redirect target besides the web origins.
inline constexpr std::string_view desktop_redirect = "kestovardesktop://auth-callback";

// The backend's JSON answer for a new session.
std::string session_body(const IssuedSession& session);

bool redirect_allowed(const std::string& redirect_to, const std::vector<std::string>& origins);

class AuthApi {
 public:
  explicit AuthApi(AuthStore& store) : store_(store) {}

  // The configuration may change until the server starts listening.
  void configure(AuthConfig config) { config_ = std::move(config); }
  void install(httplib::Server& server);

 private:
  AuthStore& store_;
  AuthConfig config_;
};

}  // namespace kq::site
