// Runs in the web process. Before the main frame's document is requested (and at each redirect) it
// asks the program, which owns the navigation hook, and cancels the navigation when the answer is no.
// Every scheme reaches this point, those WebKit cannot show included. Frames inside the page are never
// asked.
#include <sys/socket.h>
#include <sys/un.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <string>

#include "navigation_ipc.h"

namespace {

int program_socket = -1;

int connect_to_program(const char* path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof address.sun_path) return -1;
  std::strcpy(address.sun_path, path);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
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
  const char* uri = webkit_uri_request_get_uri(request);
  unsigned char answer = 0;
  bool asked = program_socket >= 0 &&
               kq::gtk::navigation_ipc::write_question(program_socket, webkit_web_page_get_id(page), uri ? uri : "") &&
               kq::gtk::navigation_ipc::read_all(program_socket, &answer, 1);
  if (asked && answer == 1) return FALSE;
  // Cancelled, or no answer (the filter fails closed). Dropping the request alone would commit an empty
  // document in place of the page; stopping the frame's loads ends the navigation and the page stays.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* main_frame = webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
  JSCContext* js = webkit_frame_get_js_context(main_frame);
  JSCValue* result = jsc_context_evaluate(js, "window.stop()", -1);
  g_object_unref(result);
  g_object_unref(js);
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                                 const GVariant* user_data) {
  const char* path = g_variant_get_string(const_cast<GVariant*>(user_data), nullptr);
  program_socket = connect_to_program(path);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
