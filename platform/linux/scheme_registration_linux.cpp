/*
 * Registers this program as the user's handler for a URL scheme. A hidden desktop entry, whose
 * Exec line runs the program with the URL, is written to the data folder's applications directory.
 * Then mimeapps.list in the config folder is rewritten so that the scheme's MIME type names that
 * entry in the first [Default Applications] group. Each file is rewritten only when its content
 * changes, through a temporary file and a rename. The entry is written before the list, so the
 * list never names an absent file.
 */
#include "scheme_registration_linux.h"

#include "errno_text.h"
#include "fd.h"
#include "file_name.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/deep_link_registry.h"
#include "core/utf8.h"

namespace kq::linux_os {

namespace {

constexpr std::string_view default_group = "[Default Applications]";


// Follows the URI scheme grammar: a letter, then letters, digits, "+", "-" and ".". Anything else
// is refused before it can reach a file name or a key.
bool valid_scheme(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

// Carriage returns are removed only from the end, so lines of a file with CRLF breaks compare
// equal to plain ones.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// has_break records whether the line ended in a newline, so a file without a final newline is
// written back the same way.
struct Line {
  std::string_view text;  // without its line break
  bool has_break;
};

// Empty text gives no lines; "a\nb" gives "a" with a break and "b" without.
std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back({text.substr(start), false});
      break;
    }
    lines.push_back({text.substr(start, end - start), true});
    start = end + 1;
  }
  return lines;
}

// Any line that starts with "[" after trimming ends the group before it.
bool is_group_header(std::string_view line) {
  line = trim(line);
  return !line.empty() && line.front() == '[';
}

// The key of a "key=value" line; empty for comments, blank lines and anything else.
std::string_view key_of(std::string_view line) {
  std::string_view t = trim(line);
  if (t.empty() || t.front() == '#') return {};
  std::size_t eq = t.find('=');
  if (eq == std::string_view::npos) return {};
  return trim(t.substr(0, eq));
}

Result<std::string> read_file(const std::filesystem::path& path) {
  std::error_code ec;
  // A missing file reads as empty, so a first registration starts from nothing. When existence
  // cannot even be checked, the open below reports the failure.
  if (!std::filesystem::exists(path, ec) && !ec) return std::string();
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_error("read " + path.string());
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return make_error("read " + path.string());
  return content.str();
}

// Temp file beside the target, then rename: readers see the old file or the new one, never half.
Result<void> write_file_atomically(std::filesystem::path path, const std::string& content) {
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) {
    // Keep a linked file (say, from a dotfiles folder) linked: replace what it points to.
    auto target = std::filesystem::canonical(path, ec);
    if (ec) return make_error("resolve " + path.string() + ": " + ec.message());
    path = target;
  }
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return make_error("create " + path.parent_path().string() + ": " + ec.message());

  // A new file gets 0644 and an existing one keeps its permission bits; this matters because
  // mkstemp creates the temporary file readable only by its owner.
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;

  std::string temp = path.string() + ".XXXXXX";
  Fd fd(::mkstemp(temp.data()));
  if (!fd) return make_error(errno_text("create a temporary file beside " + path.string(), errno));
  auto fail = [&](const std::string& what) -> Result<void> {
    // errno is read first, because closing and unlinking could change it.
    int error = errno;
    fd.reset();
    ::unlink(temp.c_str());
    return make_error(errno_text(what, error));
  };
  std::size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write " + temp);
    written += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod " + temp);
  // Synced before the rename, so a crash cannot leave the name pointing at content not yet on
  // disk.
  if (::fsync(fd.get()) != 0) return fail("sync " + temp);
  // Closed here rather than by the destructor, so that a failed close stops the rename.
  if (!fd.close()) {
    int error = errno;
    ::unlink(temp.c_str());
    return make_error(errno_text("close " + temp, error));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return make_error(errno_text("rename to " + path.string(), error));
  }
  return {};
}

Result<void> write_if_changed(const std::filesystem::path& path, const std::string& content) {
  // A file that cannot be read is written anyway. An unchanged file is left alone and keeps its
  // modification time.
  auto old = read_file(path);
  if (old && *old == content) return {};
  return write_file_atomically(path, content);
}

Result<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  // HOME counts only when it is absolute; otherwise the password database gives the folder.
  if (home && home[0] == '/') return std::filesystem::path(home);
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/') {
    return std::filesystem::path(found->pw_dir);
  }
  return make_error("no home folder");
}

}  // namespace

// Each variable counts only when it holds an absolute path. With XDG_DATA_HOME=/d and
// XDG_CONFIG_HOME unset, data goes to /d and config to $HOME/.config. The home folder is looked up
// only when one variable is missing, so only then can its absence fail the call.
Result<XdgDirs> xdg_dirs_from_environment() {
  XdgDirs dirs;
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* config = std::getenv("XDG_CONFIG_HOME");
  bool data_set = data && data[0] == '/';
  bool config_set = config && config[0] == '/';
  if (!data_set || !config_set) {
    KQ_TRY_ASSIGN(home, home_dir());
    dirs.data_home = home / ".local/share";
    dirs.config_home = home / ".config";
  }
  if (data_set) dirs.data_home = data;
  if (config_set) dirs.config_home = config;
  return dirs;
}

// With identifier "app" and scheme "kq", the name is "app-kq-handler.desktop". register_url_scheme
// checks both parts through scheme_handler_entry before using this name as a file name.
std::string scheme_handler_id(std::string_view identifier, std::string_view scheme) {
  return std::string(identifier) + "-" + std::string(scheme) + "-handler.desktop";
}

// Quotes one argument for an Exec line. The path a"b becomes "a\\"b" in the file, and a backslash
// becomes four. "%" is doubled so it is not read as a field code, and newline, tab and carriage
// return become string escapes. Any other control character fails the call.
Result<std::string> desktop_exec_argument(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      // Inside a quoted argument these four take a backslash; the file's string escapes then double
      // every backslash, so a literal backslash ends up as four.
      case '"':
      case '`':
      case '$':
        out += "\\\\";
        out += c;
        break;
      case '\\':
        out += "\\\\\\\\";
        break;
      case '%':  // field codes
        out += "%%";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          return make_error("control character in a desktop-entry argument");
        }
        out += c;
    }
  }
  out += '"';
  return out;
}

Result<std::string> scheme_handler_entry(std::string_view scheme, std::string_view identifier,
                                         std::string_view program_path) {
  if (!valid_scheme(scheme)) return make_error("invalid URL scheme");
  if (!is_plain_file_name(identifier)) return make_error("invalid identifier");
  if (program_path.empty() || program_path.front() != '/') return make_error("program path is not absolute");
  if (!is_utf8(program_path)) return make_error("program path is not UTF-8");
  KQ_TRY_ASSIGN(exec, desktop_exec_argument(program_path));
  std::string s(scheme);
  // "%u" is the field code the launcher replaces with the URL; NoDisplay keeps the entry out of
  // application menus.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + scheme_description(identifier) + "\n"
         "Exec=" + exec + " %u\n"
         "MimeType=x-scheme-handler/" + s + ";\n"
         "NoDisplay=true\n";
}

std::string with_default_application(std::string_view mimeapps, std::string_view mime_type,
                                     std::string_view desktop_id) {
  struct OutLine {
    std::string text;
    bool has_break;
  };
  // The line to place, such as "x-scheme-handler/kq=app-kq-handler.desktop". It replaces the whole
  // value, dropping any other handlers listed for the type.
  std::string entry = std::string(mime_type) + "=" + std::string(desktop_id);
  std::vector<OutLine> out;

  // The first [Default Applications] group holds the entry, in place of the key's first line there;
  // the key's other lines in that group, or in a repeat of the group, go.
  enum class Where { outside, first_default, other_default };
  Where where = Where::outside;
  bool seen_default = false, placed = false;
  std::size_t insert_at = 0;  // after the first default group's last entry
  for (const Line& line : split_lines(mimeapps)) {
    if (is_group_header(line.text)) {
      if (trim(line.text) == default_group) {
        where = seen_default ? Where::other_default : Where::first_default;
        seen_default = true;
      } else {
        where = Where::outside;
      }
    } else if (where != Where::outside && key_of(line.text) == mime_type) {
      // For example, with "[Default Applications]\nx-scheme-handler/kq=old.desktop\n" the header
      // is kept and the key's line is replaced by the entry with its break. Nothing is then
      // appended after the loop.
      if (where == Where::first_default && !placed) {
        out.push_back({entry, line.has_break});
        placed = true;
      }
      continue;
    }
    out.push_back({std::string(line.text), line.has_break});
    // Comments and blank lines at the group's end more likely belong to what follows.
    if (where == Where::first_default && (is_group_header(line.text) || !key_of(line.text).empty())) {
      insert_at = out.size();
    }
  }

  if (!placed) {
    // The last line gets a break so that appended lines start on a line of their own.
    if (!out.empty()) out.back().has_break = true;
    if (seen_default) {
      // insert_at is at least 1 here, because the first default group's header line set it. The
      // line before the insertion gets a break in case it was the file's last.
      out[insert_at - 1].has_break = true;
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(insert_at), OutLine{entry, true});
    } else {
      // Without a default group, a blank line separates the new group from the existing text. For
      // example, "[Added Associations]\nx=y" ends with "x=y\n\n[Default Applications]\n" followed
      // by the entry.
      if (!out.empty()) out.push_back({"", true});
      out.push_back({std::string(default_group), true});
      out.push_back({entry, true});
    }
  }
  std::string text;
  for (const auto& line : out) {
    text += line.text;
    if (line.has_break) text += '\n';
  }
  return text;
}

Result<void> register_url_scheme(std::string_view scheme, std::string_view identifier,
                                 std::string_view program_path, const XdgDirs& dirs) {
  KQ_TRY_ASSIGN(entry, scheme_handler_entry(scheme, identifier, program_path));
  std::string id = scheme_handler_id(identifier, scheme);
  if (auto written = write_if_changed(dirs.data_home / "applications" / id, entry); !written) return written;

  std::filesystem::path list = dirs.config_home / "mimeapps.list";
  // A list that cannot be read stops the call, instead of being replaced by one that holds only
  // this entry.
  KQ_TRY_ASSIGN(old, read_file(list));
  return write_if_changed(list, with_default_application(old, "x-scheme-handler/" + std::string(scheme), id));
}

Result<void> register_url_scheme(std::string_view scheme, std::string_view identifier,
                                 std::string_view program_path) {
  KQ_TRY_ASSIGN(dirs, xdg_dirs_from_environment());
  return register_url_scheme(scheme, identifier, program_path, dirs);
}

}  // namespace kq::linux_os
