#pragma once
// A thin RAII layer over the SQLite C API. A Connection is not safe to share between threads;
// the store hands each thread its own (see store.hpp).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace olmex::sqlite {

// A failed SQLite call; `code` is the extended result code (SQLITE_BUSY when locked, …).
class Error : public std::runtime_error {
 public:
  Error(int code, const std::string& message) : std::runtime_error(message), code(code) {}
  int code;
};

class Statement;

// An open database connection in autocommit mode.
class Connection {
 public:
  // Opens (creating when absent) the file at `path`. Throws Error on failure.
  explicit Connection(const std::filesystem::path& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one or more statements that take no parameters and return no rows.
  void exec(std::string_view sql);
  // Compiles one statement; bind its parameters, then step it.
  Statement prepare(std::string_view sql);
  // The statement of `sql`, compiled at its first use on this connection and kept until the
  // connection closes; reset with its parameters cleared, ready to bind. For statements run at
  // every call; one use at a time.
  Statement& cached(std::string_view sql);
  std::int64_t changes() const;
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::unique_ptr<Statement>> cached_;
};

// A compiled statement. Parameters are numbered from 1, result columns from 0.
class Statement {
 public:
  Statement(Connection& connection, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, double value);
  Statement& bind_blob(int index, const void* data, std::size_t size);
  Statement& bind_null(int index);

  // Advances to the next row: true when a row is there, false when done. Throws Error.
  bool step();
  // Runs a statement that returns no rows.
  void run();
  void reset();

  bool is_null(int column) const;
  std::string text(int column) const;
  // The column's text (empty for null); valid until the next step.
  std::string_view text_view(int column) const;
  std::int64_t integer(int column) const;
  double real(int column) const;
  // The column's bytes (empty for null); valid until the next step.
  std::string_view blob(int column) const;

 private:
  Connection* connection_;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace olmex::sqlite
