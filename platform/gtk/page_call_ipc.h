// How the web-process extension carries the page bridge's messages (core/window_system.h) to the
// program: one WebKitUserMessage per call, answered by its own reply, so that an answer can only reach
// the call that asked. What the call says about its caller (its document's URL, main frame or not, the
// main frame's document's URL) is what the web process knows of the documents, never what the page
// claims; the program adds the labels of the web view that got the message.
#pragma once

#include <cstddef>
#include <string_view>

namespace kq::gtk::page_call_ipc {

// The page's object that holds the bridge's function "invoke".
inline constexpr std::string_view bridge_object = "__KQ_INTERNALS__";

inline constexpr const char* call_message = "kq-page-call";
// The calling document's URL, whether that is the main frame's document, the main frame's document's
// URL; then the call: its id, its command, its arguments as JSON text, and -1; or, for arguments longer
// than max_inline_arguments_length, an empty text and the index in the message's file descriptors of a
// sealed file that holds them (linux/sealed_file.h). The program judges the call by the first five and
// reads the arguments only when it allows it. WebKit copies a message's bytes on the program's main
// thread: large arguments in the message would cost a refused call as much as an accepted one.
inline constexpr const char* call_parameters = "(sbstssh)";
inline constexpr std::size_t max_inline_arguments_length = 64u << 10;
inline constexpr const char* reply_message = "kq-page-reply";
// The bridge's reply message.
inline constexpr const char* reply_parameters = "(s)";

inline constexpr std::size_t max_command_length = 1024;
inline constexpr std::size_t max_arguments_length = 4u << 20;
// Calls of one web page still waiting for their answers; more are refused at once.
inline constexpr std::size_t max_pending_calls = 1024;

}  // namespace kq::gtk::page_call_ipc
