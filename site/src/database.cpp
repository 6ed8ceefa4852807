#include "database.h"

#include <sqlite3.h>

namespace kq::site {

namespace {

// A null handle means SQLite could not even allocate a connection, so there is no handle to ask
// for a message.
[[noreturn]] void fail(sqlite3* db, const std::string& what) {
  throw DatabaseError(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

}  // namespace

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
      SQLITE_OK) {
    // Throwing from the constructor means the destructor never runs for a statement that failed to
    // prepare.
    fail(db_, "prepare");
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text at once, so the view may point into a temporary
  // that is gone before step.
  if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    fail(db_, "bind");
  }
  return *this;
}

Statement& Statement::bind(int index, std::int64_t number) {
  if (sqlite3_bind_int64(stmt_, index, number) != SQLITE_OK) fail(db_, "bind");
  return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) fail(db_, "bind");
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::int64_t>& number) {
  // Routes an engaged optional to the int64 overload and an empty one to the NULL overload.
  return number ? bind(index, *number) : bind(index, std::nullopt);
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any other code, such as SQLITE_BUSY after the timeout or a constraint failure, throws; fail is
  // noreturn, so nothing follows it.
  fail(db_, "step");
}

std::string Statement::text(int column) const {
  const unsigned char* value = sqlite3_column_text(stmt_, column);
  // SQL NULL comes back as a null pointer and reads as empty text; optional_text is the call that
  // tells the two apart.
  if (!value) return {};
  // The length comes from sqlite3_column_bytes, asked after the text conversion, so embedded NUL
  // bytes are kept.
  return std::string(reinterpret_cast<const char*>(value),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::int64_t Statement::number(int column) const { return sqlite3_column_int64(stmt_, column); }

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::optional<std::int64_t> Statement::optional_number(int column) const {
  if (is_null(column)) return std::nullopt;
  return number(column);
}

std::optional<std::string> Statement::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

Database::Database(const std::filesystem::path& file) {
  if (sqlite3_open_v2(file.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    std::string message = "open " + file.string();
    // A failed open can still hand back a handle that holds the message. It is moved out of db_,
    // read, and then closed on the way out, since fail always throws.
    sqlite3* db = db_;
    db_ = nullptr;
    try {
      fail(db, message);
    } catch (...) {
      sqlite3_close(db);
      throw;
    }
  }
  // A step waits up to 5000 ms for another connection's lock before it fails with SQLITE_BUSY.
  sqlite3_busy_timeout(db_, 5000);
  exec("PRAGMA foreign_keys = ON");
  exec("PRAGMA journal_mode = WAL");
  exec("PRAGMA synchronous = NORMAL");
}

Database::~Database() { sqlite3_close(db_); }

void Database::exec(const char* sql) {
  char* message = nullptr;
  // sqlite3_exec runs every statement in the text. The message is allocated by SQLite and is freed
  // before the throw.
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : "unknown error";
    sqlite3_free(message);
    throw DatabaseError(text);
  }
}

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

}  // namespace kq::site
