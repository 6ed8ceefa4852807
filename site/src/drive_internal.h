// What the Drive store's files share: the checks and look-ups on nodes that uploads use as well.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "database.h"
#include "drive_store.h"

namespace kq::site::drive_detail {

inline std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline DriveFailure name_taken(const std::string& name) {
  return {409, "There's already an item named “" + name + "” here."};
}

// A folder of the user that is not in the Trash.
std::optional<DriveFailure> check_live_folder(Database& db, const std::string& user,
                                              const std::optional<std::string>& folder);
bool name_in_use(Database& db, const std::string& user, const std::optional<std::string>& parent,
                 const std::string& name, const std::string& except_id = {});
// The name itself when it is free, else its first free copy name.
std::optional<std::string> free_name(Database& db, const std::string& user,
                                     const std::optional<std::string>& parent, const std::string& name,
                                     const std::string& except_id = {});
DriveNode node_by_id(Database& db, const std::string& id);
std::int64_t used_bytes(Database& db, const std::string& user);

}  // namespace kq::site::drive_detail
