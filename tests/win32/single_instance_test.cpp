// The single-instance guard against the real window manager of Wine: two processes, or one process
// talking to its own hidden window from another thread.
#include "win32/single_instance_win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/copy_data.h"
#include "core/single_instance_names.h"
#include "test_support.h"
#include "win32/text.h"

namespace kq::win32 {
namespace {

using namespace std::string_literals;

using testing::program_folder;
using testing::wait_until;

// The process id keeps the mutex and window names of parallel test runs apart.
std::string unique_identifier(const char* what) {
  return std::string("com.kestovar.test.") + what + "." + std::to_string(GetCurrentProcessId());
}

// Looks up a window by the class and title single_instance_names derives from the identifier; null
// when none exists, which the tests read as no listening guard.
HWND find_hidden_window(const std::string& identifier) {
  SingleInstanceNames names = single_instance_names(identifier);
  return FindWindowW(widen(names.window_class).c_str(), widen(names.window_title).c_str());
}

// A started peer process; killed if the test leaves it running.
class Peer {
 public:
  Peer(const std::string& mode, const std::string& identifier, const std::wstring& arguments = L"",
       const wchar_t* folder = nullptr, const std::wstring& report = L"") {
    // The variables are set before CreateProcessW, whose null environment argument gives the child
    // a copy of this process's; they stay set here until the next Peer overwrites them.
    SetEnvironmentVariableW(L"KQ_PEER_MODE", widen(mode).c_str());
    SetEnvironmentVariableW(L"KQ_PEER_IDENTIFIER", widen(identifier).c_str());
    SetEnvironmentVariableW(L"KQ_PEER_REPORT", report.c_str());
    // The quoted program path comes first, so the peer sees it as its first argument, as the
    // hand-off test expects.
    std::wstring command = L"\"" + path() + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // A null folder starts the peer in this process's current directory; the command buffer is
    // passed writable because CreateProcessW may change it.
    started_ = CreateProcessW(path().c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, folder,
                              &startup, &process_);
    if (started_) CloseHandle(process_.hThread);
  }
  ~Peer() {
    if (!started_) return;
    // A peer still running here is killed with code 99, so none outlives its test while holding a
    // guard.
    if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(process_.hProcess, 99);
    CloseHandle(process_.hProcess);
  }
  bool started() const { return started_; }
  // The exit code, or -1 when it has not ended within the limit.
  long exit_code(DWORD limit_ms = 30000) const {
    if (WaitForSingleObject(process_.hProcess, limit_ms) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(process_.hProcess, &code);
    return static_cast<long>(code);
  }
  static std::wstring path() { return program_folder() + L"single_instance_peer.exe"; }

 private:
  bool started_ = false;
  PROCESS_INFORMATION process_{};
};

std::vector<std::string> read_lines(const std::wstring& path) {
  // Binary mode splits lines only on the '\n' the peer writes after each item.
  std::ifstream in(path.c_str(), std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(SingleInstance, ASecondProcessHandsItsFolderAndArgumentsToTheFirstAndExitsZero) {
  const std::string identifier = unique_identifier("handoff");
  const std::wstring report = testing::new_temp_folder(L"kq-handoff-") + L"report.txt";
  Peer first("listen", identifier, L"", nullptr, report);
  ASSERT_TRUE(first.started());
  // Waiting for the first peer's window ensures the second finds a listener instead of racing it
  // for the mutex.
  ASSERT_TRUE(wait_until([&] { return find_hidden_window(identifier) != nullptr; }));

  // The folder must exist for CreateProcessW to start the second peer in it.
  CreateDirectoryW(L"C:\\Work", nullptr);
  const std::string link = "kestovardesktop://auth-callback?code=abc";
  Peer second("launch", identifier, widen(link), L"C:\\Work");
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.exit_code(), 0);
  // The listening peer exits 0 only after moving its finished report into place.
  EXPECT_EQ(first.exit_code(), 0);
  // One line each: the second's working directory, its program path, then the link.
  EXPECT_EQ(read_lines(report), (std::vector<std::string>{"C:\\Work", narrow(Peer::path()), link}));
}

TEST(SingleInstance, ALaunchWaitsTenSecondsForAFirstInstanceThatNeverAnswers) {
  const std::string identifier = unique_identifier("silent");
  Peer first("silent", identifier);
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(wait_until([&] { return find_hidden_window(identifier) != nullptr; }));

  ULONGLONG start = GetTickCount64();
  Peer second("launch", identifier, L"kestovardesktop://auth-callback");
  ASSERT_TRUE(second.started());
  // Exit code 0 is the handed-over code, reached even though the silent peer never reads the
  // message.
  EXPECT_EQ(second.exit_code(30000), 0);
  ULONGLONG waited = GetTickCount64() - start;
  // The measured time includes process start-up, so only the lower bound pins the ten-second wait
  // closely.
  EXPECT_GE(waited, 9900u);
  EXPECT_LT(waited, 25000u);
}

TEST(SingleInstance, RunsOnItsOwnWhenTheMutexIsTakenButNoWindowListens) {
  const std::string identifier = unique_identifier("starting");
  // Owning the mutex without making a window leaves acquire nothing to hand over to, so it runs
  // standalone and creates no window.
  HANDLE taken = CreateMutexW(nullptr, TRUE, widen(single_instance_names(identifier).mutex).c_str());
  ASSERT_NE(taken, nullptr);
  auto guard = SingleInstanceGuard::acquire(identifier, encode_copy_data("C:\\Work", {"kq.exe"}));
  ASSERT_TRUE(guard) << guard.error().message;
  EXPECT_EQ((*guard)->role(), InstanceRole::standalone);
  EXPECT_EQ(find_hidden_window(identifier), nullptr);
  CloseHandle(taken);
}

// Sends one WM_COPYDATA from another thread while this one pumps messages; gives the answer.
LRESULT send_copy_data(HWND window, ULONG_PTR dw_data, const std::string& data) {
  // The flag is atomic because the sender sets it while this thread polls it; answer stays 0 if
  // the send times out after ten seconds.
  std::atomic<bool> done = false;
  DWORD_PTR answer = 0;
  std::thread sender([&] {
    // cbData is the byte size without a terminator, so the null bytes inside the s-suffixed
    // literals are sent.
    COPYDATASTRUCT copy{dw_data, static_cast<DWORD>(data.size()), const_cast<char*>(data.data())};
    SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy), SMTO_NORMAL, 10000, &answer);
    done = true;
  });
  EXPECT_TRUE(wait_until([&] { return done.load(); }));
  sender.join();
  return static_cast<LRESULT>(answer);
}

TEST(SingleInstance, TheHiddenWindowTakesBothFormsAndAnswersOtherMessagesWithOne) {
  const std::string identifier = unique_identifier("forms");
  auto guard = SingleInstanceGuard::acquire(identifier, {});
  ASSERT_TRUE(guard) << guard.error().message;
  ASSERT_EQ((*guard)->role(), InstanceRole::first);
  HWND window = find_hidden_window(identifier);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window, (*guard)->window());
  LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
  EXPECT_EQ(style & (WS_POPUP | WS_VISIBLE), WS_POPUP | WS_VISIBLE);

  std::vector<HandedOverCommandLine> received;
  int messages = 0;
  ASSERT_TRUE((*guard)->start_listening([&](std::uint32_t dw_data, std::string data) {
    ++messages;
    if (auto handed_over = decode_copy_data(dw_data, data)) received.push_back(*handed_over);
  }));

  // The legacy form splits fields on "|" and drops everything from the first null byte, so "tail"
  // is lost.
  EXPECT_EQ(send_copy_data(window, copy_data_legacy_id, "C:\\Work|kq.exe|kestovardesktop://x\0tail"s), 1);
  // An unknown dw_data is still answered with 1 and counted by the callback, but decodes to
  // nothing.
  EXPECT_EQ(send_copy_data(window, 7, "C:\\Work|ignored"), 1);
  // The hand-off form splits fields on null bytes, and the two adjacent nulls keep an empty
  // argument between "kq.exe" and "last".
  EXPECT_EQ(send_copy_data(window, copy_data_handoff_id, "D:\\\0kq.exe\0\0last"s), 1);
  EXPECT_EQ(messages, 3);
  EXPECT_EQ(received, (std::vector<HandedOverCommandLine>{{"C:\\Work", {"kq.exe", "kestovardesktop://x"}},
                                                          {"D:\\", {"kq.exe", "", "last"}}}));
}

TEST(SingleInstance, TheGuardLetsGoSoALaterLaunchIsFirstAgain) {
  const std::string identifier = unique_identifier("release");
  {
    // Leaving this scope destroys the guard, which the next checks show removes its window and
    // lets a new acquire be first.
    auto guard = SingleInstanceGuard::acquire(identifier, {});
    ASSERT_TRUE(guard);
    EXPECT_EQ((*guard)->role(), InstanceRole::first);
  }
  EXPECT_EQ(find_hidden_window(identifier), nullptr);
  auto again = SingleInstanceGuard::acquire(identifier, {});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->role(), InstanceRole::first);
}

}  // namespace
}  // namespace kq::win32
