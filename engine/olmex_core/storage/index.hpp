#pragma once
// The in-memory image of one table of memories or projects: every row with its text, metadata
// and vector, a BM25 index of the texts, and a lazily built matrix of normalised vectors for
// exact cosine search. Also a per-user cache of such images with idle and size limits.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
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

#include "olmex_core/base/config.hpp"
#include "olmex_core/base/json_text.hpp"
#include "olmex_core/storage/lexical.hpp"

namespace olmex::vault::index {

using Vector = std::vector<float>;

// One row as written to or read from the table. `meta` is the metadata as stored (list values
// still JSON text).
struct Row {
  std::string id;
  std::string document;
  Json meta = Json::object();
  std::optional<Vector> emb;

  // Size estimate: 2 bytes per character of the document, 4 per vector value, plus 512.
  std::size_t nbytes() const;
};

class TableIndex;
class TableLoad;

// An allocator whose new elements are left unset: the vector matrix grows right before its new
// rows are written, so zeroing them first would touch every page twice.
template <typename T>
struct Unset : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = Unset<U>;
  };
  Unset() = default;
  template <typename U>
  Unset(const Unset<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using Matrix = std::vector<float, Unset<float>>;

// Metadata keys whose values the index also holds typed, beside the packed metadata, so that
// the reads that filter, sort and group on them never decode a row.
enum class Column : std::uint8_t { project, type, archived, importance, updated_at, created_at };
inline constexpr std::size_t kColumns = 6;
// The metadata key of each column, and the column of a key (none for other keys).
std::string_view column_key(Column column);
std::optional<Column> column_named(std::string_view key);

// One row's value of a column, as stored. `text` views the index's copy and is valid as long as
// the RowRef it came from.
struct Cell {
  enum class Kind : std::uint8_t { absent, null, boolean, number, text, other };
  Kind kind = Kind::absent;
  bool flag = false;        // a boolean's value
  double number = 0;        // a number's value (integers converted)
  std::string_view text;    // a text's value
  // A text of the project or type column read through a row of `matching`: its number among
  // the column's distinct texts (equal texts, equal numbers; below TableIndex::text_codes), so
  // that a scan groups rows without hashing their texts. Otherwise kNoCode.
  static constexpr std::uint32_t kNoCode = 0xFFFFFFFF;
  std::uint32_t code = kNoCode;

  bool is_true() const { return kind == Kind::boolean && flag; }
};

// A row as the index holds it. Valid until the next upsert, remove, set_meta or destruction of
// its index. Used like a pointer: `ref->id()`, and null when nothing was found.
class RowRef {
 public:
  RowRef() = default;
  explicit operator bool() const { return index_ != nullptr; }
  bool operator==(std::nullptr_t) const { return index_ == nullptr; }
  bool operator==(const RowRef& other) const = default;
  const RowRef* operator->() const { return this; }

  std::string_view id() const;
  std::string_view document() const;
  // A decoded copy of the metadata, in its stored key order.
  Json meta() const;
  // A decoded copy of one metadata value; none when the key is absent. Cheaper than meta()
  // when a caller needs a single key of many rows.
  std::optional<Json> field(const std::string& key) const;
  // The row's value of a typed column, without decoding anything. Rows given by `matching`
  // read it from arrays in id order, which a scan reads in sequence.
  Cell cell(Column column) const;
  // Whether `where` (null or {}: always) lets the row through; throws what the filter throws.
  bool matches(const Json& where) const;
  bool has_vector() const;
  // The vector as the dense search reads it: divided by its norm (a zero vector stays zero).
  std::span<const float> normalised() const;
  // Size estimate of the row it stands for, as Row::nbytes.
  std::size_t nbytes() const;
  // A number that identifies the row within its index while it is valid.
  std::uint32_t slot() const { return slot_; }

 private:
  friend class TableIndex;
  friend class RowCopies;
  static constexpr std::uint32_t kNoPosition = 0xFFFFFFFF;
  RowRef(const TableIndex* index, std::uint32_t slot, std::uint32_t position = kNoPosition)
      : index_(index), slot_(slot), position_(position) {}
  std::string_view packed_meta() const;
  // The value as kept by slot, beside the packed metadata.
  Cell slot_cell(Column column) const;
  const TableIndex* index_ = nullptr;
  std::uint32_t slot_ = 0;
  std::uint32_t position_ = kNoPosition;  // place in the id order, when known
};

// Rows copied out of one index with the key names their metadata needs, so that they can be
// read after the index has changed and on another thread: a reader copies under its owner's
// lock and decodes after releasing it. Filling it reads the index (the owner serialises that);
// reading a filled one touches no index.
class RowCopies {
 public:
  // One copied row; valid as long as its RowCopies, which `add` must no longer change.
  class Copy {
   public:
    std::string_view id() const;
    std::string_view document() const;
    // A decoded copy of the metadata, as RowRef::meta gives it.
    Json meta() const;
    // The value under one metadata key, decoded as meta() decodes it; none when absent. Decodes
    // no other value: a reader that shows a few keys of each row skips building the whole map.
    std::optional<Json> field(std::string_view key) const;

   private:
    friend class RowCopies;
    Copy(const RowCopies* rows, std::size_t at) : rows_(rows), at_(at) {}
    const RowCopies* rows_;
    std::size_t at_;
  };

  // Copies the row's id, text and packed metadata; every row added comes from one index.
  void add(RowRef row);
  std::size_t size() const { return placed_.size(); }
  Copy operator[](std::size_t at) const { return Copy(this, at); }

 private:
  struct Placed {
    std::size_t offset = 0;  // of the id in bytes_, the text and the metadata following it
    std::uint32_t id_size = 0;
    std::uint32_t document_size = 0;
    std::uint32_t meta_size = 0;
  };
  std::string bytes_;
  std::vector<Placed> placed_;
  std::shared_ptr<const std::vector<std::string>> keys_;  // metadata key of each number
};

// A row of `dense`: the row and its cosine distance to the query.
using Scored = std::pair<RowRef, double>;

// A dense search whose filter keeps at most one row in this many (a project's memories) reads
// only those rows' vectors, on its own thread: a quarter of the matrix read by one thread costs
// less than the whole of it read by the pool.
inline constexpr std::size_t kGatheredShare = 4;

// The whole table in memory, held compactly: each row's id, text and metadata in one block
// (metadata keys numbered once per index, values in a binary form), each vector only once, as
// its normalised row of the search matrix. The stored vectors themselves are not kept: callers
// that need them read them from the table.
// Not safe to share between threads: its owner serialises every call.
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
  // The same, the rows' documents having been tokenised already, in order, in `texts` (the
  // slow part, done beforehand on any thread). Throws std::invalid_argument, changing nothing,
  // when `texts` do not hold one text per row.
  void upsert_all(std::vector<Row> rows, const std::vector<text::BM25::Tokenised>& texts);
  // Drops the row of that id; an absent id does nothing.
  void remove(std::string_view id);
  // Replaces the metadata of the row of that id (an absent id does nothing); the text index
  // and the vector matrix stay as they are.
  void set_meta(std::string_view id, const Json& meta);
  // Sets one member of the row's metadata (in its place when the key is there, else last) as
  // set_meta with the row's metadata so changed would; an absent id does nothing. A member
  // that no typed column reads leaves the columns as they are, only the bytes move.
  void set_member(std::string_view id, const std::string& key, const Json& value);

  // Throws olmex::ValueError when writing these (id, new vector or none) pairs would leave
  // vectors of two lengths in the index; rows not named keep their vectors.
  void check_vectors(const std::vector<std::pair<std::string_view, const Vector*>>& changes) const;

  RowRef find(std::string_view id) const;
  std::size_t size() const { return order_.size(); }
  // The length of the stored vectors (0 while none is stored).
  std::size_t dimension() const { return vector_count() ? dimension_ : 0; }

  // The rows whose metadata satisfies `where` (null or {}: every row), in ascending id order.
  // Throws what the where filter throws.
  // Filters over columns alone (texts, booleans and null compared with $eq, $ne, $in, and texts
  // with range operators, joined by $and and $or) are tested on the typed columns.
  std::vector<RowRef> matching(const Json& where) const;
  // Calls `visit` with each row that `matching` would return, in the same order, without
  // gathering them.
  void each_matching(const Json& where, const std::function<void(RowRef)>& visit) const;
  // How many numbers the texts of a column have taken (Cell::code is below it).
  std::uint32_t text_codes(Column column) const;

  // The head of a ranking on the typed columns: of the rows that `where` lets through, the `n`
  // with the largest keys, largest first, equal keys in ascending id order (as a stable sort of
  // `matching` would leave them), and how many rows `where` let through. One pass over the
  // column arrays that keeps only the head; throws what the where filter throws.
  struct Ranked {
    std::vector<RowRef> rows;
    std::size_t matched = 0;
  };
  // Keyed by the first of `columns` that holds a text other than "" (else ""), in byte order.
  Ranked latest(const Json& where, std::initializer_list<Column> columns, std::size_t n) const;
  // Keyed by the number the column holds, else by `otherwise`.
  Ranked largest(const Json& where, Column column, double otherwise, std::size_t n) const;
  // Of the rows that `where` lets through, the `n` keyed by the text that `column`, a date
  // column, holds (any other value counts as "") in byte order, largest first as in `latest`,
  // but equal keys in descending id order: newest first, the later id first among rows of one
  // date. Read from the end of the order `earliest` reads, on the same conditions, or (where a
  // row without the date might be among the n) by a scan.
  std::vector<RowRef> newest(const Json& where, Column column, std::size_t n) const;
  // Of the rows that `where` lets through, the `n` with the smallest keys, smallest first, equal
  // keys in ascending id order: keyed by the text that `column`, a date column, holds when that
  // text reads as itself once decoded (it opens with neither "[" nor white space); any other row,
  // and every row for another column or none, by `key(row)`, whose view must stay valid until the
  // call returns. Throws what the where filter throws.
  // While every row that the filter may let through is keyed by its column, and the filter is a
  // conjunction of tests on the typed columns, the rows are read in an order of that column the
  // writes keep, from the filter's bounds on it, until n pass: the cost follows the page.
  // Otherwise every row is read.
  std::vector<RowRef> earliest(const Json& where, std::optional<Column> column, std::size_t n,
                               const std::function<std::string_view(RowRef)>& key) const;

  // The rows that hold one value of the project or type column. The writes keep each group's
  // counts as they change the column, so that counting by value costs the number of values,
  // not of rows. Numbers form one group whatever their values, and so do lists and maps.
  struct ValueGroup {
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    Cell value;                // its kind; for a text, the text and its code
    std::size_t rows = 0;
    std::size_t archived = 0;  // of them, those whose archived value is true
    std::size_t dated = 0;     // of them, those whose updated_at is a text other than ""
    std::string_view latest;   // the largest of those updated_at texts in byte order, or ""
    // Positions in id order of the group's first row, first row not archived and first dated
    // row; kNone where there is none.
    std::size_t first = kNone;
    std::size_t first_live = kNone;
    std::size_t first_dated = kNone;
  };
  // One group per value of the column (project or type; another gives none) that some row
  // holds, in no promised order. Reads the rows in id order only until each group's first rows
  // are found. The views are valid until the next change of the index.
  std::vector<ValueGroup> value_groups(Column column) const;

  // The rows not archived that hold one value of the project or type column, in an order the
  // writes keep, so that a read that ranks or dates a few groups walks only their heads. A row's
  // freshness is its updated_at text when not "", else its created_at text, else "". Project
  // groups run freshest first; type groups by importance (a number, else kUnrankedImportance),
  // largest first, then freshest first; equal keys in ascending id order.
  static constexpr double kUnrankedImportance = 5;
  class LiveGroup {
   public:
    Cell value;  // as ValueGroup::value
    std::size_t size() const { return positions_.size(); }
    RowRef operator[](std::size_t at) const;

   private:
    friend class TableIndex;
    const TableIndex* index_ = nullptr;
    std::span<const std::uint32_t> positions_;
  };
  // One group per value of the column (project or type) that a row not archived holds, in no
  // promised order. None while some row's dates cannot be ordered so (a date other than a text
  // or null, a text longer than the index holds beside the rows or opening with "[" or white
  // space, a created_at later than its updated_at): the caller then reads the rows. The orders
  // are sorted at the first call after a large write; the groups are valid until the next change.
  std::optional<std::vector<LiveGroup>> live_groups(Column column) const;

  // The `n` rows nearest to `query` by cosine distance among those with a vector that satisfy
  // `where`, nearest first; equal distances in ascending id order. Rows are tested against the
  // filter in rank order only until n are found. Empty when n <= 0 or no row has a vector.
  // Throws olmex::ValueError when the query's length differs from the stored vectors'.
  std::vector<Scored> dense(std::span<const float> query, long long n, const Json& where) const;

  // The `n` best BM25 matches of `text` among the rows that satisfy `where`, best first.
  std::vector<RowRef> lexical(std::string_view text, long long n, const Json& where) const;

  // Gives `visit` each distinct lexical term of the row's text once, its number and its stem;
  // term numbers and their bound as text::BM25::each_term, term_number and term_bound give them.
  void each_term(RowRef row, const std::function<void(std::uint32_t term, std::string_view stem)>& visit) const {
    bm25_.each_term(row.id(), visit);
  }
  std::optional<std::uint32_t> term_number(std::string_view stem) const { return bm25_.term_number(stem); }
  std::uint32_t term_bound() const { return bm25_.term_bound(); }

  // Sum of the rows' size estimates.
  std::size_t nbytes() const;

  // What the index holds, in bytes, by part (for measuring).
  struct Footprint {
    std::size_t rows = 0;     // ids, texts and metadata blocks with their bookkeeping
    std::size_t vectors = 0;  // the search matrix
    std::size_t text_index = 0;  // estimated: BM25 postings and terms
  };
  Footprint footprint() const;

 private:
  friend class RowRef;
  friend class RowCopies;
  friend class TableLoad;
  struct Slot {
    std::uint64_t at = 0;  // of the id in blocks_, the document and packed metadata following it
    std::uint32_t id_size = 0;
    std::uint32_t document_size = 0;
    std::uint32_t meta_size = 0;
    std::int32_t matrix_row = -1;  // -1: no vector
    std::size_t size() const { return std::size_t{id_size} + document_size + meta_size; }
  };

  std::size_t vector_count() const { return matrix_slot_.size(); }
  std::string_view id_of(std::uint32_t slot) const;
  const char* block_of(std::uint32_t slot) const { return blocks_.data() + slots_[slot].at; }
  // Position in order_ of the first id not less than `id`.
  std::size_t lower_bound(std::string_view id) const;
  // Adds slots of ids not yet in order_ at their places.
  void insert_in_order(std::vector<std::uint32_t> fresh);
  // The same for slots given in ascending id order.
  void insert_sorted(const std::vector<std::uint32_t>& fresh);
  std::uint32_t new_slot();
  // Stores the rows' blocks and vectors (everything of upsert_all but the text index) and
  // returns the slot of each row, in order.
  std::vector<std::uint32_t> store_rows(const std::vector<Row>& rows);
  // Makes room in the row tables and the matrix for what `rows` add, exactly when the index
  // had none to spare; false when two of the rows have the same id.
  bool reserve_for(const std::vector<Row>& rows);
  // store_rows for rows of distinct ids, room made for them.
  std::vector<std::uint32_t> store_distinct_rows(const std::vector<Row>& rows);
  void fill(std::uint32_t slot, const Row& row);
  // The slot's block made anew from the row's id and text and the packed metadata: in the
  // room of its former block when it fits there, else at the end of blocks_.
  void write_block(std::uint32_t slot, const Row& row, const std::string& packed);
  // The slot's packed metadata replaced, its id and text kept, placed as write_block places.
  void write_meta(std::uint32_t slot, const std::string& packed);
  // Gives the slot room for a block of `size` bytes: its own when that fits, else new room at
  // the end of blocks_ where the first `kept` bytes of the former block are copied. Returns the
  // bytes given up, for loosen_blocks once the block is written.
  std::size_t place_block(std::uint32_t slot, std::size_t size, std::size_t kept);
  // Gives up the bytes of blocks_ from `at` on that no block holds any more; once they make
  // more than a quarter of it, the blocks are moved together (all their views change).
  void loosen_blocks(std::size_t bytes);
  void compact_blocks();
  void set_vector(std::uint32_t slot, const std::optional<Vector>& vector);
  // Gives the slot a matrix row for a vector of `length` values (keeping the row it has), or
  // with none takes its row away, the last row taking its place.
  void place_vector(std::uint32_t slot, std::optional<std::size_t> length);
  // Writes `vector`, normalised, into the slot's matrix row.
  void write_normalised(std::uint32_t slot, const Vector& vector);
  void drop_slot(std::uint32_t slot);
  // The metadata in its binary form. Numbers the keys it meets for the first time; with every
  // key numbered already it only reads the index, and may run on several threads at once.
  std::string pack(const Json& meta);
  // Gives `key` the next number.
  std::unordered_map<std::string, std::uint32_t>::iterator number_key(const std::string& key);
  Json unpack(std::string_view packed) const;
  std::shared_ptr<const std::vector<std::string>> key_names() const;
  // The typed columns of the slot read again from its packed metadata.
  void index_cells(std::uint32_t slot);
  // The slot's own typed columns (reads nothing shared with other slots' but the key table).
  void read_cells(std::uint32_t slot);
  // The id-ordered columns of a slot in the id order made to follow its typed columns.
  void refresh_columns(std::uint32_t slot);

  // A column's value as kept per slot: a number or a text as the place of its value in the
  // packed metadata, read from there when asked.
  struct StoredCell {
    std::uint32_t offset = 0;
    Cell::Kind kind = Cell::Kind::absent;
    bool flag = false;
  };

  // The rows' blocks (id, document and packed metadata, back to back) one after the other,
  // found through their slots; `loose_bytes_` of them belong to no row any more.
  std::vector<char, Unset<char>> blocks_;
  std::size_t loose_bytes_ = 0;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_slots_;
  std::vector<std::uint32_t> order_;  // live slots in ascending id order
  std::vector<std::string> keys_;     // metadata key of each number
  // A copy of keys_ for RowCopies, made at the first copy after a key was numbered.
  mutable std::shared_ptr<const std::vector<std::string>> shared_keys_;
  std::unordered_map<std::string, std::uint32_t> key_numbers_;
  text::BM25 bm25_;
  std::size_t dimension_ = 0;         // length of the vectors, while any is stored
  Matrix matrix_;                     // normalised vectors, dimension_ values a row
  std::vector<std::uint32_t> matrix_slot_;  // the slot of each matrix row
  std::vector<std::int8_t> column_of_key_;  // by key number: its column, or -1
  std::vector<std::array<StoredCell, kColumns>> cells_;  // by slot

  // The distinct texts of a column, each numbered while some row holds it.
  struct Dictionary {
    std::deque<std::string> texts;  // by number; a deque, so that the views below stay put
    std::vector<std::uint32_t> uses;
    std::vector<std::uint32_t> unused;  // numbers free for another text
    std::unordered_map<std::string_view, std::uint32_t> numbers;

    std::uint32_t acquire(std::string_view text);
    void release(std::uint32_t number);
    std::optional<std::uint32_t> find(std::string_view text) const;
  };
  // A date column's text held in the array itself, when it fits.
  struct InlineText {
    static constexpr std::size_t kRoom = 32;
    static constexpr std::uint8_t kLong = 0xFF;  // longer: read by slot
    std::array<char, kRoom> bytes{};
    std::uint8_t size = 0;
    // For a text held inline (not kLong).
    std::string_view text() const { return {bytes.data(), size}; }
    bool operator==(const InlineText& other) const { return text() == other.text(); }
  };
  // The typed columns in id order (entry p: the row order_[p]), so that scans read each column
  // in sequence instead of jumping between slots. Per column a code: the value's kind, or for a
  // text of a column with a dictionary, its number there plus kFirstText. The importance
  // column's numbers and the date columns' texts are held beside.
  struct ColumnArrays {
    std::array<std::vector<std::uint32_t>, kColumns> codes;
    std::vector<double> importance;
    std::array<std::vector<InlineText>, 2> dates;  // updated_at, created_at
    std::array<Dictionary, 2> dictionaries;         // project, type
  };
  ColumnArrays columns_;

  // A slot's typed values as the column arrays hold them (taking dictionary numbers), written
  // at `position` of the arrays (which already have an entry there).
  void put_columns(std::size_t position, std::uint32_t slot);
  // Gives back the dictionary numbers of the entry at `position`.
  void release_columns(std::size_t position);
  // Opens entries for new slots at `places` (ascending positions of the arrays before the
  // change, as insert_in_order computes them) and fills them.
  void spread_columns(const std::vector<std::size_t>& places, const std::vector<std::uint32_t>& fresh);
  void erase_columns(std::size_t position);
  // The position of the slot in the id order, when it is there.
  std::optional<std::size_t> position_of(std::uint32_t slot) const;
  // The updated_at text at `position` as the arrays hold it: none when the row has no text
  // there, an empty view with `long_text` set when it is too long to be held inline.
  std::optional<std::string_view> held_date(Column column, std::size_t position, bool* long_text = nullptr) const;
  // Calls `visit` with the positions in id order (a span of them at a time, ascending) of the
  // rows that `where` lets through: the rows each_matching visits.
  template <typename Visit>
  void each_passing(const Json& where, const Visit& visit) const;
  // `where` compiled as a filter over the typed columns, its tests of codes bound to the column
  // arrays; none when only the general evaluation reads it. (`Filter`: the compiled form, which
  // only the .cpp knows.)
  template <typename Filter>
  std::optional<Filter> column_filter(const Json& where) const;
  // The most rows that the compiled `filter` can let through, as the dictionaries count them;
  // the whole table where its codes do not tell.
  template <typename Filter>
  std::size_t most_passing(const Filter& filter) const;
  // The matrix rows, in id order, of the rows with a vector that `where` lets through, when a
  // filter over the typed columns keeps them to one row in kGatheredShare at most; none
  // otherwise (the dense pass then reads the whole matrix).
  std::optional<std::vector<std::uint32_t>> few_vector_rows(const Json& where) const;
  // The ranking of `latest` and `largest`, `key_at(position)` giving a row's key.
  template <typename Key>
  Ranked ranked(const Json& where, std::size_t n, const Key& key_at) const;
  // The rows of `latest` keyed by two date columns, read from the newest end of their kept
  // orders until the page is full; none when the orders cannot answer for `where` (see
  // date_run) or a row they do not hold, one without either date, may belong to the page.
  std::optional<std::vector<RowRef>> latest_in_orders(const Json& where, Column first, Column second,
                                                      std::size_t n) const;
  // How many rows `where` lets through; a conjunction of tests of codes counts on the column
  // arrays alone.
  std::size_t passing_count(const Json& where) const;

  // What the writes keep per code of the project and type columns (see ValueGroup).
  struct CodeTally {
    std::uint32_t rows = 0;
    std::uint32_t archived = 0;
    std::uint32_t dated = 0;
    std::string latest;  // meaningful while not stale
    bool stale = false;  // a row that may have held `latest` left: read again when asked
  };
  // Counts the entry of `slot` at `position` in (its arrays written), or out (before they change).
  void count_in(std::size_t position, std::uint32_t slot);
  void count_out(std::size_t position);
  // The latest dates of stale tallies read again from the rows.
  void refresh_latest(std::size_t dictionary) const;
  mutable std::array<std::vector<CodeTally>, 2> tallies_;  // by dictionary column, by code

  // The orders of live_groups: per dictionary column, per code of the column arrays, the
  // positions of the group's rows. Kept by the writes once sorted; a write of many rows drops
  // them, sorting anew at the next read costing less than placing each row.
  struct LiveOrders {
    bool sorted = false;
    std::size_t unordered = 0;  // rows whose dates keep live_groups from answering (always kept)
    std::array<std::vector<std::vector<std::uint32_t>>, 2> positions;
  };
  // What places a row in the orders, copied before a rewrite changes its arrays.
  struct LiveKey {
    bool listed = false;  // not archived, and its dates can be ordered
    std::array<std::uint32_t, 2> codes{};  // project, type
    double importance = 0;
    std::string freshness;
  };
  static constexpr std::size_t kMostRowsPlaced = 256;
  bool orderable(std::size_t position) const;
  std::string_view freshness_at(std::size_t position) const;
  double importance_at(std::size_t position) const;
  LiveKey live_key(std::size_t position) const;
  // Whether the row at `position` runs before the row of `key` in the order of a dictionary
  // column; the row of `key` itself does not (its arrays may already hold its next values).
  bool runs_before(std::size_t dictionary, std::uint32_t position, const LiveKey& key, std::uint32_t at) const;
  void sort_live_orders() const;
  void drop_live_orders();
  void place_live(std::size_t position);
  void unplace_live(std::uint32_t position, const LiveKey& key);
  // Moves the row at `position` to where its new arrays place it, `before` its former key.
  void replace_live(std::size_t position, const LiveKey& before);
  // The value of a group as ValueGroup::value gives it.
  Cell group_value(std::size_t dictionary, std::uint32_t code) const;
  mutable LiveOrders live_;

  // Every order of positions the writes keep now (the live groups' and the dates').
  std::vector<std::vector<std::uint32_t>*> kept_orders();

  // The orders of earliest: per date column (updated_at, created_at), the positions of the rows
  // whose date is a text held inline that reads as itself, by that text, then by position.
  // Sorted at the first read of a column after a large write, then kept by the writes.
  struct DateOrders {
    std::array<bool, 2> sorted{};
    std::array<std::size_t, 2> missing{};  // rows without the date, or null there (always kept)
    std::array<std::size_t, 2> unkeyed{};  // rows with another date the order cannot hold (always kept)
    std::array<std::vector<std::uint32_t>, 2> positions;
  };
  // The text that keys the row at `position` in the order of a date column, if any.
  std::optional<std::string_view> date_key(std::size_t dates, std::size_t position) const;
  // Counts the row at `position` in or out of the date orders' tallies.
  void count_dates(std::size_t position, bool in);
  void sort_date_order(std::size_t dates) const;
  void drop_date_orders();
  // Adds the row at `position` to the sorted orders it has a key in.
  void place_dated(std::size_t position);
  // The keys of the row at `position` in the sorted orders, copied before a rewrite changes its
  // arrays (none where it has none, or the order is not sorted).
  using DateKeys = std::array<std::optional<InlineText>, 2>;
  DateKeys date_keys(std::size_t position) const;
  // Takes the row at `position`, of those keys, out of the sorted orders.
  void unplace_dated(std::uint32_t position, const DateKeys& keys);
  mutable DateOrders dated_;
  // Fills `run` with the run of a date column's order that `where` may let through and its
  // tests, sorting the order first if need be; false when the order cannot answer for `where`:
  // not a conjunction of tests on the typed columns, or a date there the order cannot hold.
  // (Filled in place: its tests point into its compiled filter.)
  struct DateRun;
  bool date_run(const Json& where, Column column, DateRun& run) const;
  // Whether the row at `position` of the run passes `where`.
  bool passes(const DateRun& run, const Json& where, std::uint32_t position) const;
};

// A whole table read into a new index: its rows are handed over in batches as they are read,
// each batch is prepared (metadata packed, vector normalised into its matrix row, text
// tokenised) on any thread while later rows are read, and the index is then put together at
// once. The table may be read in several runs of consecutive rows at once, each on a thread of
// its own. The index is the one that upsert_all of the same rows, decoded, would build; its row
// tables and matrix are sized from the row count given first, so nothing grows as rows come in
// and nothing is left to spare.
class TableLoad {
 public:
  // Consecutive rows of the table, added on one thread in table order.
  class Run {
   private:
    friend class TableLoad;
    explicit Run(std::size_t first_row) : first_row_(first_row) {}
    std::size_t first_row_;  // rows of the table before the run's first
    std::size_t added_ = 0;
    std::size_t vectors_ = 0;
    std::size_t largest_batch_ = 0;  // bytes of the run's largest batch so far
  };

  // Rows as read, their columns side by side in one buffer, then prepared.
  class Batch {
   public:
    Batch();
    ~Batch();
    Batch(Batch&&) noexcept;
    Batch& operator=(Batch&&) noexcept;
    std::size_t size() const { return read_.size(); }

   private:
    friend class TableLoad;
    static constexpr std::int32_t kNoVector = -1;
    struct Read {
      std::size_t at = 0;  // of the id in bytes_, the text, metadata and vector following it
      std::uint32_t id_size = 0, document_size = 0, meta_size = 0, vector_size = 0;
      bool meta_null = false;
      std::int32_t matrix_row = kNoVector;
    };
    std::string bytes_;
    std::vector<Read> read_;
    // The rows' blocks (id, text and packed metadata, as the index keeps them) one after the
    // other, and the size of each row's packed metadata.
    std::string blocks_;
    std::vector<std::uint32_t> packed_sizes_;
    text::BM25::Tokenised texts_;
  };

  // For a table of `rows` rows whose first vector, in table order, holds `dimension` values
  // (0 when no row has one).
  TableLoad(std::size_t rows, std::size_t dimension);
  ~TableLoad();

  // The run whose first row has `first_row` rows of the table before it.
  Run run(std::size_t first_row) const { return Run(first_row); }

  // Appends the run's next row to `batch`, a batch of that run's: `metadata` none for SQL
  // null, `vector` the stored vector's bytes (little-endian floats) or none. Safe beside the
  // adds of other runs. Throws olmex::ValueError, as upsert would, at a vector whose length
  // differs from the first one's, and std::length_error past the row count.
  void add(Run& run, Batch& batch, std::string_view id, std::string_view document,
           std::optional<std::string_view> metadata, std::optional<std::string_view> vector);
  // Prepares a batch whose rows are all added. Safe on any thread, for several batches at once,
  // beside add; throws what tokenising throws.
  void prepare(Batch& batch);
  // The index of every row added, the batches given in table order (a run's after those of the
  // runs before it), each prepared. A repeated id keeps its last row, as upsert_all keeps it.
  TableIndex finish(std::vector<Batch> batches) &&;

 private:
  // The number of a metadata key, numbering it on first use; safe on any thread.
  std::uint32_t number_key(const std::string& key);
  // Moves the vectors of `batches` (in table order) to the first rows of the matrix, in that
  // order, when rows without one, or runs that held fewer rows than room was left for, leave
  // gaps between them; returns how many there are.
  std::size_t close_matrix_gaps(std::vector<Batch>& batches);

  const std::size_t rows_;
  const std::size_t dimension_;
  // Room for a vector a row: a run's vectors follow each other from the row of its first row.
  Matrix matrix_;
  std::mutex keys_lock_;  // guards keys_ and key_numbers_
  std::vector<std::string> keys_;
  std::unordered_map<std::string, std::uint32_t> key_numbers_;
  // Buffers of prepared batches, for the next batches to read into: the rows' bytes then land
  // in memory already in use instead of pages new to the process.
  std::mutex spare_lock_;  // guards spare_
  std::vector<std::string> spare_;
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
