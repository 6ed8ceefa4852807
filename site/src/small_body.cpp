#include "small_body.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

#include "json_body.h"

namespace kq::site {

void refuse_too_large(const httplib::Request& req, httplib::Response& res) {
  res.status = 413;
  if (req.path.rfind("/auth/v1/", 0) == 0) {
    res.set_content(
        nlohmann::json{{"code", 413}, {"error_code", "request_too_large"}, {"msg", "Request body too large"}}.dump(),
        "application/json");
  } else if (req.path.rfind("/api/", 0) == 0) {
    res.set_content(nlohmann::json{{"message", "The request body is too large."}}.dump(), "application/json");
  } else {
    res.set_content("Payload Too Large\n", "text/plain; charset=utf-8");
  }
}

httplib::Server::HandlerWithContentReader small_body(SmallBodyHandler handler) {
  return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& content) {
    std::string body;
    bool too_large = false;
    bool whole = content([&](const char* data, std::size_t size) {
      too_large = too_large || body.size() + size > max_json_body;
      if (too_large) {
        std::string().swap(body);
      } else {
        body.append(data, size);
      }
      return true;
    });
    // A body the server could not read whole (longer than any upload chunk, or cut off) has its
    // answer from the server already.
    if (!whole) return;
    if (too_large) return refuse_too_large(req, res);
    httplib::Request with_body = req;
    with_body.body = std::move(body);
    if (with_body.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0) {
      httplib::detail::parse_query_text(with_body.body, with_body.params);
    }
    handler(with_body, res);
  };
}

httplib::Server::HandlerWithContentReader whole_body(SmallBodyHandler handler, std::size_t reserve_at_most) {
  return [handler = std::move(handler), reserve_at_most](const httplib::Request& req, httplib::Response& res,
                                                         const httplib::ContentReader& content) {
    httplib::Request with_body = req;
    std::string declared = req.get_header_value("Content-Length");
    std::size_t length = 0;
    auto [end, error] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
    if (error == std::errc() && end == declared.data() + declared.size()) {
      with_body.body.reserve(std::min(length, reserve_at_most));
    }
    bool whole = content([&](const char* data, std::size_t size) {
      with_body.body.append(data, size);
      return true;
    });
    if (!whole) return;
    handler(with_body, res);
  };
}

}  // namespace kq::site
