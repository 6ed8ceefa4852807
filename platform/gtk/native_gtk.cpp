#include "native.h"

#include "gtk/http_transport_process.h"
#include "gtk/window_system_gtk.h"
#include "linux/process_linux.h"

namespace kq::native {

std::unique_ptr<WindowSystem> make_window_system(const std::string& program_name) {
  return gtk::make_window_system(program_name);
}

// The fetch process is the one beside this program, never one found through PATH.
std::shared_ptr<http::Transport> http_transport() {
  auto program = linux_os::running_program_path();
  return gtk::make_process_transport(program ? std::filesystem::path(*program).parent_path() / gtk::fetch_program_name
                                             : std::filesystem::path());
}

}  // namespace kq::native
