// The Win32 window system in this process: the window's title, sizes and icon, the page window's URL
// under the navigation hook, and the event loop's posted tasks.
#include "win32/window_system_win32.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "win32/default_icon.h"
#include "win32/text.h"

namespace kq::win32 {
namespace {

// A 32 by 32 icon of 4 bytes per pixel whose bytes differ from pixel to pixel, so any swapped
// channel or lost alpha shows up; pixel 300 gives 44 (300 truncated to a byte), 75, 200 and alpha
// 255, since 300 is a multiple of 3.
RgbaIcon pattern_icon() {
  RgbaIcon icon{{}, 32, 32};
  for (std::uint32_t i = 0; i < 32 * 32; ++i) {
    icon.rgba.insert(icon.rgba.end(), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 2), 200,
                                       static_cast<std::uint8_t>(i % 3 == 0 ? 255 : 128)});
  }
  return icon;
}

// Kept on the heap so the raw pointer captured by the navigation hook stays valid; `asked` records
// every URL the hook was asked about.
struct Opened {
  std::unique_ptr<WindowSystem> system;
  std::unique_ptr<NativeWindow> window;
  HWND main = nullptr;
  HWND page = nullptr;
  std::vector<std::string> asked;
  std::string url() const {
    wchar_t text[1024];
    // GetWindowTextW returns the number of characters copied, which becomes the view's length.
    return narrow(std::wstring_view(text, GetWindowTextW(page, text, 1024)));
  }
};

// A window "main" whose hook lets through what `allow` says.
std::unique_ptr<Opened> open_window(std::function<bool(std::string_view)> allow, std::optional<RgbaIcon> icon = {}) {
  auto opened = std::make_unique<Opened>();
  opened->system = make_window_system({});
  EXPECT_TRUE(opened->system->init());
  WindowSpec spec;
  spec.label = "main";
  spec.url = "https://kestovar.example/desktop/";
  spec.title = "Kestovar Desktop";
  spec.inner_size = LogicalSize{640, 400};
  spec.min_inner_size = LogicalSize{500, 300};
  spec.icon = std::move(icon);
  NativeWindowEvents events;
  // The hook logs each URL before asking `allow`, so refused URLs are recorded too.
  events.navigation = [raw = opened.get(), allow](std::string_view url) {
    raw->asked.emplace_back(url);
    return allow(url);
  };
  auto window = opened->system->create_window(spec, std::move(events));
  // On failure the error's message is printed and `main` and `page` stay null, which stops callers
  // at their ASSERT_TRUE on `page`.
  EXPECT_TRUE(window) << window.error().message;
  if (!window) return opened;
  opened->window = std::move(window).value();
  // Both windows are found by class and title, independent of the returned NativeWindow.
  opened->main = FindWindowW(main_window_class, L"Kestovar Desktop");
  opened->page = FindWindowExW(opened->main, nullptr, page_window_class, nullptr);
  return opened;
}

TEST(Win32WindowSystem, MakesTheWindowWithItsTitleSizesAndIcon) {
  const RgbaIcon icon = pattern_icon();
  auto opened = open_window([](std::string_view) { return true; }, icon);
  ASSERT_TRUE(opened->page);
  RECT client;
  GetClientRect(opened->main, &client);
  const UINT dpi = GetDpiForWindow(opened->main);
  // Logical sizes are scaled by dpi/96: at 144 dpi the 640 by 400 inner size becomes a 960 by 600
  // client area.
  EXPECT_EQ(client.right, MulDiv(640, dpi, 96));
  EXPECT_EQ(client.bottom, MulDiv(400, dpi, 96));
  // Asks for a 100 by 100 outer size, smaller than the minimum, so the client area must clamp to
  // the scaled 500 by 300.
  SetWindowPos(opened->main, nullptr, 0, 0, 100, 100, SWP_NOMOVE | SWP_NOZORDER);
  GetClientRect(opened->main, &client);
  EXPECT_EQ(client.right, MulDiv(500, dpi, 96));
  EXPECT_EQ(client.bottom, MulDiv(300, dpi, 96));

  for (WPARAM kind : {ICON_BIG, ICON_SMALL}) {
    auto handle = reinterpret_cast<HICON>(SendMessageW(opened->main, WM_GETICON, kind, 0));
    ASSERT_TRUE(handle) << kind;
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(handle, &info));
    // GetIconInfo hands back new bitmaps, which are deleted right after reading.
    auto pixels = read_bitmap(info.hbmColor, 32, 32);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    ASSERT_TRUE(pixels);
    for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
      // Bytes 0 and 2 of each pixel are swapped, so the bitmap is read in BGRA order and compared
      // here as RGBA.
      const std::uint8_t rgba[4] = {(*pixels)[i + 2], (*pixels)[i + 1], (*pixels)[i], (*pixels)[i + 3]};
      ASSERT_TRUE(std::equal(rgba, rgba + 4, icon.rgba.begin() + static_cast<std::ptrdiff_t>(i))) << "pixel " << i / 4;
    }
  }
  // A 1 by 1 icon needs 4 bytes; with only 3 no icon is made.
  EXPECT_FALSE(icon_from_rgba(RgbaIcon{{1, 2, 3}, 1, 1}));
}

TEST(Win32WindowSystem, ThePageWindowHoldsOnlyWhatTheHookLetsThrough) {
  // The hook allows only URLs on the same host as the start URL.
  auto opened = open_window([](std::string_view url) { return url.find("kestovar.example") != std::string_view::npos; });
  ASSERT_TRUE(opened->page);
  EXPECT_EQ(opened->url(), "https://kestovar.example/desktop/");
  // navigate reports true even when the hook refuses, and the page keeps its URL.
  EXPECT_TRUE(opened->window->navigate("https://elsewhere.example/"));
  EXPECT_EQ(opened->url(), "https://kestovar.example/desktop/");
  EXPECT_TRUE(opened->window->navigate("https://kestovar.example/desktop/?code=1"));
  EXPECT_EQ(opened->url(), "https://kestovar.example/desktop/?code=1");
  // The start URL also went through the hook, first and in order.
  EXPECT_EQ(opened->asked, (std::vector<std::string>{"https://kestovar.example/desktop/", "https://elsewhere.example/",
                                                     "https://kestovar.example/desktop/?code=1"}));
  // Page requests are for the test build of the program only.
  const std::string url = "https://kestovar.example/other";
  // The size counts the URL's characters only, without a terminating null.
  COPYDATASTRUCT copy{page_navigation_request, static_cast<DWORD>(url.size()), const_cast<char*>(url.data())};
  EXPECT_EQ(SendMessageW(opened->page, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy)), FALSE);
}

TEST(Win32WindowSystem, RunsPostedTasksOnTheLoopsThreadInOrderUntilQuit) {
  auto system = make_window_system({});
  ASSERT_TRUE(system->init());
  const DWORD main_thread = GetCurrentThreadId();
  std::vector<int> ran;
  std::vector<DWORD> threads;
  std::thread poster;
  // run's callback starts the poster, so posts arrive while the loop is running; run returns only
  // after quit.
  system->run([&] {
    poster = std::thread([&] {
      for (int i = 0; i < 50; ++i) {
        system->post([&, i] {
          ran.push_back(i);
          threads.push_back(GetCurrentThreadId());
        });
      }
      // Quit is posted last, so if order is kept it runs after all 50 tasks.
      system->post([&] { system->quit(); });
    });
  });
  // `ran` and `threads` are written only by tasks and read only after the join, so no lock is
  // needed.
  poster.join();
  ASSERT_EQ(ran.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
  for (DWORD thread : threads) EXPECT_EQ(thread, main_thread);
}

}  // namespace
}  // namespace kq::win32
