// Accounts, sessions, tokens and sign-in flows, kept in SQLite so they survive a restart.
// Tokens and codes are stored only as SHA-256 hashes; passwords as Argon2id hashes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "database.h"

namespace kq::site {

// Seconds since 1970.
using Clock = std::function<std::int64_t()>;
std::int64_t system_seconds();

struct User {
  std::string id;
  std::string email;
  std::string name;  // empty when none was given
  std::optional<std::int64_t> email_confirmed_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> last_sign_in_at;
};

struct IssuedSession {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_in = 0;
  std::int64_t expires_at = 0;
  User user;
};

enum class PasswordFailure { invalid_credentials, email_not_confirmed };
enum class RefreshFailure { not_found, already_used };
enum class CodeFailure { not_found, expired, bad_verifier };
enum class TokenFailure { unknown, expired };
enum class LogoutScope { local, global, others };

struct PendingFlow {
  std::string redirect_to;
  std::int64_t created_at = 0;
};

class AuthStore {
 public:
  // Lifetime of sign-in flows and of the codes they hand out.
  static constexpr std::int64_t flow_lifetime = 300;
  // How long a spent refresh token may come back and get the session's current tokens; a reuse
  // after that ends the session.
  static constexpr std::int64_t refresh_reuse_interval = 10;
  // How long a sign-up's confirmation link works.
  static constexpr std::int64_t confirmation_lifetime = 86400;

  AuthStore(const std::filesystem::path& file, Clock clock, std::int64_t token_lifetime);

  // Creates the account, or replaces the password, name and verified state of the one with that
  // e-mail address. Returns true when it was created.
  bool add_user(const std::string& email, const std::string& password, bool verified,
                const std::string& name);
  // A new, unverified account and the token that confirms its address; none when the address
  // already has an account (which stays as it is).
  std::optional<std::string> sign_up(const std::string& email, const std::string& password,
                                     const std::string& name);
  // Confirms the address of the token's account, once; false for an unknown or expired token.
  bool confirm_email(const std::string& token);
  std::vector<User> users();

  std::variant<IssuedSession, PasswordFailure> sign_in_with_password(const std::string& email,
                                                                     const std::string& password);
  std::variant<IssuedSession, RefreshFailure> refresh(const std::string& refresh_token);
  std::variant<User, TokenFailure> user_for_access_token(const std::string& access_token);
  // Ends the session(s) the access token belongs to; an expired token still names its session.
  bool logout(const std::string& access_token, LogoutScope scope);

  // A Google-style sign-in flow: started by the authorize page, finished by the account choice.
  std::string start_flow(const std::string& code_challenge, const std::string& redirect_to);
  std::optional<PendingFlow> pending_flow(const std::string& flow_id);
  // The flow's code for the chosen account, or none when the flow or account is gone.
  std::optional<std::string> approve_flow(const std::string& flow_id, const std::string& user_id);
  void cancel_flow(const std::string& flow_id);
  std::variant<IssuedSession, CodeFailure> exchange_code(const std::string& auth_code,
                                                         const std::string& code_verifier);
  // A new session for an account that proved itself another way (an account hand-off).
  std::optional<IssuedSession> start_session(const std::string& user_id);

 private:
  std::optional<User> user_where(const char* sql, const std::string& value);
  void insert_user(const std::string& id, const std::string& email, const std::string& password_hash,
                   const std::string& name, std::optional<std::int64_t> confirmed, std::int64_t now);
  IssuedSession issue(const std::string& session_id, const User& user, std::int64_t now);
  IssuedSession new_session(const User& user, std::int64_t now);
  std::optional<IssuedSession> current_tokens(const std::string& spent_token, std::int64_t now);
  void purge(std::int64_t now);

  std::mutex mutex_;
  Database db_;
  Clock clock_;
  std::int64_t token_lifetime_;
};

// Lower-cases and trims an e-mail address the way sign-in compares them.
std::string normalize_email(const std::string& email);
// Whether a normalized address can be an account's: one "@" with text on both sides, at most 254
// characters, no white space or markup characters.
bool valid_email(const std::string& normalized);
// Passwords need at least this many characters.
inline constexpr std::size_t min_password_length = 6;

}  // namespace kq::site
