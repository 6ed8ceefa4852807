#include "core/deep_link_registry.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kq::RegistryValue;

// The order is fixed: the scheme key's default and URL Protocol values, then the icon as the
// program path followed by ,0, then the open command with the program and %1 each in quotes.
TEST(SchemeRegistryValues, TheFourValuesOfTheScheme) {
  auto values = kq::scheme_registry_values("kestovardesktop", "com.kestovar.desktop",
                                           "C:\\Program Files\\Kestovar Desktop\\kestovar-desktop.exe");
  std::vector<RegistryValue> expected = {
      {"Software\\Classes\\kestovardesktop", "", "URL:com.kestovar.desktop protocol"},
      {"Software\\Classes\\kestovardesktop", "URL Protocol", ""},
      {"Software\\Classes\\kestovardesktop\\DefaultIcon", "",
       "C:\\Program Files\\Kestovar Desktop\\kestovar-desktop.exe,0"},
      {"Software\\Classes\\kestovardesktop\\shell\\open\\command", "",
       "\"C:\\Program Files\\Kestovar Desktop\\kestovar-desktop.exe\" \"%1\""},
  };
  EXPECT_EQ(values, expected);
}

TEST(SchemeRegistryValues, VerbatimProgramPathIsWrittenPlain) {
  auto values = kq::scheme_registry_values("s", "id", "\\\\?\\UNC\\server\\share\\app.exe");
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[2].data, "\\\\server\\share\\app.exe,0");
  EXPECT_EQ(values[3].data, "\"\\\\server\\share\\app.exe\" \"%1\"");
}

struct PathCase {
  const char* name;
  std::string input;
  std::string expected;
};

// Builds a path of exactly total_units ASCII characters ending in .exe. \abc parts are added while
// they fit, then resize cuts the path or pads it with x to leave room for .exe. For 259 with "C:",
// the parts run to 258 characters, are cut back to 255, and .exe makes 259.
std::string long_path(std::size_t total_units, std::string prefix) {
  std::string path = prefix;
  while (path.size() + 4 < total_units) path += "\\abc";
  path.resize(total_units - 4, 'x');
  return path + ".exe";
}

TEST(RegistryProgramPath, DropsThePrefixOnlyWhenThePlainPathIsTheSameFile) {
  const std::string v = "\\\\?\\";
  std::string at_limit = long_path(259, "C:");    // MAX_PATH - 1 units: fits the classic calls
  std::string too_long = long_path(260, "C:");
  // U+00E9 is two UTF-8 bytes but one UTF-16 unit; U+1F600 is four bytes and two units.
  std::string accents = "C:\\" + std::string(127, 'a');
  for (int i = 0; i < 64; ++i) accents += "\xC3\xA9";
  accents += ".exe";  // 3 + 127 + 64 + 4 = 198 units, 262 bytes
  std::string emoji = "C:\\" + std::string(190, 'a');
  for (int i = 0; i < 33; ++i) emoji += "\xF0\x9F\x98\x80";
  emoji += ".exe";  // 3 + 190 + 66 + 4 = 263 units

  // The prefix is kept for 260 or more UTF-16 units, for a part ending in a dot or a space, and
  // for . or .. or empty parts. It is also kept for a forward slash, a device name in any part, a
  // volume GUID, a drive without a root, and a UNC path lacking a server or a share.
  const PathCase cases[] = {
      {"plain path untouched", "C:\\Apps\\k.exe", "C:\\Apps\\k.exe"},
      {"drive path", v + "C:\\Apps\\k.exe", "C:\\Apps\\k.exe"},
      {"lower-case drive", v + "d:\\k.exe", "d:\\k.exe"},
      {"UNC", v + "UNC\\server\\share\\dir\\k.exe", "\\\\server\\share\\dir\\k.exe"},
      {"UNC in lower case", v + "unc\\server\\share\\k.exe", "\\\\server\\share\\k.exe"},
      {"UNC server only", v + "UNC\\server", v + "UNC\\server"},
      {"UNC empty server", v + "UNC\\\\share\\k.exe", v + "UNC\\\\share\\k.exe"},
      {"259 units", v + at_limit, at_limit},
      {"260 units", v + too_long, v + too_long},
      {"counted in UTF-16 units, not bytes", v + accents, accents},
      {"surrogate pairs count twice", v + emoji, v + emoji},
      {"trailing dot", v + "C:\\Apps.\\k.exe", v + "C:\\Apps.\\k.exe"},
      {"trailing space", v + "C:\\Apps\\k.exe ", v + "C:\\Apps\\k.exe "},
      {"dot part", v + "C:\\Apps\\.\\k.exe", v + "C:\\Apps\\.\\k.exe"},
      {"dot-dot part", v + "C:\\Apps\\..\\k.exe", v + "C:\\Apps\\..\\k.exe"},
      {"empty part", v + "C:\\Apps\\\\k.exe", v + "C:\\Apps\\\\k.exe"},
      {"forward slash", v + "C:\\Apps/k.exe", v + "C:\\Apps/k.exe"},
      {"device name", v + "C:\\Apps\\CON", v + "C:\\Apps\\CON"},
      {"device name with extension", v + "C:\\Apps\\nul.exe", v + "C:\\Apps\\nul.exe"},
      {"numbered device", v + "C:\\lpt1\\k.exe", v + "C:\\lpt1\\k.exe"},
      {"superscript device", v + "C:\\COM\xC2\xB9\\k.exe", v + "C:\\COM\xC2\xB9\\k.exe"},
      {"not a device", v + "C:\\console\\com10.exe", "C:\\console\\com10.exe"},
      {"volume GUID", v + "Volume{0b1c2d3e-0000-0000-0000-100000000000}\\k.exe",
       v + "Volume{0b1c2d3e-0000-0000-0000-100000000000}\\k.exe"},
      {"drive without root", v + "C:k.exe", v + "C:k.exe"},
      {"device namespace untouched", "\\\\.\\C:\\k.exe", "\\\\.\\C:\\k.exe"},
  };
  // These checks guard long_path itself, so the 259 and 260 cases really test the limit their
  // names claim.
  ASSERT_EQ(at_limit.size(), 259u);
  ASSERT_EQ(too_long.size(), 260u);
  for (const auto& c : cases) {
    EXPECT_EQ(kq::registry_program_path(c.input), c.expected) << c.name;
  }
}

}  // namespace
