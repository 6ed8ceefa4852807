/*
 * Checks file and folder names and finds a name that no live sibling holds. `name_problem` turns a
 * name down with text for the user. `copy_name` builds the numbered form. `free_name` tries the
 * name first, then copies 2 to 9999, asking `name_in_use` about each and giving up once a copy is
 * itself refused.
 */
#include <algorithm>

#include "core/utf8.h"
#include "drive_internal.h"
#include "drive_store.h"

namespace kq::site {

namespace {

// Code points of text that is valid UTF-8: every byte but the continuation bytes starts one.
std::size_t code_points(std::string_view utf8) {
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](unsigned char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace

std::optional<std::string> name_problem(const std::string& name) {
  // Only spaces count as blank here; a name made of tabs passes this test but is refused below as
  // control characters.
  if (name.find_first_not_of(' ') == std::string::npos) return "A name can't be empty.";
  if (!is_utf8(name)) return "A name must be valid UTF-8 text.";
  // Counts code points, not bytes, and relies on the UTF-8 check above because `code_points`
  // assumes valid text.
  if (code_points(name) > 255) return "A name can have at most 255 characters.";
  if (name == "." || name == "..") return "“" + name + "” can't be used as a name.";
  if (name.find('/') != std::string::npos) return "A name can't contain “/”.";
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return "A name can't contain control characters.";
  }
  return std::nullopt;
}

std::string copy_name(const std::string& name, int n) {
  std::size_t dot = name.rfind('.');
  // The suffix goes before the last dot, unless the dot opens the name: "a.tar.gz" with n=2 gives
  // "a.tar (2).gz", ".env" gives ".env (2)" and "notes" gives "notes (2)".
  if (dot == std::string::npos || dot == 0) dot = name.size();
  return name.substr(0, dot) + " (" + std::to_string(n) + ")" + name.substr(dot);
}

namespace drive_detail {

bool name_in_use(Database& db, const std::string& user, const std::optional<std::string>& parent,
                 const std::string& name, const std::string& except_id) {
  // The top level needs its own text because `parent_id = NULL` never matches in SQL. Trashed rows
  // hold no name. `except_id` leaves out the node being renamed, so keeping its own name is not a
  // clash.
  auto s = db.prepare(parent ? "SELECT 1 FROM drive_nodes WHERE user_id = ?1 AND parent_id = ?2 AND "
                               "name = ?3 AND trash_root IS NULL AND id <> ?4"
                             : "SELECT 1 FROM drive_nodes WHERE user_id = ?1 AND parent_id IS NULL AND "
                               "name = ?3 AND trash_root IS NULL AND id <> ?4");
  s.bind(1, user).bind(3, name).bind(4, except_id);
  // The top-level text never reads ?2, so it stays unbound there.
  if (parent) s.bind(2, *parent);
  return s.step();
}

std::optional<std::string> free_name(Database& db, const std::string& user,
                                     const std::optional<std::string>& parent, const std::string& name,
                                     const std::string& except_id) {
  if (!name_in_use(db, user, parent, name, except_id)) return name;
  for (int n = 2; n < 10000; ++n) {
    std::string candidate = copy_name(name, n);
    // A refused copy, for example one grown past 255 characters, only grows longer with higher
    // numbers, so the search stops.
    if (name_problem(candidate)) return std::nullopt;
    if (!name_in_use(db, user, parent, candidate, except_id)) return candidate;
  }
  return std::nullopt;
}

}  // namespace drive_detail

}  // namespace kq::site
