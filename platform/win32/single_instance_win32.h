// One running instance per logon session on Windows: a named mutex decides who is first, and a hidden
// message window of the first instance takes a later launch's command line as WM_COPYDATA.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/copy_data.h"
#include "core/plugin_single_instance.h"
#include "core/result.h"

namespace kq::win32 {

// The running instance's answer to a hand-off and to any other copy-data message.
inline constexpr LRESULT copy_data_answer = 1;

struct SingleInstanceOptions {
  std::chrono::milliseconds answer_timeout{10000};
};

class SingleInstanceGuard : public InstanceGuard {
 public:
  using MessageHandler = std::function<void(std::uint32_t dw_data, std::string data)>;

  // First: owns the mutex and the hidden window. Otherwise hands `handoff` to the window of the running
  // instance (handed_over, whatever the send's outcome), or finds none and goes on (standalone).
  static Result<std::unique_ptr<SingleInstanceGuard>> acquire(const std::string& identifier,
                                                              const CopyDataMessage& handoff,
                                                              SingleInstanceOptions options = {});
  ~SingleInstanceGuard() override;

  InstanceRole role() const override { return role_; }
  // Messages reach the handler on the thread that acquired the guard, while it pumps messages.
  Result<void> start_listening(MessageHandler on_message) override;
  HWND window() const { return window_; }

  // What the hidden window keeps: the handler, set once listening starts.
  struct Listener;

 private:
  SingleInstanceGuard(InstanceRole role, HANDLE mutex);
  InstanceRole role_;
  HANDLE mutex_ = nullptr;
  std::wstring class_name_;
  HWND window_ = nullptr;
  Listener* listener_ = nullptr;  // owned by the window from WM_CREATE to WM_DESTROY
};

}  // namespace kq::win32
