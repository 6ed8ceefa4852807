// The HTTP client's transport over libsoup 3, which the fetch process runs for the program.
//
// Its caller blocks until the transfer ends. Each request gets a session on a main context of its own,
// pushed as that thread's default, so nothing of it runs on (or waits for) another thread's loop, and
// no session is shared between threads. The session uses the system's proxy resolver and certificate
// store.
#include "gtk/http_transport_soup.h"

#include "gtk/gobject_ptr.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kq::gtk {
namespace {

using http::BodyAction;
using http::ResponseHead;

// The thread's own main context for the life of one request.
class PrivateContext {
 public:
  PrivateContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~PrivateContext() {
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  PrivateContext(const PrivateContext&) = delete;
  PrivateContext& operator=(const PrivateContext&) = delete;
  GMainContext* get() const { return context_; }

 private:
  GMainContext* context_;
};

constexpr std::size_t read_block = 64 * 1024;

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// libsoup leaves out, with only a warning, a header it cannot send; such a request is refused instead.
std::optional<std::string> unsendable_header(const http::Headers& headers) {
  for (const auto& h : headers) {
    if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), is_token_char)) {
      return "a request header's name is not a token";
    }
    if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return "the value of the request header `" + h.name + "` holds a line break or a NUL byte";
    }
  }
  return std::nullopt;
}

// One GET from the request to the end of its body, driven by the private context's loop.
class Exchange {
 public:
  Exchange(const std::string& url, const http::ClientOptions& options, const http::TransportHandlers& handlers)
      : url_(url), options_(options), handlers_(handlers), cancellable_(g_cancellable_new()) {}

  ~Exchange() {
    disarm_stall_timer();
    if (message_) g_signal_handlers_disconnect_by_data(message_.get(), this);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  Result<ResponseHead> run(const http::Headers& headers) {
    if (auto refused = unsendable_header(headers)) {
      return make_error("error sending request for url (" + url_ + "): " + *refused);
    }
    GError* raw = nullptr;
    GOwned<GUri, g_uri_unref> uri(g_uri_parse(url_.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), &raw));
    GErrorPtr parse_error(raw);
    if (!uri) return make_error("error sending request for url (" + url_ + "): " + parse_error->message);
    message_.reset(soup_message_new_from_uri(SOUP_METHOD_GET, uri.get()));
    soup_message_add_flags(message_.get(), SOUP_MESSAGE_NO_REDIRECT);
    SoupMessageHeaders* request_headers = soup_message_get_request_headers(message_.get());
    for (const auto& h : headers) soup_message_headers_append(request_headers, h.name.c_str(), h.value.c_str());
    g_signal_connect(message_.get(), "accept-certificate", G_CALLBACK(on_accept_certificate), this);
    g_signal_connect(message_.get(), "network-event", G_CALLBACK(on_network_event), this);
    g_signal_connect(message_.get(), "wrote-headers", G_CALLBACK(on_progress), this);

    session_.reset(soup_session_new());
    // The body as it comes over the wire: no Accept-Encoding is offered and nothing is decoded.
    soup_session_remove_feature_by_type(session_.get(), SOUP_TYPE_CONTENT_DECODER);

    arm_stall_timer();
    soup_session_send_async(session_.get(), message_.get(), G_PRIORITY_DEFAULT, cancellable_.get(), on_sent, this);
    while (pending_) g_main_context_iteration(context_.get(), TRUE);
    close_body();
    soup_session_abort(session_.get());

    if (failure_) std::rethrow_exception(failure_);
    if (error_) return std::move(*error_);
    return std::move(head_);
  }

 private:
  static gboolean on_accept_certificate(SoupMessage*, GTlsCertificate*, GTlsCertificateFlags errors, gpointer self) {
    const auto& options = static_cast<Exchange*>(self)->options_;
    if (options.accept_invalid_certs) return TRUE;
    return options.accept_invalid_hostnames && errors == G_TLS_CERTIFICATE_BAD_IDENTITY;
  }
  static void on_network_event(SoupMessage*, GSocketClientEvent, GIOStream*, gpointer self) {
    static_cast<Exchange*>(self)->arm_stall_timer();
  }
  static void on_progress(SoupMessage*, gpointer self) { static_cast<Exchange*>(self)->arm_stall_timer(); }

  static void on_sent(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Exchange*>(data);
    GError* raw = nullptr;
    GInputStream* body = soup_session_send_finish(self->session_.get(), result, &raw);
    GErrorPtr error(raw);
    if (!body) {
      self->fail("error sending request for url (" + self->url_ + "): ", error.get());
      return;
    }
    self->body_.reset(body);
    self->got_head();
  }

  void got_head() {
    head_.status = soup_message_get_status(message_.get());
    soup_message_headers_foreach(
        soup_message_get_response_headers(message_.get()),
        [](const char* name, const char* value, gpointer headers) {
          static_cast<http::Headers*>(headers)->push_back({name, value});
        },
        &head_.headers);
    try {
      if (handlers_.on_head(head_) == BodyAction::stop) return finish();
    } catch (...) {
      failure_ = std::current_exception();
      return finish();
    }
    arm_stall_timer();  // the head may have moved the deadline
    read_next();
  }

  void read_next() {
    g_input_stream_read_async(body_.get(), buffer_.data(), buffer_.size(), G_PRIORITY_DEFAULT, cancellable_.get(),
                              on_read, this);
  }

  static void on_read(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Exchange*>(data);
    GError* raw = nullptr;
    gssize n = g_input_stream_read_finish(self->body_.get(), result, &raw);
    GErrorPtr error(raw);
    if (n < 0) return self->fail("error reading response body: ", error.get());
    if (n == 0) {
      self->complete_ = true;
      return self->finish();
    }
    try {
      if (auto refused = self->handlers_.on_chunk(std::span<const char>(self->buffer_.data(), std::size_t(n)))) {
        self->error_ = make_error("error reading response body: " + *refused);
        return self->finish();
      }
    } catch (...) {
      self->failure_ = std::current_exception();
      return self->finish();
    }
    self->arm_stall_timer();  // each chunk starts a new idle stretch, and may move the deadline
    self->read_next();
  }

  void fail(const std::string& prefix, const GError* error) {
    std::string detail = expired_   ? http::deadline_text(deadline_)
                         : stalled_ ? "nothing arrived for " + std::to_string(options_.limits.idle_timeout.count()) + " ms"
                                    : std::string(error ? error->message : "unknown error");
    error_ = make_error(prefix + detail);
    finish();
  }

  void finish() {
    disarm_stall_timer();
    pending_ = false;
  }

  // A body read to its end closes cleanly; otherwise the connection is dropped, never drained.
  void close_body() {
    if (!body_) return;
    if (!complete_) g_cancellable_cancel(cancellable_.get());
    g_input_stream_close(body_.get(), cancellable_.get(), nullptr);
    body_.reset();
  }

  // One timer for whichever comes first: the end of the idle time or the transfer's deadline.
  void arm_stall_timer() {
    disarm_stall_timer();
    auto wait = options_.limits.idle_timeout;
    deadline_first_ = false;
    if (auto deadline = handlers_.deadline ? handlers_.deadline() : std::nullopt) {
      deadline_ = *deadline;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline->at - std::chrono::steady_clock::now());
      if (left <= wait) {
        wait = std::max(left, std::chrono::milliseconds(0));
        deadline_first_ = true;
      }
    }
    stall_timer_.reset(g_timeout_source_new(static_cast<guint>(wait.count())));
    g_source_set_callback(
        stall_timer_.get(),
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Exchange*>(data);
          (self->deadline_first_ ? self->expired_ : self->stalled_) = true;
          g_cancellable_cancel(self->cancellable_.get());
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(stall_timer_.get(), context_.get());
  }
  void disarm_stall_timer() {
    if (!stall_timer_) return;
    g_source_destroy(stall_timer_.get());
    stall_timer_.reset();
  }

  std::string url_;
  const http::ClientOptions& options_;
  const http::TransportHandlers& handlers_;
  PrivateContext context_;
  GObjectPtr<GCancellable> cancellable_;
  GObjectPtr<SoupSession> session_;
  GObjectPtr<SoupMessage> message_;
  GObjectPtr<GInputStream> body_;
  GOwned<GSource, g_source_unref> stall_timer_;
  std::array<char, read_block> buffer_{};
  bool pending_ = true;
  bool stalled_ = false;
  bool expired_ = false;
  bool deadline_first_ = false;
  http::TransferDeadline deadline_{};
  bool complete_ = false;
  ResponseHead head_;
  std::optional<Error> error_;
  std::exception_ptr failure_;
};

class SoupTransport final : public http::Transport {
 public:
  Result<ResponseHead> send(const std::string& url, const http::Headers& headers, const http::ClientOptions& options,
                            const http::TransportHandlers& handlers) override {
    return Exchange(url, options, handlers).run(headers);
  }
};

}  // namespace

std::shared_ptr<http::Transport> make_soup_transport() { return std::make_shared<SoupTransport>(); }

}  // namespace kq::gtk
