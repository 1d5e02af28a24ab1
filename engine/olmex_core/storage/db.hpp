#pragma once
// The data-access front that the memory operations use: the two shared collections, the local
// user, the access log on the engine's database file, the retrieval levels and the level in force.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "olmex_core/base/json_text.hpp"
#include "olmex_core/storage/collection.hpp"
#include "olmex_core/storage/sqlite.hpp"

namespace olmex::db {

// The only user of the local engine.
inline constexpr std::string_view LOCAL_USER = "local";

// A collection opened on first use, on the engine's database path of that moment, and reused
// afterwards whatever the environment says. `collection->count()` and the like reach it. Safe to
// share between threads: racing first uses create one collection.
class LazyCollection {
 public:
  explicit LazyCollection(std::string table) : table_(std::move(table)) {}
  LazyCollection(const LazyCollection&) = delete;
  LazyCollection& operator=(const LazyCollection&) = delete;

  // The collection, created now when it does not exist yet (throws what its constructor throws).
  std::shared_ptr<store::SqliteCollection> get();
  std::shared_ptr<store::SqliteCollection> operator->() { return get(); }
  // Drops the collection; the next use creates a new one.
  void forget();

 private:
  const std::string table_;
  std::mutex lock_;  // guards collection_
  std::shared_ptr<store::SqliteCollection> collection_;
};

extern LazyCollection collection;           // table "memories"
extern LazyCollection projects_collection;  // table "projects"

// The user functions offered to the shared operations. The local engine has one user.
std::string resolve_user();                // LOCAL_USER
Json get_user_by_id(std::string_view id);  // {"id", "username", "plan"} "local", "active" true
void set_user(std::string_view id);        // nothing to do
void vault_write_guard(sqlite::Connection& connection);  // nothing to guard

// What a retrieval level lets a search return.
struct RetrievalLevel {
  std::string name;
  std::optional<int> snippet;  // characters a result's text is cut to; none: whole texts
  int limit;                   // most results a search returns
  bool graph;                  // whether a search adds graph neighbours
};

// The levels, in the order the dashboard shows them: low, mid, high, max.
extern const std::vector<RetrievalLevel> RETRIEVAL_LEVELS;
inline constexpr std::string_view DEFAULT_RETRIEVAL_LEVEL = "max";

// The level named by the user's `retrieval` setting ("max" for a name that is not a level), as
// {snippet, limit, graph, level}.
Json resolve_retrieval_config();

// The store's access log on the engine's database file (see store.hpp).
void log_access(const std::vector<std::string>& memory_ids, std::string_view surface = "",
                std::string_view query = "");
Json activity_since(std::int64_t after = 0, std::int64_t limit = 200);
std::int64_t access_log_last_id();
Json query_access_log(std::optional<std::string> memory_id = std::nullopt,
                      std::int64_t limit = 50);

// Returns the data layer to its first state: both shared collections forgotten, every
// thread-held connection of the caller closed and every file's schema forgotten (the layers above
// register what they remember of a file with `forget_on_reset`), so the next use opens afresh.
void reset();

// Adds `forget` to what every later `reset` runs. Safe from any thread.
void forget_on_reset(std::function<void()> forget);

}  // namespace olmex::db
