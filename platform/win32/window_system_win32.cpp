/*
 * Implements the window system without a web view: each window is a top-level frame whose child
 * page window paints the current URL as text. A message-only task window runs closures posted from
 * any thread on the thread that pumps messages, and run pumps them until quit. A window's object
 * travels through CreateWindowExW's create parameter into GWLP_USERDATA of both frame and page,
 * and is cleared at WM_DESTROY and in the destructor so no message reaches a deleted object. With
 * test requests on, WM_COPYDATA to the page simulates navigation and new-window requests.
 */
#include "window_system_win32.h"

#include <functional>
#include <set>
#include <vector>

#include "win32/text.h"
#include "win32/window_focus.h"

namespace kq::win32 {

namespace {

constexpr UINT run_task_message = WM_APP + 1;      // lParam: a std::function<void()>* to run and delete
constexpr UINT page_request_message = WM_APP + 2;  // wParam: the request kind, lParam: a std::string* URL
constexpr wchar_t task_window_class[] = L"KestovarDesktopTasks";

// Rounds to the nearest pixel: 800 at 144 dpi gives 1200, and 99 at 120 dpi gives 123.75 + 0.5, so
// 124.
int scaled(double logical, UINT dpi) { return static_cast<int>(logical * dpi / 96.0 + 0.5); }

// The outer size of a window whose client area has this logical size.
SIZE outer_size(HWND window, const LogicalSize& inner) {
  // Before a window exists the system DPI is used; the frame is computed for WS_OVERLAPPEDWINDOW
  // without a menu, the style create uses apart from WS_CLIPCHILDREN.
  const UINT dpi = window ? GetDpiForWindow(window) : GetDpiForSystem();
  RECT rect{0, 0, scaled(inner.width, dpi), scaled(inner.height, dpi)};
  AdjustWindowRectExForDpi(&rect, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
  return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

// Pairs a top-level frame with a child page window; frame and page both hold this object in
// GWLP_USERDATA.
class Win32NativeWindow final : public NativeWindow {
 public:
  Win32NativeWindow(WindowSpec spec, NativeWindowEvents events, bool test_requests)
      : spec_(std::move(spec)), events_(std::move(events)), test_requests_(test_requests) {}

  // GWLP_USERDATA is cleared before DestroyWindow, so WM_DESTROY finds no object and the closed
  // event is not sent; the icon is destroyed after the window that used it.
  ~Win32NativeWindow() override {
    if (window_) {
      SetWindowLongPtrW(window_, GWLP_USERDATA, 0);  // closing it now tells nobody
      if (page_) SetWindowLongPtrW(page_, GWLP_USERDATA, 0);
      DestroyWindow(window_);
    }
    if (icon_) DestroyIcon(icon_);
  }

  // Creates the frame, then the page filling its client area, passing this to both; without an
  // inner size the system picks the size. If a later step fails, window_ is already set and the
  // destructor destroys it.
  Result<void> create() {
    HINSTANCE module = GetModuleHandleW(nullptr);
    SIZE size{CW_USEDEFAULT, CW_USEDEFAULT};
    if (spec_.inner_size) size = outer_size(nullptr, *spec_.inner_size);
    window_ = CreateWindowExW(0, main_window_class, widen(spec_.title).c_str(), WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                              CW_USEDEFAULT, CW_USEDEFAULT, size.cx, size.cy, nullptr, nullptr, module, this);
    if (!window_) return last_error();
    RECT client;
    GetClientRect(window_, &client);
    page_ = CreateWindowExW(0, page_window_class, L"", WS_CHILD | WS_VISIBLE, 0, 0, client.right, client.bottom,
                            window_, nullptr, module, this);
    if (!page_) return last_error();
    if (spec_.icon) {
      icon_ = icon_from_rgba(*spec_.icon);
      if (!icon_) return make_error("the window icon's pixels do not match its size");
      SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
      SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));
    }
    ShowWindow(window_, SW_SHOWNORMAL);
    UpdateWindow(window_);
    return {};
  }

  // The program's own navigations pass NavigationStarting as well.
  Result<void> navigate(const std::string& url) override {
    // A navigation hook returning false keeps the page as it is; with no hook the URL is always
    // shown.
    if (!window_) return make_error("the window is closed");
    if (!events_.navigation || events_.navigation(url)) show(url);
    return {};
  }

  Result<void> unminimize() override {
    if (!window_) return make_error("the window is closed");
    if (IsIconic(window_)) ShowWindow(window_, SW_RESTORE);
    return {};
  }

  Result<void> focus() override {
    if (!window_) return make_error("the window is closed");
    return focus_window(window_);
  }

  // GWLP_USERDATA is set at WM_NCCREATE, the first message that carries the create parameter;
  // messages before it, or after the slot is cleared, go to DefWindowProcW.
  static LRESULT CALLBACK main_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32NativeWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!self) return DefWindowProcW(window, message, wparam, lparam);
    switch (message) {
      case WM_GETMINMAXINFO:
        // The minimum tracking size is the outer size at the window's current DPI.
        if (self->spec_.min_inner_size) {
          SIZE min = outer_size(window, *self->spec_.min_inner_size);
          auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
          info->ptMinTrackSize = POINT{min.cx, min.cy};
        }
        return 0;
      case WM_SIZE:
        // The page follows the frame's client area, whose width and height are the low and high
        // words of lparam.
        if (self->page_) MoveWindow(self->page_, 0, 0, LOWORD(lparam), HIWORD(lparam), TRUE);
        return 0;
      case WM_DESTROY: {
        // The fields are cleared first, so calls made from closed see the window as closed and the
        // destructor does not destroy it again.
        self->window_ = nullptr;
        self->page_ = nullptr;
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        auto closed = self->events_.closed;  // it may delete self
        if (closed) closed();
        return 0;
      }
      default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
  }

  // Paints the URL held in the page's window text and, with test requests on, turns copy-data
  // messages into navigation or new-window requests; self may be null, which painting does not
  // need.
  static LRESULT CALLBACK page_procedure(HWND page, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(page, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32NativeWindow*>(GetWindowLongPtrW(page, GWLP_USERDATA));
    switch (message) {
      case WM_PAINT: {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(page, &paint);
        RECT area;
        GetClientRect(page, &area);
        FillRect(dc, &area, reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1));
        InflateRect(&area, -16, -16);
        // GetWindowTextW copies at most 2047 characters, so a longer URL is shown cut off.
        wchar_t text[2048];
        const int length = GetWindowTextW(page, text, 2048);
        DrawTextW(dc, text, length, &area, DT_LEFT | DT_TOP | DT_WORDBREAK | DT_NOPREFIX);
        EndPaint(page, &paint);
        return 0;
      }
      case WM_COPYDATA: {
        // Taken later, from the loop: the hooks may open a URL outside, which a sent message must not wait on.
        const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
        // Only with test requests on and only the two request kinds; anything else is answered
        // FALSE.
        if (!self || !self->test_requests_ || !copy ||
            (copy->dwData != page_navigation_request && copy->dwData != page_new_window_request)) {
          return FALSE;
        }
        auto* url = new std::string(static_cast<const char*>(copy->lpData), copy->cbData);
        // When posting fails the URL is freed here; otherwise the posted message owns it.
        if (!PostMessageW(page, page_request_message, copy->dwData, reinterpret_cast<LPARAM>(url))) delete url;
        return TRUE;
      }
      case page_request_message: {
        // Ownership is taken first, so the URL is freed even when the window's object is gone.
        std::unique_ptr<std::string> url(reinterpret_cast<std::string*>(lparam));
        if (!self) return 0;
        if (wparam == page_navigation_request) {
          // The same veto rule as navigate.
          if (!self->events_.navigation || self->events_.navigation(*url)) self->show(*url);
        } else if (self->events_.new_window) {
          self->events_.new_window(*url);
        }
        return 0;
      }
      default:
        return DefWindowProcW(page, message, wparam, lparam);
    }
  }

 private:
  void show(const std::string& url) {
    if (!page_) return;
    SetWindowTextW(page_, widen(url).c_str());
    InvalidateRect(page_, nullptr, TRUE);
  }

  WindowSpec spec_;
  NativeWindowEvents events_;
  bool test_requests_;
  HWND window_ = nullptr;
  HWND page_ = nullptr;
  HICON icon_ = nullptr;
};

// Runs a closure posted by post and deletes it afterwards; the task window has no other behaviour
// of its own.
LRESULT CALLBACK task_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == run_task_message) {
    std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lparam));
    (*task)();
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

class Win32WindowSystem final : public WindowSystem {
 public:
  // RegisterClassExW's result is not checked here: a failure shows up as a null task window, which
  // init reports.
  explicit Win32WindowSystem(WindowSystemOptions options) : options_(options) {
    // Made at once, on the main thread, so that tasks can be posted before init.
    HINSTANCE module = GetModuleHandleW(nullptr);
    WNDCLASSEXW tasks{};
    tasks.cbSize = sizeof tasks;
    tasks.lpfnWndProc = task_procedure;
    tasks.hInstance = module;
    tasks.lpszClassName = task_window_class;
    RegisterClassExW(&tasks);
    task_window_ = CreateWindowExW(0, task_window_class, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module, nullptr);
  }

  ~Win32WindowSystem() override {
    if (task_window_) DestroyWindow(task_window_);
  }

  Result<void> init() override {
    if (!task_window_) return make_error("cannot make the window system's message window");
    HINSTANCE module = GetModuleHandleW(nullptr);
    WNDCLASSEXW main{};
    main.cbSize = sizeof main;
    main.lpfnWndProc = Win32NativeWindow::main_procedure;
    main.hInstance = module;
    main.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    main.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    main.lpszClassName = main_window_class;
    // A class that already exists is accepted, so a second window system in the process can still
    // init.
    if (!RegisterClassExW(&main) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return last_error();
    WNDCLASSEXW page{};
    page.cbSize = sizeof page;
    page.lpfnWndProc = Win32NativeWindow::page_procedure;
    page.hInstance = module;
    page.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    page.lpszClassName = page_window_class;
    if (!RegisterClassExW(&page) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return last_error();
    return {};
  }

  AppProtocolForm app_protocol_form() const override { return AppProtocolForm::localhost_host; }

  // No page is shown, so nothing ever asks for the protocol; only the names are kept apart.
  Result<void> register_app_protocol(const std::string& name, AppProtocolService) override {
    // A name may be registered once; the service itself is not kept.
    if (!app_protocols_.insert(name).second) return make_error("the app protocol \"" + name + "\" is registered already");
    return {};
  }

  Result<std::unique_ptr<NativeWindow>> create_window(const WindowSpec& spec, NativeWindowEvents events) override {
    auto window = std::make_unique<Win32NativeWindow>(spec, std::move(events), options_.test_requests);
    KQ_TRY(window->create());
    // A failed first navigation is ignored, and the window is returned anyway.
    ignore_failure(window->navigate(spec.url), "a window that cannot take its first URL still opens");
    return std::unique_ptr<NativeWindow>(std::move(window));
  }

  // on_start runs before the loop, which ends when quit is requested or GetMessageW returns 0 for
  // WM_QUIT or -1 for an error.
  void run(const std::function<void()>& on_start) override {
    on_start();
    MSG message;
    while (!quit_requested_ && GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }

  // The closure is boxed for lParam; when there is no task window or the post fails, it is freed
  // and never runs.
  void post(std::function<void()> task) override {
    auto* boxed = new std::function<void()>(std::move(task));
    if (!task_window_ || !PostMessageW(task_window_, run_task_message, 0, reinterpret_cast<LPARAM>(boxed))) delete boxed;
  }

  // The flag is checked only after the next message is dispatched; the posted WM_NULL makes sure
  // one arrives.
  void quit() override {
    quit_requested_ = true;
    PostMessageW(task_window_, WM_NULL, 0, 0);  // wakes the loop, which then sees the request
  }

 private:
  WindowSystemOptions options_;
  HWND task_window_ = nullptr;
  bool quit_requested_ = false;
  std::set<std::string> app_protocols_;
};

}  // namespace

// Builds an icon from RGBA bytes, returning nullptr when either side is 0 or above 4096 or the
// byte count is not width * height * 4; a 16 by 16 icon needs 1024 bytes.
HICON icon_from_rgba(const RgbaIcon& icon) {
  constexpr std::uint32_t max_side = 4096;
  if (icon.width == 0 || icon.height == 0 || icon.width > max_side || icon.height > max_side ||
      icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
    return nullptr;
  }
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = static_cast<LONG>(icon.width);
  header.bV5Height = -static_cast<LONG>(icon.height);  // rows top to bottom
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (!color) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  // Red and blue swap places because the masks above store pixels in memory as blue, green, red,
  // alpha; 32-bit rows need no padding.
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    out[i] = icon.rgba[i + 2];
    out[i + 1] = icon.rgba[i + 1];
    out[i + 2] = icon.rgba[i];
    out[i + 3] = icon.rgba[i + 3];
  }
  // The alpha channel decides; the mask is all zeros (rows padded to 16 bits).
  std::vector<std::uint8_t> zeros((icon.width + 15) / 16 * 2 * icon.height, 0);
  HBITMAP mask = CreateBitmap(static_cast<int>(icon.width), static_cast<int>(icon.height), 1, 1, zeros.data());
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = color;
  info.hbmMask = mask;
  // CreateIconIndirect copies both bitmaps into the icon, so they are deleted right after it in
  // every case.
  HICON made = mask ? CreateIconIndirect(&info) : nullptr;
  DeleteObject(color);
  if (mask) DeleteObject(mask);
  return made;
}

std::unique_ptr<WindowSystem> make_window_system(WindowSystemOptions options) {
  return std::make_unique<Win32WindowSystem>(options);
}

}  // namespace kq::win32
