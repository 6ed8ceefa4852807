// The Drive REST API under /api/drive/v1/, and the account hand-off: issued under /api/account/,
// redeemed once by the sister app at the auth backend's /auth/v1/verify.
#pragma once

#include <string>
#include <vector>

#include "auth_store.h"
#include "drive_store.h"
#include "handoff_store.h"

namespace httplib {
class Server;
}

namespace kq::site {

class DriveApi {
 public:
  DriveApi(AuthStore& auth, DriveStore& drive, HandoffStore& handoffs)
      : auth_(auth), drive_(drive), handoffs_(handoffs) {}

  // Web origins that may call the API from another origin; may change until the server listens.
  void configure(std::vector<std::string> web_origins) { web_origins_ = std::move(web_origins); }
  // Registers the routes; call before any catch-all route of the server, the auth backend's included.
  void install(httplib::Server& server);

 private:
  AuthStore& auth_;
  DriveStore& drive_;
  HandoffStore& handoffs_;
  std::vector<std::string> web_origins_;
};

// The Content-Disposition value for a body saved or shown under `name` (RFC 6266, with filename*).
std::string content_disposition(bool inline_view, const std::string& name);

}  // namespace kq::site
