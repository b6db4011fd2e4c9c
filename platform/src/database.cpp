/*
 * Wraps the SQLite C API in owning classes. Database opens one connection and prepares Statement
 * objects on it; a Statement binds parameters, steps through rows and reads typed columns.
 * Transaction brackets work on a Database with BEGIN IMMEDIATE and then COMMIT or ROLLBACK. Each
 * failing SQLite call becomes a DatabaseError carrying the connection's error message.
 */
#include "database.hpp"

#include <sqlite3.h>

#include <utility>

namespace platform {

namespace {

// A null connection means SQLite could not even allocate one, so there is no message to fetch.
[[noreturn]] void fail(sqlite3* db, std::string_view what) {
  throw DatabaseError(std::string(what) + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

void check(sqlite3* db, int result, std::string_view what) {
  if (result != SQLITE_OK) fail(db, what);
}

}  // namespace

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  // Passing the length lets the SQL come from a string_view that has no terminating NUL.
  check(db_, sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement_, nullptr), "prepare");
}

Statement::~Statement() { sqlite3_finalize(statement_); }

// Nulling the source's handle leaves a single owner; finalizing a null statement in the moved-from
// destructor is a no-op in SQLite.
Statement::Statement(Statement&& other) noexcept : db_(other.db_), statement_(other.statement_) {
  other.statement_ = nullptr;
}

Statement& Statement::bind(int index, std::int64_t value) {
  check(db_, sqlite3_bind_int64(statement_, index, value), "bind");
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the viewed string may end right after bind.
  check(db_, sqlite3_bind_text64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8), "bind");
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& value) {
  return value ? bind(index, std::string_view(*value)) : bind_null(index);
}

Statement& Statement::bind(int index, const std::optional<std::int64_t>& value) {
  return value ? bind(index, *value) : bind_null(index);
}

Statement& Statement::bind_null(int index) {
  check(db_, sqlite3_bind_null(statement_, index), "bind");
  return *this;
}

// Any result other than a row or done, such as SQLITE_BUSY after the timeout or a constraint
// failure, throws; fail never returns.
bool Statement::step() {
  const int result = sqlite3_step(statement_);
  if (result == SQLITE_ROW) return true;
  if (result == SQLITE_DONE) return false;
  fail(db_, "step");
}

void Statement::run() {
  while (step()) {
  }
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(statement_, column); }

// A NULL column yields an empty string; use optional_text to tell the two apart. The length comes
// from sqlite3_column_bytes, read after the text as SQLite requires, so embedded NUL bytes
// survive.
std::string Statement::text(int column) const {
  const auto* bytes = sqlite3_column_text(statement_, column);
  if (bytes == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(bytes),
                     static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

std::optional<std::string> Statement::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

std::optional<std::int64_t> Statement::optional_integer(int column) const {
  if (is_null(column)) return std::nullopt;
  return integer(column);
}

bool Statement::is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

Database::Database(const std::filesystem::path& file, Access access) {
  const int flags = access == Access::read_write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX
                                                 : SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
  // SQLite may hand back a handle even when opening fails, so it is closed before throwing.
  if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw DatabaseError("cannot open " + file.string() + ": " + message);
  }
  // Waits up to 5000 ms for another connection's lock before a call reports busy.
  sqlite3_busy_timeout(db_, 5000);
  // WAL lets the read-only query connections and the `approve` command work
  // beside the server without blocking it.
  if (access == Access::read_write) exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
}

int Database::changes() const { return sqlite3_changes(db_); }

void Database::on_row_change(std::function<void(std::string_view table)> changed) {
  row_changed_ = std::move(changed);
  // The hook is a capture-free lambda so it converts to a C function pointer, and `this` travels
  // as its user data. The Database must therefore stay at its address while the hook is set. Each
  // call replaces the previous callback and hook.
  sqlite3_update_hook(
      db_,
      [](void* self, int, const char*, const char* table, sqlite3_int64) {
        static_cast<Database*>(self)->row_changed_(table);
      },
      this);
}

Database::~Database() { sqlite3_close(db_); }

void Database::exec(const std::string& sql) const {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error != nullptr ? error : "unknown error";
    sqlite3_free(error);
    throw DatabaseError(message);
  }
}

// IMMEDIATE takes the write lock at BEGIN, so any wait on another writer happens here rather than
// in the middle of the transaction.
Transaction::Transaction(const Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  if (done_) return;
  try {
    db_.exec("ROLLBACK");
  } catch (const DatabaseError&) {
    // Nothing more can be done from a destructor; SQLite rolls back on close.
  }
}

// done_ is set only after COMMIT succeeds; if COMMIT throws, the destructor still tries a
// ROLLBACK.
void Transaction::commit() {
  db_.exec("COMMIT");
  done_ = true;
}

}  // namespace platform
