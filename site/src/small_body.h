// Calls that take a small body: every call but an upload chunk. The body is read as it comes and at
// most max_json_body bytes of it are kept, so a client can't make the site hold more than that.
// An upload chunk's body is read whole (the server bounds it) into room set aside once.
#pragma once

#include <httplib.h>

#include <functional>

namespace kq::site {

using SmallBodyHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

// The handler sees the request with its body (and the fields of a form body). A longer body is read
// to its end, so the connection stays in step, without being kept, and answered 413.
httplib::Server::HandlerWithContentReader small_body(SmallBodyHandler handler);

// The handler sees the request with its whole body, read into room for its declared length (at most
// `reserve_at_most` bytes), so that a body of megabytes is never copied as it grows. A body cut short
// never reaches the handler: the server answers it.
httplib::Server::HandlerWithContentReader whole_body(SmallBodyHandler handler, std::size_t reserve_at_most);

// The 413 answer in the shape of the call's part of the site (auth backend, Drive API, pages).
void refuse_too_large(const httplib::Request& req, httplib::Response& res);

}  // namespace kq::site
