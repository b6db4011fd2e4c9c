// A thin RAII layer over SQLite: one connection, prepared statements with
// typed binds and reads, and transactions that roll back unless committed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// SQLite's own types, declared here so that only the files that call SQLite
// directly include its header.
struct sqlite3;
struct sqlite3_stmt;

namespace platform {

class DatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;

  // Binds by 1-based position; returns *this so binds chain.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const std::optional<std::string>& value);
  Statement& bind(int index, const std::optional<std::int64_t>& value);
  Statement& bind_null(int index);

  // True while a row is available; false when the statement is done.
  bool step();
  // Runs a statement that returns no rows.
  void run();

  std::int64_t integer(int column) const;
  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  std::optional<std::int64_t> optional_integer(int column) const;
  bool is_null(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

class Database {
 public:
  enum class Access { read_write, read_only };
  // Opens a database file: read_write creates it when missing and turns on
  // WAL and foreign keys; read_only needs an existing file.
  explicit Database(const std::filesystem::path& file, Access access = Access::read_write);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  sqlite3* handle() const { return db_; }
  Statement prepare(std::string_view sql) const { return Statement(db_, sql); }
  // Runs one or more statements that take no parameters.
  void exec(const std::string& sql) const;
  // Rows changed by the last statement.
  int changes() const;
  // Calls `changed` with the table's name for each row a statement of this
  // connection inserts, updates or deletes, as it does so (inside a
  // transaction that may still roll back). SQLite skips it for a DELETE
  // without WHERE, which empties a table at once.
  void on_row_change(std::function<void(std::string_view table)> changed);

 private:
  sqlite3* db_ = nullptr;
  std::function<void(std::string_view table)> row_changed_;
};

// BEGIN IMMEDIATE on construction, ROLLBACK on destruction unless commit()
// ran: a handler that throws half-way leaves nothing behind.
class Transaction {
 public:
  explicit Transaction(const Database& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  const Database& db_;
  bool done_ = false;
};

}  // namespace platform
