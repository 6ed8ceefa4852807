// Single-use tokens that carry a signed-in user over to a sister app, which redeems them once.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "auth_store.h"
#include "database.h"

namespace kq::site {

class HandoffStore {
 public:
  static constexpr std::int64_t lifetime = 300;

  HandoffStore(const std::filesystem::path& database, Clock clock);

  // A new token for the user: the text handed to the sister app (only its hash is kept).
  std::string issue(const std::string& user_id);
  // The user of a token that was issued less than `lifetime` ago and not redeemed yet; it is spent.
  std::optional<std::string> redeem(const std::string& token_hash);

 private:
  std::mutex mutex_;
  Database db_;
  Clock clock_;
};

}  // namespace kq::site
