#include "page_calls.h"

#include <gio/gunixfdlist.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "gobject_ptr.h"
#include "linux/sealed_file.h"
#include "page_call_ipc.h"

namespace kq::gtk {

namespace {

namespace ipc = page_call_ipc;

WebKitWebExtension* this_extension = nullptr;
// Where the extension reads a document's own properties, out of reach of the page's scripts.
WebKitScriptWorld* reading_world = nullptr;

// A frame's current document: its number and its URL, fixed when the document is created. A frame
// keeps its WebKitFrame across documents, and a function of an earlier document (kept by a script of
// another frame) must not speak for the document that followed it. The frame's URI is no document's:
// it already follows a provisional navigation while the old document's scripts still run.
struct Document {
  std::uint64_t id = 0;
  std::string url;
};
constexpr const char* document_key = "kq-page-calls-document";
std::uint64_t last_document = 0;

const Document* document_of(WebKitFrame* frame) {
  return frame ? static_cast<const Document*>(g_object_get_data(G_OBJECT(frame), document_key)) : nullptr;
}

struct Caller {
  GObjectPtr<WebKitFrame> frame;
  std::uint64_t document = 0;
  std::uint64_t page_id = 0;
};

// Calls sent and not yet answered. The promise's settling functions stay here, in the web process,
// out of every page's reach.
struct PendingCall {
  GObjectPtr<JSCValue> resolve;
  GObjectPtr<JSCValue> reject;
  std::uint64_t frame_id = 0;
  std::uint64_t document = 0;
  std::uint64_t page_id = 0;
  // The sealed file of large arguments, kept until the answer: the last to close it frees its memory, and
  // that should be this process, not the program's main thread.
  GObjectPtr<GUnixFDList> carried;
};
std::map<std::uint64_t, PendingCall> pending_calls;
std::map<std::uint64_t, std::size_t> pending_by_page;
std::uint64_t last_call = 0;

void forget(std::map<std::uint64_t, PendingCall>::iterator call) {
  if (--pending_by_page[call->second.page_id] == 0) pending_by_page.erase(call->second.page_id);
  pending_calls.erase(call);
}

void settle(JSCValue* settler, JSCValue* value) {
  GObjectPtr<JSCValue> result(jsc_value_function_call(settler, JSC_TYPE_VALUE, value, G_TYPE_NONE));
}

void reject_with_text(JSCContext* js, JSCValue* reject, const char* text) {
  GObjectPtr<JSCValue> message(jsc_value_new_string(js, text));
  settle(reject, message.get());
}

// The JS string as UTF-8, or none when it is not a string, holds a NUL or is longer than the limit.
bool text_of(JSCValue* value, std::size_t limit, std::string& text) {
  if (!jsc_value_is_string(value)) return false;
  GOwned<GBytes, g_bytes_unref> bytes(jsc_value_to_string_as_bytes(value));
  if (!bytes) return false;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  if (size > limit || (size && std::memchr(data, '\0', size))) return false;
  text.assign(data ? data : "", size);
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

// The URL of the frame's document as the document has it; none when it cannot be read.
std::string document_url(WebKitFrame* frame) {
  GObjectPtr<JSCContext> js(webkit_frame_get_js_context_for_script_world(frame, reading_world));
  GObjectPtr<JSCValue> url(jsc_context_evaluate(js.get(), "document.URL", -1));
  std::string text;
  if (jsc_context_get_exception(js.get()) || !url || !text_of(url.get(), SIZE_MAX, text)) {
    jsc_context_clear_exception(js.get());
    return {};
  }
  return text;
}

// The page's arguments as JSON text of an object; the page's own toJSON may run, and may throw.
const char* arguments_json(JSCContext* js, GPtrArray* args, GCharPtr& json, std::size_t& length) {
  auto* value = args->len < 2 ? nullptr : static_cast<JSCValue*>(g_ptr_array_index(args, 1));
  if (!value || jsc_value_is_undefined(value)) {
    json.reset(g_strdup("{}"));
    length = 2;
    return nullptr;
  }
  constexpr const char* not_an_object = "the command's arguments must be an object";
  if (!jsc_value_is_object(value) || jsc_value_is_array(value) || jsc_value_is_function(value)) return not_an_object;
  json.reset(jsc_value_to_json(value, 0));
  if (jsc_context_get_exception(js) || !json) {
    jsc_context_clear_exception(js);
    return "the command's arguments do not convert to JSON";
  }
  length = std::strlen(json.get());
  if (length > ipc::max_arguments_length) return "the command's arguments are too large";
  if (json.get()[0] != '{') return not_an_object;  // a toJSON that gave something else
  return nullptr;
}

// The reply's outcome in the page's context: true and the value, or false and the error's message.
// None when the reply is not the bridge's answer to this call.
bool read_reply(JSCContext* js, const char* json, std::uint64_t call_id, bool& ok, GObjectPtr<JSCValue>& value) {
  GObjectPtr<JSCValue> reply(jsc_value_new_from_json(js, json));
  if (jsc_context_get_exception(js) || !reply || !jsc_value_is_object(reply.get())) {
    jsc_context_clear_exception(js);
    return false;
  }
  GObjectPtr<JSCValue> id(jsc_value_object_get_property(reply.get(), "id"));
  GObjectPtr<JSCValue> status(jsc_value_object_get_property(reply.get(), "status"));
  if (!jsc_value_is_number(id.get()) || jsc_value_to_double(id.get()) != static_cast<double>(call_id) ||
      !jsc_value_is_string(status.get())) {
    return false;
  }
  GCharPtr status_text(jsc_value_to_string(status.get()));
  ok = std::strcmp(status_text.get(), "ok") == 0;
  if (!ok && std::strcmp(status_text.get(), "error") != 0) return false;
  value = adopt(jsc_value_object_get_property(reply.get(), ok ? "value" : "error"));
  return ok || jsc_value_is_string(value.get());
}

void on_reply(GObject* page, GAsyncResult* result, gpointer call_id_ptr) {
  const auto call_id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(call_id_ptr));
  GError* error = nullptr;
  GObjectPtr<WebKitUserMessage> reply(webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(page), result, &error));
  GErrorPtr failure(error);
  auto call = pending_calls.find(call_id);
  if (call == pending_calls.end()) return;  // its document has gone meanwhile
  PendingCall pending = std::move(call->second);
  forget(call);
  GObjectPtr<JSCContext> js = share(jsc_value_get_context(pending.reject.get()));
  if (failure) {
    reject_with_text(js.get(), pending.reject.get(), "the program did not answer the command");
    return;
  }
  GVariant* parameters = webkit_user_message_get_parameters(reply.get());
  const char* reply_json = nullptr;
  if (std::strcmp(webkit_user_message_get_name(reply.get()), ipc::reply_message) == 0 && parameters &&
      g_variant_is_of_type(parameters, G_VARIANT_TYPE(ipc::reply_parameters))) {
    g_variant_get(parameters, "(&s)", &reply_json);
  }
  bool ok = false;
  GObjectPtr<JSCValue> value;
  if (!reply_json || !read_reply(js.get(), reply_json, call_id, ok, value)) {
    reject_with_text(js.get(), pending.reject.get(), "the program's answer to the command is malformed");
    return;
  }
  settle(ok ? pending.resolve.get() : pending.reject.get(), value.get());
}

void keep_settlers(JSCValue* resolve, JSCValue* reject, gpointer pending_ptr) {
  auto* pending = static_cast<PendingCall*>(pending_ptr);
  pending->resolve = share(resolve);
  pending->reject = share(reject);
}

// invoke(command, args): a promise of the program's answer.
JSCValue* invoke(GPtrArray* args, gpointer caller_ptr) {
  auto* caller = static_cast<Caller*>(caller_ptr);
  JSCContext* js = jsc_context_get_current();
  PendingCall pending;
  JSCValue* promise = jsc_value_new_promise(js, keep_settlers, &pending);
  auto refuse = [&](const char* why) {
    reject_with_text(js, pending.reject.get(), why);
    return promise;
  };

  auto* command = args->len < 1 ? nullptr : static_cast<JSCValue*>(g_ptr_array_index(args, 0));
  std::string command_text;
  if (!command || !text_of(command, ipc::max_command_length, command_text) || command_text.empty()) {
    static const std::string not_a_command =
        "the command must be a text of 1 to " + std::to_string(ipc::max_command_length) + " bytes without NUL";
    return refuse(not_a_command.c_str());
  }
  GCharPtr json;
  std::size_t json_length = 0;
  if (const char* why = arguments_json(js, args, json, json_length)) return refuse(why);

  // Who calls is read now, after the page's toJSON has run: the calling document, only while it is still
  // its frame's, and the main frame's document, each with the URL it was created with.
  WebKitFrame* frame = caller->frame.get();
  const Document* document = document_of(frame);
  WebKitWebPage* page = webkit_web_extension_get_page(this_extension, caller->page_id);
  if (!document || document->id != caller->document || !page) return refuse("the calling document has gone");
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const Document* main_document = document_of(webkit_web_page_get_main_frame(page));
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (pending_by_page[caller->page_id] >= ipc::max_pending_calls) {
    return refuse("too many commands are waiting for their answers");
  }
  GObjectPtr<GUnixFDList> carried;
  if (json_length > ipc::max_inline_arguments_length) {
    linux_os::Fd file = linux_os::sealed_file("kq-page-call-arguments", {json.get(), json_length});
    if (!file) return refuse("the command's arguments cannot be handed to the program");
    int fd = file.release();
    carried = adopt(g_unix_fd_list_new_from_array(&fd, 1));
  }

  const std::uint64_t call_id = ++last_call;
  pending.frame_id = webkit_frame_get_id(frame);
  pending.document = caller->document;
  pending.page_id = caller->page_id;
  pending.carried = share(carried.get());
  pending_calls.emplace(call_id, std::move(pending));
  ++pending_by_page[caller->page_id];
  GVariant* parameters = g_variant_new(ipc::call_parameters, document->url.c_str(), webkit_frame_is_main_frame(frame),
                                        main_document ? main_document->url.c_str() : "", static_cast<guint64>(call_id),
                                        command_text.c_str(), carried ? "" : json.get(), carried ? 0 : -1);
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(ipc::call_message, parameters, carried.get());
  webkit_web_page_send_message_to_view(page, message, nullptr, on_reply,
                                       reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(call_id)));
  return promise;
}

// Fixed in place before the page's scripts run, so that the facilities' page scripts find the real one.
const std::string install_script = "(invoke) => { Object.defineProperty(window, '" + std::string(ipc::bridge_object) +
                                   "', {value: Object.freeze({invoke}), writable: false, enumerable: false, "
                                   "configurable: false}); }";

// A new document in a frame, before any of its scripts: its own call function, and the end of the
// previous document's calls.
void on_window_object_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  const std::uint64_t document = ++last_document;
  g_object_set_data_full(G_OBJECT(frame), document_key, new Document{document, document_url(frame)},
                         [](gpointer d) { delete static_cast<Document*>(d); });
  const std::uint64_t frame_id = webkit_frame_get_id(frame);
  for (auto call = pending_calls.begin(); call != pending_calls.end();) {
    auto next = std::next(call);
    if (call->second.frame_id == frame_id) forget(call);
    call = next;
  }

  GObjectPtr<JSCContext> js(webkit_frame_get_js_context(frame));
  auto* caller = new Caller{share(frame), document, webkit_web_page_get_id(page)};
  GObjectPtr<JSCValue> function(jsc_value_new_function_variadic(
      js.get(), "invoke", G_CALLBACK(invoke), caller, [](gpointer c) { delete static_cast<Caller*>(c); },
      JSC_TYPE_VALUE));
  GObjectPtr<JSCValue> install(jsc_context_evaluate(js.get(), install_script.c_str(), -1));
  GObjectPtr<JSCValue> installed(jsc_value_function_call(install.get(), JSC_TYPE_VALUE, function.get(), G_TYPE_NONE));
}

}  // namespace

void install_page_calls(WebKitWebExtension* extension) {
  this_extension = extension;
  reading_world = webkit_script_world_new_with_name("kq-page-calls");  // lives as long as the web process
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}

}  // namespace kq::gtk
