/*
 * Decides the instance role with a named mutex that the first launch creates and owns. The first
 * instance registers a window class and creates a hidden window, handing a Listener through
 * CreateWindowExW's create parameter; the window procedure keeps it in GWLP_USERDATA, passes
 * WM_COPYDATA messages to its handler and deletes it at WM_DESTROY. A later launch finds that
 * window by class and title and sends its hand-off, or goes on standalone when there is none.
 * start_listening only fills in the handler, and only the first instance has a Listener.
 */
#include "single_instance_win32.h"

#include "core/single_instance_names.h"
#include "text.h"

namespace kq::win32 {

// Holds the handler that WM_COPYDATA messages go to; empty until start_listening.
struct SingleInstanceGuard::Listener {
  MessageHandler on_message;
};

namespace {

LRESULT CALLBACK hidden_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  using Listener = SingleInstanceGuard::Listener;
  switch (message) {
    case WM_CREATE: {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
      return 0;
    }
    case WM_DESTROY:
      // Deletes the Listener given at creation and clears the slot, so any later message finds
      // none.
      delete reinterpret_cast<Listener*>(GetWindowLongPtrW(window, GWLP_USERDATA));
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      return 0;
    case WM_COPYDATA: {
      auto* listener = reinterpret_cast<Listener*>(GetWindowLongPtrW(window, GWLP_USERDATA));
      const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
      // A message arriving before start_listening is answered but dropped.
      if (listener != nullptr && listener->on_message && copy != nullptr) {
        std::string data;
        // The sender's bytes are copied into an owned string; a null pointer gives an empty one.
        if (copy->lpData != nullptr) data.assign(static_cast<const char*>(copy->lpData), copy->cbData);
        listener->on_message(static_cast<std::uint32_t>(copy->dwData), std::move(data));
      }
      return copy_data_answer;
    }
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

}  // namespace

SingleInstanceGuard::SingleInstanceGuard(InstanceRole role, HANDLE mutex) : role_(role), mutex_(mutex) {}

// The window goes first, since its class cannot be unregistered while a window of it exists; the
// mutex is released last.
SingleInstanceGuard::~SingleInstanceGuard() {
  if (window_ != nullptr) DestroyWindow(window_);
  if (!class_name_.empty()) UnregisterClassW(class_name_.c_str(), GetModuleHandleW(nullptr));
  if (mutex_ != nullptr) {
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
  }
}

Result<std::unique_ptr<SingleInstanceGuard>> SingleInstanceGuard::acquire(const std::string& identifier,
                                                                          const CopyDataMessage& handoff,
                                                                          SingleInstanceOptions options) {
  SingleInstanceNames names = single_instance_names(identifier);
  std::wstring window_class = widen(names.window_class);
  std::wstring window_title = widen(names.window_title);

  // Created as owned; when the name exists already the handle is still returned but ownership is
  // not granted, which GetLastError reports as ERROR_ALREADY_EXISTS.
  HANDLE mutex = CreateMutexW(nullptr, TRUE, widen(names.mutex).c_str());
  if (mutex == nullptr) return last_error();
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);  // another instance owns it
    HWND running = FindWindowW(window_class.c_str(), window_title.c_str());
    // The mutex exists but no window matches; this launch runs on without holding the mutex.
    if (running == nullptr) {
      return std::unique_ptr<SingleInstanceGuard>(new SingleInstanceGuard(InstanceRole::standalone, nullptr));
    }
    DWORD process_id = 0;
    GetWindowThreadProcessId(running, &process_id);
    // Lets the running process bring its own window to the front after the hand-off.
    if (process_id != 0) AllowSetForegroundWindow(process_id);
    COPYDATASTRUCT copy{};
    copy.dwData = handoff.dw_data;
    copy.cbData = static_cast<DWORD>(handoff.data.size());
    copy.lpData = const_cast<char*>(handoff.data.data());
    DWORD_PTR answer = 0;
    // Whether the running instance answered in time is not looked at: this launch ends either way.
    SendMessageTimeoutW(running, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy), SMTO_NORMAL,
                        static_cast<UINT>(options.answer_timeout.count()), &answer);
    return std::unique_ptr<SingleInstanceGuard>(new SingleInstanceGuard(InstanceRole::handed_over, nullptr));
  }

  // The guard exists before any step that can fail, so an early return releases and closes the
  // mutex through its destructor.
  std::unique_ptr<SingleInstanceGuard> guard(new SingleInstanceGuard(InstanceRole::first, mutex));
  HINSTANCE module = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class_info{};
  window_class_info.cbSize = sizeof window_class_info;
  window_class_info.lpfnWndProc = hidden_window_procedure;
  window_class_info.hInstance = module;
  window_class_info.lpszClassName = window_class.c_str();
  if (RegisterClassExW(&window_class_info) == 0) return last_error();
  // Recorded only after registering succeeds, so the destructor unregisters only a class this
  // guard registered.
  guard->class_name_ = window_class;

  // Kept by the unique_ptr until the window exists; after that, WM_DESTROY deletes it.
  auto listener = std::make_unique<Listener>();
  HWND window = CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT,
                                window_class.c_str(), window_title.c_str(), 0, 0, 0, 0, 0, nullptr, nullptr, module,
                                listener.get());
  if (window == nullptr) return last_error();
  guard->listener_ = listener.release();
  guard->window_ = window;
  SetWindowLongPtrW(window, GWL_STYLE, static_cast<LONG_PTR>(WS_POPUP | WS_VISIBLE));
  return guard;
}

Result<void> SingleInstanceGuard::start_listening(MessageHandler on_message) {
  // Handed-over and standalone guards have no Listener.
  if (listener_ == nullptr) return make_error("only the first instance listens", ErrorKind::invalid_input);
  listener_->on_message = std::move(on_message);
  return {};
}

}  // namespace kq::win32
