/*
 * Splits the process's command line with CommandLineToArgvW into UTF-8 strings, returning an empty
 * list when splitting fails.
 */
#include "process_win32.h"

#include <windows.h>
#include <shellapi.h>

#include "text.h"

namespace kq::win32 {

std::vector<std::string> process_args() {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (argv == nullptr) return args;
  for (int i = 0; i < count; ++i) args.push_back(narrow(argv[i]));
  LocalFree(argv);
  return args;
}

}  // namespace kq::win32
