#include "olmex_core/storage/lexical.hpp"

#include <libstemmer.h>
#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "olmex_core/base/text.hpp"

namespace olmex::vault::text {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------
// Characters

constexpr utf8proc_int32_t kReplacement = 0xFFFD;

// Calls `emit` with each code point of the compatibility decomposition of `cp` (lower-cased
// first when asked) that is not a combining mark. Decomposing code points one by one and
// dropping the marks gives what a whole-text decomposition gives: canonical reordering only
// moves marks.
template <typename Emit>
void for_each_base(utf8proc_int32_t cp, bool lower, Emit&& emit) {
  if (lower) cp = utf8proc_tolower(cp);
  constexpr utf8proc_ssize_t kParts = 32;  // no character decomposes into more than 18
  utf8proc_int32_t parts[kParts];
  int last_boundclass = 0;
  const auto n = utf8proc_decompose_char(cp, parts, kParts, static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT),
                                         &last_boundclass);
  if (n < 0 || n > kParts) {  // not a character utf8proc knows: kept as it is
    emit(cp);
    return;
  }
  for (utf8proc_ssize_t i = 0; i < n; ++i) {
    if (utf8proc_get_property(parts[i])->combining_class == 0) emit(parts[i]);
  }
}

void append_utf8(utf8proc_int32_t cp, std::string& out) {
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool is_word_char(utf8proc_int32_t cp) { return (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9'); }

// What one code point becomes in the word stream: its lower-cased, unaccented form with every
// character outside a-z and 0-9 written as a space (a word break). Marks vanish, so "e" followed
// by a combining accent stays one letter.
std::string word_stream_form(utf8proc_int32_t cp) {
  std::string out;
  for_each_base(cp, true, [&](utf8proc_int32_t base) { out += is_word_char(base) ? static_cast<char>(base) : ' '; });
  return out;
}

// A word-stream form kept inline; forms that do not fit are computed on each use.
struct Form {
  static constexpr std::size_t kMax = 7;
  std::uint8_t length = 0;
  bool fits = true;
  char text[kMax] = {};
};

// The forms of every code point below this bound are computed once; the rest (rare scripts,
// full-width forms) on each use.
constexpr utf8proc_int32_t kFormTableSize = 0x3000;

const std::vector<Form>& form_table() {
  static const std::vector<Form> table = [] {
    std::vector<Form> forms(kFormTableSize);
    for (utf8proc_int32_t cp = 0; cp < kFormTableSize; ++cp) {
      const std::string form = word_stream_form(cp);
      Form& entry = forms[static_cast<std::size_t>(cp)];
      entry.fits = form.size() <= Form::kMax;
      entry.length = static_cast<std::uint8_t>(std::min(form.size(), Form::kMax));
      std::copy_n(form.begin(), entry.length, entry.text);
    }
    return forms;
  }();
  return table;
}

// Decodes the code point at text[i], advancing i; an invalid byte reads as U+FFFD.
utf8proc_int32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  // Two-byte sequences (Latin letters with accents) are decoded here, the rest by utf8proc.
  if (lead >= 0xC2 && lead < 0xE0 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
    const auto cp = static_cast<utf8proc_int32_t>(((lead & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
    i += 2;
    return cp;
  }
  utf8proc_int32_t cp = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                  static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
  if (n <= 0) {
    ++i;
    return kReplacement;
  }
  i += static_cast<std::size_t>(n);
  return cp;
}

// Calls `visit` with each code point of `s`; an invalid byte reads as U+FFFD.
template <typename Visit>
void for_each_code_point(std::string_view s, Visit&& visit) {
  for (std::size_t i = 0; i < s.size();) visit(next_code_point(s, i));
}

// Calls `on_word` with each maximal run of a-z and 0-9 of the lower-cased, unaccented `text`.
template <typename OnWord>
void for_each_word(std::string_view text, OnWord&& on_word) {
  const auto& forms = form_table();
  std::string word;
  const auto append_form = [&](std::string_view form) {
    for (char c : form) {
      if (c != ' ') {
        word += c;
      } else if (!word.empty()) {
        on_word(word);
        word.clear();
      }
    }
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      if (is_word_char(c)) {
        word += static_cast<char>(c);
      } else if (c >= 'A' && c <= 'Z') {
        word += static_cast<char>(c - 'A' + 'a');
      } else if (!word.empty()) {
        on_word(word);
        word.clear();
      }
      continue;
    }
    const utf8proc_int32_t cp = next_code_point(text, i);
    if (cp < kFormTableSize && forms[static_cast<std::size_t>(cp)].fits) {
      const Form& form = forms[static_cast<std::size_t>(cp)];
      append_form(std::string_view(form.text, form.length));
    } else {
      append_form(word_stream_form(cp));
    }
  }
  if (!word.empty()) on_word(word);
}

std::string lower_unaccent(std::string_view s) {
  std::string out;
  for_each_code_point(s, [&](utf8proc_int32_t cp) {
    for_each_base(cp, true, [&](utf8proc_int32_t base) { append_utf8(base, out); });
  });
  return out;
}

// ---------------------------------------------------------------------------------------------
// Stop words

std::mutex stop_words_mutex;                       // guards loading and replacing the set
std::atomic<const StopWords*> current_stop_words;  // never freed: references handed out stay valid

fs::path executable_dir() {
  std::error_code error;
  const auto exe = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::current_path() : exe.parent_path();
}

// ---------------------------------------------------------------------------------------------
// Stems

struct StemmerDeleter {
  void operator()(sb_stemmer* stemmer) const { sb_stemmer_delete(stemmer); }
};

// The calling thread's French stemmer, created on first use.
sb_stemmer& thread_stemmer() {
  thread_local std::unique_ptr<sb_stemmer, StemmerDeleter> stemmer;
  if (!stemmer) {
    stemmer.reset(sb_stemmer_new("french", "UTF_8"));
    if (!stemmer) throw std::runtime_error("Racinisation française indisponible");
  }
  return *stemmer;
}

std::string stem_uncached(std::string_view word) {
  auto& stemmer = thread_stemmer();
  const auto* out = sb_stemmer_stem(&stemmer, reinterpret_cast<const sb_symbol*>(word.data()),
                                    static_cast<int>(word.size()));
  if (out == nullptr) throw std::bad_alloc();
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(sb_stemmer_length(&stemmer)));
}

// Process-wide least-recently-used cache from word to stem, shared by every thread. It is cut
// into shards by word, each with its own lock, its own share of the capacity and its own
// recency order, so that threads tokenising at once seldom wait for each other. A shard keeps
// its entries in flat arrays (recency links as indexes, an open-addressing index), so that a
// lookup allocates nothing and touches little memory. Besides its count of words, each shard
// holds at most its share of STEM_CACHE_BYTES: a word is any run of letters and digits, so a
// text of codes or encoded data brings words of any length, and a cache bounded by words alone
// would keep whatever they add up to.
class StemCache {
 public:
  static constexpr std::size_t kCapacity = STEM_CACHE_WORDS;

  std::string stem(std::string_view word) {
    const std::size_t h = std::hash<std::string_view>{}(word);
    Shard& shard = shards_[(h >> 32) % kShards];  // the low bits place the word inside its shard
    {
      std::lock_guard lock(shard.mutex);
      if (const auto e = shard.find(word, h); e != kNone) {
        shard.touch(e);
        return shard.entries[e].stem;
      }
    }
    std::string stem = stem_uncached(word);  // outside the lock: stemming is the slow part
    if (Shard::entry_bytes(word.size(), stem.size()) > Shard::kBytes) return stem;
    std::lock_guard lock(shard.mutex);
    if (shard.find(word, h) == kNone) shard.insert(word, stem, h);  // unless another thread did
    return stem;
  }

  StemCacheSize size() {
    StemCacheSize total;
    for (Shard& shard : shards_) {
      std::lock_guard lock(shard.mutex);
      total.words += shard.entries.size() - shard.unused.size();
      total.bytes += shard.bytes;
    }
    return total;
  }

 private:
  static constexpr std::size_t kShards = 128;
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // Shards sit on cache lines of their own: threads locking neighbouring shards do not slow
  // each other down.
  struct alignas(64) Shard {
    static constexpr std::size_t kEntries = kCapacity / kShards;
    static constexpr std::size_t kBytes = STEM_CACHE_BYTES / kShards;
    static constexpr std::size_t kSlots = 4096;  // a power of two, over twice kEntries
    static_assert(kSlots >= 2 * kEntries);

    struct Entry {
      std::string word;
      std::string stem;
    };

    // What one entry holds: its place in the arrays and the texts' own storage.
    static std::size_t entry_bytes(std::size_t word, std::size_t stem) {
      constexpr std::size_t kInline = std::string().capacity();
      const auto text = [&](std::size_t n) { return n > kInline ? n + 1 : 0; };
      return sizeof(Entry) + 3 * sizeof(std::uint32_t) + text(word) + text(stem);
    }

    std::mutex mutex;  // guards everything below
    std::vector<Entry> entries;
    std::vector<std::uint32_t> unused;  // entries evicted for bytes, free for the next words
    std::size_t bytes = 0;              // entry_bytes of every entry in use
    std::vector<std::uint32_t> hashes;      // per entry: the low bits of its word's hash
    std::vector<std::uint32_t> newer, older;  // recency links, kNone at the ends
    std::uint32_t newest = kNone, oldest = kNone;
    std::vector<std::uint32_t> slots;  // linear probing; entry number + 1, 0 for an empty slot

    std::uint32_t find(std::string_view word, std::size_t h) const {
      if (slots.empty()) return kNone;
      for (std::size_t i = h & (kSlots - 1);; i = (i + 1) & (kSlots - 1)) {
        if (slots[i] == 0) return kNone;
        const std::uint32_t e = slots[i] - 1;
        if (hashes[e] == static_cast<std::uint32_t>(h) && entries[e].word == word) return e;
      }
    }

    void unlink(std::uint32_t e) {
      (newer[e] == kNone ? newest : older[newer[e]]) = older[e];
      (older[e] == kNone ? oldest : newer[older[e]]) = newer[e];
    }

    void link_newest(std::uint32_t e) {
      newer[e] = kNone;
      older[e] = newest;
      (newest == kNone ? oldest : newer[newest]) = e;
      newest = e;
    }

    void touch(std::uint32_t e) {
      if (e == newest) return;
      unlink(e);
      link_newest(e);
    }

    // Empties the slot of entry `e`, moving later entries of its probe run back so that every
    // entry stays reachable from its home slot.
    void drop_slot(std::uint32_t e) {
      std::size_t hole = hashes[e] & (kSlots - 1);
      while (slots[hole] != e + 1) hole = (hole + 1) & (kSlots - 1);
      for (std::size_t j = (hole + 1) & (kSlots - 1); slots[j] != 0; j = (j + 1) & (kSlots - 1)) {
        const std::size_t home = hashes[slots[j] - 1] & (kSlots - 1);
        // The entry at j may fill the hole unless its home lies cyclically in (hole, j].
        const bool stays = hole < j ? (home > hole && home <= j) : (home > hole || home <= j);
        if (!stays) {
          slots[hole] = slots[j];
          hole = j;
        }
      }
      slots[hole] = 0;
    }

    // Takes entry `e` out of the index and the recency order; its texts' storage goes with it.
    void evict(std::uint32_t e) {
      drop_slot(e);
      unlink(e);
      bytes -= entry_bytes(entries[e].word.size(), entries[e].stem.size());
      entries[e] = Entry{};
    }

    // `word` must not be present, and its entry must fit kBytes on its own.
    void insert(std::string_view word, const std::string& stem, std::size_t h) {
      if (slots.empty()) slots.assign(kSlots, 0);
      const std::size_t needed = entry_bytes(word.size(), stem.size());
      while (oldest != kNone && bytes + needed > kBytes) {  // the least recently used make room
        const std::uint32_t gone = oldest;
        evict(gone);
        unused.push_back(gone);
      }
      std::uint32_t e;
      if (!unused.empty()) {
        e = unused.back();
        unused.pop_back();
      } else if (entries.size() < kEntries) {
        e = static_cast<std::uint32_t>(entries.size());
        entries.emplace_back();
        hashes.push_back(0);
        newer.push_back(kNone);
        older.push_back(kNone);
      } else {
        e = oldest;
        evict(e);
      }
      entries[e] = Entry{std::string(word), stem};
      bytes += needed;
      hashes[e] = static_cast<std::uint32_t>(h);
      std::size_t i = h & (kSlots - 1);
      while (slots[i] != 0) i = (i + 1) & (kSlots - 1);
      slots[i] = e + 1;
      link_newest(e);
    }
  };
  Shard shards_[kShards];
};

StemCache& stem_cache() {
  static StemCache cache;
  return cache;
}

}  // namespace

StemCacheSize stem_cache_size() { return stem_cache().size(); }

std::string unaccent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for_each_code_point(s, [&](utf8proc_int32_t cp) {
    for_each_base(cp, false, [&](utf8proc_int32_t base) { append_utf8(base, out); });
  });
  return out;
}

std::vector<std::string> tokens(std::string_view text) {
  const StopWords& stops = stop_words();
  std::vector<std::string> out;
  for_each_word(text, [&](const std::string& word) {
    if (!stops.contains(word)) out.push_back(stem_cache().stem(word));
  });
  return out;
}

fs::path stop_words_path() { return executable_dir() / "vault" / "data" / "french.stop"; }

StopWords read_stop_words(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("Liste de mots vides introuvable : " + file.string());
  StopWords words;
  std::string line;
  while (std::getline(in, line)) {
    const auto word = olmex::text::trim(line);
    if (!word.empty()) words.insert(lower_unaccent(word));
  }
  if (in.bad()) throw std::runtime_error("Liste de mots vides illisible : " + file.string());
  return words;
}

const StopWords& stop_words() {
  if (const auto* words = current_stop_words.load(std::memory_order_acquire)) return *words;
  std::lock_guard lock(stop_words_mutex);
  if (const auto* words = current_stop_words.load(std::memory_order_acquire)) return *words;
  const auto* words = new StopWords(read_stop_words(stop_words_path()));
  current_stop_words.store(words, std::memory_order_release);
  return *words;
}

void load_stop_words(const fs::path& file) {
  auto words = std::make_unique<StopWords>(read_stop_words(file));
  std::lock_guard lock(stop_words_mutex);
  current_stop_words.store(words.release(), std::memory_order_release);
}

// -----------------------------------------------------------------------------------------------
// BM25

namespace {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <typename Value>
using StringMap = std::unordered_map<std::string, Value, StringHash, std::equal_to<>>;

using Slot = std::uint32_t;
using TermId = std::uint32_t;

// One occurrence list entry: a document and how many times the term occurs in it.
struct Posting {
  Slot slot;
  std::uint32_t count;
};

// The terms of a run of documents, tokenised together: every distinct stem once, and for each
// document its distinct stems (as indexes into `stems`) with their counts.
struct TokenisedBatch {
  std::vector<std::string> stems;
  std::vector<std::uint32_t> term;    // per document, its distinct stems, flattened
  std::vector<std::uint32_t> count;   // parallel to term
  std::vector<std::size_t> offset;    // document d owns term[offset[d] .. offset[d + 1])
  std::vector<std::uint32_t> length;  // tokens per document
};

constexpr std::uint32_t kStopWord = UINT32_MAX;

// Map from word to a 32-bit value with open addressing. A word of up to 23 bytes (nearly every
// word) is held inside its slot, so that finding it costs one memory access: tokenising a table
// looks up every word of every text here.
class WordTable {
 public:
  WordTable() : slots_(64) {}

  // The value of `word`, or null when absent. Valid until the next insert.
  std::uint32_t* find(std::string_view word) {
    if (word.size() > kInline) {
      const auto it = long_words_.find(word);
      return it == long_words_.end() ? nullptr : &it->second;
    }
    Entry& entry = probe(word, hash(word));
    return entry.length == kEmpty ? nullptr : &entry.value;
  }

  // Adds `word`, which must be absent.
  void insert(std::string_view word, std::uint32_t value) {
    if (word.size() > kInline) {
      long_words_.emplace(word, value);
      return;
    }
    if ((used_ + 1) * 2 > slots_.size()) grow();
    const auto h = hash(word);
    Entry& entry = probe(word, h);
    entry.hash = static_cast<std::uint32_t>(h);
    entry.value = value;
    entry.length = static_cast<std::uint8_t>(word.size());
    std::copy(word.begin(), word.end(), entry.text);
    ++used_;
  }

 private:
  static constexpr std::size_t kInline = 23;
  static constexpr std::uint8_t kEmpty = 0xFF;

  struct Entry {
    std::uint32_t hash = 0;
    std::uint32_t value = 0;
    std::uint8_t length = kEmpty;
    char text[kInline];
  };

  static std::size_t hash(std::string_view word) { return std::hash<std::string_view>{}(word); }

  // The slot holding `word`, or the empty slot where it would go.
  Entry& probe(std::string_view word, std::size_t h) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      Entry& entry = slots_[i];
      if (entry.length == kEmpty) return entry;
      if (entry.hash == static_cast<std::uint32_t>(h) && entry.length == word.size() &&
          std::equal(word.begin(), word.end(), entry.text)) {
        return entry;
      }
    }
  }

  void grow() {
    std::vector<Entry> old(slots_.size() * 2);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Entry& entry : old) {
      if (entry.length == kEmpty) continue;
      std::size_t i = entry.hash & mask;
      while (slots_[i].length != kEmpty) i = (i + 1) & mask;
      slots_[i] = entry;
    }
  }

  std::vector<Entry> slots_;  // a power of two, at most half full
  std::size_t used_ = 0;
  StringMap<std::uint32_t> long_words_;
};

// Tokenises documents [first, last). Each distinct word is tested and stemmed once per batch,
// through the shared stem cache.
TokenisedBatch tokenise(const std::vector<BM25::Document>& docs, std::size_t first, std::size_t last,
                        const StopWords& stops) {
  TokenisedBatch batch;
  WordTable word_stem;   // word -> index into batch.stems, or kStopWord
  WordTable stem_index;  // stem -> index into batch.stems
  std::vector<std::uint32_t> doc_terms;
  batch.offset.push_back(0);
  for (std::size_t d = first; d < last; ++d) {
    doc_terms.clear();
    for_each_word(docs[d].text, [&](const std::string& word) {
      std::uint32_t index = kStopWord;
      if (const auto* known = word_stem.find(word)) {
        index = *known;
      } else {
        if (!stops.contains(word)) {
          auto stem = stem_cache().stem(word);
          if (const auto* seen = stem_index.find(stem)) {
            index = *seen;
          } else {
            index = static_cast<std::uint32_t>(batch.stems.size());
            stem_index.insert(stem, index);
            batch.stems.push_back(std::move(stem));
          }
        }
        word_stem.insert(word, index);
      }
      if (index != kStopWord) doc_terms.push_back(index);
    });
    batch.length.push_back(static_cast<std::uint32_t>(doc_terms.size()));
    std::sort(doc_terms.begin(), doc_terms.end());
    for (std::size_t i = 0; i < doc_terms.size();) {
      std::size_t j = i;
      while (j < doc_terms.size() && doc_terms[j] == doc_terms[i]) ++j;
      batch.term.push_back(doc_terms[i]);
      batch.count.push_back(static_cast<std::uint32_t>(j - i));
      i = j;
    }
    batch.offset.push_back(batch.term.size());
  }
  return batch;
}

// Room for `extra` more elements in `v`, growing it at least twofold: adding one document at a
// time stays linear.
template <typename Vector>
void make_room(Vector& v, std::size_t extra) {
  if (v.capacity() - v.size() < extra) v.reserve(std::max(v.size() + extra, 2 * v.capacity()));
}

// Below this many documents per thread, tokenising on more threads does not pay.
constexpr std::size_t kDocumentsPerThread = 4096;
// More threads save little time (tokenising waits on memory) and leave the allocator holding
// far more memory once they are gone: eight doubled the resident size of a 100,000-document
// index, four did not.
constexpr unsigned kMaxThreads = 4;

std::vector<TokenisedBatch> tokenise_all(const std::vector<BM25::Document>& docs) {
  const StopWords& stops = stop_words();  // a missing list fails here, on the caller's thread
  // Asked once: it costs system calls, and one document is added at a time after each write.
  static const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t threads =
      std::clamp<std::size_t>(docs.size() / kDocumentsPerThread, 1, std::min(hardware, kMaxThreads));
  std::vector<TokenisedBatch> batches(threads);
  if (threads == 1) {
    batches[0] = tokenise(docs, 0, docs.size(), stops);
    return batches;
  }
  std::vector<std::exception_ptr> errors(threads);
  std::vector<std::thread> workers;
  const std::size_t per = (docs.size() + threads - 1) / threads;
  const auto work = [&](std::size_t t) {
    try {
      const std::size_t first = std::min(docs.size(), t * per);
      batches[t] = tokenise(docs, first, std::min(docs.size(), first + per), stops);
    } catch (...) {
      errors[t] = std::current_exception();
    }
  };
  // The calling thread takes the first batch; a thread that cannot start leaves its batch to it.
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      workers.emplace_back(work, t);
    } catch (const std::system_error&) {
      work(t);
    }
  }
  work(0);
  for (auto& worker : workers) worker.join();
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  return batches;
}

}  // namespace

// Documents live in slots numbered in order of addition, so every occurrence list stays sorted
// by slot: appending keeps it sorted and removal finds its entry by binary search. Slots of
// removed documents are reclaimed by renumbering once they outnumber the live ones.
struct BM25::Impl {
  double k1;
  double b;

  StringMap<Slot> slot_of;                     // document id -> slot
  std::vector<const std::string*> id_of;       // slot -> id (key of slot_of), null when free
  std::vector<std::uint32_t> length_of;        // slot -> number of tokens
  std::vector<std::vector<TermId>> terms_of;   // slot -> its distinct terms
  std::size_t documents = 0;
  std::uint64_t total = 0;

  StringMap<TermId> term_of;                   // stem -> term
  std::vector<const std::string*> stem_of;     // term -> stem (key of term_of), null when free
  std::vector<std::vector<Posting>> postings;  // term -> documents holding it, by slot
  std::vector<TermId> free_terms;

  mutable std::vector<double> score;  // search scratch, one per slot, zero between searches

  TermId intern(const std::string& stem) {
    const auto [it, added] = term_of.try_emplace(stem, 0);
    if (added) {
      if (free_terms.empty()) {
        it->second = static_cast<TermId>(postings.size());
        postings.emplace_back();
        stem_of.push_back(&it->first);
      } else {
        it->second = free_terms.back();
        free_terms.pop_back();
        stem_of[it->second] = &it->first;
      }
    }
    return it->second;
  }

  // Frees the terms of `emptied` that still have no document.
  void release(const std::vector<TermId>& emptied) {
    for (const TermId term : emptied) {
      if (stem_of[term] == nullptr || !postings[term].empty()) continue;
      postings[term].shrink_to_fit();
      term_of.erase(term_of.find(*stem_of[term]));
      stem_of[term] = nullptr;
      free_terms.push_back(term);
    }
  }

  void remove(std::string_view id) {
    std::vector<TermId> emptied;
    erase(id, emptied);
    release(emptied);
  }

  void insert(std::string_view id, const TokenisedBatch& batch, std::size_t d, const std::vector<TermId>& global,
              std::vector<TermId>& emptied) {
    erase(id, emptied);
    const auto slot = static_cast<Slot>(id_of.size());
    const auto it = slot_of.emplace(std::string(id), slot).first;
    id_of.push_back(&it->first);
    length_of.push_back(batch.length[d]);
    auto& terms = terms_of.emplace_back();
    terms.reserve(batch.offset[d + 1] - batch.offset[d]);
    for (std::size_t i = batch.offset[d]; i < batch.offset[d + 1]; ++i) {
      const TermId term = global[batch.term[i]];
      terms.push_back(term);
      postings[term].push_back({slot, batch.count[i]});
    }
    ++documents;
    total += batch.length[d];
  }

  // Drops the document `id`; the terms it leaves without documents are appended to `emptied`
  // and stay interned until release() frees them.
  void erase(std::string_view id, std::vector<TermId>& emptied) {
    const auto it = slot_of.find(id);
    if (it == slot_of.end()) return;
    const Slot slot = it->second;
    for (const TermId term : terms_of[slot]) {
      auto& list = postings[term];
      const auto at = std::lower_bound(list.begin(), list.end(), slot,
                                       [](const Posting& p, Slot s) { return p.slot < s; });
      list.erase(at);
      if (list.empty()) emptied.push_back(term);
    }
    total -= length_of[slot];
    --documents;
    std::vector<TermId>().swap(terms_of[slot]);
    id_of[slot] = nullptr;
    slot_of.erase(it);
    if (id_of.size() > 1024 && id_of.size() > 2 * documents) renumber();
  }

  // Gives the live documents the slots 0..documents-1, keeping their order.
  void renumber() {
    std::vector<Slot> new_slot(id_of.size(), 0);
    Slot next = 0;
    for (Slot s = 0; s < id_of.size(); ++s) {
      if (id_of[s] == nullptr) continue;
      new_slot[s] = next;
      // A document before the first free slot stays where it is: moving its terms onto
      // themselves would empty them.
      if (next != s) {
        id_of[next] = id_of[s];
        length_of[next] = length_of[s];
        terms_of[next] = std::move(terms_of[s]);
        slot_of.find(*id_of[next])->second = next;
      }
      ++next;
    }
    id_of.resize(next);
    length_of.resize(next);
    terms_of.resize(next);
    for (auto& list : postings) {
      for (auto& p : list) p.slot = new_slot[p.slot];
    }
    score.clear();
    score.shrink_to_fit();
  }

  void add_all(const std::vector<Document>& docs) {
    const auto batches = tokenise_all(docs);
    std::size_t d = 0;
    std::vector<TermId> global;
    // A replaced document may leave terms empty that a later document of the call fills again:
    // they are freed only at the end.
    std::vector<TermId> emptied;
    std::vector<std::size_t> occurrences;
    for (const auto& batch : batches) {
      global.clear();
      global.reserve(batch.stems.size());
      for (const auto& stem : batch.stems) global.push_back(intern(stem));
      // Each occurrence list grows once per batch rather than step by step.
      occurrences.assign(batch.stems.size(), 0);
      for (const auto local : batch.term) ++occurrences[local];
      for (std::size_t k = 0; k < global.size(); ++k) make_room(postings[global[k]], occurrences[k]);
      const std::size_t count = batch.length.size();
      make_room(id_of, count);
      make_room(length_of, count);
      make_room(terms_of, count);
      if (slot_of.size() + count > slot_of.bucket_count()) slot_of.reserve(std::max(slot_of.size() + count, 2 * slot_of.size()));
      for (std::size_t i = 0; i < count; ++i, ++d) insert(docs[d].id, batch, i, global, emptied);
    }
    release(emptied);
  }
};

BM25::BM25(double k1, double b) : impl_(std::make_unique<Impl>()) {
  impl_->k1 = k1;
  impl_->b = b;
}
BM25::~BM25() = default;
BM25::BM25(BM25&&) noexcept = default;
BM25& BM25::operator=(BM25&&) noexcept = default;

void BM25::add(std::string_view id, std::string_view text) { impl_->add_all({Document{id, text}}); }

void BM25::add_all(const std::vector<Document>& documents) { impl_->add_all(documents); }

void BM25::remove(std::string_view id) { impl_->remove(id); }

std::size_t BM25::size() const { return impl_->documents; }

std::vector<std::pair<std::string, double>> BM25::search(std::string_view query, long long n,
                                                         const Allow& allow) const {
  const Impl& ix = *impl_;
  std::vector<std::pair<std::string, double>> result;
  if (n <= 0 || ix.documents == 0) return result;

  // Distinct query terms that the index holds, in order of first occurrence.
  std::vector<TermId> terms;
  for (const auto& token : tokens(query)) {
    const auto it = ix.term_of.find(token);
    if (it != ix.term_of.end() && std::find(terms.begin(), terms.end(), it->second) == terms.end()) {
      terms.push_back(it->second);
    }
  }
  if (terms.empty()) return result;

  const double N = static_cast<double>(ix.documents);
  const double average = static_cast<double>(ix.total) / N;
  auto& score = ix.score;
  if (score.size() < ix.id_of.size()) score.resize(ix.id_of.size(), 0.0);
  std::vector<Slot> touched;
  for (const TermId term : terms) {
    const auto& list = ix.postings[term];
    const double df = static_cast<double>(list.size());
    const double idf = std::log(1.0 + (N - df + 0.5) / (df + 0.5));
    for (const Posting& p : list) {
      const double f = p.count;
      const double dl = ix.length_of[p.slot];
      // Every contribution is positive, so a zero score marks a document not seen yet.
      if (score[p.slot] == 0.0) touched.push_back(p.slot);
      score[p.slot] += idf * f * (ix.k1 + 1.0) / (f + ix.k1 * (1.0 - ix.b + ix.b * dl / average));
    }
  }

  std::vector<std::pair<double, Slot>> ranked;
  ranked.reserve(touched.size());
  for (const Slot s : touched) {
    ranked.emplace_back(score[s], s);
    score[s] = 0.0;
  }
  // Result order: score descending, then id ascending.
  using Scored = std::pair<double, Slot>;
  const auto better = [&](const Scored& a, const Scored& b) {
    if (a.first != b.first) return a.first > b.first;
    return *ix.id_of[a.second] < *ix.id_of[b.second];
  };
  // The documents are walked in result order, a few at a time: each round selects the best
  // `room` of those after the last one walked, so that a search never sorts all candidates.
  const auto wanted = static_cast<std::size_t>(std::min<long long>(n, static_cast<long long>(ranked.size())));
  std::vector<Scored> round;
  std::optional<Scored> last;
  std::size_t room = wanted;
  while (result.size() < wanted) {
    round.clear();
    for (const Scored& candidate : ranked) {
      if (last && !better(*last, candidate)) continue;
      if (round.size() < room) {
        round.push_back(candidate);
        std::push_heap(round.begin(), round.end(), better);  // the worst kept on top
      } else if (better(candidate, round.front())) {
        std::pop_heap(round.begin(), round.end(), better);
        round.back() = candidate;
        std::push_heap(round.begin(), round.end(), better);
      }
    }
    if (round.empty()) break;
    std::sort_heap(round.begin(), round.end(), better);
    for (const auto& [value, slot] : round) {
      const std::string& id = *ix.id_of[slot];
      if (!allow || allow(id)) result.emplace_back(id, value);
      if (result.size() == wanted) break;
    }
    last = round.back();
    room *= 2;  // the filter turned some down: look further at once
  }
  return result;
}

}  // namespace olmex::vault::text
