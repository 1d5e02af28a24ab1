#pragma once
// The in-memory image of one table of memories or projects: every row with its text, metadata
// and vector, a BM25 index of the texts, and a lazily built matrix of normalised vectors for
// exact cosine search. Also a per-user cache of such images with idle and size limits.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "olmex_core/config.hpp"
#include "olmex_core/json_text.hpp"
#include "olmex_core/vault/text.hpp"

namespace olmex::vault::index {

using Vector = std::vector<float>;

// One stored row. `meta` is the metadata as stored (list values still JSON text).
struct Row {
  std::string id;
  std::string document;
  Json meta = Json::object();
  std::optional<Vector> emb;

  // Size estimate: 2 bytes per character of the document, 4 per vector value, plus 512.
  std::size_t nbytes() const;
};

// A row of `dense`: the row and its cosine distance to the query.
using Scored = std::pair<const Row*, double>;

// The whole table in memory. Not safe to share between threads: its owner serialises every
// call. Row pointers handed out stay valid until the next upsert, remove or destruction.
// Invariant: every vector of one index has the same length.
class TableIndex {
 public:
  TableIndex();
  ~TableIndex();
  TableIndex(TableIndex&&) noexcept;
  TableIndex& operator=(TableIndex&&) noexcept;
  TableIndex(const TableIndex&) = delete;
  TableIndex& operator=(const TableIndex&) = delete;

  // Stores the row under its id, replacing any row of that id, and indexes its document.
  // Throws olmex::ValueError, changing nothing, when its vector's length differs from the
  // other rows' vectors.
  void upsert(Row row);
  // The same as upsert on each row in order, with the texts tokenised on several threads; for
  // loading a whole table. On a length error nothing of the call is kept.
  void upsert_all(std::vector<Row> rows);
  // Drops the row of that id; an absent id does nothing.
  void remove(const std::string& id);
  // Replaces the metadata of the row of that id (an absent id does nothing); the text index
  // and the vector matrix stay as they are.
  void set_meta(const std::string& id, Json meta);

  // Throws olmex::ValueError when writing these (id, new vector or none) pairs would leave
  // vectors of two lengths in the index; rows not named keep their vectors.
  void check_vectors(const std::vector<std::pair<std::string_view, const Vector*>>& changes) const;

  const Row* find(const std::string& id) const;
  std::size_t size() const { return rows_.size(); }

  // The rows whose metadata satisfies `where` (null or {}: every row), in ascending id order.
  // Throws what the where filter throws.
  std::vector<const Row*> matching(const Json& where) const;

  // The `n` rows nearest to `query` by cosine distance among those with a vector that satisfy
  // `where`, nearest first; equal distances in ascending id order. Rows are tested against the
  // filter in rank order only until n are found. Empty when n <= 0 or no row has a vector.
  // Throws olmex::ValueError when the query's length differs from the stored vectors'.
  std::vector<Scored> dense(std::span<const float> query, long long n, const Json& where);

  // The `n` best BM25 matches of `text` among the rows that satisfy `where`, best first.
  std::vector<const Row*> lexical(std::string_view text, long long n, const Json& where) const;

  // Sum of the rows' size estimates.
  std::size_t nbytes() const;

  // Builds the vector matrix now when it is not built, so that the next dense search does not.
  void prepare_dense();

  // Whether the vector matrix is built (it is dropped by every change of rows).
  bool has_matrix() const { return matrix_ != nullptr; }

 private:
  struct Matrix;

  void check_length(const Row& row) const;
  void count_vector(const Row& row, int delta);

  std::map<std::string, Row, std::less<>> rows_;
  text::BM25 bm25_;
  std::size_t vector_rows_ = 0;  // rows that hold a vector
  std::size_t dimension_ = 0;    // their length, while vector_rows_ > 0
  std::unique_ptr<Matrix> matrix_;  // null until a dense search needs it
};

// One user's tables and graph entities, as kept by the TenantCache.
class TenantIndex {
 public:
  using Clock = std::chrono::steady_clock;

  TenantIndex(std::string user_id, std::string data_key, std::int64_t version);

  // "memories" or "projects"; another name throws olmex::ValueError.
  TableIndex& table(std::string_view name);
  // Both tables' estimates plus 256 bytes per entity.
  std::size_t nbytes() const;

  const std::string user_id;
  std::string data_key;
  std::int64_t version;
  TableIndex memories;
  TableIndex projects;
  Json entities = Json::object();
  Clock::time_point last_used{};
  // Held by whoever reads or changes this entry.
  std::recursive_mutex lock;
};

struct CacheLimits {
  double idle_seconds = 900;
  std::size_t max_bytes = std::size_t{512} * 1048576;
};

// The limits named by OLMEX_VAULT_CACHE_IDLE_S (seconds) and OLMEX_VAULT_CACHE_MAX_MB (MiB),
// both reals. Throws config::ConfigError on a value that does not parse.
CacheLimits cache_limits(const config::Env& env);

// Per-user cache of TenantIndex entries, least recently used first. Safe to share between
// threads; each user is loaded at most once at a time. Changes passed to after_write and touch
// run under the entry's lock and must not call the cache.
class TenantCache {
 public:
  using Clock = TenantIndex::Clock;
  using Loader = std::function<std::shared_ptr<TenantIndex>()>;
  using Apply = std::function<void(TenantIndex&)>;

  explicit TenantCache(CacheLimits limits,
                       std::function<Clock::time_point()> now = [] { return Clock::now(); });

  // The user's entry when it has `version` and the data key `key`; otherwise a new one built by
  // `loader` (called outside the cache lock; its exception propagates and caches nothing).
  // Evicts idle entries, then the least recently used while over the size limit, never the
  // requesting user's.
  std::shared_ptr<TenantIndex> get(const std::string& user, std::string_view key,
                                   std::int64_t version, const Loader& loader);
  // The user's entry, or null.
  std::shared_ptr<TenantIndex> peek(const std::string& user) const;
  void invalidate(const std::string& user);
  void clear();
  // The data key of the user's entry, or none.
  std::optional<std::string> cached_dek(const std::string& user) const;
  // After a write that took the user's data to `new_version`: applies the change to an entry
  // that had new_version - 1 and gives it the new version; drops an entry of any other version.
  void after_write(const std::string& user, std::int64_t new_version, const Apply& apply);
  // Applies a change to the user's entry (if any) without changing its version.
  void touch(const std::string& user, const Apply& apply);

 private:
  using Order = std::list<std::shared_ptr<TenantIndex>>;

  bool fits(TenantIndex& entry, std::string_view key, std::int64_t version) const;
  void evict(const std::string& keep);
  void drop(const std::string& user);
  void mark_used(Order::iterator it);

  const CacheLimits limits_;
  const std::function<Clock::time_point()> now_;
  mutable std::recursive_mutex lock_;  // guards order_, by_user_ and load_locks_
  Order order_;                        // least recently used first
  std::unordered_map<std::string, Order::iterator> by_user_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> load_locks_;
};

// The process's cache, its limits read once from the environment on first use.
TenantCache& tenant_cache();

}  // namespace olmex::vault::index
