// Runs in the web process and asks the program, which owns the navigation hook, about the main frame's
// navigations. Two places ask:
// - the main frame's `navigate` event (Navigation API), for the page's own navigations on fetch schemes:
//   cancelling there comes before WebKit stops the page's loads, so the page and its requests stay;
//   the listener lives in a script world of its own, out of the page's reach;
// - before the main frame's document is requested (and at each redirect), for everything else: the
//   program's own loads, redirects, history traversals, navigations started from a frame. Cancelling
//   here stops the page's loads too.
// Frames inside the page are never asked.
#include <sys/socket.h>
#include <sys/un.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <optional>
#include <string>

#include "gobject_ptr.h"
#include "linux/local_socket.h"
#include "navigation_ipc.h"
#include "webext/page_calls.h"

namespace {

namespace ipc = kq::gtk::navigation_ipc;

// The program's abstract socket name, and the connection to it (made again after a failed question).
std::string program_name;
kq::linux_os::Fd program_socket;

constexpr const char* navigate_listener = R"((ask) => {
  navigation.addEventListener('navigate', (event) => {
    if (event.destination.sameDocument || !event.cancelable || event.downloadRequest !== null) return;
    if (!ask(event.destination.url)) event.preventDefault();
  });
})";

bool connect_to_program() {
  sockaddr_un address{};
  socklen_t length = ipc::abstract_address(program_name, address);
  if (length == 0) return false;
  kq::linux_os::Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd || connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return false;
  // Abstract names carry no permissions: only the program of this user gets the questions.
  if (!kq::linux_os::peer_is_this_user(fd.get())) return false;
  program_socket = std::move(fd);
  return true;
}

// The program's answer; no answer in time counts as no.
bool program_allows(std::uint64_t page_id, const char* url) {
  if (!program_socket && !connect_to_program()) return false;
  std::optional<bool> answer = ipc::ask(program_socket.get(), page_id, url ? url : "", ipc::answer_limit);
  if (!answer) program_socket.reset();  // out of step: a late answer must not count for the next question
  return answer.value_or(false);
}

// The page's URI follows the main frame's provisional load: it is the request's URI for the main frame's
// document, and the redirected response's URI when that document is being redirected.
bool is_main_frame_document(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected) {
  const char* page_uri = webkit_web_page_get_uri(page);
  if (!page_uri) return false;
  const char* uri = redirected ? webkit_uri_response_get_uri(redirected) : webkit_uri_request_get_uri(request);
  return uri && std::strcmp(uri, page_uri) == 0;
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected, gpointer) {
  if (!is_main_frame_document(page, request, redirected)) return FALSE;
  if (program_allows(webkit_web_page_get_id(page), webkit_uri_request_get_uri(request))) return FALSE;
  // Dropping the request alone would commit an empty document in place of the page; stopping the
  // frame's loads ends the navigation and the page stays.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* main_frame = webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
  kq::gtk::GObjectPtr<JSCContext> js(webkit_frame_get_js_context(main_frame));
  kq::gtk::GObjectPtr<JSCValue> stopped(jsc_context_evaluate(js.get(), "window.stop()", -1));
  return TRUE;
}

gboolean ask_from_navigate_event(const char* url, gpointer page_id) {
  return program_allows(*static_cast<std::uint64_t*>(page_id), url);
}

// Every new document of the main frame gets the listener, before any script of the page runs.
void on_window_object_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer listener_world) {
  if (!webkit_frame_is_main_frame(frame)) return;
  kq::gtk::GObjectPtr<JSCContext> js(
      webkit_frame_get_js_context_for_script_world(frame, static_cast<WebKitScriptWorld*>(listener_world)));
  auto* page_id = g_new(std::uint64_t, 1);
  *page_id = webkit_web_page_get_id(page);
  kq::gtk::GObjectPtr<JSCValue> ask(jsc_value_new_function(js.get(), nullptr, G_CALLBACK(ask_from_navigate_event),
                                                           page_id, g_free, G_TYPE_BOOLEAN, 1, G_TYPE_STRING));
  kq::gtk::GObjectPtr<JSCValue> install(jsc_context_evaluate(js.get(), navigate_listener, -1));
  kq::gtk::GObjectPtr<JSCValue> installed(
      jsc_value_function_call(install.get(), JSC_TYPE_VALUE, ask.get(), G_TYPE_NONE));
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                                 const GVariant* user_data) {
  program_name = g_variant_get_string(const_cast<GVariant*>(user_data), nullptr);
  connect_to_program();
  // Lives as long as the web process.
  WebKitScriptWorld* listener_world = webkit_script_world_new_with_name("kq-navigation");
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   listener_world);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  kq::gtk::install_page_calls(extension);
}
