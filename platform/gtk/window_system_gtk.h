// GTK 3 + WebKitGTK implementation of the framework's window system.
#pragma once

#include <memory>
#include <string>

#include "core/window_system.h"

namespace kq::gtk {

// program_name names the web view's data folders and the windows' class.
std::unique_ptr<WindowSystem> make_window_system(std::string program_name);

}  // namespace kq::gtk
