#include "native.h"

#include "gtk/http_transport_soup.h"
#include "gtk/window_system_gtk.h"

namespace kq::native {

std::unique_ptr<WindowSystem> make_window_system(const std::string& program_name) {
  return gtk::make_window_system(program_name);
}

std::shared_ptr<http::Transport> http_transport() { return gtk::make_soup_transport(); }

}  // namespace kq::native
