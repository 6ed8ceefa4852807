// The real program under Wine, started as processes of its own: kestovar-desktop.exe as it ships, and
// its test build (kestovar-desktop-faults.exe), whose page window also takes the tests' page requests.
// http and https open in a recorder of the tests; updates come from a loopback server of the test.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <kq/site_settings.h>
#include <kq/version.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/deep_link_registry.h"
#include "core/installer.h"
#include "core/minisign.h"
#include "core/url.h"
#include "test_support.h"
#include "win32/text.h"
#include "win32/window_system_win32.h"

namespace kq::win32 {
namespace {

using ::testing::HasSubstr;
using testing::new_temp_folder;
using testing::program_folder;
using testing::read_dialog;
using testing::ShownDialog;
using testing::wait_until;

using namespace std::chrono_literals;

std::wstring full_path(const std::wstring& path) {
  // The path is resolved to a full path with its ".." parts removed. The result must fit in
  // MAX_PATH; on failure the length is 0 and the string is empty.
  wchar_t buffer[MAX_PATH];
  DWORD length = GetFullPathNameW(path.c_str(), MAX_PATH, buffer, nullptr);
  return std::wstring(buffer, length);
}

std::wstring program(bool test_build) {
  // The program files sit two folders up from the test folder, under src.
  return full_path(program_folder() + L"..\\..\\src\\" +
                   (test_build ? L"kestovar-desktop-faults.exe" : L"kestovar-desktop.exe"));
}

std::string read_file(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> lines_of(const std::string& text) {
  // Splits on '\n'. A last line without a newline is kept, and an empty text gives no lines.
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A process of the program, ended at the latest when the object goes.
class Process {
 public:
  Process(const std::wstring& exe, const std::vector<std::string>& args, const std::map<std::wstring, std::wstring>& env,
          bool capture_output = false) {
    // The exe path is always quoted, and each argument is quoted by quote_windows_argument.
    std::wstring line = L"\"" + exe + L"\"";
    for (const auto& arg : args) line += L" " + widen(quote_windows_argument(arg));
    std::map<std::wstring, std::wstring> all;
    wchar_t* block = GetEnvironmentStringsW();
    for (wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) {
      std::wstring text(entry);
      // The search for '=' starts at index 1, so an entry whose name itself begins with '=' keeps
      // that sign as part of its name.
      std::size_t equals = text.find(L'=', 1);
      if (equals != std::wstring::npos) all[text.substr(0, equals)] = text.substr(equals + 1);
    }
    FreeEnvironmentStringsW(block);
    // env overrides the inherited values. The block is written as "name=value\0" for each entry,
    // with a final extra '\0' ending it, in the map's name order.
    for (const auto& [name, value] : env) all[name] = value;
    std::wstring environment;
    for (const auto& [name, value] : all) environment += name + L"=" + value + L'\0';
    environment += L'\0';

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    HANDLE write_end = nullptr;
    if (capture_output) {
      SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
      // Large enough for all it writes: the pipe is read once it has ended (Wine's desktop process, which the
      // first program starts, inherits the write end and keeps it open).
      CreatePipe(&read_end_, &write_end, &inherit, 1 << 16);
      // Only the write end may be inherited. The read end stays with the test, so the pipe's
      // reading side is never held by the child.
      SetHandleInformation(read_end_, HANDLE_FLAG_INHERIT, 0);
      startup.dwFlags = STARTF_USESTDHANDLES;
      startup.hStdOutput = write_end;
      startup.hStdError = write_end;
      startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    }
    // bInheritHandles is on only when output is captured. line.data() is passed as a writable
    // buffer because CreateProcessW may change the command line it is given.
    started_ = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, capture_output, CREATE_UNICODE_ENVIRONMENT,
                              environment.data(), nullptr, &startup, &info_);
    // Once the child has started, the test's copy of the write end is no longer needed.
    if (write_end) CloseHandle(write_end);
  }
  ~Process() {
    if (started_) {
      // A process that is still running is killed with exit code 1. The test then waits up to 5 s
      // for it to go before closing both handles.
      if (WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(info_.hProcess, 1);
      WaitForSingleObject(info_.hProcess, 5000);
      CloseHandle(info_.hThread);
      CloseHandle(info_.hProcess);
    }
    if (read_end_) CloseHandle(read_end_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return started_; }
  DWORD id() const { return info_.dwProcessId; }
  bool running() const { return WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT; }
  // The exit code once it has ended, or none after the limit.
  std::optional<DWORD> exit_code(std::chrono::milliseconds limit = 20s) {
    // Polls running() until the limit. A process that ends in time gives its GetExitCodeProcess
    // value.
    if (!wait_until([&] { return !running(); }, limit)) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(info_.hProcess, &code);
    return code;
  }
  // What it wrote to standard output and error, once it has ended.
  std::string output() {
    // Reads only what is already in the pipe, looping while PeekNamedPipe reports bytes, and never
    // waits for end of file. Without capture read_end_ is null and the result is empty.
    std::string output;
    DWORD available = 0;
    while (read_end_ && PeekNamedPipe(read_end_, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
      std::string chunk(available, '\0');
      DWORD n = 0;
      if (!ReadFile(read_end_, chunk.data(), available, &n, nullptr) || n == 0) break;
      output.append(chunk, 0, n);
    }
    return output;
  }

 private:
  PROCESS_INFORMATION info_{};
  bool started_ = false;
  HANDLE read_end_ = nullptr;
};

// The process's top-level window of that class and title (any title when empty).
HWND window_of(DWORD process, const wchar_t* window_class, const std::wstring& title) {
  // EnumWindows visits top-level windows, and the callback returns FALSE at the first match to
  // stop the walk. A null class matches any class. Class names and titles are read into
  // 256-character buffers before the exact comparison.
  struct Search {
    DWORD process;
    const wchar_t* window_class;
    const std::wstring* title;
    HWND found = nullptr;
  } search{process, window_class, &title};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        wchar_t name[256], text[256];
        GetClassNameW(window, name, 256);
        GetWindowTextW(window, text, 256);
        if (owner == s->process && (!s->window_class || s->window_class == std::wstring(name)) &&
            (s->title->empty() || *s->title == text)) {
          s->found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::string text_of(HWND window) {
  wchar_t text[4096];
  DWORD_PTR length = 0;
  // SMTO_ABORTIFHUNG and the 5 s limit keep a hung program from stalling the test. "<no answer>"
  // then becomes the compared value, so the expectation fails with a readable text.
  if (!SendMessageTimeoutW(window, WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 5000, &length)) {
    return "<no answer>";
  }
  return narrow(std::wstring_view(text, length));
}

// The program's window "main" and the page window inside it.
struct MainWindow {
  // The top-level window of class main_window_class and its child of class page_window_class. The
  // page's window text is read as the current URL.
  HWND window = nullptr;
  HWND page = nullptr;
  std::string url() const { return text_of(page); }
  SIZE client() const {
    // The client rectangle's left and top are 0, so right and bottom are the width and height.
    RECT rect;
    GetClientRect(window, &rect);
    return SIZE{rect.right, rect.bottom};
  }
};

MainWindow wait_for_main(const Process& process) {
  MainWindow main;
  // Polls until both the main window and its page child exist. On timeout the expectation fails
  // and page may still be null.
  EXPECT_TRUE(wait_until([&] {
    main.window = window_of(process.id(), main_window_class, L"");
    if (main.window) main.page = FindWindowExW(main.window, nullptr, page_window_class, nullptr);
    return main.page != nullptr;
  })) << "no window \"main\"";
  return main;
}

// A page request of the test build, as a page would make it.
void request(const MainWindow& main, ULONG_PTR kind, const std::string& url) {
  // The URL bytes go without a terminating zero, and their count is cbData. dwData carries the
  // request kind. The send waits until the page has taken the request, and the page must answer
  // TRUE.
  COPYDATASTRUCT copy{kind, static_cast<DWORD>(url.size()), const_cast<char*>(url.data())};
  DWORD_PTR answer = 0;
  EXPECT_TRUE(SendMessageTimeoutW(main.page, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy), SMTO_ABORTIFHUNG, 5000,
                                  &answer));
  EXPECT_EQ(answer, TRUE);
}

// The process's task dialog of that title, once the control that says `ready` is there.
// The dialog once every control of `ready` is in: its controls come one after another.
ShownDialog wait_for_dialog(const Process& process, const std::string& title,
                            std::initializer_list<std::string> ready) {
  // Each poll reads the dialog again, because its controls appear one after another. The last
  // reading is returned even when the wait times out.
  ShownDialog shown;
  EXPECT_TRUE(wait_until([&] {
    shown = read_dialog(window_of(process.id(), nullptr, widen(title)));
    return std::all_of(ready.begin(), ready.end(), [&](const std::string& text) { return shown.child(text); });
  })) << "no dialog \"" << title << "\"";
  return shown;
}

// "code=X" gives the home URL followed by "?code=X".
std::string with_query(const std::string& query) { return std::string(site::home_url) + "?" + query; }

// An HTTP server on the update endpoint's port, on both loopback addresses (WinHTTP may take either for
// "localhost"): answers each path it knows with its body, everything else with 404; keeps the request lines.
class UpdateServer {
 public:
  explicit UpdateServer(std::map<std::string, std::string> bodies) : bodies_(std::move(bodies)) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    const unsigned short port = static_cast<unsigned short>(std::stoi(std::string(site::site_port)));
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v6.sin6_addr = in6addr_loopback;
    listen_on(AF_INET, reinterpret_cast<sockaddr*>(&v4), sizeof v4);
    listen_on(AF_INET6, reinterpret_cast<sockaddr*>(&v6), sizeof v6);
    EXPECT_FALSE(listeners_.empty()) << "cannot listen on port " << port;
    thread_ = std::thread([this] { serve(); });
  }
  ~UpdateServer() {
    // serve checks stop_ between 50 ms select ticks, so join returns soon after any answer in
    // progress. The listeners are closed only after the thread has ended, since serve reads
    // listeners_.
    stop_ = true;
    thread_.join();
    for (SOCKET s : listeners_) closesocket(s);
    WSACleanup();
  }
  std::vector<std::string> requests() const {
    // answer appends from the server thread, so the list is copied under the lock.
    std::lock_guard lock(mutex_);
    return requests_;
  }
  static std::string url(const std::string& path) {
    return "http://" + std::string(site::maker_domain) + ":" + std::string(site::site_port) + path;
  }

 private:
  void listen_on(int family, sockaddr* address, int size) {
    SOCKET s = socket(family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return;
    if (bind(s, address, size) != 0 || listen(s, 8) != 0) {
      closesocket(s);
      return;
    }
    listeners_.push_back(s);
  }
  void serve() {
    while (!stop_) {
      fd_set ready;
      FD_ZERO(&ready);
      for (SOCKET s : listeners_) FD_SET(s, &ready);
      timeval tick{0, 50000};
      // select waits at most 50 ms so stop_ is seen promptly. Its first argument is ignored by
      // Winsock. Clients are answered one at a time on this thread.
      if (select(0, &ready, nullptr, nullptr, &tick) <= 0) continue;
      for (SOCKET s : listeners_) {
        if (FD_ISSET(s, &ready)) answer(accept(s, nullptr, nullptr));
      }
    }
  }
  void answer(SOCKET client) {
    if (client == INVALID_SOCKET) return;
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      int n = recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    // The request line is the text before the first CRLF. The path is the part between its first
    // and second spaces, so "GET /a?x=1 HTTP/1.1" gives "/a?x=1". That path, query included, must
    // match a key of bodies_ exactly.
    std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(line);
    }
    std::string path = line.substr(line.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    auto it = bodies_.find(path);
    std::string response =
        it == bodies_.end()
            ? std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(it->second.size()) + "\r\nConnection: close\r\n\r\n" +
                  it->second;
    ::send(client, response.data(), static_cast<int>(response.size()), 0);
    // SD_SEND marks the end of the response before the socket closes. The response also says
    // Connection: close.
    shutdown(client, SD_SEND);
    closesocket(client);
  }

  std::map<std::string, std::string> bodies_;
  std::vector<SOCKET> listeners_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

class Program : public ::testing::Test {
 protected:
  // The tests' recorder as the handler of http and https. Wine's ShellExecuteW reads the machine's
  // classes only, so it goes there, and the handler that was there comes back afterwards.
  void SetUp() override {
    temp_ = new_temp_folder(L"kq-program-");
    opened_ = temp_ + L"opened-urls.txt";
    // The shell puts the URL to open in place of %1.
    const std::wstring command = L"\"" + program_folder() + L"url_recorder.exe\" \"%1\"";
    for (const wchar_t* scheme : {L"http", L"https"}) {
      HKEY key;
      ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, handler_key(scheme).c_str(), 0, nullptr, 0,
                                KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &key, nullptr),
                ERROR_SUCCESS);
      wchar_t old[1024];
      DWORD size = sizeof old;
      // The old value is kept only if it is not the recorder itself. That way a recorder left
      // behind by an earlier run is never "restored".
      if (RegQueryValueExW(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(old), &size) == ERROR_SUCCESS &&
          std::wstring(old).find(L"url_recorder") == std::wstring::npos) {
        saved_handlers_[scheme] = old;
      }
      RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                     static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
      RegCloseKey(key);
    }
  }
  void TearDown() override {
    // Only handlers saved by SetUp are written back. A scheme that had no handler, or only the
    // recorder, keeps the recorder.
    for (const auto& [scheme, command] : saved_handlers_) {
      RegSetKeyValueW(HKEY_LOCAL_MACHINE, handler_key(scheme).c_str(), nullptr, REG_SZ, command.c_str(),
                      static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    }
  }
  static std::wstring handler_key(const std::wstring& scheme) {
    return L"Software\\Classes\\" + scheme + L"\\shell\\open\\command";
  }

  std::unique_ptr<Process> start(bool test_build, std::vector<std::string> args = {},
                                 std::map<std::wstring, std::wstring> env = {}, bool capture_output = false) {
    // TEMP and TMP point at the test's own folder without its trailing backslash. The program's
    // temporary files, the updater folder among them, land where received_arguments looks.
    // KQ_TEST_OPENED_URLS names the file that opened_urls reads.
    env[L"TEMP"] = env[L"TMP"] = temp_.substr(0, temp_.size() - 1);
    env[L"KQ_TEST_OPENED_URLS"] = opened_;
    auto process = std::make_unique<Process>(program(test_build), args, env, capture_output);
    EXPECT_TRUE(process->started());
    return process;
  }

  std::vector<std::string> opened_urls() const { return lines_of(read_file(opened_)); }

  std::wstring temp_;
  std::wstring opened_;
  std::map<std::wstring, std::wstring> saved_handlers_;
};

TEST_F(Program, FirstLaunchRegistersTheSchemeAndOpensMainOnTheHomeUrl) {
  // Removing the scheme's key under the current user makes this a first launch, so the
  // registration checked below is the program's own.
  RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Classes\\kestovardesktop");
  auto process = start(false);
  MainWindow main = wait_for_main(*process);
  ASSERT_TRUE(main.window);
  EXPECT_EQ(text_of(main.window), "Kestovar Desktop");
  EXPECT_EQ(main.url(), site::home_url);
  // 1440 x 900 inside, as far as the screen lets a window grow (Wine's null display is 1024 x 768).
  const UINT dpi = GetDpiForWindow(main.window);
  RECT frame{0, 0, 0, 0};
  AdjustWindowRectExForDpi(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
  const LONG frame_width = frame.right - frame.left, frame_height = frame.bottom - frame.top;
  // The wanted client size is 1440 x 900 scaled by dpi / 96, capped by the largest track size
  // minus the frame. At 144 dpi the wanted width is MulDiv(1440, 144, 96) = 2160, and the cap
  // decides whether the window can take it.
  EXPECT_EQ(main.client().cx, std::min<LONG>(MulDiv(1440, dpi, 96), GetSystemMetrics(SM_CXMAXTRACK) - frame_width));
  EXPECT_EQ(main.client().cy, std::min<LONG>(MulDiv(900, dpi, 96), GetSystemMetrics(SM_CYMAXTRACK) - frame_height));

  // Smaller than the minimum: the window keeps 900 x 600 inside.
  SetWindowPos(main.window, nullptr, 0, 0, 300, 200, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  EXPECT_EQ(main.client().cx, MulDiv(900, dpi, 96));
  EXPECT_EQ(main.client().cy, MulDiv(600, dpi, 96));

  for (const auto& value : scheme_registry_values("kestovardesktop", "com.kestovar.desktop", narrow(program(false)))) {
    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, widen(value.key_path).c_str(), 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS)
        << value.key_path;
    wchar_t data[1024];
    DWORD size = sizeof data;
    // An empty value name reads the key's default value. The size read includes the terminating
    // zero, which c_str() cuts off before the comparison.
    LSTATUS read = RegQueryValueExW(key, value.value_name.empty() ? nullptr : widen(value.value_name).c_str(), nullptr,
                                    nullptr, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    ASSERT_EQ(read, ERROR_SUCCESS) << value.key_path << " " << value.value_name;
    EXPECT_EQ(narrow(std::wstring_view(data, size / sizeof(wchar_t))).c_str(), value.data) << value.key_path;
  }

  // Closing the main window must end the process with code 0.
  PostMessageW(main.window, WM_CLOSE, 0, 0);
  EXPECT_EQ(process->exit_code(), 0u);
}

TEST_F(Program, FirstLaunchWithADeepLinkOpensTheHomeUrlWithItsQuery) {
  auto process = start(false, {"kestovardesktop://auth-callback?code=X"});
  MainWindow main = wait_for_main(*process);
  EXPECT_TRUE(wait_until([&] { return main.url() == with_query("code=X"); }, 10s)) << main.url();
}

TEST_F(Program, SecondLaunchHandsItsLinkToTheFirstAndEnds) {
  auto first = start(false);
  MainWindow main = wait_for_main(*first);
  // Minimizing first lets the test see the link's arrival restore the window and bring it to the
  // front.
  ShowWindow(main.window, SW_MINIMIZE);
  ASSERT_TRUE(wait_until([&] { return IsIconic(main.window) != FALSE; }, 10s));

  auto second = start(false, {"kestovardesktop://auth-callback?code=Y"});
  // The second process hands its link over and ends with 0 without ever making a window of its
  // own.
  EXPECT_EQ(second->exit_code(), 0u);
  EXPECT_FALSE(window_of(second->id(), main_window_class, L""));
  EXPECT_TRUE(wait_until([&] { return main.url() == with_query("code=Y"); }, 10s)) << main.url();
  EXPECT_TRUE(wait_until([&] { return !IsIconic(main.window) && GetForegroundWindow() == main.window; }, 10s))
      << "restored: " << !IsIconic(main.window) << ", in front: " << (GetForegroundWindow() == main.window);
  EXPECT_TRUE(first->running());
}

TEST_F(Program, NavigationsGoThroughTheHooks) {
  auto process = start(true);
  MainWindow main = wait_for_main(*process);
  ASSERT_TRUE(wait_until([&] { return main.url() == site::home_url; }, 10s));
  // port stays empty when site_port is empty, so the built URLs then carry no port.
  const std::string port = site::site_port.empty() ? "" : ":" + std::string(site::site_port);
  const std::string sub_domain = "http://files." + std::string(site::maker_domain) + port + "/shared/";
  const std::string outside = "https://example.com/page?x=1";
  const std::string authorize = "http://" + std::string(site::auth_backend_host) + port +
                                "/auth/v1/authorize?provider=google&redirect_to=kestovardesktop%3A%2F%2Fauth-callback";
  const std::string popup = "https://example.org/window";

  request(main, page_navigation_request, sub_domain);
  EXPECT_TRUE(wait_until([&] { return main.url() == sub_domain; }, 10s)) << main.url();

  // Each URL handed outside is waited for before the next is sent, so opened_urls records them in
  // the order sent.
  request(main, page_navigation_request, outside);
  ASSERT_TRUE(wait_until([&] { return opened_urls().size() == 1; }, 15s));
  request(main, page_navigation_request, authorize);
  ASSERT_TRUE(wait_until([&] { return opened_urls().size() == 2; }, 15s));
  request(main, page_new_window_request, popup);
  ASSERT_TRUE(wait_until([&] { return opened_urls().size() == 3; }, 15s));
  request(main, page_navigation_request, "ftp://files.example.com/");  // cancelled, opened nowhere
  // The requests are taken in order: once this one shows, every earlier one has been decided.
  const std::string home_again = std::string(site::home_url) + "again";
  request(main, page_navigation_request, home_again);
  EXPECT_TRUE(wait_until([&] { return main.url() == home_again; }, 10s)) << main.url();
  EXPECT_EQ(opened_urls(), (std::vector<std::string>{outside, authorize, popup}));
}

// The installers come from makensis at build time, their signatures from minisign with the build's key.
class Update : public Program {
 protected:
  // The manifest names KQ_NEWER_VERSION and points windows-x86_64 at setup.exe on this same
  // server. It carries the signature file base64-encoded. It is served at the path of
  // site::update_endpoint, the path where the program looks for it.
  std::unique_ptr<UpdateServer> serve(const std::string& signature_file) {
    const std::string signature = read_file(program_folder() + widen(signature_file));
    const std::string installer = read_file(program_folder() + L"args-installer.exe");
    EXPECT_FALSE(signature.empty());
    EXPECT_FALSE(installer.empty());
    Json manifest = {{"version", KQ_NEWER_VERSION},
                     {"notes", "Faster start."},
                     {"pub_date", "2026-12-01T00:00:00Z"},
                     {"platforms",
                      {{"windows-x86_64",
                        {{"url", UpdateServer::url("/desktop/updates/setup.exe")},
                         {"signature", encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(signature.data()),
                                                               signature.size()))}}}}}};
    auto endpoint = Url::parse(std::string(site::update_endpoint));
    EXPECT_TRUE(endpoint);
    return std::make_unique<UpdateServer>(std::map<std::string, std::string>{
        {std::string(endpoint->path()), manifest.dump()}, {"/desktop/updates/setup.exe", installer}});
  }

  ShownDialog prompt(const Process& process) {
    // Waits for both buttons, then expects one text to hold the version line, the notes and the
    // question together.
    ShownDialog dialog = wait_for_dialog(process, "Update available", {"Install and restart", "Later"});
    EXPECT_THAT(dialog.texts, ::testing::Contains("Kestovar Desktop " KQ_NEWER_VERSION " is available (you have " +
                                                  std::string(program_version) +
                                                  ").\n\nFaster start.\n\nInstall it now? The app will restart."));
    EXPECT_TRUE(dialog.child("Later"));
    return dialog;
  }

  std::string received_arguments() {
    // Looks for the updater folder named with the newer version under temp_ and reads only the
    // first match. The result is empty when there is no folder or no received.txt yet.
    const std::wstring pattern = temp_ + L"Kestovar Desktop-" KQ_NEWER_VERSION L"-updater-*";
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return "";
    FindClose(search);
    return read_file(temp_ + found.cFileName + L"\\received.txt");
  }

  static bool downloaded(const UpdateServer& server) {
    // A download counts once any request line mentions setup.exe.
    for (const auto& line : server.requests())
      if (line.find("setup.exe") != std::string::npos) return true;
    return false;
  }
};

TEST_F(Update, InstallAndRestartStartsTheInstallerAndEnds) {
  auto server = serve("update-installer.minisig");
  auto process = start(false);
  ShownDialog dialog = prompt(*process);
  PostMessageW(dialog.child("Install and restart"), BM_CLICK, 0, 0);
  // The program must end with 0 within 30 s. The installer's arguments then arrive as the quoted
  // installer path followed by the four update switches.
  EXPECT_EQ(process->exit_code(30s), 0u);
  std::string received;
  ASSERT_TRUE(wait_until([&] { return !(received = received_arguments()).empty(); }, 20s));
  EXPECT_THAT(received, ::testing::EndsWith("\" /P /UPDATE /R /ARGS"));
}

TEST_F(Update, ABadSignatureEndsInUpdateFailed) {
  auto server = serve("mismatched.minisig");
  auto process = start(false);
  ShownDialog dialog = prompt(*process);
  PostMessageW(dialog.child("Install and restart"), BM_CLICK, 0, 0);
  ShownDialog failed = wait_for_dialog(*process, "Update failed", {"OK"});
  EXPECT_THAT(failed.texts, ::testing::Contains("The update could not be installed: The signature verification failed"));
  // The installer was fetched, yet the failure dialog appears, the program keeps running and no
  // installer ever recorded its arguments.
  EXPECT_TRUE(downloaded(*server));
  PostMessageW(failed.child("OK"), BM_CLICK, 0, 0);
  EXPECT_TRUE(wait_until([&] { return !IsWindow(failed.window); }, 10s));
  EXPECT_TRUE(process->running());
  EXPECT_EQ(received_arguments(), "");
}

TEST_F(Update, LaterDoesNothing) {
  auto server = serve("update-installer.minisig");
  auto process = start(false);
  ShownDialog dialog = prompt(*process);
  PostMessageW(dialog.child("Later"), BM_CLICK, 0, 0);
  EXPECT_TRUE(wait_until([&] { return !IsWindow(dialog.window); }, 10s));
  // The one-second pause gives a download the chance to begin after "Later"; none may happen.
  Sleep(1000);
  EXPECT_FALSE(downloaded(*server));
  EXPECT_TRUE(process->running());
  EXPECT_FALSE(window_of(process->id(), nullptr, L"Update failed"));
}

TEST_F(Program, AStartUpFaultWritesItsTextAndExitsWith101) {
  // The test build reads KQ_FAULT_WINDOW, and its output is captured. It must exit with 101, print
  // the setup error text and never show the main window.
  auto process = start(true, {}, {{L"KQ_FAULT_WINDOW", L"the window cannot be made"}}, true);
  EXPECT_EQ(process->exit_code(), 101u);
  EXPECT_THAT(process->output(),
              HasSubstr("Failed to setup app: error encountered during setup hook: the window cannot be made"));
  EXPECT_FALSE(window_of(process->id(), main_window_class, L""));
}

}  // namespace
}  // namespace kq::win32
