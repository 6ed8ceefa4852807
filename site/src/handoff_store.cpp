/*
 * Keeps single-use handoff tokens in the account_handoffs table, storing only a SHA-256 digest of
 * the text given out, never that text itself. issue and redeem both run under mutex_, and redeem
 * deletes the row it returns, so a second redeem of the same token finds no row.
 */
#include "handoff_store.h"

#include "crypto.h"

namespace kq::site {

HandoffStore::HandoffStore(const std::filesystem::path& database, Clock clock)
    : db_(database), clock_(std::move(clock)) {
  init_crypto();
  db_.exec(R"sql(
CREATE TABLE IF NOT EXISTS account_handoffs (
  token_digest TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL
);
)sql");
}

std::string HandoffStore::issue(const std::string& user_id) {
  std::string token_hash = sha256_hex(random_token(32));
  std::lock_guard lock(mutex_);
  std::int64_t now = clock_();
  Transaction tx(db_);
  // Expired rows are pruned only here, so redeem checks the age itself. With lifetime 300, a token
  // made at 1000 is deleted by any issue from 1300 on and refused by redeem from 1300 on.
  db_.prepare("DELETE FROM account_handoffs WHERE created_at <= ?1").bind(1, now - lifetime).run();
  db_.prepare("INSERT INTO account_handoffs (token_digest, user_id, created_at) VALUES (?1, ?2, ?3)")
      .bind(1, sha256_hex(token_hash))
      .bind(2, user_id)
      .bind(3, now)
      .run();
  tx.commit();
  return token_hash;
}

std::optional<std::string> HandoffStore::redeem(const std::string& token_hash) {
  std::lock_guard lock(mutex_);
  auto s = db_.prepare(
      "DELETE FROM account_handoffs WHERE token_digest = ?1 AND created_at > ?2 RETURNING user_id");
  s.bind(1, sha256_hex(token_hash)).bind(2, clock_() - lifetime);
  if (!s.step()) return std::nullopt;
  std::string user = s.text(0);
  s.run();
  return user;
}

}  // namespace kq::site
