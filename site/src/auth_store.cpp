/*
 * Keeps accounts, sessions and their tokens in the SQLite schema below. Every public AuthStore
 * method takes mutex_, and changes of more than one statement run inside a Transaction that is
 * committed only after every step has succeeded. Password sign-in, code exchange and start_session
 * all end in new_session, which adds a sessions row and lets issue store hashes of a fresh access
 * and refresh token pair. refresh spends a refresh token once and stores its successors sealed
 * under the spent token, so a quick second use gets the same pair back. purge runs at sign-in,
 * refresh and flow start to drop old tokens, successors and flows.
 */
#include "auth_store.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "ascii.h"
#include "crypto.h"

namespace kq::site {

// Whole seconds since the Unix epoch from the system clock, truncated by duration_cast; it matches
// the Clock type that AuthStore calls for every timestamp it stores or compares.
std::int64_t system_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string normalize_email(const std::string& email) {
  auto begin = std::find_if_not(email.begin(), email.end(),
                                [](unsigned char c) { return std::isspace(c); });
  // The reverse search stops at the last non-space character, and base() turns that into the
  // iterator one past it, which is the end of the kept range.
  auto end = std::find_if_not(email.rbegin(), email.rend(),
                              [](unsigned char c) { return std::isspace(c); })
                 .base();
  // For an all-space or empty input, begin reaches the end and end comes back to the start, so
  // begin < end fails and an empty string is built instead of an inverted range.
  return ascii_lower(begin < end ? std::string(begin, end) : std::string());
}

bool valid_email(const std::string& email) {
  auto at = email.find('@');
  // A leading "@" fails at != 0 and a trailing one fails at + 1 != size. The 254 limit applies to
  // the whole string, and any space, tab, CR, LF, angle bracket or double quote rejects it.
  return at != std::string::npos && at != 0 && at + 1 != email.size() && email.size() <= 254 &&
         email.find_first_of(" \t\r\n<>\"") == std::string::npos;
}

namespace {

// Every statement uses IF NOT EXISTS, so the constructor can run the schema on each start against
// an existing file. Tokens, codes and flow ids are stored only in the *_hash columns. The ON
// DELETE CASCADE clauses tie each child row to its parent, and logout and refresh delete only
// sessions rows, counting on these clauses to remove the tokens beneath them.
constexpr const char* schema = R"sql(
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  email_confirmed_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  last_sign_in_at INTEGER
);
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS sessions_user ON sessions(user_id);
CREATE TABLE IF NOT EXISTS access_tokens (
  token_hash TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS access_tokens_session ON access_tokens(session_id);
CREATE TABLE IF NOT EXISTS refresh_tokens (
  token_hash TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  used INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS refresh_tokens_session ON refresh_tokens(session_id);
-- The tokens that a spent refresh token was exchanged for, sealed with a key that only the spent
-- token gives, kept for the reuse interval: a reuse then gets the session's current tokens.
CREATE TABLE IF NOT EXISTS refresh_successors (
  token_hash TEXT PRIMARY KEY REFERENCES refresh_tokens(token_hash) ON DELETE CASCADE,
  used_at INTEGER NOT NULL,
  sealed TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS email_confirmations (
  token_hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS flows (
  id_hash TEXT PRIMARY KEY,
  code_challenge TEXT NOT NULL,
  redirect_to TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  code_hash TEXT UNIQUE,
  user_id TEXT REFERENCES users(id) ON DELETE CASCADE,
  code_issued_at INTEGER
);
)sql";

// The seven columns in the order read_user reads them; any query that builds a User must select
// them in this order, starting at the offset passed as first.
constexpr const char* user_columns =
    "id, email, name, email_confirmed_at, created_at, updated_at, last_sign_in_at";

// Reads the user_columns layout from the current row, beginning at column first.
// user_for_access_token passes 1 because its column 0 is expires_at. The nullable columns go
// through optional_number, so a NULL stays empty.
User read_user(const Statement& s, int first = 0) {
  User u;
  u.id = s.text(first);
  u.email = s.text(first + 1);
  u.name = s.text(first + 2);
  u.email_confirmed_at = s.optional_number(first + 3);
  u.created_at = s.number(first + 4);
  u.updated_at = s.number(first + 5);
  u.last_sign_in_at = s.optional_number(first + 6);
  return u;
}

// Access tokens are kept a day past their expiry so that a late sign-out still finds its session.
constexpr std::int64_t expired_token_grace = 86400;

}  // namespace

// init_crypto runs before any hashing or random-token call, and exec(schema) creates any missing
// tables. token_lifetime is the number of seconds added to now for each access token's expires_at.
AuthStore::AuthStore(const std::filesystem::path& file, Clock clock, std::int64_t token_lifetime)
    : db_(file), clock_(std::move(clock)), token_lifetime_(token_lifetime) {
  init_crypto();
  db_.exec(schema);
}

bool AuthStore::add_user(const std::string& email, const std::string& password, bool verified,
                         const std::string& name) {
  std::string normalized = normalize_email(email);
  // Normalization and the slow password hash happen before the mutex is taken, so other calls are
  // not held up while the hash is computed.
  std::string hash = hash_password(password);
  std::lock_guard lock(mutex_);
  std::int64_t now = clock_();
  std::optional<std::int64_t> confirmed;
  if (verified) confirmed = now;
  Transaction tx(db_);
  // Whether a row exists for the normalized address decides between insert and update, and that
  // choice is also the return value.
  auto existing = db_.prepare("SELECT id, email_confirmed_at FROM users WHERE email = ?1");
  existing.bind(1, normalized);
  bool created = !existing.step();
  if (created) {
    insert_user(random_uuid(), normalized, hash, name, confirmed, now);
  } else {
    // A verified account keeps its original confirmation time.
    if (verified && !existing.is_null(1)) confirmed = existing.number(1);
    // When verified is false, confirmed stays empty and this update sets email_confirmed_at to
    // NULL, which turns a confirmed account back into an unconfirmed one.
    db_.prepare(
           "UPDATE users SET password_hash = ?1, name = ?2, email_confirmed_at = ?3, "
           "updated_at = ?4 WHERE email = ?5")
        .bind(1, hash)
        .bind(2, name)
        .bind(3, confirmed)
        .bind(4, now)
        .bind(5, normalized)
        .run();
  }
  tx.commit();
  return created;
}

// ?6 fills both created_at and updated_at, so a new row starts with equal times; last_sign_in_at
// stays NULL until new_session sets it.
void AuthStore::insert_user(const std::string& id, const std::string& email, const std::string& password_hash,
                            const std::string& name, std::optional<std::int64_t> confirmed, std::int64_t now) {
  db_.prepare(
         "INSERT INTO users (id, email, password_hash, name, email_confirmed_at, created_at, "
         "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)")
      .bind(1, id)
      .bind(2, email)
      .bind(3, password_hash)
      .bind(4, name)
      .bind(5, confirmed)
      .bind(6, now)
      .run();
}

std::optional<std::string> AuthStore::sign_up(const std::string& email, const std::string& password,
                                              const std::string& name) {
  std::string normalized = normalize_email(email);
  std::string hash = hash_password(password);
  std::lock_guard lock(mutex_);
  std::int64_t now = clock_();
  Transaction tx(db_);
  // An existing account, confirmed or not, makes sign-up return empty before anything is written,
  // so no new confirmation token is made for it.
  if (user_where("email = ?1", normalized)) return std::nullopt;
  std::string id = random_uuid();
  insert_user(id, normalized, hash, name, std::nullopt, now);
  // Only the SHA-256 hex of this 32-byte random token is stored; the plain token is returned once
  // and cannot be rebuilt from the database.
  std::string token = random_token(32);
  db_.prepare("INSERT INTO email_confirmations (token_hash, user_id, created_at) VALUES (?1, ?2, ?3)")
      .bind(1, sha256_hex(token))
      .bind(2, id)
      .bind(3, now)
      .run();
  tx.commit();
  return token;
}

bool AuthStore::confirm_email(const std::string& token) {
  std::lock_guard lock(mutex_);
  std::int64_t now = clock_();
  Transaction tx(db_);
  auto s = db_.prepare("SELECT user_id, created_at FROM email_confirmations WHERE token_hash = ?1");
  s.bind(1, sha256_hex(token));
  // A token expires when its age reaches confirmation_lifetime. For example, a token created at
  // 1000 and checked at 87400 (1000 + 86400) already fails.
  if (!s.step() || now - s.number(1) >= confirmation_lifetime) return false;
  std::string user_id = s.text(0);
  // Deleting by user_id rather than by token removes every confirmation token of that account, so
  // other outstanding tokens stop working as well.
  db_.prepare("DELETE FROM email_confirmations WHERE user_id = ?1").bind(1, user_id).run();
  // COALESCE keeps an earlier confirmation time if the address was already confirmed, while
  // updated_at always moves to now.
  db_.prepare("UPDATE users SET email_confirmed_at = COALESCE(email_confirmed_at, ?1), updated_at = ?1 WHERE id = ?2")
      .bind(1, now)
      .bind(2, user_id)
      .run();
  tx.commit();
  return true;
}

// Returns all accounts ordered by their stored, normalized email; password hashes are never
// selected.
std::vector<User> AuthStore::users() {
  std::lock_guard lock(mutex_);
  auto s = db_.prepare(std::string("SELECT ") + user_columns + " FROM users ORDER BY email");
  std::vector<User> out;
  while (s.step()) out.push_back(read_user(s));
  return out;
}

// Callers already hold mutex_. The where fragment is pasted into the SQL text and must use ?1 as
// its only parameter, which is bound to value. Only the first matching row is read.
std::optional<User> AuthStore::user_where(const char* where, const std::string& value) {
  auto s = db_.prepare(std::string("SELECT ") + user_columns + " FROM users WHERE " + where);
  s.bind(1, value);
  if (!s.step()) return std::nullopt;
  return read_user(s);
}

// Each caller holds mutex_ inside an open transaction. The access token gets expires_at = now +
// token_lifetime_: with now 1000 and a lifetime of 3600, expires_at is 4600 and expires_in is
// 3600. The refresh token starts with used = 0.
IssuedSession AuthStore::issue(const std::string& session_id, const User& user,
                               std::int64_t now) {
  IssuedSession out;
  out.access_token = random_token(32);
  out.refresh_token = random_token(32);
  out.expires_in = token_lifetime_;
  out.expires_at = now + token_lifetime_;
  out.user = user;
  // Only hashes go into the database; the plain tokens exist only in the returned value.
  db_.prepare("INSERT INTO access_tokens (token_hash, session_id, expires_at) VALUES (?1, ?2, ?3)")
      .bind(1, sha256_hex(out.access_token))
      .bind(2, session_id)
      .bind(3, out.expires_at)
      .run();
  db_.prepare("INSERT INTO refresh_tokens (token_hash, session_id, created_at) VALUES (?1, ?2, ?3)")
      .bind(1, sha256_hex(out.refresh_token))
      .bind(2, session_id)
      .bind(3, now)
      .run();
  return out;
}

IssuedSession AuthStore::new_session(const User& user, std::int64_t now) {
  std::string session_id = random_uuid();
  db_.prepare("INSERT INTO sessions (id, user_id, created_at) VALUES (?1, ?2, ?3)")
      .bind(1, session_id)
      .bind(2, user.id)
      .bind(3, now)
      .run();
  db_.prepare("UPDATE users SET last_sign_in_at = ?1 WHERE id = ?2")
      .bind(1, now)
      .bind(2, user.id)
      .run();
  // The caller's User is copied with last_sign_in_at set to now, so the response matches the
  // updated row without reading it again.
  User signed_in = user;
  signed_in.last_sign_in_at = now;
  return issue(session_id, signed_in, now);
}

void AuthStore::purge(std::int64_t now) {
  // Access tokens are removed only once they have been expired for longer than
  // expired_token_grace. With now 100000 the bound is 13600, so a token with expires_at 13599 goes
  // and one with 13600 stays.
  db_.prepare("DELETE FROM access_tokens WHERE expires_at < ?1")
      .bind(1, now - expired_token_grace)
      .run();
  // This uses the same bound that current_tokens checks, so the only successors dropped are ones
  // it would already refuse. After that, reusing the spent token takes refresh's already_used
  // path.
  db_.prepare("DELETE FROM refresh_successors WHERE used_at < ?1")
      .bind(1, now - refresh_reuse_interval)
      .run();
  // A flow is deleted only when both its creation and any code issue are at least flow_lifetime
  // old, so an approved flow stays until its code has aged out too.
  db_.prepare(
         "DELETE FROM flows WHERE created_at <= ?1 AND (code_issued_at IS NULL OR "
         "code_issued_at <= ?1)")
      .bind(1, now - flow_lifetime)
      .run();
}

std::variant<IssuedSession, PasswordFailure> AuthStore::sign_in_with_password(
    const std::string& email, const std::string& password) {
  std::string normalized = normalize_email(email);
  std::optional<std::string> hash;
  {
    // The hash is read under the mutex, but the lock is released before verify_password, so the
    // slow hash check does not block other calls.
    std::lock_guard lock(mutex_);
    auto s = db_.prepare("SELECT password_hash FROM users WHERE email = ?1");
    s.bind(1, normalized);
    if (s.step()) hash = s.text(0);
  }
  // An unknown address costs the same hash check as a known one, so timing tells nothing.
  // (The stand-in hash is of 32 random bytes nobody kept.)
  static const std::string unknown_account_hash =
      "$argon2id$v=19$m=65536,t=2,p=1$G/FSbl+pdCWW4PqtUp0rQg$mu+o55eKYsq1wupr4lRZB1gRXQxEJdTAovSqJPZpFN8";
  bool matches = verify_password(hash ? *hash : unknown_account_hash, password);
  // A missing account and a wrong password give the same result.
  if (!hash || !matches) return PasswordFailure::invalid_credentials;

  std::lock_guard lock(mutex_);
  // The account is read again under a new lock because it may have changed or been deleted between
  // the two locked sections; a deleted account reports invalid_credentials.
  auto user = user_where("email = ?1", normalized);
  if (!user) return PasswordFailure::invalid_credentials;
  // email_not_confirmed is reported only after the password has matched.
  if (!user->email_confirmed_at) return PasswordFailure::email_not_confirmed;
  std::int64_t now = clock_();
  Transaction tx(db_);
  purge(now);
  IssuedSession session = new_session(*user, now);
  tx.commit();
  return session;
}

// Follows the chain of successors from a spent refresh token to the newest pair. If A was
// refreshed into B and B into C, A's record opens to give B; B also has a record, which opens with
// B to give C; C has no record, so C is returned. The result is empty when A's record is missing
// or too old, when a seal fails to open, or when the final access token is no longer stored.
std::optional<IssuedSession> AuthStore::current_tokens(const std::string& spent_token, std::int64_t now) {
  auto reuse = db_.prepare("SELECT used_at, sealed FROM refresh_successors WHERE token_hash = ?1");
  reuse.bind(1, sha256_hex(spent_token));
  // Only the first record's age is checked here; later links are followed whatever their used_at.
  if (!reuse.step() || now - reuse.number(0) > refresh_reuse_interval) return std::nullopt;
  IssuedSession current;
  std::string key = spent_token;
  std::string sealed = reuse.text(1);
  // Each successor opens with the token before it; the chain ends at the token not yet spent.
  for (;;) {
    auto tokens = open_with_token(key, sealed);
    // The sealed text is the access token, a newline, then the refresh token. Base64url tokens
    // contain no newline, so the first newline separates the two.
    std::size_t newline = tokens ? tokens->find('\n') : std::string::npos;
    if (newline == std::string::npos) return std::nullopt;
    current.access_token = tokens->substr(0, newline);
    current.refresh_token = tokens->substr(newline + 1);
    auto next = db_.prepare("SELECT sealed FROM refresh_successors WHERE token_hash = ?1");
    next.bind(1, sha256_hex(current.refresh_token));
    if (!next.step()) break;
    key = current.refresh_token;
    sealed = next.text(0);
  }
  auto access = db_.prepare("SELECT expires_at FROM access_tokens WHERE token_hash = ?1");
  access.bind(1, sha256_hex(current.access_token));
  if (!access.step()) return std::nullopt;
  current.expires_at = access.number(0);
  // expires_in is clamped at 0 when the current access token has already expired; the caller fills
  // in the user.
  current.expires_in = std::max<std::int64_t>(0, current.expires_at - now);
  return current;
}

std::variant<IssuedSession, RefreshFailure> AuthStore::refresh(const std::string& refresh_token) {
  std::lock_guard lock(mutex_);
  std::int64_t now = clock_();
  Transaction tx(db_);
  std::string token_hash = sha256_hex(refresh_token);
  auto s = db_.prepare("SELECT session_id, used FROM refresh_tokens WHERE token_hash = ?1");
  s.bind(1, token_hash);
  // Nothing has been written when this returns.
  if (!s.step()) return RefreshFailure::not_found;
  std::string session_id = s.text(0);
  // The user is found through the token's session, so a token whose account is gone reports
  // not_found.
  auto user = user_where("id = (SELECT user_id FROM sessions WHERE id = ?1)", session_id);
  if (!user) return RefreshFailure::not_found;
  if (s.number(1) != 0) {
    // Two tabs refreshing at once: the later one gets what the first one got.
    if (auto current = current_tokens(refresh_token, now)) {
      current->user = *user;
      return *current;
    }
    // A spent token coming back after that means it leaked: end the whole session it belongs to.
    db_.prepare("DELETE FROM sessions WHERE id = ?1").bind(1, session_id).run();
    tx.commit();
    return RefreshFailure::already_used;
  }
  // The token is marked used inside this transaction, before the new pair is issued, so any later
  // call with the same token takes the reuse branch above.
  db_.prepare("UPDATE refresh_tokens SET used = 1 WHERE token_hash = ?1").bind(1, token_hash).run();
  purge(now);
  IssuedSession session = issue(session_id, *user, now);
  // The successor record is keyed by the spent token's hash and sealed under the spent token
  // itself, so only someone presenting that token again can recover the new pair. used_at starts
  // the reuse interval. The record is inserted after issue so the sealed pair is the one returned.
  db_.prepare("INSERT INTO refresh_successors (token_hash, used_at, sealed) VALUES (?1, ?2, ?3)")
      .bind(1, token_hash)
      .bind(2, now)
      .bind(3, seal_with_token(refresh_token, session.access_token + "\n" + session.refresh_token))
      .run();
  tx.commit();
  return session;
}

std::variant<User, TokenFailure> AuthStore::user_for_access_token(
    const std::string& access_token) {
  std::lock_guard lock(mutex_);
  // A single join leads from the token hash through its session to the user, so a token whose
  // session has been deleted finds no row and reports unknown.
  auto s = db_.prepare(
      "SELECT a.expires_at, u.id, u.email, u.name, u.email_confirmed_at, u.created_at, "
      "u.updated_at, u.last_sign_in_at FROM access_tokens a JOIN sessions s ON s.id = a.session_id "
      "JOIN users u ON u.id = s.user_id WHERE a.token_hash = ?1");
  s.bind(1, sha256_hex(access_token));
  if (!s.step()) return TokenFailure::unknown;
  // A token counts as expired from the second expires_at is reached: with expires_at 4600, a check
  // at clock 4600 fails. Tokens kept through purge's grace period report expired rather than
  // unknown.
  if (s.number(0) <= clock_()) return TokenFailure::expired;
  return read_user(s, 1);
}

bool AuthStore::logout(const std::string& access_token, LogoutScope scope) {
  std::lock_guard lock(mutex_);
  // The token is used only to find its session and user; its expiry is not checked.
  auto s = db_.prepare(
      "SELECT s.id, s.user_id FROM access_tokens a JOIN sessions s ON s.id = a.session_id "
      "WHERE a.token_hash = ?1");
  s.bind(1, sha256_hex(access_token));
  if (!s.step()) return false;
  std::string session_id = s.text(0);
  std::string user_id = s.text(1);
  switch (scope) {
    case LogoutScope::local:
      db_.prepare("DELETE FROM sessions WHERE id = ?1").bind(1, session_id).run();
      break;
    case LogoutScope::global:
      // global deletes every session of the user, including the one that presented the token.
      db_.prepare("DELETE FROM sessions WHERE user_id = ?1").bind(1, user_id).run();
      break;
    case LogoutScope::others:
      // others keeps the presenting session and deletes the rest.
      db_.prepare("DELETE FROM sessions WHERE user_id = ?1 AND id <> ?2")
          .bind(1, user_id)
          .bind(2, session_id)
          .run();
      break;
  }
  // true means the token named a session, whether or not any row was deleted; others with a single
  // session deletes nothing.
  return true;
}

// The returned flow id is a random token, stored only as its hash together with the PKCE challenge
// and the redirect target.
std::string AuthStore::start_flow(const std::string& code_challenge,
                                  const std::string& redirect_to) {
  std::lock_guard lock(mutex_);
  std::int64_t now = clock_();
  std::string id = random_token(32);
  Transaction tx(db_);
  purge(now);
  db_.prepare(
         "INSERT INTO flows (id_hash, code_challenge, redirect_to, created_at) "
         "VALUES (?1, ?2, ?3, ?4)")
      .bind(1, sha256_hex(id))
      .bind(2, code_challenge)
      .bind(3, redirect_to)
      .bind(4, now)
      .run();
  tx.commit();
  return id;
}

std::optional<PendingFlow> AuthStore::pending_flow(const std::string& flow_id) {
  std::lock_guard lock(mutex_);
  // A flow is pending only while no code has been issued and it is younger than flow_lifetime. A
  // flow created at 1000 is still pending at 1299 but not at 1300.
  auto s = db_.prepare(
      "SELECT redirect_to, created_at FROM flows WHERE id_hash = ?1 AND code_hash IS NULL "
      "AND created_at > ?2");
  s.bind(1, sha256_hex(flow_id)).bind(2, clock_() - flow_lifetime);
  if (!s.step()) return std::nullopt;
  return PendingFlow{s.text(0), s.number(1)};
}

std::optional<std::string> AuthStore::approve_flow(const std::string& flow_id,
                                                   const std::string& user_id) {
  std::lock_guard lock(mutex_);
  std::int64_t now = clock_();
  Transaction tx(db_);
  // The account must exist before a code is bound to it.
  if (!user_where("id = ?1", user_id)) return std::nullopt;
  std::string code = random_token(32);
  // The WHERE clause repeats pending_flow's conditions, so an approved, expired or unknown flow
  // updates no row.
  db_.prepare(
         "UPDATE flows SET code_hash = ?1, user_id = ?2, code_issued_at = ?3 "
         "WHERE id_hash = ?4 AND code_hash IS NULL AND created_at > ?5")
      .bind(1, sha256_hex(code))
      .bind(2, user_id)
      .bind(3, now)
      .bind(4, sha256_hex(flow_id))
      .bind(5, now - flow_lifetime)
      .run();
  // id_hash is the primary key, so at most one row changes. Zero means the flow was not pending,
  // and the generated code is never returned.
  if (db_.changes() != 1) return std::nullopt;
  tx.commit();
  return code;
}

// Only a flow without a code is removed; an approved flow is left for its code exchange or for
// purge. An unknown id does nothing.
void AuthStore::cancel_flow(const std::string& flow_id) {
  std::lock_guard lock(mutex_);
  db_.prepare("DELETE FROM flows WHERE id_hash = ?1 AND code_hash IS NULL")
      .bind(1, sha256_hex(flow_id))
      .run();
}

std::variant<IssuedSession, CodeFailure> AuthStore::exchange_code(
    const std::string& auth_code, const std::string& code_verifier) {
  std::lock_guard lock(mutex_);
  std::int64_t now = clock_();
  Transaction tx(db_);
  std::string code_hash = sha256_hex(auth_code);
  auto s = db_.prepare(
      "SELECT code_challenge, user_id, code_issued_at FROM flows WHERE code_hash = ?1");
  s.bind(1, code_hash);
  if (!s.step()) return CodeFailure::not_found;
  std::string challenge = s.text(0);
  std::string user_id = s.text(1);
  std::int64_t issued_at = s.number(2);
  // A code lasts flow_lifetime from approval. A code issued at 2000 is already expired at 2300;
  // its flow is deleted and the deletion committed, so the code finds nothing afterwards.
  if (now - issued_at >= flow_lifetime) {
    db_.prepare("DELETE FROM flows WHERE code_hash = ?1").bind(1, code_hash).run();
    tx.commit();
    return CodeFailure::expired;
  }
  // The S256 transform of the verifier must equal the stored challenge, compared without timing
  // differences; on a mismatch the method returns before the flow is deleted.
  if (!constant_time_equal(sha256_base64url(code_verifier), challenge)) {
    return CodeFailure::bad_verifier;
  }
  // The flow is deleted before the session is created, so each code yields at most one session.
  db_.prepare("DELETE FROM flows WHERE code_hash = ?1").bind(1, code_hash).run();
  auto user = user_where("id = ?1", user_id);
  // If the account has been deleted, the flow deletion is still committed before not_found is
  // returned.
  if (!user) {
    tx.commit();
    return CodeFailure::not_found;
  }
  IssuedSession session = new_session(*user, now);
  tx.commit();
  return session;
}

// No credential is checked here; the only condition is that the account exists.
std::optional<IssuedSession> AuthStore::start_session(const std::string& user_id) {
  std::lock_guard lock(mutex_);
  std::int64_t now = clock_();
  Transaction tx(db_);
  auto user = user_where("id = ?1", user_id);
  if (!user) return std::nullopt;
  IssuedSession session = new_session(*user, now);
  tx.commit();
  return session;
}

}  // namespace kq::site
