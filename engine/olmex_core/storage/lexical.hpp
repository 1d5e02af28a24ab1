#pragma once
// The lexical side of memory search: normalisation of a text into French lexical tokens (lower
// case, accents removed, stop words dropped, Snowball French stems) and BM25, an incremental
// BM25 index with OR semantics over those tokens.
//
// Inside olmex::vault, olmex::text (code-point helpers) must be named in full: this namespace
// shadows it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace olmex::vault::text {

// `s` after compatibility decomposition (NFKD) with every combining mark (canonical combining
// class other than 0) removed. Invalid UTF-8 becomes U+FFFD first.
std::string unaccent(std::string_view s);

// The lexical tokens of `text`, in text order, repeats included: the text lower-cased, accents
// removed, cut into maximal runs of a-z and 0-9, stop words dropped, each word replaced by its
// French stem. A missing text is passed as "". Safe from any thread; throws what stop_words()
// throws.
std::vector<std::string> tokens(std::string_view text);

// The process-wide cache of stems that tokens() goes through holds at most this many words, and
// at most this many bytes of them (a word whose entry alone is larger is stemmed every time).
inline constexpr std::size_t STEM_CACHE_WORDS = 200'000;
inline constexpr std::size_t STEM_CACHE_BYTES = 32 * 1024 * 1024;

// What the stem cache holds now: words, and the bytes counted against STEM_CACHE_BYTES.
struct StemCacheSize {
  std::size_t words = 0;
  std::size_t bytes = 0;
};
StemCacheSize stem_cache_size();

using StopWords = std::unordered_set<std::string>;

// The stop-word file shipped with the engine: vault/data/french.stop beside the running
// executable, else under the installed engine's share/olmex/.
std::filesystem::path stop_words_path();

// Reads a stop-word file: UTF-8, one word a line; lines trimmed, blank lines skipped, each word
// lower-cased and unaccented. Throws std::runtime_error naming the file when it cannot be read.
StopWords read_stop_words(const std::filesystem::path& file);

// The process's stop-word set: read on first use from stop_words_path() (or from the file given
// to load_stop_words before). Throws std::runtime_error when that file is missing, at every use
// until it can be read; never falls back to an empty set. Safe from any thread.
const StopWords& stop_words();

// Makes `file` the process's stop-word set from now on (programs that ship the file elsewhere,
// tests). Throws as read_stop_words; the former set is kept. Sets handed out stay valid.
void load_stop_words(const std::filesystem::path& file);

// An incremental BM25 index of documents keyed by id, searched with OR semantics. Adding or
// removing a document touches only its own terms; a search scores only the documents that hold
// a query term. Not safe to share between threads: its owner serialises every call.
class BM25 {
 public:
  // One document of add_all: views into the caller's storage, read during the call only.
  struct Document {
    std::string_view id;
    std::string_view text;
  };
  // A test on a document id; a search keeps only the ids it accepts.
  using Allow = std::function<bool(const std::string& id)>;

  explicit BM25(double k1 = 1.2, double b = 0.75);
  ~BM25();
  BM25(BM25&&) noexcept;
  BM25& operator=(BM25&&) noexcept;
  BM25(const BM25&) = delete;
  BM25& operator=(const BM25&) = delete;

  // Indexes `text` under `id`, replacing the former text of that id. A text without any token
  // still counts as a document.
  void add(std::string_view id, std::string_view text);

  // The same as add on each document in order, with the texts tokenised on several threads;
  // for building the index of a whole table at once.
  void add_all(const std::vector<Document>& documents);

  // Texts tokenised ahead of adding them: the slow part of add_all. Making one reads no index,
  // so it may run on any thread while the index is in use, for instance while a table is still
  // being read.
  class Tokenised {
   public:
    Tokenised();
    ~Tokenised();
    Tokenised(Tokenised&&) noexcept;
    Tokenised& operator=(Tokenised&&) noexcept;
    // Number of texts.
    std::size_t size() const;

   private:
    friend class BM25;
    struct Batch;
    std::unique_ptr<Batch> batch_;
  };

  // The texts tokenised, in order. Safe from any thread; throws what stop_words() throws.
  static Tokenised tokenise(const std::vector<std::string_view>& texts);

  // The same as add on each document in order, the texts of the documents being those of
  // `parts` one after the other and `ids` their ids. Throws std::invalid_argument, changing
  // nothing, when the counts differ.
  void add_tokenised(const std::vector<std::string_view>& ids, const std::vector<Tokenised>& parts);

  // The same, the occurrence lists written on several threads when the index is empty and the
  // ids distinct: for loading a whole table. Otherwise it adds them as add_tokenised does.
  void load_tokenised(const std::vector<std::string_view>& ids, const std::vector<Tokenised>& parts);

  // Drops the document `id`; an absent id does nothing.
  void remove(std::string_view id);

  // The best `n` documents for `query` as (id, score) pairs, score descending, then id
  // ascending. Empty when the query has no token, the index no document, or n <= 0. With
  // `allow`, only the ids it accepts are returned; it is asked in rank order, only until n are
  // accepted, and never changes the scores (document counts always cover the whole index).
  // An exception from `allow` propagates.
  std::vector<std::pair<std::string, double>> search(std::string_view query, long long n,
                                                     const Allow& allow = {}) const;

  // Gives `visit` each distinct term of the document `id` once, its number and its stem (as
  // tokens() writes it), in no set order; nothing for an absent id. A read of the index only.
  // A term's number is below term_bound() and stays its own until the index next changes.
  void each_term(std::string_view id,
                 const std::function<void(std::uint32_t term, std::string_view stem)>& visit) const;
  // The number each_term gives the term `stem`; none when no document holds it.
  std::optional<std::uint32_t> term_number(std::string_view stem) const;
  // One more than the largest term number.
  std::uint32_t term_bound() const;

  // Number of documents.
  std::size_t size() const;

  // Bytes the index holds, estimated (for measuring).
  std::size_t footprint() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace olmex::vault::text
