// What a backend (GTK, Win32) gives the framework: native windows with a web view, page calls, the app
// protocol, and the event loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context.h"
#include "result.h"

namespace kq {

struct LogicalSize {
  double width = 0;
  double height = 0;
};

struct WindowSpec {
  std::string label;
  std::string url;  // an external URL, loaded over the network
  std::string title;
  std::optional<LogicalSize> inner_size;
  std::optional<LogicalSize> min_inner_size;
  std::vector<std::string> init_scripts;  // main frame only, before the page's scripts, every load
  // The facilities' page scripts: every frame, before the page's scripts, every load, after the
  // backend's page bridge (below) so that they can call commands.
  std::vector<std::string> page_scripts;
  std::optional<RgbaIcon> icon;  // none: the system's default icon
};

// What the web view itself knows of the frame that made a page call. Never taken from the message: a
// page can claim anything about itself.
struct PageCaller {
  std::string url;  // the calling document's URL, as the document was created (never a navigation's)
  bool main_frame = false;
  std::string window_label;
  std::string webview_label;  // each window has one web view, labelled like the window
  std::string main_frame_url;  // the URL of the window's main-frame document, likewise
};

// A page's call of a command, e.g. "plugin:dialog|message".
struct PageCall {
  std::string command;
  // The JSON text of an object, as the page gave it; the framework reads it only for an allowed call.
  std::string args;
  PageCaller caller;
  // Set when the backend carries the arguments outside its message (args is then empty): their text, at
  // most `limit` bytes, or an error. The framework calls it only for an allowed call, and on a worker.
  std::function<Result<std::string>(std::size_t limit)> read_args;
};

// Settles the page's promise: a value resolves it, an error rejects it with the error's message.
using PageReply = std::function<void(Result<Json> outcome)>;

// The page bridge. Every backend injects into every frame, before any other script, a script that
// defines page_invoke_function (command text, args) -> Promise. A call reaches the program as three
// fields of the backend's message, so that a refused call costs no parsing: its id (an integer
// 1..2^53-1, unique in the frame, valid_page_call_id in commands.h), its command text and its args as
// JSON text of at most max_page_call_arguments bytes, which a backend may carry beside the message
// (PageCall::read_args), so that a refused call costs no copying either. The reply is one JSON message
// (page_reply_message):
//   program -> page  {"id": <same>, "status": "ok", "value": <any JSON>}
//                    {"id": <same>, "status": "error", "error": "<message>"}
// The backend adds the PageCaller from its own knowledge of the frame and sends the reply to the frame
// that called; a reply for a frame that has gone away or navigated since is dropped.
inline constexpr std::string_view page_invoke_function = "window.__KQ_INTERNALS__.invoke";

// Calls from the backend into the framework, always on the main thread.
struct NativeWindowEvents {
  // A main-frame navigation, or a navigation of any frame to a scheme that no frame can show (mailto:,
  // tel:, the program's own); true lets it go on.
  std::function<bool(std::string_view url)> navigation;
  // A request to open a new window; the backend never opens one.
  std::function<void(std::string_view url)> new_window;
  // A page call of any frame. The framework calls reply exactly once, on the main thread, possibly
  // after this returns; reply must hold the web view weakly.
  std::function<void(PageCall call, PageReply reply)> page_call;
  std::function<void()> closed;
};

// The framework's app protocol: pages and files it serves itself (the embedded assets), never the
// network. How a backend's web view addresses the protocol <name>:
//   custom_scheme   "<name>://localhost/<path>"          (WebKitGTK: a URI scheme of the web context)
//   localhost_host  "http(s)://<name>.localhost/<path>"  (WebView2: requests to that host intercepted)
// Callers on it are local; is_app_protocol_url (commands.h) tells them apart in the backend's form
// only, so that a network page that copies the other form stays remote.
enum class AppProtocolForm { custom_scheme, localhost_host };

struct AppProtocolRequest {
  std::string method;  // "GET", ...
  std::string url;     // the whole URL, in the backend's form
  std::string path;    // the URL's path, still percent-encoded: "/index.html"
};

struct AppProtocolResponse {
  AppProtocolResponse() = default;
  AppProtocolResponse(int status, std::string media_type, std::string body,
                      std::shared_ptr<const std::string> shared_body = nullptr)
      : status(status), media_type(std::move(media_type)), body(std::move(body)), shared_body(std::move(shared_body)) {}
  int status = 200;
  std::string media_type;  // "text/html", ...
  std::string body;        // bytes
  std::shared_ptr<const std::string> shared_body;  // in place of body: bytes kept by the server, unchanged
};

// An app protocol's handler: runs on the runtime's blocking pool, a few requests at once, and may take its time.
using AppProtocolHandler = std::function<AppProtocolResponse(const AppProtocolRequest& request)>;
// Answers one request, exactly once, from any thread.
using AppProtocolAnswer = std::function<void(AppProtocolResponse response)>;
// What the backend calls for each request, on the main thread: it returns at once and answers later.
using AppProtocolService = std::function<void(AppProtocolRequest request, AppProtocolAnswer answer)>;

class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual Result<void> navigate(const std::string& url) = 0;
  virtual Result<void> unminimize() = 0;
  // Does nothing unless the window is visible, not minimised and not already in front.
  virtual Result<void> focus() = 0;
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  virtual Result<void> init() = 0;
  virtual AppProtocolForm app_protocol_form() const = 0;
  // After init, before the first window: serves <name> in every web view.
  virtual Result<void> register_app_protocol(const std::string& name, AppProtocolService service) = 0;
  virtual Result<std::unique_ptr<NativeWindow>> create_window(const WindowSpec& spec, NativeWindowEvents events) = 0;
  // Runs the event loop on the calling (main) thread: on_start first, then events until quit().
  virtual void run(const std::function<void()>& on_start) = 0;
  // Thread-safe: runs the task on the main thread, in order.
  virtual void post(std::function<void()> task) = 0;
  virtual void quit() = 0;
};

}  // namespace kq
