#include "olmex_core/storage/collection.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <malloc.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include "olmex_core/base/config.hpp"
#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/json_member.hpp"
#include "olmex_core/base/parallel.hpp"
#include "olmex_core/storage/store.hpp"
#include "olmex_core/storage/table_read.hpp"
#include "olmex_core/storage/where.hpp"

namespace olmex::store {

namespace {

using vault::index::Row;
using vault::index::RowRef;
using vault::index::Scored;
using vault::index::Vector;

constexpr std::string_view kTouchKey = "last_accessed_at";

// Which lists of a collection result are filled.
struct Lists {
  bool documents = false;
  bool metadatas = false;
  bool embeddings = false;
  bool distances = false;

  static Lists of(const std::optional<std::vector<std::string>>& include,
                  std::initializer_list<std::string_view> fallback) {
    Lists lists;
    auto set = [&lists](std::string_view name) {
      if (name == "documents") lists.documents = true;
      if (name == "metadatas") lists.metadatas = true;
      if (name == "embeddings") lists.embeddings = true;
      if (name == "distances") lists.distances = true;
    };
    if (include) {
      for (const auto& name : *include) set(name);
    } else {
      for (const auto name : fallback) set(name);
    }
    return lists;
  }
};

Json embedding_json(const std::optional<Vector>& vector) {
  if (!vector) return nullptr;
  Json values = Json::array();
  for (const float value : *vector) values.push_back(static_cast<double>(value));
  return values;
}

// Stored vectors by id, read from the table: the index keeps only their normalised form.
using StoredVectors = std::unordered_map<std::string, std::optional<Vector>>;

// Past this many ids, one pass over the table costs less than a lookup per id.
constexpr std::size_t kMostLookups = 2000;

StoredVectors read_vectors(sqlite::Connection& c, std::string_view table,
                           const std::vector<std::string_view>& ids) {
  StoredVectors out;
  if (ids.empty()) return out;
  auto keep = [&out](sqlite::Statement& row) {
    out[row.text(0)] = row.is_null(1) ? std::nullopt : std::optional(decode_embedding(row.blob(1)));
  };
  if (ids.size() > kMostLookups) {
    const std::unordered_set<std::string_view> wanted(ids.begin(), ids.end());
    auto all = c.prepare(fmt::format("SELECT id, embedding FROM {}", table));
    while (all.step()) {
      if (wanted.contains(all.text(0))) keep(all);
    }
    return out;
  }
  // Kept: a search reads a few vectors each time, and compiling the statement costs more.
  auto& one = c.cached(fmt::format("SELECT id, embedding FROM {} WHERE id = ?1", table));
  for (const std::string_view id : ids) {
    one.bind(1, id);
    try {
      if (one.step()) keep(one);
    } catch (...) {
      one.reset();
      throw;
    }
    one.reset();  // a kept statement must not hold its read open
  }
  return out;
}

// The read snapshot of an operation that reads stored vectors beside the index, so that the
// refresh and those reads see one state of the table. Inside a transaction already open on the
// connection (a caller's write), that transaction is the snapshot.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(sqlite::Connection& c)
      : c_(c), own_(sqlite3_get_autocommit(c.handle()) != 0) {
    if (own_) c_.exec("BEGIN");
  }
  ~ReadSnapshot() {
    if (!own_) return;
    try {
      c_.exec("COMMIT");
    } catch (const sqlite::Error&) {
      // A read transaction has nothing to lose.
    }
  }
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  bool own() const { return own_; }

 private:
  sqlite::Connection& c_;
  bool own_;
};

// The lists of one result (or of one query vector's inner lists), in result key order.
struct ResultLists {
  Json ids = Json::array();
  Json documents = Json::array();
  Json metadatas = Json::array();
  Json embeddings = Json::array();
  Json distances = Json::array();

  void append(const Row& row, const Lists& lists) {
    ids.push_back(row.id);
    if (lists.documents) documents.push_back(row.document);
    if (lists.metadatas) metadatas.push_back(row.meta);
    if (lists.embeddings) embeddings.push_back(embedding_json(row.emb));
  }

  // `row`: a RowRef, or a row copied out of the index (RowCopies::Copy).
  template <typename IndexedRow>
  void append(const IndexedRow& row, const Lists& lists, const StoredVectors& vectors) {
    ids.push_back(row.id());
    if (lists.documents) documents.push_back(row.document());
    if (lists.metadatas) metadatas.push_back(row.meta());
    if (lists.embeddings) {
      const auto it = vectors.find(std::string(row.id()));
      embeddings.push_back(it == vectors.end() ? Json(nullptr) : embedding_json(it->second));
    }
  }

  Json result(const Lists& lists, bool with_distances) && {
    Json out = Json::object();
    out["ids"] = std::move(ids);
    out["documents"] = lists.documents ? std::move(documents) : Json(nullptr);
    out["metadatas"] = lists.metadatas ? std::move(metadatas) : Json(nullptr);
    out["embeddings"] = lists.embeddings ? std::move(embeddings) : Json(nullptr);
    if (with_distances) out["distances"] = lists.distances ? std::move(distances) : Json(nullptr);
    return out;
  }
};

template <typename List>
void check_parallel(const std::optional<List>& list, std::size_t ids, std::string_view name) {
  if (list && list->size() != ids) {
    throw ValueError(fmt::format("{} : {} valeurs pour {} ids", name, list->size(), ids));
  }
}

void check_records(const Records& records) {
  const std::size_t n = records.ids.size();
  check_parallel(records.embeddings, n, "embeddings");
  check_parallel(records.documents, n, "documents");
  check_parallel(records.metadatas, n, "metadatas");
  if (!records.metadatas) return;
  for (const Json& meta : *records.metadatas) {
    if (!meta.is_null() && !meta.is_object()) throw ValueError("metadata invalide : objet attendu");
  }
}

Json metadata_copy(const Json& meta) { return meta.is_null() ? Json::object() : meta; }

// The rows that `add` writes: a missing list means no vector, document "" and empty metadata.
std::vector<Row> rows_to_add(const Records& records) {
  check_records(records);
  std::vector<Row> rows;
  rows.reserve(records.ids.size());
  for (std::size_t i = 0; i < records.ids.size(); ++i) {
    Row row;
    row.id = records.ids[i];
    if (records.documents) row.document = (*records.documents)[i].value_or("");
    if (records.metadatas) row.meta = metadata_copy((*records.metadatas)[i]);
    if (records.embeddings) row.emb = (*records.embeddings)[i];
    rows.push_back(std::move(row));
  }
  return rows;
}

// `size` cut to a limit; a negative limit keeps nothing.
std::size_t at_most(std::size_t size, std::int64_t limit) {
  return std::min(size, static_cast<std::size_t>(std::max<std::int64_t>(limit, 0)));
}

// The cosine distance between a stored vector and the query; 1 when a norm is zero.
double cosine_distance(const Vector& stored, const std::vector<float>& query) {
  double dot = 0, stored_norm = 0, query_norm = 0;
  const std::size_t n = std::min(stored.size(), query.size());
  for (std::size_t i = 0; i < n; ++i) dot += static_cast<double>(stored[i]) * query[i];
  for (const float v : stored) stored_norm += static_cast<double>(v) * v;
  for (const float v : query) query_norm += static_cast<double>(v) * v;
  const double norms = std::sqrt(stored_norm) * std::sqrt(query_norm);
  return norms == 0 ? 1.0 : 1.0 - dot / norms;
}

// Keeps the candidates at or above the threshold; when none is, the first candidate alone if it
// reaches the floor.
std::vector<Scored> above_threshold(std::vector<Scored> candidates, std::optional<double> threshold,
                                    double floor) {
  if (!threshold || candidates.empty()) return candidates;
  std::vector<Scored> kept;
  for (const auto& candidate : candidates) {
    if (1.0 - candidate.second >= *threshold) kept.push_back(candidate);
  }
  if (kept.empty() && 1.0 - candidates.front().second >= floor) kept.push_back(candidates.front());
  return kept;
}

// Kept compiled: an import writes a batch of rows with it many times a second.
sqlite::Statement& prepare_upsert(sqlite::Connection& c, std::string_view table) {
  return c.cached(fmt::format(
      "INSERT INTO {} (id, document, embedding, metadata) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT (id) DO UPDATE SET document = excluded.document, "
      "embedding = excluded.embedding, metadata = excluded.metadata",
      table));
}

void upsert_row(sqlite::Statement& statement, const Row& row) {
  statement.bind(1, row.id).bind(2, row.document).bind(4, encode_metadata(row.meta));
  std::string blob;
  if (row.emb) {
    blob = encode_embedding(*row.emb);
    statement.bind_blob(3, blob.data(), blob.size());
  } else {
    statement.bind_null(3);
  }
  statement.run();
  statement.reset();
}

// A metadata-only change of one row: entries to set and keys to remove.
struct MetaChange {
  std::string id;
  Json changed = Json::object();
  std::vector<std::string> removed;

  bool touch_only() const {
    for (const auto& [key, value] : changed.items()) {
      if (key != kTouchKey) return false;
    }
    return std::all_of(removed.begin(), removed.end(),
                       [](const std::string& key) { return key == kTouchKey; });
  }
};

MetaChange meta_change(const std::string& id, const Json& current, const Json& wanted) {
  MetaChange change;
  change.id = id;
  for (const auto& [key, value] : wanted.items()) {
    const auto it = current.find(key);
    if (it == current.end() || *it != value) change.changed[key] = value;
  }
  for (const auto& [key, value] : current.items()) {
    if (!wanted.contains(key)) change.removed.push_back(key);
  }
  return change;
}

// Whether the patch sets one key to a text and takes none out, as a read mark does: the stored
// text can take it without being read whole.
bool sets_one_text(const MetaPatch& patch) {
  return patch.remove.empty() && patch.set.is_object() && patch.set.size() == 1 &&
         patch.set.begin().value().is_string();
}

// A table's rows as read, their metadata still text (none for SQL null).
struct TableRows {
  std::vector<Row> rows;
  std::vector<std::optional<std::string>> metadata;
};

// Appends the row at `statement` (columns id, document, embedding, metadata) to `read`.
void take_row(sqlite::Statement& statement, TableRows& read) {
  // Json() rather than an empty map: the parsed metadata replaces it, no need to allocate.
  read.rows.push_back(Row{statement.text(0),
                          statement.is_null(1) ? std::string() : statement.text(1), Json(),
                          std::nullopt});
  if (!statement.is_null(2)) read.rows.back().emb = decode_embedding(statement.blob(2));
  read.metadata.push_back(statement.is_null(3) ? std::nullopt
                                               : std::optional<std::string>(statement.text(3)));
}

TableRows read_columns(sqlite::Connection& connection, std::string_view table) {
  auto statement = connection.prepare(fmt::format("SELECT id, document, embedding, metadata FROM {}", table));
  TableRows read;
  while (statement.step()) take_row(statement, read);
  return read;
}

// Parsing the metadata text is most of the cost of reading a row, so a whole table's metadata
// is parsed on several threads, each over its own slice.
constexpr std::size_t kRowsPerParsingThread = 10'000;

std::vector<Json> parse_metadata(const std::vector<std::optional<std::string>>& texts) {
  std::vector<Json> parsed(texts.size());
  const std::size_t threads = std::clamp<std::size_t>(
      texts.size() / kRowsPerParsingThread, 1, std::max(1u, std::thread::hardware_concurrency()));
  const std::size_t slice = (texts.size() + threads - 1) / threads;
  std::vector<std::exception_ptr> errors(threads);
  auto parse_slice = [&](std::size_t t) {
    try {
      for (std::size_t i = t * slice; i < std::min(texts.size(), (t + 1) * slice); ++i) {
        parsed[i] = texts[i] ? decode_metadata(*texts[i]) : Json::object();
      }
    } catch (...) {
      errors[t] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> workers;
    for (std::size_t t = 1; t < threads; ++t) workers.emplace_back(parse_slice, t);
    parse_slice(0);
  }
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  return parsed;
}

// Texts of a write's rows tokenised on up to four threads, in order: the slow part of indexing
// them, which reads no index. Below kTokenisedBeside rows a thread costs more than it saves.
constexpr std::size_t kTokenisedBeside = 16;
constexpr std::size_t kTokenisingThreads = 4;

std::vector<vault::text::BM25::Tokenised> tokenise_on_threads(const std::vector<Row>& rows) {
  const std::size_t parts = std::min(kTokenisingThreads, rows.size());
  const std::size_t per = (rows.size() + parts - 1) / parts;
  std::vector<vault::text::BM25::Tokenised> texts(parts);
  run_parts(parts, [&](std::size_t part) {
    std::vector<std::string_view> views;
    for (std::size_t i = part * per; i < std::min(rows.size(), (part + 1) * per); ++i) {
      views.push_back(rows[i].document);
    }
    texts[part] = vault::text::BM25::tokenise(views);
  });
  return texts;
}

}  // namespace

std::vector<Row> read_rows(sqlite::Connection& connection, std::string_view table) {
  TableRows read = read_columns(connection, table);
  std::vector<Json> metadata = parse_metadata(read.metadata);
  for (std::size_t i = 0; i < read.rows.size(); ++i) read.rows[i].meta = std::move(metadata[i]);
  return std::move(read.rows);
}

SqliteCollection::SqliteCollection(std::string table, fs::path path)
    : table_(std::move(table)), path_(std::move(path)) {
  if (table_ != "memories" && table_ != "projects") {
    throw ValueError(fmt::format("table inconnue : {}", table_));
  }
  connect(path_);
}

void SqliteCollection::refresh(bool in_snapshot) {
  auto& c = connect(path_);
  if (loaded_ && *loaded_ == table_version(c, table_)) return;
  if (follow(c, /*own_snapshot=*/!in_snapshot)) return;
  reload(c, /*own_snapshot=*/!in_snapshot);
}

// Past this many changed rows (plus a quarter of the table), reading the whole table costs less
// than patching the index row by row.
constexpr std::size_t kMostFollowed = 64;

// Brings the index from its last snapshot to the table's current one by reading only the rows
// stamped and the ids deleted since; false, leaving the index as it was, when a whole reload is
// needed (no snapshot yet, a counter gone back) or the better way (too many changes), or when
// the changes do not fit the index (vectors of another length).
bool SqliteCollection::follow(sqlite::Connection& c, bool own_snapshot) {
  if (!synced_ || whole_reloads_) return false;
  if (own_snapshot) c.exec("BEGIN");
  std::int64_t version = 0;
  TableRows changed;
  std::vector<std::string> deleted;
  try {
    version = table_version(c, table_);
    auto rows = c.prepare(fmt::format(
        "SELECT id, document, embedding, metadata FROM {} WHERE row_version > ?1", table_));
    rows.bind(1, *synced_);
    while (version >= *synced_ && rows.step()) {
      take_row(rows, changed);
      if (changed.rows.size() > kMostFollowed + index_.size() / 4) break;
    }
    auto gone = c.prepare(
        "SELECT id FROM deleted_rows WHERE tbl = ?1 AND row_version > ?2");
    gone.bind(1, table_).bind(2, *synced_);
    while (version >= *synced_ && gone.step()) deleted.push_back(gone.text(0));
  } catch (...) {
    if (own_snapshot) c.exec("COMMIT");
    throw;
  }
  if (own_snapshot) c.exec("COMMIT");
  if (version < *synced_) return false;
  if (changed.rows.size() + deleted.size() > kMostFollowed + index_.size() / 4) return false;

  std::vector<Json> metadata = parse_metadata(changed.metadata);
  std::unordered_map<std::string_view, bool> rewritten;
  std::vector<std::pair<std::string_view, const Vector*>> vectors;
  for (std::size_t i = 0; i < changed.rows.size(); ++i) {
    Row& row = changed.rows[i];
    row.meta = std::move(metadata[i]);
    rewritten.emplace(row.id, true);
    vectors.emplace_back(row.id, row.emb ? &*row.emb : nullptr);
  }
  for (const std::string& id : deleted) {
    if (!rewritten.contains(id)) vectors.emplace_back(id, nullptr);
  }
  try {
    index_.check_vectors(vectors);
  } catch (const ValueError&) {
    return false;
  }
  for (const std::string& id : deleted) {
    if (!rewritten.contains(id)) index_.remove(id);
  }
  index_.upsert_all(std::move(changed.rows));
  loaded_ = version;
  synced_ = version;
  return true;
}

// Rows and counter from one snapshot: a read transaction of its own, or the write transaction
// the caller has open.
void SqliteCollection::reload(sqlite::Connection& c, bool own_snapshot) {
  if (own_snapshot) c.exec("BEGIN");
  std::int64_t version = 0;
  vault::index::TableIndex fresh;
  try {
    version = table_version(c, table_);
    fresh = read_table_index(c, table_, own_snapshot ? std::optional(SpreadReading{path_, version}) : std::nullopt);
  } catch (...) {
    if (own_snapshot) c.exec("COMMIT");
    throw;
  }
  if (own_snapshot) c.exec("COMMIT");

  vault::index::TableIndex former = std::move(index_);
  index_ = std::move(fresh);
  loaded_ = version;
  synced_ = version;
  retire(std::move(former));
}

// Freeing a whole table costs a large part of what building it does (millions of small
// blocks), so the former index is freed on a thread of its own, off the operation's path; nothing
// refers to its rows once it is replaced. That thread is joined, never detached: the collection
// waits for it before it retires another index and before it is destroyed, so no free outlives
// the collection (nor, for the shared collections, the process's static destructors) and reloads
// in quick succession never pile up former tables.
// The same thread then hands the freed heap back to the system: the allocator keeps what the rows
// read for the reload and the former table leave free, which would otherwise stay resident for
// as long as the process lives.
void SqliteCollection::retire(vault::index::TableIndex former) {
  if (freeing_.valid()) freeing_.get();
  try {
    // Moved out of the capture so that the thread frees it: the capture itself lives in the
    // future's shared state, whose last owner is this thread at the next retire.
    freeing_ = std::async(std::launch::async, [gone = std::move(former)]() mutable {
      { vault::index::TableIndex dropped = std::move(gone); }
#if defined(__GLIBC__)
      ::malloc_trim(0);
#endif
    });
  } catch (const std::system_error&) {
    // No thread to be had: the index was freed here, on the way out of std::async.
  }
}

SqliteCollection::~SqliteCollection() {
  if (freeing_.valid()) freeing_.wait();
}

template <typename Apply>
void SqliteCollection::patch(std::optional<std::int64_t> version, Apply apply) {
  if (version && !(loaded_ && *version == *loaded_ + 1)) {
    // Another writer came in between: the next operation catches up with the table, this write
    // included.
    loaded_.reset();
    return;
  }
  try {
    apply();
  } catch (...) {
    loaded_.reset();
    synced_.reset();
    throw;
  }
  if (version) loaded_ = version;
}

std::int64_t SqliteCollection::count() {
  std::lock_guard lock(lock_);
  refresh();
  return static_cast<std::int64_t>(index_.size());
}

bool SqliteCollection::contains(std::string_view id) {
  std::lock_guard lock(lock_);
  refresh();
  return static_cast<bool>(index_.find(id));
}

void SqliteCollection::add(const Records& records) {
  std::vector<Row> rows = rows_to_add(records);
  if (rows.empty()) return;

  std::lock_guard lock(lock_);
  refresh();
  std::vector<std::pair<std::string_view, const Vector*>> vectors;
  for (const auto& row : rows) vectors.emplace_back(row.id, row.emb ? &*row.emb : nullptr);
  index_.check_vectors(vectors);

  auto& c = connect(path_);
  Write write(c, table_);
  auto& upsert = prepare_upsert(c, table_);
  for (const auto& row : rows) upsert_row(upsert, row);
  write.commit();
  patch(write.version(), [&] { index_.upsert_all(std::move(rows)); });
}

bool SqliteCollection::stored(const std::string& id) {
  auto& row = connect(path_).cached(fmt::format("SELECT 1 FROM {} WHERE id = ?1", table_));
  row.bind(1, id);
  const bool found = row.step();
  row.reset();  // a kept statement must not hold its read open
  return found;
}

void SqliteCollection::scan(const Visit& visit) {
  auto& c = connect(path_);
  // In the file's order: the id order would cost a search of the table for every row.
  auto rows = c.prepare(fmt::format("SELECT id, document, metadata FROM {}", table_));
  while (rows.step()) {
    visit(rows.text_view(0), rows.text_view(1), rows.is_null(2) ? std::string_view("{}") : rows.text_view(2));
  }
}

// Only what must be one consistent state is done under the collection's lock: bringing the index
// up to date, choosing the rows and copying them out. Their documents and metadata are decoded
// and the stored vectors read after it, so that concurrent reads do not queue behind each
// other's decoding.
Json SqliteCollection::get(const GetArgs& args) {
  const Lists lists = Lists::of(args.include, {"metadatas", "documents"});
  vault::index::RowCopies rows;
  StoredVectors vectors;
  if (lists.embeddings) {
    auto& c = connect(path_);
    // Vectors are read in the snapshot that the refresh reads in, so that they match the rows.
    std::optional<ReadSnapshot> snapshot;
    {
      std::lock_guard lock(lock_);
      snapshot.emplace(c);
      refresh(true);
      for (const RowRef row : chosen_rows(args)) rows.add(row);
    }
    std::vector<std::string_view> wanted;
    for (std::size_t i = 0; i < rows.size(); ++i) wanted.push_back(rows[i].id());
    vectors = read_vectors(c, table_, wanted);
  } else {
    rows = copies(args);
  }
  ResultLists out;
  for (std::size_t i = 0; i < rows.size(); ++i) out.append(rows[i], lists, vectors);
  return std::move(out).result(lists, false);
}

vault::index::RowCopies SqliteCollection::copies(const GetArgs& args) {
  // The table's counter is read before the lock: when the index already reflects it, that read
  // is all the refresh would do.
  const std::int64_t seen = table_version(connect(path_), table_);
  vault::index::RowCopies rows;
  std::lock_guard lock(lock_);
  if (loaded_ != seen) refresh(false);
  for (const RowRef row : chosen_rows(args)) rows.add(row);
  return rows;
}

std::vector<RowRef> SqliteCollection::chosen_rows(const GetArgs& args) const {
  std::vector<RowRef> kept;
  if (args.ids) {
    for (const auto& id : *args.ids) {
      const RowRef row = index_.find(id);
      if (row && row.matches(args.where)) kept.push_back(row);
    }
    if (args.limit) {
      std::vector<std::string_view> smallest;
      for (const RowRef row : kept) smallest.push_back(row.id());
      std::sort(smallest.begin(), smallest.end());
      smallest.erase(std::unique(smallest.begin(), smallest.end()), smallest.end());
      smallest.resize(at_most(smallest.size(), *args.limit));
      std::erase_if(kept, [&](RowRef row) {
        return !std::binary_search(smallest.begin(), smallest.end(), row.id());
      });
    }
  } else {
    kept = index_.matching(args.where);
    if (args.limit) kept.resize(at_most(kept.size(), *args.limit));
  }
  return kept;
}

std::vector<SqliteCollection::Candidate> SqliteCollection::fuse(const std::vector<float>& query,
                                                                const std::string& text,
                                                                std::int64_t n, const Json& where) {
  const auto& config = config::current();
  const auto dense = index_.dense(query, std::max<long long>(n, config.HYBRID_LEXICAL_N), where);
  const auto lexical = index_.lexical(text, config.HYBRID_LEXICAL_N, where);

  struct Fused {
    RowRef row;
    double score = 0;
    std::optional<double> distance;
  };
  std::vector<Fused> fused;  // in order of first appearance: dense, then lexical only
  std::unordered_map<std::uint32_t, std::size_t> position_of;
  auto credit = [&](RowRef row, std::size_t rank) -> Fused& {
    auto [it, fresh] = position_of.try_emplace(row.slot(), fused.size());
    if (fresh) fused.push_back({row, 0, std::nullopt});
    Fused& entry = fused[it->second];
    entry.score += 1.0 / static_cast<double>(config.RRF_K + static_cast<long long>(rank) + 1);
    return entry;
  };
  for (std::size_t i = 0; i < dense.size(); ++i) credit(dense[i].first, i).distance = dense[i].second;
  for (std::size_t i = 0; i < lexical.size(); ++i) credit(lexical[i], i);

  std::stable_sort(fused.begin(), fused.end(),
                   [](const Fused& a, const Fused& b) { return a.score > b.score; });
  fused.resize(std::min(fused.size(), static_cast<std::size_t>(n)));

  std::vector<Candidate> out;
  for (const auto& entry : fused) out.push_back({entry.row, entry.distance});
  return out;
}

Json SqliteCollection::pick(const Pick& pick, const std::optional<std::vector<std::string>>& include) {
  Lists lists = Lists::of(include, {"metadatas", "documents"});
  lists.embeddings = false;
  std::lock_guard lock(lock_);
  refresh();
  ResultLists out;
  for (const RowRef row : pick(index_)) out.append(row, lists, {});
  return std::move(out).result(lists, false);
}

void KeyedIds::add(std::string_view id, std::string_view key) {
  pairs_.push_back({text_.size(), static_cast<std::uint32_t>(id.size()), static_cast<std::uint32_t>(key.size())});
  text_.append(id).append(key);
}

KeyedIds SqliteCollection::keyed_ids(const Json& where, std::string_view key) {
  std::lock_guard lock(lock_);
  refresh();
  KeyedIds out;
  const std::string wanted(key);
  const auto column = vault::index::column_named(key);
  const std::vector<RowRef> rows = index_.matching(where);
  out.pairs().reserve(rows.size());
  for (const RowRef row : rows) {
    if (column) {
      const vault::index::Cell cell = row.cell(*column);
      out.add(row.id(), cell.kind == vault::index::Cell::Kind::text ? cell.text : "");
      continue;
    }
    const std::optional<Json> value = row.field(wanted);
    out.add(row.id(), value && value->is_string() ? value->get_ref<const std::string&>() : "");
  }
  return out;
}

Json SqliteCollection::query(const QueryArgs& args) {
  const auto& config = config::current();
  const Lists lists = Lists::of(args.include, {"metadatas", "documents", "distances"});
  const std::optional<double> threshold = args.min_similarity ? args.min_similarity
                                                              : config.MIN_SIMILARITY;
  const bool hybrid = config.HYBRID_SEARCH && args.query_text && !args.query_text->empty();
  const std::int64_t n = std::max<std::int64_t>(1, args.n_results);

  std::lock_guard lock(lock_);
  auto& c = connect(path_);
  // Stored vectors are read beside the index for the embeddings asked for, and for the cosine
  // distance of rows that only the lexical search found.
  std::optional<ReadSnapshot> snapshot;
  if (lists.embeddings || hybrid) snapshot.emplace(c);
  refresh(snapshot.has_value());
  ResultLists out;
  for (const auto& vector : args.query_embeddings) {
    std::vector<Scored> candidates;
    StoredVectors vectors;
    if (hybrid) {
      const std::vector<Candidate> fused = fuse(vector, *args.query_text, n, args.where);
      std::vector<std::string_view> unmeasured;
      for (const auto& [row, distance] : fused) {
        if (!distance && row.has_vector()) unmeasured.push_back(row.id());
      }
      vectors = read_vectors(c, table_, unmeasured);
      for (const auto& [row, distance] : fused) {
        if (distance) {
          candidates.emplace_back(row, *distance);
          continue;
        }
        const auto it = vectors.find(std::string(row.id()));
        candidates.emplace_back(row, it != vectors.end() && it->second
                                         ? cosine_distance(*it->second, vector)
                                         : 1.0);
      }
    } else {
      candidates = index_.dense(vector, n, args.where);
    }
    candidates = above_threshold(std::move(candidates), threshold, config.MIN_SIMILARITY_FLOOR);
    if (lists.embeddings) {
      std::vector<std::string_view> wanted;
      for (const auto& [row, distance] : candidates) {
        if (row.has_vector() && !vectors.contains(std::string(row.id()))) wanted.push_back(row.id());
      }
      vectors.merge(read_vectors(c, table_, wanted));
    }
    ResultLists inner;
    for (const auto& [row, distance] : candidates) {
      inner.append(row, lists, vectors);
      inner.distances.push_back(distance);
    }
    out.ids.push_back(std::move(inner.ids));
    out.documents.push_back(std::move(inner.documents));
    out.metadatas.push_back(std::move(inner.metadatas));
    out.embeddings.push_back(std::move(inner.embeddings));
    out.distances.push_back(std::move(inner.distances));
  }
  return std::move(out).result(lists, true);
}

Json SqliteCollection::bridge_query(std::string_view text, std::int64_t n, const Json& where,
                                    const Wanted& wanted) {
  std::lock_guard lock(lock_);
  refresh();
  Json out = Json::array();
  for (const RowRef row : index_.lexical(text, std::max<std::int64_t>(1, n), where)) {
    if (wanted && !wanted(row.id())) continue;
    out.push_back({{"id", row.id()}, {"document", row.document()}, {"metadata", row.meta()}});
  }
  return out;
}

void SqliteCollection::update(const Records& records) {
  check_records(records);
  const bool full = records.documents || records.embeddings;
  std::lock_guard lock(lock_);
  refresh();

  std::vector<Row> rewrites;
  std::vector<MetaChange> changes;
  std::vector<bool> kept_vector;  // of each rewrite: whether it keeps the row's vector
  for (std::size_t i = 0; i < records.ids.size(); ++i) {
    const RowRef current = index_.find(records.ids[i]);
    if (!current) continue;
    const Json current_meta = current.meta();
    Json meta = records.metadatas ? metadata_copy((*records.metadatas)[i]) : current_meta;
    if (!full) {
      MetaChange change = meta_change(std::string(current.id()), current_meta, meta);
      if (!change.changed.empty() || !change.removed.empty()) changes.push_back(std::move(change));
      continue;
    }
    Row row{std::string(current.id()), std::string(current.document()), std::move(meta), std::nullopt};
    if (records.documents) row.document = (*records.documents)[i].value_or("");
    if (records.embeddings) row.emb = (*records.embeddings)[i];
    kept_vector.push_back(!records.embeddings && current.has_vector());
    rewrites.push_back(std::move(row));
  }
  if (rewrites.empty() && changes.empty()) return;

  auto& c = connect(path_);
  if (full) {
    std::vector<std::pair<std::string_view, const Vector*>> vectors;
    for (const auto& row : rewrites) vectors.emplace_back(row.id, row.emb ? &*row.emb : nullptr);
    index_.check_vectors(vectors);
    Write write(c, table_);
    // A vector kept is the one the table holds: the index has only its normalised form.
    std::vector<std::string_view> kept_ids;
    for (std::size_t i = 0; i < rewrites.size(); ++i) {
      if (kept_vector[i]) kept_ids.push_back(rewrites[i].id);
    }
    StoredVectors stored = read_vectors(c, table_, kept_ids);
    for (std::size_t i = 0; i < rewrites.size(); ++i) {
      if (!kept_vector[i]) continue;
      const auto it = stored.find(rewrites[i].id);
      if (it != stored.end()) rewrites[i].emb = std::move(it->second);
    }
    auto& upsert = prepare_upsert(c, table_);
    for (const auto& row : rewrites) upsert_row(upsert, row);
    write.commit();
    patch(write.version(), [&] { index_.upsert_all(std::move(rewrites)); });
    return;
  }

  const bool touch_only = std::all_of(changes.begin(), changes.end(),
                                      [](const MetaChange& change) { return change.touch_only(); });
  std::vector<std::pair<std::string, Json>> written;
  Write write(c, table_, /*bump=*/!touch_only);
  auto read = c.prepare(fmt::format("SELECT metadata FROM {} WHERE id = ?1", table_));
  auto store = c.prepare(fmt::format("UPDATE {} SET metadata = ?1 WHERE id = ?2", table_));
  for (const auto& change : changes) {
    read.bind(1, change.id);
    if (!read.step()) {
      read.reset();
      continue;
    }
    Json merged = decode_metadata(read.text(0));
    read.reset();
    for (const auto& key : change.removed) merged.erase(key);
    for (const auto& [key, value] : change.changed.items()) merged[key] = value;
    store.bind(1, encode_metadata(merged)).bind(2, change.id);
    store.run();
    store.reset();
    written.emplace_back(change.id, std::move(merged));
  }
  write.commit();
  patch(write.version(), [&] {
    for (const auto& [id, meta] : written) index_.set_meta(id, meta);
  });
}

std::size_t SqliteCollection::patch_meta(const std::vector<MetaPatch>& patches) {
  if (patches.empty()) return 0;
  return transact([&patches](Transaction& write) { return write.patch_meta(patches); });
}

void SqliteCollection::delete_(const DeleteArgs& args) {
  std::lock_guard lock(lock_);
  refresh();
  std::vector<std::string> targets;
  if (args.ids) {
    targets = *args.ids;
  } else if (!args.where.is_null()) {
    for (const RowRef row : index_.matching(args.where)) targets.emplace_back(row.id());
  }
  if (targets.empty()) return;

  auto& c = connect(path_);
  Write write(c, table_);
  auto statement = c.prepare(fmt::format("DELETE FROM {} WHERE id = ?1", table_));
  for (const auto& id : targets) {
    statement.bind(1, id);
    statement.run();
    statement.reset();
  }
  write.commit();
  patch(write.version(), [&] {
    for (const auto& id : targets) index_.remove(id);
  });
}

// ---- Write transactions over several reads and writes

void SqliteCollection::transaction(const std::vector<SqliteCollection*>& collections,
                                   const std::function<void(std::vector<Transaction*>&)>& body,
                                   bool indexed) {
  if (collections.empty() || collections.size() > 2) {
    throw std::logic_error("a write transaction spans one or two collections");
  }
  auto& c = connect(collections.front()->path_);
  for (SqliteCollection* other : collections) {
    if (&connect(other->path_) != &c) {
      throw std::logic_error("a write transaction spans collections of one database file");
    }
  }
  if (collections.size() == 2 && collections[0]->table_ == collections[1]->table_) {
    throw std::logic_error("a write transaction names each table once");
  }
  std::unique_lock<std::recursive_mutex> first(collections.front()->lock_, std::defer_lock);
  std::unique_lock<std::recursive_mutex> second;
  if (collections.size() == 2) {
    second = std::unique_lock<std::recursive_mutex>(collections[1]->lock_, std::defer_lock);
    std::lock(first, second);
  } else {
    first.lock();
  }

  // What needs no write lock is done before it: catching up with other writers and building
  // the vector matrix that a write's checks search, so that the lock is held for the checks and
  // the writes alone.
  if (indexed) {
    for (SqliteCollection* collection : collections) collection->refresh();
  }
  // The counters are read again under the write lock: nobody can move them until the commit.
  Write write(c, collections.front()->table_, /*bump=*/false);
  std::vector<std::unique_ptr<Transaction>> owned;
  std::vector<Transaction*> parts;
  for (SqliteCollection* collection : collections) {
    if (indexed &&
        (!collection->loaded_ || *collection->loaded_ != table_version(c, collection->table_))) {
      if (!collection->follow(c, /*own_snapshot=*/false)) {
        collection->reload(c, /*own_snapshot=*/false);
      }
    }
    owned.push_back(std::unique_ptr<Transaction>(new Transaction(*collection, c, indexed)));
    parts.push_back(owned.back().get());
  }
  body(parts);
  std::vector<std::optional<std::int64_t>> versions;
  for (Transaction* part : parts) {
    versions.push_back(part->counted_ ? std::optional(bump_version(c, part->collection_.table_))
                                      : std::nullopt);
  }
  write.commit();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    SqliteCollection& collection = parts[i]->collection_;
    if (!indexed) continue;  // the next refresh reads these rows as another writer's
    collection.patch(versions[i], [&] { collection.apply(std::move(parts[i]->changes_)); });
  }
}

void SqliteCollection::apply(std::vector<Transaction::Change> changes) {
  // A run of upserts is indexed at once, as the same upserts one by one would leave it.
  std::vector<Row> upserts;
  const auto index_upserts = [&] {
    if (upserts.empty()) return;
    upsert_batch(std::move(upserts));
    upserts.clear();
  };
  for (auto& change : changes) {
    if (auto* upsert = std::get_if<Transaction::Upsert>(&change)) {
      upserts.push_back(std::move(upsert->row));
      continue;
    }
    index_upserts();
    if (auto* set = std::get_if<Transaction::SetMeta>(&change)) {
      index_.set_meta(set->id, set->meta);
    } else if (auto* member = std::get_if<Transaction::SetMember>(&change)) {
      index_.set_member(member->id, member->key, member->value);
    } else {
      index_.remove(std::get<Transaction::Remove>(change).id);
    }
  }
  index_upserts();
}

void SqliteCollection::upsert_batch(std::vector<Row> rows) {
  if (rows.size() < kTokenisedBeside) {
    index_.upsert_all(std::move(rows));
    return;
  }
  const std::vector<vault::text::BM25::Tokenised> texts = tokenise_on_threads(rows);
  index_.upsert_all(std::move(rows), texts);
}

std::optional<Row> Transaction::find(const std::string& id) {
  // Kept compiled: an import asks once per row it writes.
  auto& statement = connection_.cached(fmt::format(
      "SELECT id, document, embedding, metadata FROM {} WHERE id = ?1", collection_.table_));
  statement.bind(1, id);
  if (!statement.step()) return std::nullopt;
  Row row{statement.text(0), statement.is_null(1) ? std::string() : statement.text(1),
          statement.is_null(3) ? Json::object() : decode_metadata(statement.text(3)),
          std::nullopt};
  if (!statement.is_null(2)) row.emb = decode_embedding(statement.blob(2));
  statement.reset();  // a kept statement must not hold its read open
  return row;
}

Json Transaction::get(const std::vector<std::string>& ids,
                      const std::optional<std::vector<std::string>>& include) {
  const Lists lists = Lists::of(include, {"metadatas", "documents"});
  ResultLists out;
  for (const auto& id : ids) {
    if (const std::optional<Row> row = find(id)) out.append(*row, lists);
  }
  return std::move(out).result(lists, false);
}

void Transaction::write_rows(const std::vector<Row>& rows) {
  if (indexed_) {
    std::vector<std::pair<std::string_view, const Vector*>> vectors;
    for (const auto& row : rows) vectors.emplace_back(row.id, row.emb ? &*row.emb : nullptr);
    collection_.index_.check_vectors(vectors);
  } else {
    check_stored_vectors(rows);
  }
  auto& upsert = prepare_upsert(connection_, collection_.table_);
  for (const auto& row : rows) {
    upsert_row(upsert, row);
    if (indexed_) changes_.push_back(Upsert{row});
  }
  if (!rows.empty()) counted_ = true;
}

void Transaction::check_stored_vectors(const std::vector<Row>& rows) {
  std::unordered_set<std::string_view> rewritten;
  for (const Row& row : rows) rewritten.insert(row.id);
  // One stored vector that stays gives the table's length: among the first rewritten.size() + 1
  // stored vectors, one at least belongs to a row that this write leaves alone.
  auto& stored = connection_.cached(fmt::format(
      "SELECT id, length(embedding) / 4 FROM {} WHERE embedding IS NOT NULL LIMIT ?1",
      collection_.table_));
  stored.bind(1, static_cast<std::int64_t>(rewritten.size() + 1));
  std::vector<std::pair<std::string_view, const Vector*>> vectors;
  std::optional<Vector> kept;  // a stand-in of the kept length, for the index's check
  while (stored.step()) {
    if (rewritten.contains(stored.text(0))) continue;
    kept.emplace(static_cast<std::size_t>(stored.integer(1)));
    break;
  }
  stored.reset();
  // An empty index checks the vectors of a change against one another: the kept length first.
  if (kept) vectors.emplace_back("", &*kept);
  for (const auto& row : rows) vectors.emplace_back(row.id, row.emb ? &*row.emb : nullptr);
  vault::index::TableIndex().check_vectors(vectors);
}

void Transaction::add(const Records& records) { write_rows(rows_to_add(records)); }

void Transaction::update(const Records& records) {
  check_records(records);
  const bool full = records.documents || records.embeddings;
  std::vector<Row> rewrites;
  auto store = connection_.prepare(
      fmt::format("UPDATE {} SET metadata = ?1 WHERE id = ?2", collection_.table_));
  for (std::size_t i = 0; i < records.ids.size(); ++i) {
    const std::string& id = records.ids[i];
    std::optional<Row> stored = find(id);
    if (!stored) continue;
    Json wanted = records.metadatas ? metadata_copy((*records.metadatas)[i]) : stored->meta;
    if (full) {
      if (records.documents) stored->document = (*records.documents)[i].value_or("");
      if (records.embeddings) stored->emb = (*records.embeddings)[i];
      stored->meta = std::move(wanted);
      rewrites.push_back(std::move(*stored));
      continue;
    }
    // As a metadata-only update outside a transaction: only what differs from the copy this
    // process knows (its latest write of the row in this transaction, else the index) is laid
    // onto the stored map, so a read mark that another process left meanwhile, which moves no
    // counter, is not undone.
    const Json* known = nullptr;
    Json indexed_meta;
    for (auto it = changes_.rbegin(); it != changes_.rend() && !known; ++it) {
      if (const auto* upsert = std::get_if<Upsert>(&*it); upsert && upsert->row.id == id) {
        known = &upsert->row.meta;
      } else if (const auto* set = std::get_if<SetMeta>(&*it); set && set->id == id) {
        known = &set->meta;
      } else if (const auto* member = std::get_if<SetMember>(&*it); member && member->id == id) {
        known = &stored->meta;  // this transaction's own write is the row as stored
      }
    }
    if (!known && !indexed_) known = &stored->meta;
    if (!known) {
      const RowRef indexed = collection_.index_.find(id);
      if (indexed) indexed_meta = indexed.meta();
      known = indexed ? &indexed_meta : &stored->meta;
    }
    const MetaChange change = meta_change(id, *known, wanted);
    if (change.changed.empty() && change.removed.empty()) continue;
    Json merged = std::move(stored->meta);
    for (const auto& key : change.removed) merged.erase(key);
    for (const auto& [key, value] : change.changed.items()) merged[key] = value;
    store.bind(1, encode_metadata(merged)).bind(2, id);
    store.run();
    store.reset();
    if (!change.touch_only()) counted_ = true;
    changes_.push_back(SetMeta{id, std::move(merged)});
  }
  write_rows(rewrites);
}

void Transaction::delete_(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  auto statement =
      connection_.prepare(fmt::format("DELETE FROM {} WHERE id = ?1", collection_.table_));
  for (const auto& id : ids) {
    statement.bind(1, id);
    statement.run();
    statement.reset();
    changes_.push_back(Remove{id});
  }
  counted_ = true;
}

std::size_t Transaction::patch_meta(const std::vector<MetaPatch>& patches) {
  for (const MetaPatch& patch : patches) {
    if (!patch.set.is_null() && !patch.set.is_object()) {
      throw ValueError("metadata invalide : objet attendu");
    }
  }
  // Kept compiled: every search marks what it returns.
  auto& read = connection_.cached(
      fmt::format("SELECT metadata FROM {} WHERE id = ?1", collection_.table_));
  auto& store = connection_.cached(
      fmt::format("UPDATE {} SET metadata = ?1 WHERE id = ?2", collection_.table_));
  std::size_t changed = 0;
  const auto write = [&](const std::string& id, std::string_view text, bool touch_only,
                         Change change) {
    store.bind(1, text).bind(2, id);
    store.run();
    store.reset();
    if (!touch_only) counted_ = true;
    changes_.push_back(std::move(change));
    ++changed;
  };
  for (const MetaPatch& patch : patches) {
    read.bind(1, patch.id);
    if (!read.step()) {
      read.reset();
      continue;
    }
    if (sets_one_text(patch) && !read.is_null(0)) {
      // A read mark, mostly: the one member is set in the stored text, when json_text wrote it.
      const auto member = patch.set.begin();
      const std::optional<std::string> text =
          with_member_set(read.text_view(0), member.key(), json_text(member.value()));
      if (text) {
        const bool same = *text == read.text_view(0);
        read.reset();
        if (!same) {
          write(patch.id, *text, member.key() == kTouchKey,
                SetMember{patch.id, member.key(), member.value()});
        }
        continue;
      }
    }
    const Json stored = read.is_null(0) ? Json::object() : decode_metadata(read.text_view(0));
    read.reset();
    Json merged = stored;
    for (const auto& key : patch.remove) merged.erase(key);
    if (patch.set.is_object()) {
      for (const auto& [key, value] : patch.set.items()) merged[key] = value;
    }
    const MetaChange change = meta_change(patch.id, stored, merged);
    if (change.changed.empty() && change.removed.empty()) continue;
    const std::string text = encode_metadata(merged);
    write(patch.id, text, change.touch_only(), SetMeta{patch.id, std::move(merged)});
  }
  return changed;
}

Json SqliteCollection::graph_upsert_entities(const Json&) { return Json::object(); }

void SqliteCollection::graph_link_memory(const std::string&, const std::vector<std::string>&,
                                         const Json&, const Json&) {}

Json SqliteCollection::graph_expand(const std::vector<std::string>&, std::string_view,
                                    const Json&, std::int64_t, std::int64_t,
                                    const std::vector<std::string>&) {
  return Json::array();
}

Json SqliteCollection::graph_missing_extraction(std::int64_t) { return Json::array(); }

void SqliteCollection::graph_mark_extracted(const std::string& memory_id, const Json& info,
                                            const std::string& now) {
  MetaPatch mark{.id = memory_id};
  mark.set["graph_extracted_at"] = now;
  if (info.is_object()) {
    for (const auto& [key, value] : info.items()) {
      if (key != "graph_extracted_at") mark.set[key] = value;
    }
  }
  patch_meta({mark});
}

}  // namespace olmex::store
