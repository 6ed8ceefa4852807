#include "small_body.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <limits>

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

namespace {

enum class BodyRead { whole, too_large, cut_short };

// Reads the body as it comes into `body`, in room set aside for its declared length (at most
// `reserve_at_most` bytes). A body longer than `limit` is read to its end without being kept, so
// the connection stays in step.
BodyRead read_body(const httplib::Request& req, const httplib::ContentReader& content, std::size_t limit,
                   std::size_t reserve_at_most, std::string& body) {
  std::string declared = req.get_header_value("Content-Length");
  std::size_t length = 0;
  auto [end, error] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
  if (error == std::errc() && end == declared.data() + declared.size()) {
    body.reserve(std::min(length, reserve_at_most));
  }
  bool too_large = false;
  bool whole = content([&](const char* data, std::size_t size) {
    too_large = too_large || body.size() + size > limit;
    if (too_large) {
      std::string().swap(body);
    } else {
      body.append(data, size);
    }
    return true;
  });
  // A body the server could not read whole (longer than any upload chunk, or cut off) has its
  // answer from the server already.
  if (!whole) return BodyRead::cut_short;
  return too_large ? BodyRead::too_large : BodyRead::whole;
}

}  // namespace

httplib::Server::HandlerWithContentReader small_body(SmallBodyHandler handler) {
  return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& content) {
    std::string body;
    BodyRead read = read_body(req, content, max_json_body, 0, body);
    if (read == BodyRead::cut_short) return;
    if (read == BodyRead::too_large) return refuse_too_large(req, res);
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
    if (read_body(req, content, std::numeric_limits<std::size_t>::max(), reserve_at_most, with_body.body) ==
        BodyRead::whole) {
      handler(with_body, res);
    }
  };
}

}  // namespace kq::site
