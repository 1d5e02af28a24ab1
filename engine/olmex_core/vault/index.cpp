/*
 * Holds the rows of a user in memory, answers dense, lexical and filtered look-ups on them, and
 * caches these indexes per user. TableIndex keeps the row map, the BM25 index and a lazily built
 * matrix of normalised vectors in step: changes to rows update the first two and discard the
 * matrix, which the next dense search rebuilds. TenantCache lists its entries from least to most
 * recently used and loads a missing or outdated one through the caller's loader. Its own lock
 * guards the list and maps, each entry's lock guards that entry, and where both are held the cache
 * lock is taken first.
 */
#include "olmex_core/vault/index.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_set>

#include <Eigen/Core>
#include <fmt/format.h>

#include "olmex_core/errors.hpp"
#include "olmex_core/text.hpp"
#include "olmex_core/vault/where.hpp"

namespace olmex::vault::index {

namespace {

// Matrix columns are padded with zeros to a multiple of the widest SIMD register, so that the
// matrix-vector product runs every row through the same full-register loop: identical vectors
// then get bit-identical distances, and ties fall back to id order.
constexpr Eigen::Index kColumnMultiple = 16;

// Rounds up: 100 gives 112, 384 stays 384 and 0 stays 0.
Eigen::Index padded(std::size_t length) {
  const auto n = static_cast<Eigen::Index>(length);
  return (n + kColumnMultiple - 1) / kColumnMultiple * kColumnMultiple;
}

// Callers use this to skip the filter call on each row when there is no condition.
bool unfiltered(const Json& where) { return where.is_null() || (where.is_object() && where.empty()); }

// Matrix positions in ascending (distance, position) order, sorted lazily chunk by chunk: a
// search that collects its rows near the head sorts only the head, and the order is the one a
// stable sort of all distances would give.
class RankOrder {
 public:
  // Keeps a reference to `distances`, which must outlive this object. The chunk is at least 1,
  // because an empty chunk would sort nothing and next() would read an unsorted position.
  RankOrder(const Eigen::VectorXf& distances, std::size_t first_chunk)
      : distances_(distances), order_(static_cast<std::size_t>(distances.size())),
        chunk_(std::max<std::size_t>(first_chunk, 1)) {
    std::iota(order_.begin(), order_.end(), Eigen::Index{0});
  }

  std::optional<Eigen::Index> next() {
    if (position_ == order_.size()) return std::nullopt;
    // Everything before `sorted_` is final: each partial sort moves the smallest of the remaining
    // positions into the next chunk, so the chunks follow each other in order.
    if (position_ == sorted_) {
      const std::size_t end = std::min(order_.size(), sorted_ + chunk_);
      std::partial_sort(order_.begin() + static_cast<std::ptrdiff_t>(sorted_),
                        order_.begin() + static_cast<std::ptrdiff_t>(end), order_.end(),
                        [this](Eigen::Index a, Eigen::Index b) {
                          const float da = distances_[a], db = distances_[b];
                          return da < db || (da == db && a < b);
                        });
      sorted_ = end;
      // Doubling keeps the number of sorts small when a filter rejects many rows: a first chunk of
      // 10 covers 10, 30, then 70 positions.
      chunk_ *= 2;
    }
    return order_[position_++];
  }

 private:
  const Eigen::VectorXf& distances_;
  std::vector<Eigen::Index> order_;
  std::size_t chunk_;
  std::size_t sorted_ = 0;
  std::size_t position_ = 0;
};

}  // namespace

// The normalised vectors of every row that has one, one matrix row each, in ascending id order.
struct TableIndex::Matrix {
  // `rows` points into the nodes of the row map, so the matrix must be discarded before a row it
  // lists is used again after removal or a vector change.
  Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> values;
  std::vector<const Row*> rows;  // the row of each matrix row

  explicit Matrix(const std::map<std::string, Row, std::less<>>& all, std::size_t dimension) {
    for (const auto& [id, row] : all) {
      if (row.emb) rows.push_back(&row);
    }
    // The zeros set here remain in the padding columns and add nothing to norms or products.
    values.setZero(static_cast<Eigen::Index>(rows.size()), rows.empty() ? 0 : padded(dimension));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Vector& v = *rows[i]->emb;
      auto line = values.row(static_cast<Eigen::Index>(i));
      line.head(static_cast<Eigen::Index>(v.size())) =
          Eigen::Map<const Eigen::RowVectorXf>(v.data(), static_cast<Eigen::Index>(v.size()));
      const float norm = line.norm();
      // A zero vector is divided by 1 and stays zero, which avoids NaN and puts it at distance 1
      // from any query.
      line /= norm == 0 ? 1.0f : norm;
    }
  }
};

TableIndex::TableIndex() = default;
TableIndex::~TableIndex() = default;
TableIndex::TableIndex(TableIndex&&) noexcept = default;
TableIndex& TableIndex::operator=(TableIndex&&) noexcept = default;

// An estimate for the cache limit: two bytes per character, the vector, and a flat 512 for the
// rest. 1000 characters and 384 floats count 2000 + 1536 + 512 = 4048. The metadata is not
// measured.
std::size_t Row::nbytes() const {
  return 2 * olmex::text::length(document) + (emb ? emb->size() * sizeof(float) : 0) + 512;
}

// Throws before anything is stored. Stored vectors that the change leaves alone fix the length; if
// there are none, the first vector of the change does. With rows a and b at length 384, rewriting
// a alone with 768 leaves one kept vector, so it is refused.
void TableIndex::check_vectors(
    const std::vector<std::pair<std::string_view, const Vector*>>& changes) const {
  // Vectors that stay: those of the rows this change does not rewrite.
  std::size_t kept = vector_rows_;
  if (kept > 0) {
    std::unordered_set<std::string_view> rewritten;
    for (const auto& [id, vector] : changes) {
      // A repeated id must be subtracted once only, or `kept` would fall too low.
      if (!rewritten.insert(id).second) continue;
      if (const auto it = rows_.find(id); it != rows_.end() && it->second.emb) --kept;
    }
  }
  std::optional<std::size_t> length;
  if (kept > 0) length = dimension_;
  for (const auto& [id, vector] : changes) {
    if (!vector) continue;
    if (!length) length = vector->size();
    if (vector->size() != *length) {
      throw ValueError(fmt::format("Longueur de vecteur incohérente pour {} : {} au lieu de {}",
                                   id, vector->size(), *length));
    }
  }
}

void TableIndex::check_length(const Row& row) const {
  check_vectors({{row.id, row.emb ? &*row.emb : nullptr}});
}

// Reads the vector from `row`, so an old row must be counted out before it is overwritten or
// erased.
void TableIndex::count_vector(const Row& row, int delta) {
  if (!row.emb) return;
  if (delta > 0) {
    if (vector_rows_ == 0) dimension_ = row.emb->size();
    ++vector_rows_;
  } else {
    --vector_rows_;
  }
}

void TableIndex::upsert(Row row) {
  // The check comes first so that a wrong length leaves the rows and the text index untouched.
  check_length(row);
  // The text is indexed while `row` still owns it; it is moved into the map further down.
  bm25_.add(row.id, row.document);
  auto [it, inserted] = rows_.try_emplace(row.id);
  // The old vector is counted out before the new one is counted in, so replacing the only vector
  // brings the count to 0 and lets the new length be taken.
  if (!inserted) count_vector(it->second, -1);
  it->second = std::move(row);
  count_vector(it->second, +1);
  matrix_.reset();
}

void TableIndex::upsert_all(std::vector<Row> rows) {
  std::vector<std::pair<std::string_view, const Vector*>> changes;
  changes.reserve(rows.size());
  for (const auto& row : rows) changes.emplace_back(row.id, row.emb ? &*row.emb : nullptr);
  check_vectors(changes);
  // These views point into `rows`, whose contents are moved away next.
  changes.clear();

  std::vector<const Row*> stored;
  stored.reserve(rows.size());
  for (auto& row : rows) {
    auto [it, inserted] = rows_.try_emplace(row.id);
    if (!inserted) count_vector(it->second, -1);
    it->second = std::move(row);
    count_vector(it->second, +1);
    // Later insertions into the map do not move its nodes, so this pointer stays good through the
    // loop.
    stored.push_back(&it->second);
  }
  // Views into the stored rows; a repeated id points twice at its last text, as repeated adds
  // would leave it.
  std::vector<text::BM25::Document> documents;
  documents.reserve(stored.size());
  for (const Row* row : stored) documents.push_back({row->id, row->document});
  bm25_.add_all(documents);
  matrix_.reset();
}

// An unknown id changes nothing and keeps the matrix.
void TableIndex::remove(const std::string& id) {
  const auto it = rows_.find(id);
  if (it == rows_.end()) return;
  bm25_.remove(id);
  count_vector(it->second, -1);
  rows_.erase(it);
  matrix_.reset();
}

// The matrix stays: it holds vectors and row pointers, and filters read the metadata through those
// pointers at search time. An unknown id is ignored.
void TableIndex::set_meta(const std::string& id, Json meta) {
  if (const auto it = rows_.find(id); it != rows_.end()) it->second.meta = std::move(meta);
}

// The pointer leads to the stored row itself: it shows later updates and dangles once the row is
// removed.
const Row* TableIndex::find(const std::string& id) const {
  const auto it = rows_.find(id);
  return it == rows_.end() ? nullptr : &it->second;
}

std::vector<const Row*> TableIndex::matching(const Json& where) const {
  std::vector<const Row*> out;
  const bool all = unfiltered(where);
  for (const auto& [id, row] : rows_) {
    if (all || where::match(row.meta, where)) out.push_back(&row);
  }
  return out;
}

void TableIndex::prepare_dense() {
  if (!matrix_) matrix_ = std::make_unique<Matrix>(rows_, dimension_);
}

std::vector<Scored> TableIndex::dense(std::span<const float> query, long long n,
                                      const Json& where) {
  prepare_dense();
  // Comes before the length check, so a search on a table without vectors returns nothing whatever
  // the query's length.
  if (n <= 0 || matrix_->rows.empty()) return {};
  if (query.size() != dimension_) {
    throw ValueError(fmt::format("Longueur de vecteur de requête incohérente : {} au lieu de {}",
                                 query.size(), dimension_));
  }
  // The query gets the same zero padding as the matrix rows, so the product's sizes agree.
  Eigen::VectorXf q = Eigen::VectorXf::Zero(matrix_->values.cols());
  q.head(static_cast<Eigen::Index>(query.size())) =
      Eigen::Map<const Eigen::VectorXf>(query.data(), static_cast<Eigen::Index>(query.size()));
  const float norm = q.norm();
  q /= norm == 0 ? 1.0f : norm;
  // Both sides have unit length, so this is 1 minus the cosine: about 0 for the same direction, 1
  // for orthogonal vectors, 2 for opposite ones.
  const Eigen::VectorXf distances = (1.0f - (matrix_->values * q).array()).matrix();

  const auto wanted = static_cast<std::size_t>(n);
  const bool all = unfiltered(where);
  std::vector<Scored> out;
  // With `n` as first chunk, an unfiltered search needs a single partial sort.
  RankOrder order(distances, wanted);
  while (out.size() < wanted) {
    const auto position = order.next();
    if (!position) break;
    const Row* row = matrix_->rows[static_cast<std::size_t>(*position)];
    // The filter applies during the walk through the ranking, not after a cut to `n`, so `n`
    // matches are returned whenever that many exist.
    if (all || where::match(row->meta, where)) {
      out.emplace_back(row, static_cast<double>(distances[*position]));
    }
  }
  return out;
}

std::vector<const Row*> TableIndex::lexical(std::string_view text, long long n,
                                            const Json& where) const {
  text::BM25::Allow allow;
  if (!unfiltered(where)) {
    // Looking up by at() relies on the text index and the row map holding the same ids; a
    // difference would throw. The captured references are used only during the search below.
    allow = [&](const std::string& id) { return where::match(rows_.at(id).meta, where); };
  }
  std::vector<const Row*> out;
  for (const auto& hit : bm25_.search(text, n, allow)) out.push_back(&rows_.at(hit.first));
  return out;
}

std::size_t TableIndex::nbytes() const {
  std::size_t total = 0;
  for (const auto& [id, row] : rows_) total += row.nbytes();
  return total;
}

TenantIndex::TenantIndex(std::string user_id, std::string data_key, std::int64_t version)
    : user_id(std::move(user_id)), data_key(std::move(data_key)), version(version) {}

TableIndex& TenantIndex::table(std::string_view name) {
  if (name == "memories") return memories;
  if (name == "projects") return projects;
  throw ValueError(fmt::format("table inconnue : {}", name));
}

std::size_t TenantIndex::nbytes() const {
  return memories.nbytes() + projects.nbytes() + 256 * entities.size();
}

namespace {

// A missing variable gives the fallback, but a malformed one throws. The whole trimmed text must
// be a finite number: " 512 " passes, while "512 MB", "inf" and an empty value do not.
double read_limit(const config::Env& env, const std::string& name, double fallback) {
  const auto it = env.find(name);
  if (it == env.end()) return fallback;
  const std::string_view raw = olmex::text::trim(it->second);
  double value = 0;
  const auto [end, error] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
  if (raw.empty() || error != std::errc() || end != raw.data() + raw.size() ||
      !std::isfinite(value)) {
    throw config::ConfigError(name + ": invalid real value '" + it->second + "'");
  }
  return value;
}

}  // namespace

CacheLimits cache_limits(const config::Env& env) {
  CacheLimits limits;
  limits.idle_seconds = read_limit(env, "OLMEX_VAULT_CACHE_IDLE_S", limits.idle_seconds);
  // The default of 512 gives 536870912 bytes. A negative value counts as 0, which leaves room for
  // no entry but the one in use.
  const double bytes = std::max(0.0, read_limit(env, "OLMEX_VAULT_CACHE_MAX_MB", 512) * 1048576);
  // A size that a size_t cannot hold would not convert: it means no limit.
  constexpr auto kMost = std::numeric_limits<std::size_t>::max();
  limits.max_bytes = bytes >= static_cast<double>(kMost) ? kMost : static_cast<std::size_t>(bytes);
  return limits;
}

TenantCache::TenantCache(CacheLimits limits, std::function<Clock::time_point()> now)
    : limits_(limits), now_(std::move(now)) {}

// The sizes are compared first because CRYPTO_memcmp reads key.size() bytes on both sides; its
// running time does not depend on where the keys differ.
bool TenantCache::fits(TenantIndex& entry, std::string_view key, std::int64_t version) const {
  std::lock_guard entry_lock(entry.lock);
  return entry.version == version && entry.data_key.size() == key.size() &&
         CRYPTO_memcmp(entry.data_key.data(), key.data(), key.size()) == 0;
}

void TenantCache::mark_used(Order::iterator it) {
  {
    std::lock_guard entry_lock((*it)->lock);
    (*it)->last_used = now_();
  }
  // Splicing moves the node without invalidating iterators, so the one held in `by_user_` remains
  // right. The caller holds `lock_`.
  order_.splice(order_.end(), order_, it);
}

void TenantCache::drop(const std::string& user) {
  const auto it = by_user_.find(user);
  if (it == by_user_.end()) return;
  // The list node goes first, as its iterator is read from the map entry. A caller still holding
  // the shared pointer keeps a usable index.
  order_.erase(it->second);
  by_user_.erase(it);
}

// Needs `lock_` held. The first pass drops idle entries and sums the rest, the second drops the
// least recently used until the sum fits. `keep` survives both, even when it exceeds the limit
// alone.
void TenantCache::evict(const std::string& keep) {
  const auto now = now_();
  const auto idle = std::chrono::duration<double>(limits_.idle_seconds);
  std::size_t total = 0;
  // Each entry is held by a copy of its pointer, so that dropping it from the list never
  // destroys the lock being held.
  for (auto it = order_.begin(); it != order_.end();) {
    // The iterator advances before drop() can erase the node it pointed to.
    const std::shared_ptr<TenantIndex> entry = *it++;
    std::lock_guard entry_lock(entry->lock);
    if (entry->user_id != keep && now - entry->last_used > idle) {
      drop(entry->user_id);
    } else {
      total += entry->nbytes();
    }
  }
  for (auto it = order_.begin(); total > limits_.max_bytes && it != order_.end();) {
    const std::shared_ptr<TenantIndex> entry = *it++;
    if (entry->user_id == keep) continue;
    std::lock_guard entry_lock(entry->lock);
    total -= entry->nbytes();
    drop(entry->user_id);
  }
}

std::shared_ptr<TenantIndex> TenantCache::get(const std::string& user, std::string_view key,
                                              std::int64_t version, const Loader& loader) {
  std::shared_ptr<std::mutex> load_lock;
  {
    std::lock_guard cache_lock(lock_);
    evict(user);
    if (const auto it = by_user_.find(user); it != by_user_.end() && fits(**it->second, key, version)) {
      mark_used(it->second);
      return *it->second;
    }
    // One mutex per user: callers wanting the same index wait for a single load, while other
    // users' loads run in parallel.
    auto& slot = load_locks_[user];
    if (!slot) slot = std::make_shared<std::mutex>();
    load_lock = slot;
  }
  std::lock_guard loading(*load_lock);
  {
    // A second look, because another thread may have finished loading while this one waited.
    std::lock_guard cache_lock(lock_);
    if (const auto it = by_user_.find(user); it != by_user_.end() && fits(**it->second, key, version)) {
      mark_used(it->second);
      return *it->second;
    }
  }
  // Runs without `lock_`, so a slow load does not block the rest of the cache. If it throws,
  // nothing is inserted and the next caller tries again.
  std::shared_ptr<TenantIndex> fresh = loader();
  fresh->last_used = now_();
  std::lock_guard cache_lock(lock_);
  // An entry with an older version or another key may still be listed; without this its list node
  // would remain after the map entry is overwritten.
  drop(user);
  by_user_[user] = order_.insert(order_.end(), fresh);
  // The new entry adds to the total, so the size limit is applied again.
  evict(user);
  return fresh;
}

// Checks neither key nor version and does not count as a use, so the entry's place in the eviction
// order is unchanged.
std::shared_ptr<TenantIndex> TenantCache::peek(const std::string& user) const {
  std::lock_guard cache_lock(lock_);
  const auto it = by_user_.find(user);
  return it == by_user_.end() ? nullptr : *it->second;
}

void TenantCache::invalidate(const std::string& user) {
  std::lock_guard cache_lock(lock_);
  drop(user);
}

void TenantCache::clear() {
  std::lock_guard cache_lock(lock_);
  order_.clear();
  by_user_.clear();
}

std::optional<std::string> TenantCache::cached_dek(const std::string& user) const {
  const auto entry = peek(user);
  if (!entry) return std::nullopt;
  // peek() has released the cache lock by now; the key is copied out under the entry's own lock.
  std::lock_guard entry_lock(entry->lock);
  return entry->data_key;
}

void TenantCache::after_write(const std::string& user, std::int64_t new_version,
                              const Apply& apply) {
  const auto entry = peek(user);
  if (!entry) return;
  {
    std::lock_guard entry_lock(entry->lock);
    // Only an entry exactly one version behind can be brought up to date: at 7, a write making 8
    // is applied; at 6, a write is missing and the entry is dropped, so the next get() reloads it.
    if (entry->version == new_version - 1) {
      apply(*entry);
      entry->version = new_version;
      return;
    }
  }
  // The entry lock was released at the end of the block above. Holding it here would reverse the
  // order used by get() and could deadlock.
  std::lock_guard cache_lock(lock_);
  // The pointer comparison spares a newer entry that another thread has put in place meanwhile.
  if (const auto it = by_user_.find(user); it != by_user_.end() && *it->second == entry) drop(user);
}

// Leaves the version as it is, so it suits changes that do not come with a new version number.
void TenantCache::touch(const std::string& user, const Apply& apply) {
  const auto entry = peek(user);
  if (!entry) return;
  std::lock_guard entry_lock(entry->lock);
  apply(*entry);
}

TenantCache& tenant_cache() {
  // Built on the first call, thread-safely, so later changes to the environment have no effect. An
  // invalid limit throws from that call.
  static TenantCache cache(cache_limits(config::process_environment()));
  return cache;
}

}  // namespace olmex::vault::index
