// The pages' way to call the program's commands: a function in every frame's document that sends the
// call, with what the web process knows of the calling frame, and settles a promise with the answer.
#pragma once

#include <webkit2/webkit-web-extension.h>

namespace kq::gtk {

void install_page_calls(WebKitWebExtension* extension);

}  // namespace kq::gtk
