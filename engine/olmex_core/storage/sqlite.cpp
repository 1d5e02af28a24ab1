/*
 * Wraps SQLite's C handles in owning objects, with failures thrown as Error. A Connection opens
 * the file and gives out statements, either new ones owned by the caller or ones it keeps by SQL
 * text. A Statement is bound, stepped and read column by column, and must be reset before it is
 * bound again. It points back to its Connection for error details, so the Connection has to
 * outlive its use.
 */
#include "olmex_core/storage/sqlite.hpp"

#include <sqlite3.h>

namespace olmex::sqlite {

namespace {

// With a connection, message and code come from its last error and `code` is ignored, so this must
// run before another call on that connection.
[[noreturn]] void fail(sqlite3* db, int code) {
  const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  throw Error(db ? sqlite3_extended_errcode(db) : code, message ? message : "sqlite error");
}

void check(sqlite3* db, int code) {
  if (code != SQLITE_OK) fail(db, code);
}

}  // namespace

Connection::Connection(const std::filesystem::path& path) {
  // NOMUTEX leaves out SQLite's own lock on the connection, so callers must keep it to one thread
  // at a time.
  const int code = sqlite3_open_v2(path.c_str(), &db_,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                       SQLITE_OPEN_NOMUTEX,
                                   nullptr);
  if (code != SQLITE_OK) {
    // The message belongs to the handle, hence the copy before closing. The close is needed here
    // because a constructor that throws gets no destructor call.
    const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw Error(code, message + ": " + path.string());
  }
  sqlite3_extended_result_codes(db_, 1);
}

Connection::~Connection() {
  cached_.clear();  // finalised before the connection closes
  sqlite3_close_v2(db_);
}

void Connection::exec(std::string_view sql) {
  char* message = nullptr;
  // sqlite3_exec needs a terminating zero, which a view does not promise.
  const std::string statement(sql);
  const int code = sqlite3_exec(db_, statement.c_str(), nullptr, nullptr, &message);
  if (code != SQLITE_OK) {
    const std::string text = message ? message : sqlite3_errstr(code);
    sqlite3_free(message);
    throw Error(sqlite3_extended_errcode(db_), text);
  }
}

Statement Connection::prepare(std::string_view sql) { return Statement(*this, sql); }

// A second call with the same SQL resets the statement, which ends any reading still under way
// through the earlier reference.
Statement& Connection::cached(std::string_view sql) {
  auto it = cached_.find(std::string(sql));
  if (it == cached_.end()) {
    it = cached_.emplace(std::string(sql), std::make_unique<Statement>(*this, sql)).first;
  } else {
    it->second->reset();
  }
  return *it->second;
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

Statement::Statement(Connection& connection, std::string_view sql) : connection_(&connection) {
  // Only the first statement in `sql` is compiled; text after it is ignored.
  check(connection.handle(), sqlite3_prepare_v2(connection.handle(), sql.data(),
                                                static_cast<int>(sql.size()), &stmt_, nullptr));
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_), stmt_(other.stmt_) {
  other.stmt_ = nullptr;
}

Statement& Statement::bind(int index, std::string_view value) {
  // SQLite binds a null pointer as SQL NULL, and an empty view may carry one: it is empty text.
  const char* data = value.data() ? value.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so callers may bind temporaries.
  check(connection_->handle(), sqlite3_bind_text64(stmt_, index, data, value.size(),
                                                   SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  check(connection_->handle(), sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  check(connection_->handle(), sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind_blob(int index, const void* data, std::size_t size) {
  check(connection_->handle(),
        sqlite3_bind_blob64(stmt_, index, data ? data : "", size, SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind_null(int index) {
  check(connection_->handle(), sqlite3_bind_null(stmt_, index));
  return *this;
}

bool Statement::step() {
  const int code = sqlite3_step(stmt_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  fail(connection_->handle(), code);
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  // Resetting alone would keep the old bound values. Its result repeats the last step's error,
  // which step() has already thrown.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::string Statement::text(int column) const { return std::string(text_view(column)); }

std::string_view Statement::text_view(int column) const {
  // The text is fetched before its size because fetching may convert the value and change its byte
  // count.
  const auto* data = sqlite3_column_text(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  return data ? std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size))
              : std::string_view();
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }

std::string_view Statement::blob(int column) const {
  // A zero-length blob also gives a null pointer here; is_null() tells it from NULL.
  const void* data = sqlite3_column_blob(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  return data ? std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(size))
              : std::string_view();
}

}  // namespace olmex::sqlite
