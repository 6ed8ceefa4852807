#include "small_body.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <exception>
#include <stdexcept>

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

// Reads the body as it comes into `body`. A body longer than `limit` is read to its end without
// being kept, so the connection stays in step.
BodyRead read_body(const httplib::ContentReader& content, std::size_t limit, std::string& body) {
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

// The Content-Length of a body sent with one; a chunked body's length is what arrives.
std::optional<std::int64_t> length_given(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding") || !req.has_header("Content-Length")) return std::nullopt;
  std::string declared = req.get_header_value("Content-Length");
  std::int64_t length = 0;
  auto [end, error] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
  if (error != std::errc() || end != declared.data() + declared.size() || length < 0) return std::nullopt;
  return length;
}

}  // namespace

httplib::Server::HandlerWithContentReader small_body(SmallBodyHandler handler) {
  return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& content) {
    std::string body;
    BodyRead read = read_body(content, max_json_body, body);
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

StreamedBody::StreamedBody(const httplib::Request& req, const httplib::ContentReader& content,
                           httplib::Response& res)
    : content_(content), res_(res), declared_(length_given(req)) {}

bool StreamedBody::read(const std::function<void(std::string_view)>& take) {
  if (state_ != State::unread) throw std::logic_error("a body is read only once");
  // Whatever goes wrong from here on, the reader is not asked again: it would read past the body.
  state_ = State::reading;
  std::exception_ptr fault;
  bool whole = content_([&](const char* data, std::size_t size) {
    received_ += static_cast<std::int64_t>(size);
    if (!fault) {
      try {
        take(std::string_view(data, size));
      } catch (...) {
        fault = std::current_exception();
      }
    }
    return true;
  });
  state_ = whole ? State::whole : State::failed;
  if (!whole && res_.status >= 400) server_status_ = res_.status;
  if (fault) std::rethrow_exception(fault);
  return whole;
}

void StreamedBody::finish() {
  if (state_ == State::unread) read([](std::string_view) {});
  if (state_ == State::failed) {
    res_.status = server_status_;
    res_.body.clear();
  }
}

httplib::Server::HandlerWithContentReader streamed_body(StreamedHandler handler) {
  return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& content) {
    StreamedBody body(req, content, res);
    try {
      handler(req, res, body);
    } catch (...) {
      body.finish();
      throw;
    }
    body.finish();
  };
}

}  // namespace kq::site
