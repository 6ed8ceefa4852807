// The process entry: names the main thread, runs the shell and turns a fatal error into exit code 101.
#include <cstdio>
#include <exception>

#include "core/app.h"
#include "src/shell.h"

int main() {
  kq::set_thread_name("main");
  try {
    kq::run();
  } catch (const kq::FatalError& error) {
    kq::report_fatal(error, kq::thread_name());
  } catch (const std::exception& error) {
    kq::report_fatal(kq::FatalError(error.what(), kq::SourceLocation::current()), kq::thread_name());
  }
  kq::exit_process(kq::fatal_exit_code);
}
