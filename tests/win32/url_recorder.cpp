// The tests' default handler for http and https: appends the URL it was started with to the file that
// KQ_TEST_OPENED_URLS names, one line each.
#include <windows.h>
#include <shellapi.h>

#include <fstream>

#include "win32/text.h"

int main() {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  wchar_t record[MAX_PATH];
  if (!argv || count < 2 || GetEnvironmentVariableW(L"KQ_TEST_OPENED_URLS", record, MAX_PATH) == 0) return 2;
  std::ofstream out(record, std::ios::app | std::ios::binary);
  out << kq::win32::narrow(argv[1]) << "\n";
  return out ? 0 : 1;
}
