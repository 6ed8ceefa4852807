// The default window icon: the program's icon resource 32512 read back as RGBA pixels at the system's
// large-icon size.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace kq::win32 {

inline constexpr WORD program_icon_id = 32512;

// Where the loader asks the system; tests put in other sizes and modules.
struct IconSystem {
  std::function<int(int index)> system_metric = [](int index) { return GetSystemMetrics(index); };
  std::function<HMODULE()> module = [] { return GetModuleHandleW(nullptr); };
};

// 32-bit pixels blue, green, red, alpha, rows top to bottom.
Result<std::vector<std::uint8_t>> read_bitmap(HBITMAP bitmap, std::uint32_t width, std::uint32_t height);

Result<RgbaIcon> read_window_icon(const IconSystem& system);

// Every failure gives no icon: the program starts without one.
std::optional<RgbaIcon> load_default_window_icon();

}  // namespace kq::win32
