#include "native.h"

#include <fstream>
#include <iterator>

#include "gtk/process_gtk.h"
#include "gtk/scheme_registration_linux.h"
#include "gtk/window_system_gtk.h"

namespace kq::native {

std::unique_ptr<WindowSystem> make_window_system(const std::string& program_name) {
  return gtk::make_window_system(program_name);
}
std::vector<std::string> process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

Result<void> open_with_default_handler(const std::string& url) { return gtk::open_with_default_handler(url); }

Result<void> register_url_scheme(const std::string& scheme, const std::string& identifier) {
  auto program = gtk::running_program_path();
  if (!program) return program.error();
  return gtk::register_url_scheme(scheme, identifier, *program);
}
Result<void> start_program_again(const std::vector<std::string>& args) { return gtk::start_program_again(args); }

}  // namespace kq::native
