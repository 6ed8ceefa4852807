/*
 * Computes the registry values for a URL scheme: its description, the "URL Protocol" marker, the
 * default icon and the open command. The program path is first stripped of its verbatim prefix
 * when the plain path resolves to the same file. Each path part is checked against Win32
 * normalisation and device names, and the length is counted in UTF-16 units against MAX_PATH.
 */
#include "deep_link_registry.h"

#include <array>

#include "utf8.h"

namespace kq {

namespace {

// Classic Win32 calls take at most MAX_PATH code units including the terminating NUL.
constexpr std::size_t max_path = 260;

// Only ASCII letters are folded, so multi-byte UTF-8 text compares byte for byte.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

bool starts_with_icase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequal(text.substr(0, prefix.size()), prefix);
}

// Names that the Win32 layer turns into devices whatever folder they are in, also with an extension.
bool is_device_name(std::string_view component) {
  // The base is cut at the first dot and its trailing spaces dropped, so "nul.txt" and "CON .log"
  // both count as devices.
  std::string_view base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  static constexpr std::array<std::string_view, 6> plain = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (auto name : plain) {
    if (ascii_iequal(base, name)) return true;
  }
  // Exactly one character, or one superscript digit, must follow: "COM1" and "lpt9" match, while
  // "COM10" does not.
  if (base.size() >= 4 && (starts_with_icase(base, "COM") || starts_with_icase(base, "LPT"))) {
    std::string_view digit = base.substr(3);
    if (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') return true;
    if (digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3") return true;  // superscript 1, 2, 3
  }
  return false;
}

// True when every part survives Win32 path normalisation unchanged.
bool parts_are_plain(std::string_view rest, std::size_t minimum_parts) {
  if (rest.find('/') != std::string_view::npos) return false;
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = rest.find('\\', start);
    std::string_view part = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    // Win32 strips trailing dots and spaces, so "a." would name "a" without the prefix.
    if (part.back() == '.' || part.back() == ' ') return false;
    if (is_device_name(part)) return false;
    ++count;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return count >= minimum_parts;
}

}  // namespace

std::string scheme_description(std::string_view identifier) {
  return "URL:" + std::string(identifier) + " protocol";
}

std::string registry_program_path(std::string_view path) {
  constexpr std::string_view verbatim = "\\\\?\\";
  if (path.substr(0, verbatim.size()) != verbatim) return std::string(path);
  std::string_view rest = path.substr(verbatim.size());

  std::string plain;
  // \\?\UNC\server\share\app.exe becomes \\server\share\app.exe. With fewer than two parts (server
  // and share), the prefix is kept.
  if (starts_with_icase(rest, "UNC\\")) {
    std::string_view share_path = rest.substr(4);
    if (!parts_are_plain(share_path, 2)) return std::string(path);  // server and share at least
    plain = "\\\\" + std::string(share_path);
  } else if (rest.size() >= 3 && ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z')) &&
             rest[1] == ':' && rest[2] == '\\') {
    std::string_view below_root = rest.substr(3);
    if (!below_root.empty() && !parts_are_plain(below_root, 1)) return std::string(path);
    plain = std::string(rest);
  } else {
    return std::string(path);  // volume GUIDs, devices and the like only exist in this form
  }
  // The plain path plus its terminating NUL must fit in MAX_PATH, so 259 UTF-16 units is the
  // longest plain path returned.
  if (utf16_length(plain) >= max_path) return std::string(path);
  return plain;
}

std::vector<RegistryValue> scheme_registry_values(std::string_view scheme, std::string_view identifier,
                                                  std::string_view program_path) {
  std::string key = "Software\\Classes\\" + std::string(scheme);
  std::string program = registry_program_path(program_path);
  // The command quotes both the program and "%1", so paths and URLs containing spaces each arrive
  // as one argument.
  return {
      {key, "", scheme_description(identifier)},
      {key, "URL Protocol", ""},
      {key + "\\DefaultIcon", "", program + ",0"},
      {key + "\\shell\\open\\command", "", "\"" + program + "\" \"%1\""},
  };
}

}  // namespace kq
