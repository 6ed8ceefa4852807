// kestovar-fetch: one GET for the program, over the libsoup transport, in a process of its own. The
// program's socket is its standard input and output: the request comes in on it and the answer goes
// back on it, both as fetch_wire.h frames. The program keeps the transfer's deadline and kills this
// process when it is done with it, also in the middle of a body.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/fetch_wire.h"
#include "gtk/http_transport_soup.h"

namespace {

namespace wire = kq::http::fetch_wire;

bool read_all(char* out, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::read(STDIN_FILENO, out, size);
    if (n > 0) {
      out += n;
      size -= static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

std::optional<wire::Request> read_request() {
  std::string header(wire::frame_header_length, '\0');
  if (!read_all(header.data(), header.size())) return std::nullopt;
  auto frame = wire::parse_frame_header(header);
  if (!frame || frame->kind != wire::Kind::request) return std::nullopt;
  std::string payload(frame->length, '\0');
  if (!read_all(payload.data(), payload.size())) return std::nullopt;
  return wire::decode_request(payload);
}

// The program's socket, once standard output is moved off it.
int answers = STDOUT_FILENO;

// Frames go out on a descriptor of their own: what a library prints on standard output (GLib's debug
// messages, for one) goes to standard error instead of into the middle of a frame.
bool take_answer_channel() {
  answers = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  return answers >= 0 && ::dup2(STDERR_FILENO, STDOUT_FILENO) >= 0;
}

void write_all(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(answers, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      std::_Exit(1);  // the program is gone or no longer listens
    }
  }
}

// Blocks while the program has not read what came before, so no more than a chunk is held here.
void send_frame(wire::Kind kind, std::string_view payload) {
  write_all(wire::frame_header(kind, payload.size()));
  write_all(payload);
}

// The last frame: nothing is left to clean up that the end of the process would not.
[[noreturn]] void finish(wire::Kind kind, std::string_view payload) {
  send_frame(kind, payload);
  std::_Exit(0);
}

}  // namespace

int main() {
  auto request = read_request();
  if (!request || !take_answer_channel()) return 2;
  kq::http::ClientOptions options;
  options.accept_invalid_certs = request->accept_invalid_certs;
  options.accept_invalid_hostnames = request->accept_invalid_hostnames;
  options.limits.idle_timeout = request->idle_timeout;

  kq::http::TransportHandlers handlers;
  handlers.on_head = [&](const kq::http::ResponseHead& head) {
    const std::string payload = wire::encode_head(head);
    if (payload.size() > wire::max_payload) {
      finish(wire::Kind::error, "error sending request for url (" + request->url + "): the response head is longer than " +
                                    std::to_string(wire::max_payload) + " bytes");
    }
    send_frame(wire::Kind::head, payload);
    return kq::http::BodyAction::read;  // the program stops a body it does not want by ending this process
  };
  handlers.on_chunk = [](std::span<const char> chunk) -> std::optional<std::string> {
    send_frame(wire::Kind::chunk, std::string_view(chunk.data(), chunk.size()));
    return std::nullopt;
  };
  auto head = kq::gtk::make_soup_transport()->send(request->url, request->headers, options, handlers);
  if (head) finish(wire::Kind::end, "");
  finish(wire::Kind::error, head.error().message);
}
