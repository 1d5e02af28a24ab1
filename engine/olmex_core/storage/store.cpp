/*
 * Manages the database file: per-thread connections, table creation, write transactions, row
 * encoding and the access log. connect() finds or opens the calling thread's connection, and the
 * first opening of a file in the process also creates its tables and triggers. A Write holds
 * SQLite's write lock from construction to commit or rollback. While it is open, triggers stamp
 * changed rows with the table's counter plus one, and commit() then raises the counter to that
 * value, so the raise has to come last. Connections are thread-local; the set of prepared files is
 * shared under a mutex, and the statistics are atomics.
 */
#include "olmex_core/storage/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "olmex_core/base/config.hpp"
#include "olmex_core/base/helpers.hpp"
#include "olmex_core/base/text.hpp"

namespace olmex::store {

namespace {

// Safe to run on an existing file, as each statement skips what is there. The row_version columns
// are left to add_tracking, for new files as for old ones. AUTOINCREMENT never reuses an id, which
// lets activity_since continue from the last id seen. Counters live in meta as text under
// 'version:' plus the table name, hence the casts elsewhere.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS memories (
  id TEXT PRIMARY KEY,
  document TEXT NOT NULL DEFAULT '',
  embedding BLOB,
  metadata TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY,
  document TEXT NOT NULL DEFAULT '',
  embedding BLOB,
  metadata TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE IF NOT EXISTS access_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  memory_id TEXT NOT NULL,
  ts TEXT NOT NULL,
  surface TEXT NOT NULL DEFAULT '',
  query TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS access_log_memory_ts ON access_log (memory_id, ts);
CREATE INDEX IF NOT EXISTS access_log_ts ON access_log (ts);
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

// What lets another process catch up with a table's writes without reading it whole: every
// row carries the counter value that the transaction writing it moves the counter to (its row
// version), and every deleted row leaves its id with that value in `deleted_rows`. Triggers keep
// both, inside the writing transaction, for every writer of the file. Added on open to files
// made before, in one write transaction.
constexpr std::string_view kTracking = R"sql(
CREATE TABLE IF NOT EXISTS deleted_rows (
  tbl TEXT NOT NULL,
  id TEXT NOT NULL,
  row_version INTEGER NOT NULL,
  PRIMARY KEY (tbl, id)
);
CREATE INDEX IF NOT EXISTS deleted_rows_version ON deleted_rows (tbl, row_version);
)sql";

// Builds one table's index and triggers. With the counter at 7, rows written now are stamped 8 and
// the commit moves the counter to 8, so a reader that has caught up to 7 looks for stamps above 7.
// The update trigger lists its columns and leaves out row_version, so the stamping itself does not
// fire it. A deleted id keeps one entry, that of its latest deletion; inserting the id again
// leaves the entry in place, so an entry alone does not prove the row is gone.
std::string tracking_of(std::string_view table) {
  const std::string next =
      fmt::format("COALESCE((SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'version:{}'), 0) + 1",
                  table);
  return fmt::format(
      "CREATE INDEX IF NOT EXISTS {0}_row_version ON {0} (row_version);"
      "CREATE TRIGGER IF NOT EXISTS {0}_stamp_insert AFTER INSERT ON {0} BEGIN "
      "UPDATE {0} SET row_version = {1} WHERE rowid = NEW.rowid; END;"
      "CREATE TRIGGER IF NOT EXISTS {0}_stamp_update AFTER UPDATE OF id, document, embedding, "
      "metadata ON {0} BEGIN UPDATE {0} SET row_version = {1} WHERE rowid = NEW.rowid; END;"
      "CREATE TRIGGER IF NOT EXISTS {0}_stamp_delete AFTER DELETE ON {0} BEGIN "
      "INSERT OR REPLACE INTO deleted_rows (tbl, id, row_version) VALUES ('{0}', OLD.id, {1}); END;",
      table, next);
}

// table_info gives one row per column with the name in field 1, and no row for an unknown table,
// which therefore answers false.
bool has_column(sqlite::Connection& connection, std::string_view table, std::string_view column) {
  auto info = connection.prepare(fmt::format("PRAGMA table_info({})", table));
  while (info.step()) {
    if (info.text(1) == column) return true;
  }
  return false;
}

bool has_tracking(sqlite::Connection& connection) {
  auto triggers = connection.prepare(
      "SELECT count(*) FROM sqlite_master WHERE (type = 'trigger' AND name IN ("
      "'memories_stamp_insert', 'memories_stamp_update', 'memories_stamp_delete', "
      "'projects_stamp_insert', 'projects_stamp_update', 'projects_stamp_delete')) OR "
      "(type = 'table' AND name = 'deleted_rows')");
  // Seven is the six triggers plus the deleted_rows table.
  return triggers.step() && triggers.integer(0) == 7 &&
         has_column(connection, "memories", "row_version") &&
         has_column(connection, "projects", "row_version");
}

// A file that has it already is only read: opening takes no write lock then.
void add_tracking(sqlite::Connection& connection) {
  if (has_tracking(connection)) return;
  // Takes the write lock before the columns are looked at again. If two processes open an old file
  // together, the second waits here, then finds the columns present and does not add them twice.
  connection.exec("BEGIN IMMEDIATE");
  try {
    connection.exec(kTracking);
    for (const std::string_view table : {"memories", "projects"}) {
      if (!has_column(connection, table, "row_version")) {
        // Existing rows get 0, below the first stamp of 1, so they do not look like recent
        // changes.
        connection.exec(fmt::format(
            "ALTER TABLE {} ADD COLUMN row_version INTEGER NOT NULL DEFAULT 0", table));
      }
      // Must follow the ALTER, since the index is built on row_version.
      connection.exec(tracking_of(table));
    }
    connection.exec("COMMIT");
  } catch (...) {
    connection.exec("ROLLBACK");
    throw;
  }
}

constexpr std::size_t kQueryLogLength = 200;

std::mutex schema_mutex;  // guards files_with_schema
// Resolved paths whose tables this process has already set up.
std::set<std::string> files_with_schema;

std::atomic<std::size_t> open_count{0};  // connections open in the process, all threads

// One thread's connections, by resolved file; closed when the thread ends or gives them back.
class ThreadConnections {
 public:
  ThreadConnections() = default;
  ThreadConnections(const ThreadConnections&) = delete;
  ThreadConnections& operator=(const ThreadConnections&) = delete;
  ~ThreadConnections() { clear(); }

  sqlite::Connection* find(const std::string& key) const {
    const auto it = by_file_.find(key);
    return it == by_file_.end() ? nullptr : it->second.get();
  }

  // Call only after find() returned null for `key`: replacing an entry would count it twice, while
  // clear() subtracts it once. The reference stays good until clear().
  sqlite::Connection& keep(const std::string& key, std::unique_ptr<sqlite::Connection> connection) {
    auto& kept = by_file_[key];
    kept = std::move(connection);
    ++open_count;
    return *kept;
  }

  void clear() {
    open_count -= by_file_.size();
    by_file_.clear();
  }

 private:
  std::map<std::string, std::unique_ptr<sqlite::Connection>> by_file_;
};

// Owns the connections that thread_aliases only points to, so the two must be emptied together.
thread_local ThreadConnections thread_connections;
// The connection of each absolute path as given, beside its resolved form above.
thread_local std::unordered_map<std::string, sqlite::Connection*> thread_aliases;

sqlite::Connection& open_connection(const fs::path& path);

// An absent file is skipped, as the -wal and -shm files may not exist.
void set_private_file_mode(const fs::path& file) {
  if (fs::exists(file)) fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write,
                                        fs::perm_options::replace);
}

// Creates the file empty with mode 0600 so that it never exists with a wider mode.
void create_private_file(const fs::path& file) {
  // O_EXCL leaves an existing file untouched and reports EEXIST, which counts as success. SQLite
  // accepts the empty file as a new database.
  const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    throw fs::filesystem_error("cannot create database file", file,
                               std::error_code(errno, std::generic_category()));
  }
}

fs::path sibling(const fs::path& file, std::string_view suffix) {
  return fs::path(file.string() + std::string(suffix));
}

}  // namespace

sqlite::Connection& connect(const fs::path& path) {
  // An absolute path already met on this thread is its connection's without resolving it again.
  const bool absolute = path.is_absolute();
  // Relative paths get no alias, because their meaning changes with the working directory.
  if (absolute) {
    if (const auto it = thread_aliases.find(path.native()); it != thread_aliases.end()) return *it->second;
  }
  sqlite::Connection& connection = open_connection(path);
  if (absolute) thread_aliases.emplace(path.native(), &connection);
  return connection;
}

namespace {

sqlite::Connection& open_connection(const fs::path& path) {
  // Resolves links and dots even when the file does not exist yet, so different spellings of a
  // path share one key and one connection.
  const fs::path resolved = fs::weakly_canonical(fs::absolute(path));
  const std::string key = resolved.string();
  if (sqlite::Connection* cached = thread_connections.find(key)) return *cached;

  fs::create_directories(resolved.parent_path());
  config::private_dir(resolved.parent_path());
  // Must come before the Connection, which would otherwise create the file itself with SQLite's
  // default mode.
  create_private_file(resolved);

  auto connection = std::make_unique<sqlite::Connection>(resolved);
  // Set first, so that the statements below wait up to five seconds for another process's lock.
  connection->exec("PRAGMA busy_timeout = 5000");
  // WAL lets readers go on while one connection writes. The mode stays with the file, whereas the
  // other three settings belong to the connection and are repeated at each opening.
  connection->exec("PRAGMA journal_mode = WAL");
  connection->exec("PRAGMA synchronous = NORMAL");
  connection->exec("PRAGMA foreign_keys = ON");
  {
    // Held during the setup, so another thread opening the same file waits until its tables exist.
    // The file is recorded only after success; a failed setup is tried again at the next opening.
    std::lock_guard lock(schema_mutex);
    if (!files_with_schema.contains(key)) {
      connection->exec(kSchema);
      add_tracking(*connection);
      files_with_schema.insert(key);
    }
  }
  // Also narrows files that were already there with a wider mode.
  set_private_file_mode(resolved);
  set_private_file_mode(sibling(resolved, "-wal"));
  set_private_file_mode(sibling(resolved, "-shm"));

  // Reached only when all steps succeeded; an earlier exception closes the connection and leaves
  // nothing in the maps.
  return thread_connections.keep(key, std::move(connection));
}

}  // namespace

// References this thread got from connect() are invalid afterwards; other threads' connections are
// untouched.
void release_thread_connections() {
  thread_aliases.clear();
  thread_connections.clear();
}

std::size_t open_connections() { return open_count.load(); }

// Closes the calling thread's connections only. Forgetting the prepared files makes the next
// opening of each check its tables again.
void close_all() {
  release_thread_connections();
  std::lock_guard lock(schema_mutex);
  files_with_schema.clear();
}

namespace {

// Process-wide totals for finished transactions, committed or rolled back, in steady-clock
// nanoseconds.
std::atomic<std::int64_t> lock_transactions{0};
std::atomic<std::int64_t> lock_total_ns{0};
std::atomic<std::int64_t> lock_longest_ns{0};

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void count_lock_time(std::int64_t held) {
  lock_transactions.fetch_add(1, std::memory_order_relaxed);
  lock_total_ns.fetch_add(held, std::memory_order_relaxed);
  std::int64_t longest = lock_longest_ns.load(std::memory_order_relaxed);
  // A failed exchange reloads `longest`. If 50 is to replace 30 but another thread has just stored
  // 70, the loop sees 70 and stops, so the maximum never goes down.
  while (held > longest && !lock_longest_ns.compare_exchange_weak(longest, held)) {
  }
}

// Runs a statement without parameters from the connection's compiled ones.
void run_cached(sqlite::Connection& connection, std::string_view sql) {
  // If run() throws, the reset below is skipped; the next cached() call for this SQL does it
  // instead.
  sqlite::Statement& statement = connection.cached(sql);
  statement.run();
  statement.reset();
}

}  // namespace

// The three values are loaded one by one, so a transaction ending meanwhile may show in some of
// them only.
WriteLockTime write_lock_time() {
  return {lock_transactions.load(), lock_total_ns.load(), lock_longest_ns.load()};
}

void reset_write_lock_time() {
  lock_transactions = 0;
  lock_total_ns = 0;
  lock_longest_ns = 0;
}

// IMMEDIATE takes the write lock at once instead of at the first change. The connection must have
// no transaction open, since SQLite refuses a nested BEGIN. If it fails, the constructor throws
// and there is nothing to roll back.
Write::Write(sqlite::Connection& connection, std::string table, bool bump)
    : connection_(connection), table_(std::move(table)), bump_(bump) {
  // Kept compiled, as COMMIT: the read marks of every search open a write.
  run_cached(connection_, "BEGIN IMMEDIATE");
  // Read after BEGIN returns, so time spent waiting for the lock is not counted.
  locked_at_ns_ = steady_ns();
}

// Leaving scope without a commit, for instance through an exception, undoes the changes.
Write::~Write() {
  if (open_) rollback();
}

void Write::rollback() noexcept {
  // Cleared first, so that the destructor does not roll back again after a failed commit().
  open_ = false;
  count_lock_time(steady_ns() - locked_at_ns_);
  try {
    connection_.exec("ROLLBACK");
  } catch (const sqlite::Error&) {
    // The transaction is already gone (SQLite rolls back by itself on some errors).
  }
}

void Write::commit() {
  std::optional<std::int64_t> version;
  try {
    // Raised inside the transaction, so other connections see the rows and the new counter
    // together or not at all. Rows written after this point would be stamped one too high.
    if (bump_) version = bump_version(connection_, table_);
    run_cached(connection_, "COMMIT");
    count_lock_time(steady_ns() - locked_at_ns_);
  } catch (...) {
    // A refused COMMIT (a deferred constraint, a full disk) leaves the transaction open: end it
    // here, so that the connection is free again even while this object lives on.
    rollback();
    throw;
  }
  open_ = false;
  // Set only once COMMIT has succeeded; it stays empty when `bump` was false.
  version_ = version;
}

// The first call for a table stores 1, matching the triggers, which take a missing counter as 0.
// Call it inside a write transaction: otherwise another writer could raise the counter before it
// is read back.
std::int64_t bump_version(sqlite::Connection& connection, std::string_view table) {
  connection
      .cached(
          "INSERT INTO meta (key, value) VALUES (?1, '1') ON CONFLICT (key) DO UPDATE "
          "SET value = CAST(CAST(value AS INTEGER) + 1 AS TEXT)")
      .bind(1, "version:" + std::string(table))
      .run();
  return table_version(connection, table);
}

std::int64_t table_version(sqlite::Connection& connection, std::string_view table) {
  auto& statement = connection.cached("SELECT CAST(value AS INTEGER) FROM meta WHERE key = ?1");
  statement.bind(1, "version:" + std::string(table));
  const std::int64_t version = statement.step() ? statement.integer(0) : 0;
  statement.reset();  // ends its read, so that the connection holds no snapshot between calls
  return version;
}

// Writes each float as four bytes, lowest first, whatever the machine's byte order: 1.0f has the
// bits 0x3F800000 and becomes 00 00 80 3F.
std::string encode_embedding(const std::vector<float>& vector) {
  std::string blob(vector.size() * sizeof(float), '\0');
  for (std::size_t i = 0; i < vector.size(); ++i) {
    auto bits = std::bit_cast<std::uint32_t>(vector[i]);
    for (int byte = 0; byte < 4; ++byte) {
      blob[i * 4 + byte] = static_cast<char>((bits >> (8 * byte)) & 0xFF);
    }
  }
  return blob;
}

std::vector<float> decode_embedding(std::string_view blob) {
  // Bytes left over after the last whole float are dropped: 10 bytes give 2 floats.
  std::vector<float> vector(blob.size() / sizeof(float));
  for (std::size_t i = 0; i < vector.size(); ++i) {
    std::uint32_t bits = 0;
    for (int byte = 0; byte < 4; ++byte) {
      // Without the unsigned char step, a byte such as 0x80 could be sign-extended and set all the
      // higher bits.
      bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(blob[i * 4 + byte]))
              << (8 * byte);
    }
    vector[i] = std::bit_cast<float>(bits);
  }
  return vector;
}

std::string encode_metadata(const Json& metadata) { return json_text(metadata); }

Json decode_metadata(std::string_view text) {
  // Exceptions are turned off, so malformed text gives a value that is no object and ends as {},
  // as do valid arrays and numbers.
  Json parsed = Json::parse(text, nullptr, false);
  return parsed.is_object() ? parsed : Json::object();
}

namespace {

void append_access_rows(sqlite::Connection& connection, const std::vector<std::string>& memory_ids,
                        std::string_view surface, std::string_view query) {
  // One timestamp serves the whole batch, so readers need the row id to order rows within it. The
  // caller provides the transaction.
  const std::string ts = helpers::now_iso();
  const std::string_view cut_query = text::prefix(query, kQueryLogLength);
  // Kept compiled: every search logs what it returns.
  auto& insert = connection.cached(
      "INSERT INTO access_log (memory_id, ts, surface, query) VALUES (?1, ?2, ?3, ?4)");
  for (const auto& id : memory_ids) {
    insert.bind(1, id).bind(2, ts).bind(3, surface).bind(4, cut_query);
    insert.run();
    // SQLite refuses to bind a statement that was stepped and not reset, so the next id needs
    // this.
    insert.reset();
  }
}

}  // namespace

// Writes the batch in its own transaction, all rows or none. Inside an open transaction on the
// same connection use log_access_within, as BEGIN would fail there. An empty list takes no lock.
void log_access(const fs::path& path, const std::vector<std::string>& memory_ids,
                std::string_view surface, std::string_view query) {
  if (memory_ids.empty()) return;
  auto& connection = connect(path);
  Write write(connection, "access_log", /*bump=*/false);
  append_access_rows(connection, memory_ids, surface, query);
  write.commit();
}

void log_access_within(sqlite::Connection& connection, const std::vector<std::string>& memory_ids,
                       std::string_view surface, std::string_view query) {
  if (memory_ids.empty()) return;
  // The savepoint confines a failure to these rows: the caller may catch the error and still
  // commit its other changes.
  run_cached(connection, "SAVEPOINT access_rows");
  try {
    append_access_rows(connection, memory_ids, surface, query);
  } catch (...) {
    // When the error already ended the whole transaction the savepoint is gone with it, and
    // the commit that follows reports that.
    try {
      // ROLLBACK TO undoes the rows but leaves the savepoint open; RELEASE then removes it.
      run_cached(connection, "ROLLBACK TO access_rows");
      run_cached(connection, "RELEASE access_rows");
    } catch (const sqlite::Error&) {
    }
    throw;
  }
  run_cached(connection, "RELEASE access_rows");
}

// Returns rows in ascending id order, `after` itself excluded, so a caller pages on by passing the
// last id it received. SQLite takes a negative limit as no limit.
Json activity_since(const fs::path& path, std::int64_t after, std::int64_t limit) {
  auto statement = connect(path).prepare(
      "SELECT id, memory_id, ts, surface FROM access_log WHERE id > ?1 ORDER BY id LIMIT ?2");
  statement.bind(1, after).bind(2, limit);
  Json rows = Json::array();
  while (statement.step()) {
    rows.push_back({{"id", statement.integer(0)},
                    {"memory_id", statement.text(1)},
                    {"ts", statement.text(2)},
                    {"surface", statement.text(3)}});
  }
  return rows;
}

std::int64_t access_log_last_id(const fs::path& path) {
  // MAX over an empty table is NULL, so COALESCE makes it 0, which activity_since accepts as a
  // start before the first row.
  auto statement = connect(path).prepare("SELECT COALESCE(MAX(id), 0) FROM access_log");
  statement.step();
  return statement.integer(0);
}

Json query_access_log(const fs::path& path, std::optional<std::string> memory_id,
                      std::int64_t limit) {
  // An empty id means no filter, the same as a missing one.
  const bool one_memory = memory_id && !memory_id->empty();
  auto statement = connect(path).prepare(
      one_memory ? "SELECT memory_id, ts, surface, query FROM access_log WHERE memory_id = ?1 "
                   "ORDER BY ts DESC, id DESC LIMIT ?2"
                 : "SELECT memory_id, ts, surface, query FROM access_log "
                   "ORDER BY ts DESC, id DESC LIMIT ?2");
  if (one_memory) statement.bind(1, *memory_id);
  // The limit is ?2 in both texts, so this index holds with or without the filter.
  statement.bind(2, limit);
  Json rows = Json::array();
  while (statement.step()) {
    rows.push_back({{"memory_id", statement.text(0)},
                    {"ts", statement.text(1)},
                    {"surface", statement.text(2)},
                    {"query", statement.text(3)}});
  }
  return rows;
}

}  // namespace olmex::store
