/*
 * Linux versions of opening a URL, finding the running executable and starting it again, through
 * GIO, /proc/self/exe and posix_spawn.
 */
#include "process_linux.h"

#include <gio/gio.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

#include "errno_text.h"

extern char** environ;

namespace kq::linux_os {

Result<void> open_with_default_handler(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    // GIO may fail without filling in the error, so a fixed message is used in that case.
    std::string message = error ? error->message : "no handler for the URL";
    g_clear_error(&error);
    return make_error(message);
  }
  return {};
}

Result<std::string> running_program_path() {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return make_error(errno_text("cannot find the running program", errno));
  // readlink writes no terminating NUL, so the string is built from the returned length.
  return std::string(exe, static_cast<std::size_t>(n));
}

Result<void> start_program_again(const std::vector<std::string>& args) {
  KQ_TRY_ASSIGN(program, running_program_path());
  std::string exe = program;
  std::vector<char*> argv;
  argv.push_back(exe.data());
  // The caller's first argument is dropped. The const_cast only meets posix_spawn's signature,
  // which does not change the strings.
  for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (int rc = posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ); rc != 0) {
    return make_error(errno_text("cannot start the program again", rc));
  }
  return {};
}

}  // namespace kq::linux_os
