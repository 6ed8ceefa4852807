// A stand-in for the program in the single-instance tests. KQ_PEER_MODE says what it does:
//   listen: takes the guard and writes the first hand-off it gets to KQ_PEER_REPORT (working directory,
//           then each argument, one a line), then exits;
//   silent: takes the guard and never reads its messages;
//   launch: takes the guard or hands its own working directory and command line over; exit code 0 when
//           handed over, 10 when it became the first instance, 11 when it runs on its own.
// KQ_PEER_IDENTIFIER names the objects.
#include <windows.h>

#include <fstream>
#include <string>

#include "core/copy_data.h"
#include "win32/process_win32.h"
#include "win32/single_instance_win32.h"
#include "win32/text.h"

namespace {

std::string environment(const wchar_t* name) {
  wchar_t value[4096];
  DWORD length = GetEnvironmentVariableW(name, value, 4096);
  return kq::win32::narrow(std::wstring(value, length < 4096 ? length : 0));
}

std::string working_directory() {
  wchar_t folder[MAX_PATH];
  DWORD length = GetCurrentDirectoryW(MAX_PATH, folder);
  return kq::win32::narrow(std::wstring(folder, length));
}

}  // namespace

int main() {
  using kq::InstanceRole;
  const std::string mode = environment(L"KQ_PEER_MODE");
  const std::string identifier = environment(L"KQ_PEER_IDENTIFIER");
  auto guard = kq::win32::SingleInstanceGuard::acquire(identifier,
                                                       kq::encode_copy_data(working_directory(), kq::win32::process_args()));
  if (!guard) return 2;
  if (mode == "launch") {
    switch ((*guard)->role()) {
      case InstanceRole::handed_over: return 0;
      case InstanceRole::first: return 10;
      case InstanceRole::standalone: return 11;
    }
  }
  if ((*guard)->role() != InstanceRole::first) return 3;
  if (mode == "silent") {
    Sleep(60000);
    return 0;
  }
  const std::string report = environment(L"KQ_PEER_REPORT");
  auto listening = (*guard)->start_listening([&](std::uint32_t dw_data, std::string data) {
    auto handed_over = kq::decode_copy_data(dw_data, data);
    if (!handed_over) return;
    std::ofstream out(kq::win32::widen(report + ".part").c_str(), std::ios::binary);
    out << handed_over->working_dir << '\n';
    for (const auto& arg : handed_over->args) out << arg << '\n';
    out.close();
    MoveFileW(kq::win32::widen(report + ".part").c_str(), kq::win32::widen(report).c_str());
    PostQuitMessage(0);
  });
  if (!listening) return 4;
  SetTimer(nullptr, 0, 60000, [](HWND, UINT, UINT_PTR, DWORD) { PostQuitMessage(5); });
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  return static_cast<int>(message.wParam);
}
