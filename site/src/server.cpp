#include "server.h"
#include "ascii.h"
#include "signup_page.h"
#include "small_body.h"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <kq/site_settings.h>
#include <stdexcept>
#include <thread>

namespace kq::site {

namespace fs = std::filesystem;

namespace {

// One upload chunk is the largest body the site takes.
constexpr std::size_t max_body = default_chunk_bytes + 4096;
constexpr auto sweep_interval = std::chrono::minutes(5);

// The origin part of the configured home URL ("http://localhost:8417").
std::string home_origin() {
  std::string home(kq::site::home_url);
  std::size_t scheme_end = home.find("://");
  if (scheme_end == std::string::npos) return home;
  std::size_t path = home.find('/', scheme_end + 3);
  return path == std::string::npos ? home : home.substr(0, path);
}

// The types that the HTTP library compresses on its own, with Brotli whenever the client names "br".
bool library_compresses(const httplib::Request& req, const std::string& type) {
  bool text = (type.rfind("text/", 0) == 0 && type != "text/event-stream") || type == "image/svg+xml" ||
              type == "application/json" || type == "application/xml";
  return text && req.get_header_value("Accept-Encoding").find("br") != std::string::npos;
}

void serve_lookup(const StaticLookup& found, const httplib::Request& req, httplib::Response& res,
                  BrotliCache* packed_files, const char* cache_control = "no-cache") {
  res.set_header("X-Content-Type-Options", "nosniff");
  if (found.status != 200) {
    res.status = found.status;
    res.set_content(found.status == 400 ? "Bad Request\n" : "Not Found\n",
                    "text/plain; charset=utf-8");
    return;
  }
  // The library would pack the file again on every request, at the best quality: more CPU time than
  // the rest of a page load. The same stream, kept (a body of known length goes out unchanged).
  // Release files, rewritten under the same names, are packed afresh each time.
  std::string type = content_type_for(found.file);
  if (packed_files && req.ranges.empty() && library_compresses(req, type)) {
    if (auto packed = packed_files->get(found.file)) {
      res.status = 200;
      res.set_header("Cache-Control", cache_control);
      res.set_header("Content-Encoding", "br");
      res.set_header("Vary", "Accept-Encoding");
      res.set_content_provider(packed->size(), type.c_str(),
                               [packed](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 return sink.write(packed->data() + offset, length);
                               });
      return;
    }
  }
  std::string body;
  if (!read_file(found.file, body)) {
    res.status = 404;
    res.set_content("Not Found\n", "text/plain; charset=utf-8");
    return;
  }
  res.status = 200;
  res.set_header("Cache-Control", cache_control);
  res.set_content(std::move(body), type.c_str());
}

// Bytes a log line must not carry raw (a request line has no spaces, but may carry odd bytes).
// Byte by byte, not as UTF-8: the log shows what came, ill-formed or not.
std::string printable(const std::string& text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The lower-case host name of a Host header, without its port ("[::1]:8417" gives "[::1]").
std::string host_name(std::string header) {
  std::size_t colon = header.rfind(':');
  if (colon != std::string::npos && header.find(']', colon) == std::string::npos) header.resize(colon);
  return ascii_lower(std::move(header));
}

}  // namespace

std::string origin_of(const std::string& host, int port) {
  bool v6 = host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Site::Site(SiteOptions options)
    : options_(std::move(options)),
      web_(options_.web_root),
      public_(options_.public_dir),
      mortgage_public_(options_.public_dir / "sister" / "mortgage"),
      store_public_(options_.public_dir / "sister" / "store"),
      store_((fs::create_directories(options_.data_dir), options_.data_dir / "site.db"),
             options_.clock, options_.token_lifetime),
      auth_(store_),
      drive_(DriveOptions{options_.data_dir / "drive", options_.data_dir / "site.db", options_.drive_quota,
                          default_chunk_bytes, options_.upload_expiry, options_.clock}),
      handoffs_(options_.data_dir / "site.db", options_.clock),
      drive_api_(store_, drive_, handoffs_),
      server_(std::make_unique<httplib::Server>()) {
  if (options_.updates_dir) updates_.emplace(*options_.updates_dir);
  drive_.recover();
  if (options_.anon_key.empty()) options_.anon_key = std::string(kq::site::auth_anon_key);
  if (options_.access_log) {
    log_ = std::fopen(options_.access_log->c_str(), "a");
    if (!log_) throw std::runtime_error("cannot open the access log " + options_.access_log->string());
  }

  httplib::Server& s = *server_;
  s.new_task_queue = [] { return new httplib::ThreadPool(16); };
  s.set_payload_max_length(max_body);
  s.set_keep_alive_timeout(5);
  s.set_keep_alive_max_count(100);
  // The library's default adds SO_REUSEPORT, which would let a second site share the port and take
  // half its requests. SO_REUSEADDR alone still allows a quick restart on the same port.
  // TCP_NODELAY (taken over by every accepted connection): an answer goes out as headers and then
  // body, and with Nagle's algorithm the body waited for the client's delayed ACK of the headers,
  // about 40 ms an answer on a kept-alive connection.
  s.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });

  drive_api_.install(s);
  auth_.install(s);
  install_signup_page(s, store_);
  // Refusals made by the server itself (such as a body that is too large) still answer API callers
  // in JSON.
  s.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/api/", 0) != 0 || !res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    res.set_content(nlohmann::json{{"message", "The request was refused (HTTP " + std::to_string(res.status) + ")."}}.dump(),
                    "application/json");
    return httplib::Server::HandlerResponse::Handled;
  }));

  s.Get("/desktop", [](const httplib::Request& req, httplib::Response& res) {
    std::string location = "/desktop/";
    if (auto q = req.target.find('?'); q != std::string::npos) location += req.target.substr(q);
    res.status = 301;
    res.set_header("Location", location);
  });
  s.Get(R"(/desktop/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
    std::string relative = req.matches[1];
    constexpr std::string_view updates = "updates/";
    if (updates_ && relative.rfind(updates, 0) == 0) {
      // Release files change under the same names; never keep them.
      serve_lookup(updates_->lookup(std::string_view(relative).substr(updates.size())), req, res,
                   nullptr, "no-store");
      return;
    }
    serve_lookup(web_.lookup(relative), req, res, &packed_files_);
  });
  s.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
    std::string relative = req.matches[1];
    // The sister sites share the port; their pages come by host name from folders of their own.
    std::string host = host_name(req.get_header_value("Host"));
    if (host == kq::site::mortgage_app_host || host == kq::site::store_app_host) {
      const StaticFolder& sister = host == kq::site::mortgage_app_host ? mortgage_public_ : store_public_;
      serve_lookup(sister.lookup(relative), req, res, &packed_files_);
      return;
    }
    // The site's own folder has no index page; its sub-folders may.
    if (relative.empty()) {
      serve_lookup(StaticLookup{404, {}}, req, res, &packed_files_);
      return;
    }
    serve_lookup(public_.lookup(relative), req, res, &packed_files_);
  });

  // Bodies of calls nobody answers are not kept either.
  auto nothing_here = small_body([](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  s.Post(".*", nothing_here);
  s.Patch(".*", nothing_here);
  s.Put(R"((?!/api/drive/v1/uploads/[^/]+/chunks/[^/]+$).*)", nothing_here);
  s.Delete(".*", nothing_here);

  sweeper_ = std::thread([this] {
    std::unique_lock lock(sweep_mutex_);
    while (!sweep_wake_.wait_for(lock, sweep_interval, [this] { return stopping_.load(); })) {
      try {
        drive_.sweep_uploads();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "kq-site: sweeping uploads: %s\n", e.what());
      }
    }
  });

  s.set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Written before the response goes out, so whoever got the answer finds the line.
    log_request(req.method, req.target, res.status);
  });
}

Site::~Site() {
  stop();
  sweeper_.join();
  if (log_) std::fclose(log_);
}

int Site::bind(const std::string& host, int port) {
  int bound = port == 0 ? server_->bind_to_any_port(host) : server_->bind_to_port(host, port) ? port : -1;
  if (bound <= 0) {
    throw std::runtime_error("cannot listen on " + origin_of(host, port) +
                             " (address in use or not available)");
  }
  std::vector<std::string> origins{home_origin()};
  for (const std::string& h : {std::string("localhost"), std::string("127.0.0.1"),
                               std::string("::1"), host}) {
    std::string o = origin_of(h, bound);
    if (std::find(origins.begin(), origins.end(), o) == origins.end()) origins.push_back(o);
  }
  auth_.configure(AuthConfig{options_.anon_key, origins});
  drive_api_.configure(origins);
  bound_ = true;
  return bound;
}

void Site::run() {
  if (!bound_) return;
  running_ = true;
  if (!stopping_) server_->listen_after_bind();
  running_ = false;
}

void Site::stop() {
  {
    std::lock_guard lock(sweep_mutex_);
    stopping_ = true;
  }
  sweep_wake_.notify_all();
  // A stop that comes while run() is about to listen waits until the server is up to end it.
  while (running_ && !server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_->stop();
}

void Site::log_request(const std::string& method, const std::string& target, int status) {
  if (!log_) return;
  std::string line = printable(method) + " " + printable(target) + " " + std::to_string(status) + "\n";
  std::lock_guard lock(log_mutex_);
  std::fputs(line.c_str(), log_);
  std::fflush(log_);
}

}  // namespace kq::site
