// The site: the web desktop, update files, public files and the auth backend on one HTTP server.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "auth_api.h"
#include "auth_store.h"
#include "brotli_cache.h"
#include "drive_api.h"
#include "drive_store.h"
#include "handoff_store.h"
#include "static_files.h"

namespace httplib {
class Server;
}

namespace kq::site {

struct SiteOptions {
  std::filesystem::path web_root;    // served under /desktop/
  std::filesystem::path data_dir;    // holds site.db
  std::filesystem::path public_dir;  // the site's own files (favicon.svg ...), served under /;
                                     // its sister/mortgage/ and sister/store/ are the sister sites
  std::optional<std::filesystem::path> updates_dir;  // served under /desktop/updates/
  std::optional<std::filesystem::path> access_log;
  std::int64_t token_lifetime = 3600;
  Clock clock = system_seconds;
  std::string anon_key;  // empty: the build's anon key
  std::int64_t drive_quota = std::int64_t{10} << 30;  // bytes per user
  std::int64_t upload_expiry = 3600;  // seconds an unfinished upload is kept after its last chunk
};

class Site {
 public:
  explicit Site(SiteOptions options);
  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  // Opens the listening socket (port 0: any free one) and returns the port; throws on failure.
  int bind(const std::string& host, int port);
  // Serves until stop(); returns at once when bind() did not succeed.
  void run();
  // Safe from any thread, also before run() has started listening.
  void stop();

  AuthStore& store() { return store_; }
  DriveStore& drive() { return drive_; }

 private:
  void log_request(const std::string& method, const std::string& target, int status);

  SiteOptions options_;
  StaticFolder web_;
  StaticFolder public_;
  StaticFolder mortgage_public_;
  StaticFolder store_public_;
  std::optional<StaticFolder> updates_;
  BrotliCache packed_files_;
  AuthStore store_;
  AuthApi auth_;
  DriveStore drive_;
  HandoffStore handoffs_;
  DriveApi drive_api_;
  std::unique_ptr<httplib::Server> server_;
  std::mutex log_mutex_;
  std::FILE* log_ = nullptr;
  bool bound_ = false;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::mutex sweep_mutex_;
  std::condition_variable sweep_wake_;
  std::thread sweeper_;
};

// "http://host:port" of an address as a URL authority needs it.
std::string origin_of(const std::string& host, int port);

}  // namespace kq::site
