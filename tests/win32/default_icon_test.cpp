// The default window icon, read through the real GDI calls from icon resources made by ImageMagick and
// icotool (fixture DLLs) and from the program's own icon group.
#include "win32/default_icon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>

#include "package/app_context.h"
#include "test_support.h"

namespace kq::win32 {
namespace {

using ::testing::HasSubstr;

// Loads a fixture DLL from the test program's folder. A null handle is recorded as a test failure
// but is still returned, so the test goes on and the read that follows has no module to work from.
HMODULE fixture_module(const wchar_t* name) {
  HMODULE module = LoadLibraryW((testing::program_folder() + name).c_str());
  EXPECT_NE(module, nullptr) << "fixture missing";
  return module;
}

// The module hook hands back the given handle. The metric hook answers SM_CXICON with width and
// every other index, SM_CYICON included, with height. The 32 x 32 default matches the size the
// fixture tests expect.
IconSystem system_with(HMODULE module, int width = 32, int height = 32) {
  IconSystem system;
  system.module = [module] { return module; };
  system.system_metric = [width, height](int index) { return index == SM_CXICON ? width : height; };
  return system;
}

// The buffer is row-major RGBA, four bytes a pixel, at offset (y * width + x) * 4. For (5, 5) in a
// 32-wide icon that is (5 * 32 + 5) * 4 = 660, so bytes 660 to 663 are red, green, blue and alpha.
// x must stay below width and y below height.
std::array<std::uint8_t, 4> pixel(const RgbaIcon& icon, std::uint32_t x, std::uint32_t y) {
  std::size_t at = (static_cast<std::size_t>(y) * icon.width + x) * 4;
  return {icon.rgba[at], icon.rgba[at + 1], icon.rgba[at + 2], icon.rgba[at + 3]};
}

using Rgba = std::array<std::uint8_t, 4>;

// The first four bytes must be the red top-left pixel, so rows run from the top of the image. The
// blue pixels keep alpha 127 rather than a full 255, which shows the image's own alpha is passed
// through.
TEST(DefaultIcon, KeepsTheIconsOwnAlphaAndStartsWithTheTopLeftPixel) {
  // 32-bit: half-transparent blue with an opaque red-ish top-left pixel.
  auto icon = read_window_icon(system_with(fixture_module(L"icon_own_alpha.dll")));
  ASSERT_TRUE(icon) << icon.error().message;
  EXPECT_EQ(icon->width, 32u);
  EXPECT_EQ(icon->height, 32u);
  ASSERT_EQ(icon->rgba.size(), 32u * 32u * 4u);
  EXPECT_EQ((Rgba{icon->rgba[0], icon->rgba[1], icon->rgba[2], icon->rgba[3]}), (Rgba{200, 30, 60, 255}));
  EXPECT_EQ(pixel(*icon, 5, 5), (Rgba{10, 120, 230, 127}));
  EXPECT_EQ(pixel(*icon, 31, 31), (Rgba{10, 120, 230, 127}));
}

// (5, 20) lies in the left half and is opaque, while (20, 5) lies in the right half and is
// transparent. The transparency therefore follows the column (x below or above 16), not the row.
TEST(DefaultIcon, TakesAlphaFromTheMaskWhenTheColourImageHasNone) {
  // 24-bit colour image: the left half is opaque, the right half is transparent through the AND mask.
  auto icon = read_window_icon(system_with(fixture_module(L"icon_mask_alpha.dll")));
  ASSERT_TRUE(icon) << icon.error().message;
  EXPECT_EQ(pixel(*icon, 0, 0), (Rgba{200, 30, 60, 255}));
  EXPECT_EQ(pixel(*icon, 5, 20), (Rgba{10, 120, 230, 255}));
  EXPECT_EQ(pixel(*icon, 20, 5)[3], 0);
  EXPECT_EQ(pixel(*icon, 31, 31)[3], 0);
}

// Three inputs give no icon. A mask-only icon fails with its own text, a DLL without the icon
// resource fails, and a module hook that yields null fails.
TEST(DefaultIcon, GivesNoneForAMaskOnlyIconOrAMissingResource) {
  auto monochrome = read_window_icon(system_with(fixture_module(L"icon_monochrome.dll")));
  ASSERT_FALSE(monochrome);
  EXPECT_EQ(monochrome.error().message, "monochrome icons are not supported");

  auto missing = read_window_icon(system_with(fixture_module(L"icon_none.dll")));
  EXPECT_FALSE(missing);

  IconSystem no_module;
  no_module.module = []() -> HMODULE { return nullptr; };
  EXPECT_FALSE(read_window_icon(no_module));
}

// Each side is settled on its own. A zero or negative metric becomes 32 while the other side keeps
// its value, so {-4, 48} gives 32 x 48 and {48, 0} gives 48 x 32. These cases read the test
// program's own icon group, the one the ProgramIcon tests check.
TEST(DefaultIcon, TakesEachSideOfTheSystemSizeApartWithThirtyTwoForNoSize) {
  struct Case {
    int width, height;
    std::uint32_t expected_width, expected_height;
  };
  for (const Case& c : {Case{0, 0, 32, 32}, Case{-4, 48, 32, 48}, Case{48, 0, 48, 32}, Case{64, 64, 64, 64}}) {
    auto icon = read_window_icon(system_with(GetModuleHandleW(nullptr), c.width, c.height));
    ASSERT_TRUE(icon) << icon.error().message;
    EXPECT_EQ(icon->width, c.expected_width) << c.width << "x" << c.height;
    EXPECT_EQ(icon->height, c.expected_height) << c.width << "x" << c.height;
    EXPECT_EQ(icon->rgba.size(), std::size_t{c.expected_width} * c.expected_height * 4);
  }
}

#pragma pack(push, 2)
// One entry of an RT_GROUP_ICON resource. The 2-byte packing keeps it at 14 bytes (4 + 2 + 2 + 4 +
// 2), so an array of these lines up with the resource's bytes.
struct IconGroupEntry {
  BYTE width, height, colors, reserved;
  WORD planes, bit_count;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

// The group data begins with a 6-byte header whose WORD at offset 4 is the image count, and the
// entries follow it. A width byte of 0 stands for 256, which is how the last entry reads as 256.
// Each image resource must start with the four bytes of the PNG signature.
TEST(ProgramIcon, HoldsSixThirtyTwoBitPngImages) {
  HMODULE self = GetModuleHandleW(nullptr);
  HRSRC group = FindResourceW(self, MAKEINTRESOURCEW(program_icon_id), RT_GROUP_ICON);
  ASSERT_NE(group, nullptr);
  const auto* bytes = static_cast<const BYTE*>(LockResource(LoadResource(self, group)));
  WORD count = *reinterpret_cast<const WORD*>(bytes + 4);
  ASSERT_EQ(count, 6);
  const auto* entries = reinterpret_cast<const IconGroupEntry*>(bytes + 6);
  const std::array<int, 6> sizes = {16, 24, 32, 48, 64, 256};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(entries[i].width == 0 ? 256 : entries[i].width, sizes[i]);
    EXPECT_EQ(entries[i].bit_count, 32);
    HRSRC image = FindResourceW(self, MAKEINTRESOURCEW(entries[i].id), RT_ICON);
    ASSERT_NE(image, nullptr);
    const auto* png = static_cast<const BYTE*>(LockResource(LoadResource(self, image)));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(png), 4), "\x89PNG");
  }
}

// Built from an empty AssetTable. The icon must come out at the size the system reports for
// SM_CXICON and SM_CYICON, which depends on the machine's settings.
TEST(ProgramIcon, IsTheAppContextsDefaultWindowIcon) {
  AppContext context = build_app_context(AssetTable({}, {}, {}, {}));
  ASSERT_TRUE(context.default_window_icon.has_value());
  const RgbaIcon& icon = *context.default_window_icon;
  EXPECT_EQ(icon.width, static_cast<std::uint32_t>(GetSystemMetrics(SM_CXICON)));
  EXPECT_EQ(icon.height, static_cast<std::uint32_t>(GetSystemMetrics(SM_CYICON)));
  // The drawing has transparent corners and an opaque middle.
  EXPECT_EQ(pixel(icon, 0, 0)[3], 0);
  EXPECT_EQ(pixel(icon, icon.width / 2, icon.height / 2)[3], 255);
}

}  // namespace
}  // namespace kq::win32
