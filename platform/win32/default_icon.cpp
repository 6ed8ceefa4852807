/*
 * Loads the program's icon resource at the system's large-icon size and turns it into RGBA pixels,
 * top row first. The icon's colour bitmap is read as 32-bit blue-green-red-alpha. When no pixel
 * carries alpha, the AND mask supplies it, and a final pass swaps blue and red. IconParts holds
 * the icon and its bitmaps, so every early return frees them.
 */
#include "default_icon.h"

#include <algorithm>
#include <string>
#include <utility>

#include "text.h"

namespace kq::win32 {

namespace {

bool valid(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

// A system metric of zero or less falls back to 32 pixels.
std::uint32_t icon_extent(const IconSystem& system, int index) {
  int value = system.system_metric(index);
  return value > 0 ? static_cast<std::uint32_t>(value) : 32;
}

// Owns the icon and the two bitmaps of its information record, and frees them in the order colour,
// mask, icon.
class IconParts {
 public:
  explicit IconParts(HICON icon) : icon_(icon) {}
  IconParts(const IconParts&) = delete;
  IconParts& operator=(const IconParts&) = delete;
  ~IconParts() {
    if (color_ != nullptr) DeleteObject(color_);
    if (valid(mask_)) DeleteObject(mask_);
    DestroyIcon(icon_);
  }
  void take(const ICONINFO& info) {
    color_ = info.hbmColor;
    mask_ = info.hbmMask;
  }
  bool has_color() const { return valid(color_); }
  HBITMAP color() const { return color_; }
  HBITMAP mask() const { return mask_; }
  // The destructor deletes any non-null colour handle, so an invalid one is cleared here first.
  void forget_color() { color_ = nullptr; }

 private:
  HICON icon_;
  HBITMAP color_ = nullptr;
  HBITMAP mask_ = nullptr;
};

}  // namespace

Result<std::vector<std::uint8_t>> read_bitmap(HBITMAP bitmap, std::uint32_t width, std::uint32_t height) {
  // Zero-filled, four bytes a pixel: 32 by 32 gives 4096 bytes.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4, 0);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = static_cast<LONG>(width);
  info.bmiHeader.biHeight = -static_cast<LONG>(height);  // top row first
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  HDC dc = CreateCompatibleDC(nullptr);
  int copied = GetDIBits(dc, bitmap, 0, height, pixels.data(), &info, DIB_RGB_COLORS);
  // The code is taken before DeleteDC runs, so that call cannot change it.
  DWORD code = GetLastError();
  DeleteDC(dc);
  // Success means every requested scan line was copied; a short count without an error code is
  // reported with both numbers.
  if (copied == static_cast<int>(height)) return pixels;
  if (code != 0) return windows_error(code);
  return make_error("GetDIBits copied " + std::to_string(copied) + " of " + std::to_string(height) + " scan lines",
                    ErrorKind::platform);
}

Result<RgbaIcon> read_window_icon(const IconSystem& system) {
  std::uint32_t width = icon_extent(system, SM_CXICON);
  std::uint32_t height = icon_extent(system, SM_CYICON);
  HMODULE module = system.module();
  if (module == nullptr) return last_error();
  HANDLE image = LoadImageW(module, MAKEINTRESOURCEW(program_icon_id), IMAGE_ICON, static_cast<int>(width),
                            static_cast<int>(height), LR_DEFAULTCOLOR);
  if (!valid(image)) return last_error();
  IconParts parts(static_cast<HICON>(image));
  ICONINFO info{};
  if (!GetIconInfo(static_cast<HICON>(image), &info)) return last_error();
  parts.take(info);
  if (!parts.has_color()) {
    parts.forget_color();
    return make_error("monochrome icons are not supported", ErrorKind::platform);
  }

  KQ_TRY_ASSIGN(pixels, read_bitmap(parts.color(), width, height));
  bool has_alpha = false;
  // Index 3, then every fourth byte, is the alpha of each pixel.
  for (std::size_t i = 3; i < pixels.size(); i += 4) {
    if (pixels[i] != 0) {
      has_alpha = true;
      break;
    }
  }
  if (!has_alpha) {
    // An icon without alpha: its AND mask says which pixels are transparent.
    KQ_TRY_ASSIGN(mask, read_bitmap(parts.mask(), width, height));
    std::size_t count = std::min(pixels.size(), mask.size()) / 4;
    // A mask byte of 0 marks an opaque pixel (alpha 255), anything else a transparent one (alpha
    // 0); only the first byte of each mask pixel is read.
    for (std::size_t i = 0; i < count; ++i) pixels[i * 4 + 3] = mask[i * 4] == 0 ? 255 : 0;
  }
  // Swapping bytes 0 and 2 turns blue-green-red-alpha into red-green-blue-alpha.
  for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) std::swap(pixels[i], pixels[i + 2]);
  return RgbaIcon{std::move(pixels), width, height};
}

std::optional<RgbaIcon> load_default_window_icon() {
  auto icon = read_window_icon(IconSystem{});
  if (!icon) return std::nullopt;
  return std::move(icon).value();
}

}  // namespace kq::win32
