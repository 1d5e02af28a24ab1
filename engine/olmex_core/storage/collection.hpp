#pragma once
// A memory collection: one table of the database ("memories" or "projects") with its rows held
// in memory. Writes go to SQLite in counted write transactions; reads and searches are answered
// from the in-memory index, which follows the table: when another writer moved the table's
// version counter, the rows written and deleted since the loaded version are read and patched
// in (the whole table is read again only on a first load or after many changes); after the
// collection's own writes the index is patched in place.
//
// Metadata maps are stored and returned exactly as given (callers encode lists as JSON text).
// Results are collection results: {"ids", "documents", "metadatas", "embeddings"} (plus
// "distances" for query), every list not named in `include` null, "ids" always present.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "olmex_core/base/helpers.hpp"
#include "olmex_core/base/json_text.hpp"
#include "olmex_core/storage/index.hpp"
#include "olmex_core/storage/sqlite.hpp"

namespace olmex::store {

namespace fs = std::filesystem;

using Embedding = std::optional<std::vector<float>>;

// Rows to add or update: `ids` with lists parallel to it; a list left out (none) means, for
// add, no vector, document "" and empty metadata; for update, keep what the row has. A null
// metadata map counts as an empty one.
struct Records {
  std::vector<std::string> ids;
  std::optional<std::vector<Embedding>> embeddings{};
  std::optional<std::vector<std::optional<std::string>>> documents{};
  std::optional<std::vector<Json>> metadatas{};
};

// Pairs of an id and one text of its row, both kept back to back in one buffer: a whole
// table's pairs take a few blocks rather than two allocations a row, which the dashboard's
// listing, sorting afresh after every write, made for every memory at every poll.
// Not safe to share between threads while it is being filled.
class KeyedIds {
 public:
  // One pair: the id's bytes from `at`, then the text's.
  struct Pair {
    std::size_t at = 0;
    std::uint32_t id_size = 0;
    std::uint32_t key_size = 0;
  };

  void add(std::string_view id, std::string_view key);
  std::string_view id(const Pair& pair) const { return std::string_view(text_).substr(pair.at, pair.id_size); }
  std::string_view key(const Pair& pair) const {
    return std::string_view(text_).substr(pair.at + pair.id_size, pair.key_size);
  }
  // In the order added; a caller may reorder them (they stay valid while the texts are kept).
  std::vector<Pair>& pairs() { return pairs_; }
  const std::vector<Pair>& pairs() const { return pairs_; }

 private:
  std::string text_;
  std::vector<Pair> pairs_;
};

struct GetArgs {
  std::optional<std::vector<std::string>> ids{};  // none: every row the filter lets through
  Json where{};                                 // null: no filter
  std::optional<std::int64_t> limit{};
  std::optional<std::vector<std::string>> include{};  // default: metadatas and documents
};

struct QueryArgs {
  std::vector<std::vector<float>> query_embeddings{};
  std::int64_t n_results = 10;
  Json where{};
  std::optional<std::vector<std::string>> include{};  // default: metadatas, documents, distances
  std::optional<double> min_similarity{};           // none: the configured MIN_SIMILARITY
  std::optional<std::string> query_text{};          // non-empty: hybrid search when enabled
};

// A change of some metadata keys of one row: the entries of `set` are written over the row's
// metadata as stored, the keys of `remove` taken out of it; every key it does not name stays as
// stored. `set` is a map (null counts as an empty one).
struct MetaPatch {
  std::string id;
  Json set = Json::object();
  std::vector<std::string> remove{};
};

struct DeleteArgs {
  std::optional<std::vector<std::string>> ids{};
  Json where{};  // null: none; Json::object() deletes every row
};

class SqliteCollection;

// One table's part in an open write transaction (see SqliteCollection::transact). Writes go to
// the database at once, inside the transaction; the collection's in-memory index takes them only
// after the commit. Reads by id (`find`, `get`) come from the database and so see the
// transaction's own writes; the collection's own reads (get, query, count...) called meanwhile
// answer from the index as it stood when the transaction began. Used only on the thread that runs
// the transaction, and only while it runs.
class Transaction {
 public:
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  SqliteCollection& collection() { return collection_; }
  // The connection the transaction runs on, for writes to other tables of the file that are to
  // commit with it.
  sqlite::Connection& connection() { return connection_; }

  // The row as the database holds it now (metadata as stored), or none.
  std::optional<vault::index::Row> find(const std::string& id);
  // Rows by id as find reads them, in the order asked, absent ids skipped: a collection result
  // with "ids", "documents", "metadatas", "embeddings" (lists not in `include` null; the default
  // is metadatas and documents).
  Json get(const std::vector<std::string>& ids,
           const std::optional<std::vector<std::string>>& include = std::nullopt);

  // As the collection's add, update and delete_, inside the transaction. A metadata-only update
  // writes the given map of each present row whose stored metadata differs from it; when every
  // such row differs only in last_accessed_at it does not count. Throws olmex::ValueError as the
  // collection does, and whatever the database raises; either ends the whole transaction.
  void add(const Records& records);
  void update(const Records& records);
  void delete_(const std::vector<std::string>& ids);
  // As the collection's patch_meta, inside the transaction; returns the number of rows changed.
  std::size_t patch_meta(const std::vector<MetaPatch>& patches);

  // Whether a write of this transaction moves the table's version counter at the commit.
  bool counted() const { return counted_; }

 private:
  friend class SqliteCollection;
  struct Upsert { vault::index::Row row; };
  struct SetMeta { std::string id; Json meta; };
  struct SetMember { std::string id; std::string key; Json value; };  // one key of the stored map
  struct Remove { std::string id; };
  using Change = std::variant<Upsert, SetMeta, SetMember, Remove>;

  Transaction(SqliteCollection& collection, sqlite::Connection& connection, bool indexed)
      : collection_(collection), connection_(connection), indexed_(indexed) {}
  void write_rows(const std::vector<vault::index::Row>& rows);
  // Throws as the index's check when `rows` bring a vector whose length differs from the others
  // or from the vectors the table keeps, read from the file.
  void check_stored_vectors(const std::vector<vault::index::Row>& rows);

  SqliteCollection& collection_;
  sqlite::Connection& connection_;
  const bool indexed_;  // false: the index is not consulted, and takes the writes at no commit
  bool counted_ = false;
  std::vector<Change> changes_;  // for the index, in the order written
};

// Safe to share between threads: every operation holds the collection's lock from its refresh
// to its patch (get: until it has copied its rows out, which it decodes after). Errors of where
// filters and of the database reach the caller unchanged; a failed write leaves the database,
// its counter and the index as they were. A child process made by fork opens collections of its
// own: its parent's keep connections and a freeing thread that stay behind in the parent.
class SqliteCollection {
 public:
  // `table` must be "memories" or "projects" (else olmex::ValueError "table inconnue : …").
  // Opens the database (creating the file and its schema); the rows load at the first operation.
  SqliteCollection(std::string table, fs::path path);
  SqliteCollection(const SqliteCollection&) = delete;
  SqliteCollection& operator=(const SqliteCollection&) = delete;
  // Waits until the index replaced by the last reload has been freed.
  ~SqliteCollection();

  const std::string& table() const { return table_; }
  // The database file of the table.
  const fs::path& path() const { return path_; }

  std::int64_t count();
  // Whether a row of that id is held.
  bool contains(std::string_view id);

  // Upserts each row whole (text, vector and metadata replace the former ones). Throws
  // olmex::ValueError, writing nothing, when a list's length differs from ids', a metadata
  // value is not a map, or a vector's length differs from the table's other vectors.
  void add(const Records& records);

  // Rows by id (in the order asked, repeats kept, absent or filtered-out ids skipped; with a
  // limit only the `limit` smallest ids) or, without ids, every row the filter lets through in
  // ascending id order, cut to `limit`.
  Json get(const GetArgs& args = {});

  // The rows get would give (its ids, filter and limit; never vectors), copied out of the index
  // undecoded: a reader that shows a few keys of each row decodes only those, after the lock.
  vault::index::RowCopies copies(const GetArgs& args);

  // The rows that `pick` chooses from the index, brought up to date, decoded as get decodes them
  // (documents and metadatas by default; no embeddings), in the order picked. Only the rows
  // picked are decoded: a read that filters, counts or ranks on the index's typed columns does
  // it inside `pick`, which runs under the collection's lock; the rows it sees are valid only
  // during the call.
  using Pick = std::function<std::vector<vault::index::RowRef>(const vault::index::TableIndex&)>;
  Json pick(const Pick& pick, const std::optional<std::vector<std::string>>& include = std::nullopt);

  // The id and the text under metadata key `key` ("" when absent or not a text) of every row
  // that `where` lets through, in ascending id order. Copies nothing else of the rows: a
  // listing sorts and pages on these, then reads only its page with `get`.
  KeyedIds keyed_ids(const Json& where, std::string_view key);

  // Every row of the table as the database holds it now, in the file's order (not the id
  // order), read straight from the file: the index is neither loaded nor brought up to date.
  // Gives the id, the document ("" when null) and the metadata's stored text ("{}" when null),
  // each valid during the call only. For a read of the whole table that needs no search, by a
  // process that has not loaded the table (the command-line export). Errors of the database
  // reach the caller.
  using Visit = std::function<void(std::string_view id, std::string_view document, std::string_view metadata)>;
  void scan(const Visit& visit);

  // For each query vector, one inner list of the nearest rows (hybrid: dense and lexical lists
  // fused by reciprocal rank), cut at the similarity threshold; distances are cosine distances.
  Json query(const QueryArgs& args);

  // The best BM25 matches of `text`, max(1, n) of them, best first, as [{id, document,
  // metadata}]. With `wanted`, only the matches it accepts are decoded and returned: it is asked
  // about each match's id once, in rank order, under the collection's lock.
  using Wanted = std::function<bool(std::string_view id)>;
  Json bridge_query(std::string_view text, std::int64_t n, const Json& where = nullptr,
                    const Wanted& wanted = {});

  // Changes existing rows; absent ids are skipped. Without documents and embeddings, only the
  // metadata keys that differ from the collection's copy are written, onto the metadata as
  // stored at the time of the write; a change of last_accessed_at alone moves no counter.
  // With either, the rows are rewritten whole. Throws as add.
  void update(const Records& records);

  // Applies each patch to its row's metadata as stored at the moment of the write, all in one
  // write transaction; absent ids are skipped. Only rows that really change are written, and
  // the write counts (version counter moved) only when some row changed in a key other than
  // last_accessed_at. Returns the number of rows changed. Safe against writers in other
  // processes and threads: a key that a patch does not name is never written back.
  std::size_t patch_meta(const std::vector<MetaPatch>& patches);

  // Deletes the given ids, or without ids every row that `where` lets through ({} is every
  // row); with neither, does nothing. Named with an underscore: `delete` is a keyword.
  void delete_(const DeleteArgs& args);

  // Runs `work` inside one write transaction of this table: "BEGIN IMMEDIATE" (waiting up to
  // 5 s for another writer), the index brought up to date inside it, then `work` with the
  // table's Transaction, then one commit that moves the version counter once when a write
  // counted. Everything `work` wrote is committed together, or nothing is: when `work` throws
  // or the commit fails, the transaction is rolled back, the index is left as it was and the
  // error reaches the caller. The index takes the writes only after the commit. Returns what
  // `work` returns. The collection's lock is held throughout, so keep `work` to reads and
  // writes: compute embeddings and anything slow before. `work` must not call the collection's
  // own add, update or delete_ (a second transaction on the connection is refused).
  template <typename Work>
  auto transact(Work&& work) {
    return run_in_transaction({this}, [&work](std::vector<Transaction*>& parts) {
      return work(*parts[0]);
    });
  }

  // As transact, for a writer that reads nothing back through this collection meanwhile (the
  // command-line import of a whole file): the index is neither loaded nor patched, so the next
  // read catches up with the table as it does after another process's writes, and new vectors
  // are checked against the vectors stored in the table.
  template <typename Work>
  auto transact_unindexed(Work&& work) {
    return run_in_transaction({this}, [&work](std::vector<Transaction*>& parts) {
      return work(*parts[0]);
    }, /*indexed=*/false);
  }

  // Whether the table holds a row of that id now, read from the file: the index is not loaded.
  bool stored(const std::string& id);

  // The same over two collections of one database file (memories and projects): one
  // transaction, each table counted on its own. Both locks are taken together.
  template <typename Work>
  static auto transact(SqliteCollection& first, SqliteCollection& second, Work&& work) {
    return run_in_transaction({&first, &second}, [&work](std::vector<Transaction*>& parts) {
      return work(*parts[0], *parts[1]);
    });
  }

  // With true, every refresh after another writer reads the whole table again instead of only
  // what changed; for measuring one way against the other.
  void set_whole_reloads(bool whole) {
    std::lock_guard lock(lock_);
    whole_reloads_ = whole;
  }

  // The local engine has no graph store: these stand in for one.
  bool graph_available() const { return false; }
  Json graph_upsert_entities(const Json& entities);
  void graph_link_memory(const std::string& memory_id, const std::vector<std::string>& entity_ids,
                         const Json& relations = nullptr, const Json& links = nullptr);
  Json graph_expand(const std::vector<std::string>& seed_ids, std::string_view query_text,
                    const Json& where = nullptr, std::int64_t max_hops = 2,
                    std::int64_t limit = 15,
                    const std::vector<std::string>& exclude_ids = {});
  Json graph_missing_extraction(std::int64_t limit = 100);

  // Records that the memory's graph extraction ran: sets graph_extracted_at to `now` plus the
  // entries of `info` (a map, or null) through a metadata patch. An absent id does nothing.
  void graph_mark_extracted(const std::string& memory_id, const Json& info = nullptr,
                            const std::string& now = helpers::now_iso());

 private:
  friend class Transaction;

  template <typename Body>
  static auto run_in_transaction(std::vector<SqliteCollection*> collections, Body&& body,
                                 bool indexed = true) {
    using Result = std::invoke_result_t<Body&, std::vector<Transaction*>&>;
    if constexpr (std::is_void_v<Result>) {
      transaction(collections, [&body](std::vector<Transaction*>& parts) { body(parts); }, indexed);
    } else {
      std::optional<Result> result;
      transaction(collections,
                  [&body, &result](std::vector<Transaction*>& parts) { result.emplace(body(parts)); },
                  indexed);
      return std::move(*result);
    }
  }
  // `indexed` false: see transact_unindexed.
  static void transaction(const std::vector<SqliteCollection*>& collections,
                          const std::function<void(std::vector<Transaction*>&)>& body, bool indexed);
  void apply(std::vector<Transaction::Change> changes);
  // Indexes `rows` as one upsert each in order, their texts tokenised on several threads when
  // there are enough of them.
  void upsert_batch(std::vector<vault::index::Row> rows);

  // Brings the index up to the table. `in_snapshot`: a read transaction is open on the
  // connection and the refresh reads in it.
  void refresh(bool in_snapshot = false);
  // The rows that get returns, from the index as it stands, in get's order.
  std::vector<vault::index::RowRef> chosen_rows(const GetArgs& args) const;
  void reload(sqlite::Connection& connection, bool own_snapshot);
  bool follow(sqlite::Connection& connection, bool own_snapshot);
  void retire(vault::index::TableIndex former);
  template <typename Apply>
  void patch(std::optional<std::int64_t> version, Apply apply);
  // A row of the fused list, with its dense distance when the dense list had it.
  struct Candidate {
    vault::index::RowRef row;
    std::optional<double> distance;
  };
  std::vector<Candidate> fuse(const std::vector<float>& query, const std::string& text,
                              std::int64_t n, const Json& where);

  const std::string table_;
  const fs::path path_;
  std::recursive_mutex lock_;  // guards index_ and loaded_, held across each whole operation
  vault::index::TableIndex index_;
  std::optional<std::int64_t> loaded_;  // the counter value index_ reflects; none: refresh
  // The counter value of the last snapshot that index_ was read or caught up from; none: read
  // the whole table. Rows stamped above it (own writes since, and read marks that move no
  // counter) are read again at the next refresh; own writes patched in never move it, so a
  // refresh gives exactly what reading the whole table would.
  std::optional<std::int64_t> synced_;
  bool whole_reloads_ = false;
  // The index that the last reload replaced, being freed on a thread of its own; guarded by
  // lock_. At most one is pending, and the destructor waits for it.
  std::future<void> freeing_;
};

// Every row of `table` ("memories" or "projects") read and decoded on `connection`: null
// document "", metadata parsed (text that is not an object gives {}), vector decoded or none.
std::vector<vault::index::Row> read_rows(sqlite::Connection& connection, std::string_view table);

}  // namespace olmex::store
