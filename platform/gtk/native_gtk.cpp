#include "native.h"

#include "gtk/window_system_gtk.h"

namespace kq::native {

std::unique_ptr<WindowSystem> make_window_system(const std::string& program_name) {
  return gtk::make_window_system(program_name);
}

}  // namespace kq::native
