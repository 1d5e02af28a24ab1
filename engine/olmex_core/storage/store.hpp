#pragma once
// The storage layer: one SQLite connection per thread and file, the memory tables, counted write
// transactions that tell other processes to reload, the codecs of stored rows, and the access
// log. Connections are never shared between threads; every function here is thread-safe.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "olmex_core/base/json_text.hpp"
#include "olmex_core/storage/sqlite.hpp"

namespace olmex::store {

namespace fs = std::filesystem;

// This thread's connection to the database file at `path`, opened on first use: folder created
// (0700), file created 0600, WAL journal, 5 s busy wait, foreign keys on, memory tables created.
// Two paths to one file share the connection. Throws on a file or folder that cannot be made.
sqlite::Connection& connect(const fs::path& path);

// Closes every connection of the calling thread and forgets, for the whole process, which files
// already have their schema.
void close_all();

// Closes every connection of the calling thread, which must hold no reference to one of them and
// have no transaction open; its next connect() opens again. For a worker thread about to wait
// long for work, so that an idle thread keeps no file handles or page cache. A thread's
// connections are also closed when it ends.
void release_thread_connections();

// How many connections are open in this process, over all threads.
std::size_t open_connections();

// A scoped write transaction on `table`: the constructor runs "BEGIN IMMEDIATE" (waiting up to
// 5 s for another writer, then throwing sqlite::Error with SQLITE_BUSY). `commit` moves the
// table's version counter (when `bump`) and commits; the destructor rolls back a transaction
// that was not committed, so an exception between the two leaves nothing behind.
class Write {
 public:
  Write(sqlite::Connection& connection, std::string table, bool bump = true);
  ~Write();
  Write(const Write&) = delete;
  Write& operator=(const Write&) = delete;

  sqlite::Connection& connection() { return connection_; }
  // Bumps the counter (when asked) and commits. On failure rolls back and rethrows.
  void commit();
  // The counter's value after a committed bump; none otherwise.
  std::optional<std::int64_t> version() const { return version_; }

 private:
  void rollback() noexcept;
  sqlite::Connection& connection_;
  std::string table_;
  bool bump_;
  bool open_ = true;
  std::int64_t locked_at_ns_ = 0;
  std::optional<std::int64_t> version_;
};

// How long this process's write transactions (Write, and so every collection write) have held
// the database's write lock: from the moment "BEGIN IMMEDIATE" returned to the end of the commit
// or rollback. Counted since the process started or the last reset; safe from any thread.
struct WriteLockTime {
  std::int64_t transactions = 0;
  std::int64_t total_ns = 0;
  std::int64_t longest_ns = 0;
};
WriteLockTime write_lock_time();
void reset_write_lock_time();

// Adds 1 to the table's version counter (creating it at 1) and returns its new value; for use
// inside an open write transaction.
std::int64_t bump_version(sqlite::Connection& connection, std::string_view table);

// The table's version counter ("version:<table>" in meta); 0 when absent.
std::int64_t table_version(sqlite::Connection& connection, std::string_view table);

// Embedding codec: consecutive little-endian float32 values, no header.
std::string encode_embedding(const std::vector<float>& vector);
std::vector<float> decode_embedding(std::string_view blob);

// Metadata codec: JSON object text with non-ASCII characters as themselves. Decoding text that
// is not a JSON object gives an empty object.
std::string encode_metadata(const Json& metadata);
Json decode_metadata(std::string_view text);

// Appends one access row per id (one timestamp for the call, query cut to 200 characters) in one
// write transaction that leaves every version counter alone. An empty list writes nothing.
void log_access(const fs::path& path, const std::vector<std::string>& memory_ids,
                std::string_view surface = "", std::string_view query = "");

// As log_access, inside the write transaction already open on `connection`, under a savepoint of
// its own: when a row cannot be written, none of them is, the error is rethrown, and the
// transaction stays open with what it wrote before, free to commit.
void log_access_within(sqlite::Connection& connection, const std::vector<std::string>& memory_ids,
                       std::string_view surface = "", std::string_view query = "");

// Access rows with an id greater than `after`, oldest first, at most `limit`:
// [{id, memory_id, ts, surface}].
Json activity_since(const fs::path& path, std::int64_t after = 0, std::int64_t limit = 200);

// The id of the newest access row, 0 when the log is empty.
std::int64_t access_log_last_id(const fs::path& path);

// Access rows, of one memory when `memory_id` is non-empty, newest first, at most `limit`:
// [{memory_id, ts, surface, query}].
Json query_access_log(const fs::path& path, std::optional<std::string> memory_id = std::nullopt,
                      std::int64_t limit = 50);

}  // namespace olmex::store
