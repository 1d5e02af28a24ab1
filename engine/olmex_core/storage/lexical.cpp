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
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "olmex_core/base/heap.hpp"
#include "olmex_core/base/parallel.hpp"
#include "olmex_core/base/part_pool.hpp"
#include "olmex_core/base/shipped_files.hpp"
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
// its entries in flat arrays (recency links as indexes, an open-addressing index) and their
// words and stems back to back in one buffer, so that a lookup allocates nothing and touches
// little memory, and an entry allocates nothing of its own: searches bring words the cache has
// not met all along, and a small block for each would stay scattered over the heap that the
// index grows in. Besides its count of words, each shard holds at most its share of
// STEM_CACHE_BYTES: a word is any run of letters and digits, so a text of codes or encoded data
// brings words of any length, and a cache bounded by words alone would keep whatever they add
// up to.
class StemCache {
 public:
  static constexpr std::size_t kCapacity = STEM_CACHE_WORDS;

  std::string stem(std::string_view word) {
    if (auto held = find(word)) return std::move(*held);
    std::string stem = stem_uncached(word);  // outside the lock: stemming is the slow part
    add(word, stem);
    return stem;
  }

  // The stem of `word` when the cache holds it (making it the most recently used).
  std::optional<std::string> find(std::string_view word) {
    const std::size_t h = std::hash<std::string_view>{}(word);
    Shard& shard = shard_of(h);
    std::lock_guard lock(shard.mutex);
    if (const auto e = shard.find(word, h); e != kNone) {
      shard.touch(e);
      return std::string(shard.stem(e));
    }
    return std::nullopt;
  }

  // Keeps `stem` as the stem of `word`, unless the cache holds the word already or the entry
  // alone is larger than a shard may hold.
  void add(std::string_view word, const std::string& stem) {
    if (Shard::entry_bytes(word.size(), stem.size()) > Shard::kBytes) return;
    const std::size_t h = std::hash<std::string_view>{}(word);
    Shard& shard = shard_of(h);
    std::lock_guard lock(shard.mutex);
    if (shard.find(word, h) == kNone) shard.insert(word, stem, h);  // unless another thread did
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
      std::uint32_t at = 0;         // of the word in `texts`, its stem right after it
      std::uint32_t word_size = 0;  // 0: no word (an entry evicted)
      std::uint32_t stem_size = 0;
      std::uint32_t hash = 0;       // the low bits of the word's hash
      std::uint32_t newer = kNone, older = kNone;  // recency links, kNone at the ends
    };

    // What one entry holds: its place in the arrays and its texts.
    static std::size_t entry_bytes(std::size_t word, std::size_t stem) { return sizeof(Entry) + word + stem; }

    std::mutex mutex;  // guards everything below
    std::vector<Entry> entries;
    std::vector<std::uint32_t> unused;  // entries evicted for bytes, free for the next words
    std::size_t bytes = 0;              // entry_bytes of every entry in use
    std::string texts;                  // every entry's word and stem
    std::size_t loose = 0;              // bytes of `texts` that evicted entries left
    std::uint32_t newest = kNone, oldest = kNone;
    std::vector<std::uint32_t> slots;  // linear probing; entry number + 1, 0 for an empty slot

    std::string_view word(std::uint32_t e) const { return {texts.data() + entries[e].at, entries[e].word_size}; }
    std::string_view stem(std::uint32_t e) const {
      return {texts.data() + entries[e].at + entries[e].word_size, entries[e].stem_size};
    }

    std::uint32_t find(std::string_view wanted, std::size_t h) const {
      if (slots.empty()) return kNone;
      for (std::size_t i = h & (kSlots - 1);; i = (i + 1) & (kSlots - 1)) {
        if (slots[i] == 0) return kNone;
        const std::uint32_t e = slots[i] - 1;
        if (entries[e].hash == static_cast<std::uint32_t>(h) && word(e) == wanted) return e;
      }
    }

    void unlink(std::uint32_t e) {
      Entry& entry = entries[e];
      (entry.newer == kNone ? newest : entries[entry.newer].older) = entry.older;
      (entry.older == kNone ? oldest : entries[entry.older].newer) = entry.newer;
    }

    void link_newest(std::uint32_t e) {
      entries[e].newer = kNone;
      entries[e].older = newest;
      (newest == kNone ? oldest : entries[newest].newer) = e;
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
      std::size_t hole = entries[e].hash & (kSlots - 1);
      while (slots[hole] != e + 1) hole = (hole + 1) & (kSlots - 1);
      for (std::size_t j = (hole + 1) & (kSlots - 1); slots[j] != 0; j = (j + 1) & (kSlots - 1)) {
        const std::size_t home = entries[slots[j] - 1].hash & (kSlots - 1);
        // The entry at j may fill the hole unless its home lies cyclically in (hole, j].
        const bool stays = hole < j ? (home > hole && home <= j) : (home > hole || home <= j);
        if (!stays) {
          slots[hole] = slots[j];
          hole = j;
        }
      }
      slots[hole] = 0;
    }

    // Takes entry `e` out of the index and the recency order; its texts become loose.
    void evict(std::uint32_t e) {
      drop_slot(e);
      unlink(e);
      Entry& entry = entries[e];
      bytes -= entry_bytes(entry.word_size, entry.stem_size);
      loose += entry.word_size + entry.stem_size;
      entry = Entry{};
    }

    // Writes the texts of the entries in use anew, leaving out the loose ones.
    void pack_texts() {
      std::string packed;
      packed.reserve(texts.size() - loose);
      for (Entry& entry : entries) {
        if (entry.word_size == 0) continue;
        const std::size_t at = packed.size();
        packed.append(texts, entry.at, std::size_t{entry.word_size} + entry.stem_size);
        entry.at = static_cast<std::uint32_t>(at);
      }
      texts.swap(packed);
      loose = 0;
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
      } else {
        e = oldest;
        evict(e);
      }
      // Loose texts are dropped once they make up a quarter of the buffer: each byte copied
      // then was preceded by at least a third of a byte evicted.
      if (loose * 4 > texts.size()) pack_texts();
      Entry& entry = entries[e];
      entry.at = static_cast<std::uint32_t>(texts.size());
      entry.word_size = static_cast<std::uint32_t>(word.size());
      entry.stem_size = static_cast<std::uint32_t>(stem.size());
      entry.hash = static_cast<std::uint32_t>(h);
      texts.append(word);
      texts.append(stem);
      bytes += needed;
      std::size_t i = h & (kSlots - 1);
      while (slots[i] != 0) i = (i + 1) & (kSlots - 1);
      slots[i] = e + 1;
      link_newest(e);
    }
  };
  Shard shards_[kShards];

  // The low bits of the hash place the word inside its shard.
  Shard& shard_of(std::size_t h) { return shards_[(h >> 32) % kShards]; }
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

fs::path stop_words_path() { return shipped::file(fs::path("vault") / "data" / "french.stop"); }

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

// One occurrence list entry: a document and how many times the term occurs in it, in one word:
// the slot in the high bits, the count in the low four, where kMany stands for "kMany or more"
// and the exact count is kept apart (a word seldom comes fifteen times in one text).
class Posting {
 public:
  static constexpr std::uint32_t kCountBits = 4;
  static constexpr std::uint32_t kMany = (1u << kCountBits) - 1;
  static constexpr Slot kMostSlots = UINT32_MAX >> kCountBits;  // slots 0 .. kMostSlots - 1

  Posting() = default;  // unset: room in a list, written before it is read
  Posting(Slot slot, std::uint32_t count) : bits_(slot << kCountBits | std::min(count, kMany)) {}
  Slot slot() const { return bits_ >> kCountBits; }
  // The count, or kMany when the exact count is kept apart.
  std::uint32_t short_count() const { return bits_ & kMany; }
  void set_slot(Slot slot) { bits_ = slot << kCountBits | short_count(); }

 private:
  std::uint32_t bits_;
};

// Every term's occurrence list in one shared array, each list a range of it with some room at
// its end: a list that outgrows its room moves to the end of the array, leaving its former range
// loose. Once loose ranges and unused room make up more than a quarter of the array, the lists
// are moved together, each keeping exactly its postings. No list has an allocation of its own:
// hundreds of thousands of terms, most in a few documents, would each pay for one.
class PostingLists {
 public:
  std::size_t terms() const { return ranges_.size(); }
  std::span<const Posting> list(TermId term) const {
    const Range& r = ranges_[term];
    return {pool_.data() + r.begin, r.size};
  }
  std::span<Posting> list(TermId term) {
    const Range& r = ranges_[term];
    return {pool_.data() + r.begin, r.size};
  }
  // A new empty list, numbered terms() - 1.
  void add_term() { ranges_.emplace_back(); }

  // Room in the list for `extra` more postings: exactly that much for an empty list, so that a
  // whole table added at once leaves none unused, and at least twice its former room else, so
  // that lists growing a document at a time stay linear.
  void make_room(TermId term, std::size_t extra) {
    Range& r = ranges_[term];
    if (r.room - r.size >= extra) return;
    const std::size_t room = std::max<std::size_t>(r.size + extra, 2 * std::size_t{r.room});
    if (r.room > 0 && r.begin + r.room == pool_.size()) {  // the last list grows where it is
      grow_pool(r.begin + room);
    } else {
      const std::size_t at = pool_.size();
      grow_pool(at + room);
      std::copy_n(pool_.data() + r.begin, r.size, pool_.data() + at);
      r.begin = static_cast<std::uint32_t>(at);
    }
    r.room = static_cast<std::uint32_t>(room);
  }
  // Room in the array for `postings` more, without moving it as it grows.
  void reserve(std::size_t postings) {
    if (pool_.size() + postings > UINT32_MAX) throw std::length_error("BM25: trop d'occurrences");
    if (pool_.capacity() - pool_.size() < postings) pool_.reserve(pool_.size() + postings);
  }
  // Appends to the list, whose room make_room made.
  void push(TermId term, Posting posting) {
    Range& r = ranges_[term];
    pool_[r.begin + r.size++] = posting;
    ++held_;
  }
  void erase(TermId term, std::size_t at) {
    Range& r = ranges_[term];
    std::copy(pool_.data() + r.begin + at + 1, pool_.data() + r.begin + r.size, pool_.data() + r.begin + at);
    --r.size;
    --held_;
  }
  // Gives up the room of an emptied list.
  void clear(TermId term) { ranges_[term] = Range{}; }
  // Makes an empty list `n` postings long at the end of the array, to be written in place
  // through list(term), with no room left over. Reserve first: the lists filled must not move
  // while they are written.
  void fill(TermId term, std::size_t n) {
    Range& r = ranges_[term];
    r.begin = static_cast<std::uint32_t>(pool_.size());
    r.size = r.room = static_cast<std::uint32_t>(n);
    grow_pool(pool_.size() + n);
    held_ += n;
  }

  // Moves the lists together when unused room makes up more than a quarter of the array (room
  // that make_room made goes too).
  void settle() {
    if ((pool_.size() - held_) * 4 <= pool_.size()) return;
    std::vector<Posting> packed(held_);
    std::size_t at = 0;
    for (Range& r : ranges_) {
      std::copy_n(pool_.data() + r.begin, r.size, packed.data() + at);
      r.begin = static_cast<std::uint32_t>(at);
      r.room = r.size;
      at += r.size;
    }
    pool_.swap(packed);
  }
  void fit() { ranges_.shrink_to_fit(); }
  std::size_t footprint() const { return ranges_.capacity() * sizeof(Range) + pool_.capacity() * sizeof(Posting); }

 private:
  struct Range {
    std::uint32_t begin = 0;
    std::uint32_t size = 0;
    std::uint32_t room = 0;
  };
  void grow_pool(std::size_t size) {
    if (size > UINT32_MAX) throw std::length_error("BM25: trop d'occurrences");
    if (pool_.capacity() < size) pool_.reserve(std::max(size, 2 * pool_.capacity()));
    pool_.resize(size);
  }
  std::vector<Posting> pool_;
  std::vector<Range> ranges_;
  std::size_t held_ = 0;  // postings of all lists
};

// The exact counts of the postings that hold Posting::kMany, by term and slot.
using ManyCounts = std::unordered_map<std::uint64_t, std::uint32_t>;
std::uint64_t many_key(TermId term, Slot slot) { return std::uint64_t{term} << 32 | slot; }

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
    // The table of a whole batch of texts reaches megabytes: its pages are asked for huge
    // before it is first written.
    std::vector<Entry> old;
    old.reserve(slots_.size() * 2);
    heap::advise_huge_pages(old.data(), old.capacity() * sizeof(Entry));
    old.resize(slots_.size() * 2);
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

// Tokenises the texts text_at(0 .. count). Each distinct word is tested and stemmed once per
// batch, looked up first in the shared stem cache, which the batch reads without adding to it:
// the cache serves the texts tokenised one at a time (a write, a query), while a whole table's
// vocabulary, mostly words met once, would take its room for entries seldom asked for again.
template <typename TextAt>
TokenisedBatch tokenise(std::size_t count, TextAt text_at, const StopWords& stops) {
  TokenisedBatch batch;
  WordTable word_stem;   // word -> index into batch.stems, or kStopWord
  WordTable stem_index;  // stem -> index into batch.stems
  std::vector<std::uint32_t> doc_terms;
  batch.offset.push_back(0);
  for (std::size_t d = 0; d < count; ++d) {
    doc_terms.clear();
    for_each_word(text_at(d), [&](const std::string& word) {
      std::uint32_t index = kStopWord;
      if (const auto* known = word_stem.find(word)) {
        index = *known;
      } else {
        if (!stops.contains(word)) {
          std::optional<std::string> cached = stem_cache().find(word);
          std::string stem = cached ? std::move(*cached) : stem_uncached(word);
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
  const std::size_t per = (docs.size() + threads - 1) / threads;
  run_parts(threads, [&](std::size_t t) {
    const std::size_t first = std::min(docs.size(), t * per);
    batches[t] = tokenise(std::min(docs.size(), first + per) - first,
                          [&](std::size_t d) { return docs[first + d].text; }, stops);
  });
  return batches;
}

// Writes `value` seven bits a byte, low bits first, the high bit of each byte but the last set.
void put_varint(std::vector<std::uint8_t>& out, std::uint32_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

// Reads what put_varint wrote at `p`, advancing it.
std::uint32_t take_varint(const std::uint8_t*& p) {
  std::uint32_t value = 0;
  for (int shift = 0;; shift += 7) {
    const std::uint8_t byte = *p++;
    value |= static_cast<std::uint32_t>(byte & 0x7F) << shift;
    if (byte < 0x80) return value;
  }
}

// Appends a document's distinct terms to `out`, ascending, each as its difference from the one
// before; sorts `terms`.
void put_terms(std::vector<std::uint8_t>& out, std::vector<TermId>& terms) {
  std::sort(terms.begin(), terms.end());
  TermId previous = 0;
  for (const TermId term : terms) {
    put_varint(out, term - previous);
    previous = term;
  }
}

// The ids of the documents, slot after slot, in one block of text: a slot's id ends where the
// next one's begins. Slots of removed documents keep their ids until the slots are renumbered.
class IdArena {
 public:
  std::string_view operator()(Slot slot) const {
    const std::uint64_t begin = slot == 0 ? 0 : end_[slot - 1];
    return {bytes_.data() + begin, static_cast<std::size_t>(end_[slot] - begin)};
  }
  // Number of slots.
  std::size_t size() const { return end_.size(); }
  // Gives the next slot the id `id`.
  void push_back(std::string_view id) {
    bytes_.append(id);
    end_.push_back(bytes_.size());
  }
  // Room for `slots` more slots holding `bytes` more bytes of ids.
  void make_room(std::size_t slots, std::size_t bytes);
  void swap(IdArena& other) noexcept {
    bytes_.swap(other.bytes_);
    end_.swap(other.end_);
  }
  std::size_t footprint() const { return bytes_.capacity() + end_.capacity() * sizeof(std::uint64_t); }

 private:
  std::string bytes_;
  std::vector<std::uint64_t> end_;
};

// A hash set of numbers, each standing for a text that its owner keeps (a document's id, a
// term's stem) and that `text_of(number)` gives: looking a text up gives its number. It holds
// the numbers alone, so that an entry costs a few bytes and no allocation of its own.
class NumberTable {
 public:
  static constexpr std::uint32_t kAbsent = UINT32_MAX;

  // The number whose text is `text`, or kAbsent.
  template <typename TextOf>
  std::uint32_t find(std::string_view text, const TextOf& text_of) const {
    if (slots_.empty()) return kAbsent;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash(text) & mask;; i = (i + 1) & mask) {
      const std::uint32_t held = slots_[i];
      if (held == kAbsent || text_of(held) == text) return held;
    }
  }

  // Adds `number`; no number held may have its text.
  template <typename TextOf>
  void insert(std::uint32_t number, const TextOf& text_of) {
    reserve(used_ + 1, text_of);
    place(number, text_of);
    ++used_;
  }

  // Takes out `number`, which must be held; its text must still be what it was when added.
  template <typename TextOf>
  void erase(std::uint32_t number, const TextOf& text_of) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t hole = hash(text_of(number)) & mask;
    while (slots_[hole] != number) hole = (hole + 1) & mask;
    // The later entries of the probe run move back, so that each stays reachable from its home
    // slot: an entry at j may fill the hole unless its home lies cyclically in (hole, j].
    for (std::size_t j = (hole + 1) & mask; slots_[j] != kAbsent; j = (j + 1) & mask) {
      const std::size_t home = hash(text_of(slots_[j])) & mask;
      const bool stays = hole < j ? (home > hole && home <= j) : (home > hole || home <= j);
      if (!stays) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole] = kAbsent;
    --used_;
  }

  // Room for `count` numbers in all, so that adding up to that many moves nothing.
  template <typename TextOf>
  void reserve(std::size_t count, const TextOf& text_of) {
    std::size_t size = slots_.empty() ? 16 : slots_.size();
    while (count * 4 > size * 3) size *= 2;  // at most three quarters full
    if (size != slots_.size()) rehash(size, text_of);
  }

  void clear() {
    std::vector<std::uint32_t>().swap(slots_);
    used_ = 0;
  }
  std::size_t footprint() const { return slots_.capacity() * sizeof(std::uint32_t); }

 private:
  static std::size_t hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

  template <typename TextOf>
  void place(std::uint32_t number, const TextOf& text_of) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash(text_of(number)) & mask;
    while (slots_[i] != kAbsent) i = (i + 1) & mask;
    slots_[i] = number;
  }

  template <typename TextOf>
  void rehash(std::size_t size, const TextOf& text_of) {
    std::vector<std::uint32_t> old(size, kAbsent);
    old.swap(slots_);
    for (const std::uint32_t number : old) {
      if (number != kAbsent) place(number, text_of);
    }
  }

  std::vector<std::uint32_t> slots_;  // a power of two of them; kAbsent when free
  std::size_t used_ = 0;
};

// One query term as the scorer sees it: its occurrence list, its idf, and the most occurrences
// and fewest tokens of a document holding it (or looser values), which bound its weight.
struct QueryTerm {
  std::span<const Posting> postings;
  TermId term;
  double idf;
  std::uint32_t most_count;
  std::uint32_t least_length;
  double bound = 0.0;  // set by the scorer
};

// A scored document of a search.
struct Hit {
  Slot slot;
  double score;
};

// The best k hits offered, kept in a heap with the worst on top: score descending, then id
// ascending.
class Keep {
 public:
  Keep(std::vector<Hit>& top, std::size_t k, const IdArena& id_of) : top_(top), k_(k), id_of_(id_of) {}

  bool better(const Hit& x, const Hit& y) const {
    if (x.score != y.score) return x.score > y.score;
    return id_of_(x.slot) < id_of_(y.slot);
  }
  // Keeps `hit` when it is among the best k so far; true when it was kept.
  bool offer(const Hit& hit) {
    const auto by = [this](const Hit& x, const Hit& y) { return better(x, y); };
    if (top_.size() < k_) {
      top_.push_back(hit);
      std::push_heap(top_.begin(), top_.end(), by);
    } else if (better(hit, top_.front())) {
      std::pop_heap(top_.begin(), top_.end(), by);
      top_.back() = hit;
      std::push_heap(top_.begin(), top_.end(), by);
    } else {
      return false;
    }
    return true;
  }
  bool full() const { return top_.size() == k_; }
  // The worst kept score; meaningful once full.
  double floor() const { return top_.front().score; }
  std::vector<Hit> sorted() {
    std::sort_heap(top_.begin(), top_.end(), [this](const Hit& x, const Hit& y) { return better(x, y); });
    return std::move(top_);
  }

 private:
  std::vector<Hit>& top_;
  std::size_t k_;
  const IdArena& id_of_;
};

// Finds the best documents for a set of query terms without scoring every occurrence: once the
// k best found so far set a floor, a document that only holds terms whose bounds sum below that
// floor cannot enter and is never looked at (max-score pruning). Scores are summed in query
// order, so they are the same to the last bit as summing every occurrence list in turn.
class TopScorer {
 public:
  // `scratch` holds zeros, one per slot or fewer, and is left so.
  TopScorer(std::vector<QueryTerm> terms, const std::vector<std::uint32_t>& length_of,
            const IdArena& id_of, const ManyCounts& many_counts, double k1, double b, double average,
            std::vector<double>& scratch)
      : terms_(std::move(terms)), length_of_(length_of), id_of_(id_of), many_counts_(many_counts), k1_(k1), b_(b),
        average_(average),
        scratch_(scratch) {
    // The weight grows with the count and shrinks with the length.
    for (auto& term : terms_) term.bound = weight(term.idf, term.most_count, term.least_length);
  }

  // What a term of idf `idf` occurring `count` times adds to a document of `length` tokens.
  double weight(double idf, std::uint32_t count, std::uint32_t length) const {
    const double f = count;
    const double dl = length;
    return idf * f * (k1_ + 1.0) / (f + k1_ * (1.0 - b_ + b_ * dl / average_));
  }

  // How many times `term` occurs in the document of `p`.
  std::uint32_t count(const QueryTerm& term, const Posting& p) const {
    const std::uint32_t short_count = p.short_count();
    return short_count < Posting::kMany ? short_count : many_counts_.at(many_key(term.term, p.slot()));
  }

  // The best `k` documents holding a term, score descending, then id ascending.
  std::vector<Hit> best(std::size_t k) const {
    // Pruning pays when a few terms differ in weight; a long query of frequent words (the
    // bridge pass asks with a memory's own words) is scored list by list instead.
    return terms_.size() > kMostPrunedTerms ? every_list(k) : pruned(k);
  }

 private:
  // Above this many terms a query is scored list by list.
  static constexpr std::size_t kMostPrunedTerms = 4;

  // Every occurrence list scored in turn, in query order, into the scratch row of scores.
  std::vector<Hit> every_list(std::size_t k) const {
    auto& score = scratch_;
    if (score.size() < id_of_.size()) score.resize(id_of_.size(), 0.0);
    std::vector<Slot> touched;
    for (const QueryTerm& term : terms_) {
      for (const Posting& p : term.postings) {
        // Every weight is positive, so a zero score marks a document not seen yet.
        if (score[p.slot()] == 0.0) touched.push_back(p.slot());
        score[p.slot()] += weight(term.idf, count(term, p), length_of_[p.slot()]);
      }
    }
    std::vector<Hit> top;
    Keep keep(top, k, id_of_);
    for (const Slot slot : touched) {
      keep.offer({slot, score[slot]});
      score[slot] = 0.0;
    }
    return keep.sorted();
  }

  std::vector<Hit> pruned(std::size_t k) const {
    const std::size_t m = terms_.size();
    // Lists by ascending bound; reach[i] bounds what lists order[0..i] add together.
    std::vector<std::size_t> order(m);
    for (std::size_t i = 0; i < m; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return terms_[x].bound < terms_[y].bound; });
    std::vector<double> reach(m);
    for (std::size_t i = 0; i < m; ++i) reach[i] = (i ? reach[i - 1] : 0.0) + terms_[order[i]].bound;

    std::vector<Hit> top;
    Keep keep(top, k, id_of_);
    double floor = 0.0;  // the worst kept score once k are kept; below it nothing enters
    // Lists order[0..first_needed) cannot lift a document to the floor together: a document
    // is only a candidate when a later list holds it.
    std::size_t first_needed = 0;

    const auto offer = [&](const Hit& hit) {
      if (!keep.offer(hit) || !keep.full()) return;
      floor = keep.floor();
      while (first_needed < m && below(reach[first_needed], floor)) ++first_needed;
    };
    // The documents of the list with the highest bound, when it is a short one (a rare term
    // beside frequent ones), are scored first: they set a high floor at once, so that the
    // frequent terms of little weight stop making candidates early. The walk below passes over
    // them.
    std::size_t longest = 0;
    for (const auto& term : terms_) longest = std::max(longest, term.postings.size());
    const bool short_first = terms_[order.back()].postings.size() * kSeedRatio <= longest;
    const std::vector<Slot> seeded = short_first ? seed(order.back(), offer) : std::vector<Slot>{};
    std::size_t next_seeded = 0;

    std::vector<std::size_t> at(m, 0);
    std::vector<double> part(m);
    std::vector<std::size_t> held;  // the terms the current document holds
    for (;;) {
      Slot doc = UINT32_MAX;
      for (std::size_t i = first_needed; i < m; ++i) {
        const auto& list = terms_[order[i]].postings;
        if (at[order[i]] < list.size()) doc = std::min(doc, list[at[order[i]]].slot());
      }
      if (doc == UINT32_MAX) break;
      while (next_seeded < seeded.size() && seeded[next_seeded] < doc) ++next_seeded;
      if (next_seeded < seeded.size() && seeded[next_seeded] == doc) {
        for (std::size_t i = first_needed; i < m; ++i) {
          const auto& list = terms_[order[i]].postings;
          if (at[order[i]] < list.size() && list[at[order[i]]].slot() == doc) ++at[order[i]];
        }
        continue;
      }
      const std::uint32_t length = length_of_[doc];
      double sum = 0.0;
      const auto take = [&](std::size_t t) {
        const Posting& p = terms_[t].postings[at[t]];
        part[t] = weight(terms_[t].idf, count(terms_[t], p), length);
        held.push_back(t);
        sum += part[t];
      };
      held.clear();
      for (std::size_t i = first_needed; i < m; ++i) {
        const std::size_t t = order[i];
        const auto& list = terms_[t].postings;
        if (at[t] < list.size() && list[at[t]].slot() == doc) {
          take(t);
          ++at[t];
        }
      }
      bool reachable = true;
      for (std::size_t i = first_needed; i-- > 0;) {
        if (below(sum + reach[i], floor)) {
          reachable = false;
          break;
        }
        const std::size_t t = order[i];
        const auto& list = terms_[t].postings;
        at[t] = static_cast<std::size_t>(
            std::lower_bound(list.begin() + static_cast<std::ptrdiff_t>(at[t]), list.end(), doc,
                             [](const Posting& p, Slot s) { return p.slot() < s; }) -
            list.begin());
        if (at[t] < list.size() && list[at[t]].slot() == doc) take(t);
      }
      if (!reachable) continue;
      Hit hit{doc, 0.0};
      std::sort(held.begin(), held.end());
      for (const std::size_t t : held) hit.score += part[t];
      offer(hit);
    }
    return keep.sorted();
  }

  // Scores every document of term `first`'s list in full (the other terms looked up in their
  // lists), hands each to `offer`, and returns their slots, ascending.
  template <typename Offer>
  std::vector<Slot> seed(std::size_t first, Offer&& offer) const {
    const auto& list = terms_[first].postings;
    std::vector<Slot> slots;
    slots.reserve(list.size());
    std::vector<std::size_t> at(terms_.size(), 0);
    for (const Posting& p : list) {
      Hit hit{p.slot(), 0.0};
      const std::uint32_t length = length_of_[p.slot()];
      for (std::size_t t = 0; t < terms_.size(); ++t) {
        if (t == first) {
          hit.score += weight(terms_[t].idf, count(terms_[t], p), length);
          continue;
        }
        const auto& other = terms_[t].postings;
        at[t] = static_cast<std::size_t>(
            std::lower_bound(other.begin() + static_cast<std::ptrdiff_t>(at[t]), other.end(), p.slot(),
                             [](const Posting& q, Slot s) { return q.slot() < s; }) -
            other.begin());
        if (at[t] < other.size() && other[at[t]].slot() == p.slot()) {
          hit.score += weight(terms_[t].idf, count(terms_[t], other[at[t]]), length);
        }
      }
      slots.push_back(p.slot());
      offer(hit);
    }
    return slots;
  }

  // A list is scored first when the longest list of the query is this many times longer.
  static constexpr std::size_t kSeedRatio = 8;

  // True when a sum bounded by `bound` surely stays under `floor`. Bounds and sums are added in
  // other orders than the scores, so a margin far above rounding keeps a document that ties.
  static bool below(double bound, double floor) { return bound * (1.0 + 1e-9) < floor; }

  std::vector<QueryTerm> terms_;  // in query order: scores are summed in that order
  const std::vector<std::uint32_t>& length_of_;
  const IdArena& id_of_;
  const ManyCounts& many_counts_;
  double k1_, b_, average_;
  std::vector<double>& scratch_;
};

// Scores a query in parts of the slot range, on the shared pool, when its occurrence lists are
// long enough to pay for waking threads: each part is a TopScorer over the lists' entries in its
// range, and the best k of the whole are the best k of the parts' best k. A document's score is
// the same whichever part scores it (its lists are summed in the same order), so the answer is
// the single scorer's to the last bit.
class SplitScorer {
 public:
  // `scratch` as for TopScorer, and already sized for every slot: the parts write their own
  // ranges of it at once.
  SplitScorer(const std::vector<QueryTerm>& terms, const std::vector<std::uint32_t>& length_of,
              const IdArena& id_of, const ManyCounts& many_counts, double k1, double b, double average,
              std::vector<double>& scratch)
      : id_of_(id_of) {
    std::size_t postings = 0;
    for (const QueryTerm& term : terms) postings += term.postings.size();
    PartPool& pool = PartPool::shared();
    const std::size_t parts = std::clamp<std::size_t>(postings / kPostingsPerPart, 1, pool.width());
    const std::size_t slots = id_of.size();
    for (std::size_t part = 0; part < parts; ++part) {
      const auto from = static_cast<Slot>(slots * part / parts);
      const auto to = static_cast<Slot>(slots * (part + 1) / parts);
      std::vector<QueryTerm> within = terms;
      for (QueryTerm& term : within) term.postings = slot_range(term.postings, from, to);
      scorers_.emplace_back(std::move(within), length_of, id_of, many_counts, k1, b, average, scratch);
    }
  }

  // The best `k` documents holding a term, score descending, then id ascending.
  std::vector<Hit> best(std::size_t k) const {
    if (scorers_.size() == 1) return scorers_.front().best(k);
    std::vector<std::vector<Hit>> found(scorers_.size());
    PartPool::shared().run(scorers_.size(), [&](std::size_t part) { found[part] = scorers_[part].best(k); });
    std::vector<Hit> top;
    Keep keep(top, k, id_of_);
    for (const auto& hits : found) {
      for (const Hit& hit : hits) keep.offer(hit);
    }
    return keep.sorted();
  }

 private:
  // Fewest occurrences a part scores: below that, waking a thread costs more than it saves.
  static constexpr std::size_t kPostingsPerPart = 4096;

  // The entries of a list (sorted by slot) whose slots are in [from, to).
  static std::span<const Posting> slot_range(std::span<const Posting> list, Slot from, Slot to) {
    const auto by_slot = [](const Posting& p, Slot s) { return p.slot() < s; };
    const auto begin = std::lower_bound(list.begin(), list.end(), from, by_slot);
    const auto end = std::lower_bound(begin, list.end(), to, by_slot);
    return {begin, end};
  }

  const IdArena& id_of_;
  std::vector<TopScorer> scorers_;
};

void IdArena::make_room(std::size_t slots, std::size_t bytes) {
  text::make_room(end_, slots);
  if (bytes_.capacity() - bytes_.size() < bytes) bytes_.reserve(std::max(bytes_.size() + bytes, 2 * bytes_.capacity()));
}

}  // namespace

struct BM25::Tokenised::Batch {
  TokenisedBatch value;
};

// Documents live in slots numbered in order of addition, so every occurrence list stays sorted
// by slot: appending keeps it sorted and removal finds its entry by binary search. Slots of
// removed documents are reclaimed by renumbering once they outnumber the live ones.
// Nothing is allocated per document or per term: ids, stems, each document's terms and the
// occurrence lists sit in shared blocks, found through tables of numbers.
struct BM25::Impl {
  double k1;
  double b;

  IdArena id_of;                          // slot -> id
  std::vector<bool> live;                 // slot -> whether a document holds it
  NumberTable slot_of;                    // id -> slot, live slots only
  std::vector<std::uint32_t> length_of;   // slot -> number of tokens
  // The distinct terms of each slot, slot after slot, each slot's ascending and written as
  // variable-length differences (most take a byte or two, not four).
  std::vector<std::uint8_t> doc_terms;
  std::vector<std::uint64_t> terms_end;   // slot -> end of its terms in doc_terms
  std::size_t documents = 0;
  std::uint64_t total = 0;

  std::string stem_bytes;                 // the stems of the terms, in no order
  std::vector<std::uint64_t> stem_at;     // term -> where its stem begins in stem_bytes
  std::vector<std::uint32_t> stem_size;   // term -> its length
  std::vector<bool> interned;             // term -> whether a stem holds it
  std::size_t stem_garbage = 0;           // bytes of stem_bytes that freed terms left
  NumberTable term_of;                    // stem -> term, interned terms only
  PostingLists postings;                  // term -> documents holding it, by slot
  ManyCounts many_counts;
  // Per term, the most occurrences in one document and the fewest tokens of a document holding
  // it, over every document added since the term was interned: removals leave them looser,
  // never wrong, as bounds of the term's weight.
  std::vector<std::uint32_t> most_count;
  std::vector<std::uint32_t> least_length;
  std::vector<TermId> free_terms;

  mutable std::vector<double> score;  // search scratch, one per slot, zero between searches

  std::string_view stem(TermId term) const { return {stem_bytes.data() + stem_at[term], stem_size[term]}; }
  auto stems() const {
    return [this](TermId term) { return stem(term); };
  }
  auto ids() const {
    return [this](Slot slot) { return id_of(slot); };
  }
  std::size_t terms_begin(Slot slot) const { return slot == 0 ? 0 : terms_end[slot - 1]; }

  // The term of `stem`, or NumberTable::kAbsent.
  TermId find_term(std::string_view stem) const { return term_of.find(stem, stems()); }

  TermId intern(std::string_view stem) {
    if (const TermId known = find_term(stem); known != NumberTable::kAbsent) return known;
    TermId term;
    if (free_terms.empty()) {
      term = static_cast<TermId>(postings.terms());
      postings.add_term();
      stem_at.push_back(0);
      stem_size.push_back(0);
      interned.push_back(false);
      most_count.push_back(0);
      least_length.push_back(UINT32_MAX);
    } else {
      term = free_terms.back();
      free_terms.pop_back();
      most_count[term] = 0;
      least_length[term] = UINT32_MAX;
    }
    stem_at[term] = stem_bytes.size();
    stem_size[term] = static_cast<std::uint32_t>(stem.size());
    stem_bytes.append(stem);
    interned[term] = true;
    term_of.insert(term, stems());
    return term;
  }

  // Frees the terms of `emptied` that still have no document.
  void release(const std::vector<TermId>& emptied) {
    for (const TermId term : emptied) {
      if (!interned[term] || !postings.list(term).empty()) continue;
      postings.clear(term);
      term_of.erase(term, stems());
      interned[term] = false;
      stem_garbage += stem_size[term];
      free_terms.push_back(term);
    }
    if (stem_garbage > 4096 && stem_garbage * 2 > stem_bytes.size()) pack_stems();
    postings.settle();
  }

  // Writes the stems of the interned terms anew, leaving out those of freed terms.
  void pack_stems() {
    std::string packed;
    packed.reserve(stem_bytes.size() - stem_garbage);
    for (TermId term = 0; term < interned.size(); ++term) {
      if (!interned[term]) continue;
      const std::string_view text = stem(term);
      stem_at[term] = packed.size();
      packed.append(text);
    }
    stem_bytes.swap(packed);
    stem_garbage = 0;
  }

  void remove(std::string_view id) {
    std::vector<TermId> emptied;
    erase(id, emptied);
    release(emptied);
  }

  // `terms` is scratch room, kept between calls.
  void insert(std::string_view id, const TokenisedBatch& batch, std::size_t d, const std::vector<TermId>& global,
              std::vector<TermId>& emptied, std::vector<TermId>& terms) {
    erase(id, emptied);
    if (id_of.size() == Posting::kMostSlots) {
      if (documents == id_of.size()) throw std::length_error("BM25: trop de documents");
      renumber();
    }
    const auto slot = static_cast<Slot>(id_of.size());
    id_of.push_back(id);
    live.push_back(true);
    slot_of.insert(slot, ids());
    length_of.push_back(batch.length[d]);
    terms.clear();
    for (std::size_t i = batch.offset[d]; i < batch.offset[d + 1]; ++i) {
      const TermId term = global[batch.term[i]];
      terms.push_back(term);
      postings.push(term, Posting(slot, batch.count[i]));
      if (batch.count[i] >= Posting::kMany) many_counts[many_key(term, slot)] = batch.count[i];
      most_count[term] = std::max(most_count[term], batch.count[i]);
      least_length[term] = std::min(least_length[term], batch.length[d]);
    }
    put_terms(doc_terms, terms);
    terms_end.push_back(doc_terms.size());
    ++documents;
    total += batch.length[d];
  }

  // Drops the document `id`; the terms it leaves without documents are appended to `emptied`
  // and stay interned until release() frees them.
  void erase(std::string_view id, std::vector<TermId>& emptied) {
    const Slot slot = slot_of.find(id, ids());
    if (slot == NumberTable::kAbsent) return;
    const std::uint8_t* p = doc_terms.data() + terms_begin(slot);
    const std::uint8_t* const end = doc_terms.data() + terms_end[slot];
    for (TermId term = 0; p != end;) {
      term += take_varint(p);
      const auto list = postings.list(term);
      const auto at = std::lower_bound(list.begin(), list.end(), slot,
                                       [](const Posting& q, Slot s) { return q.slot() < s; });
      if (at->short_count() == Posting::kMany) many_counts.erase(many_key(term, slot));
      postings.erase(term, static_cast<std::size_t>(at - list.begin()));
      if (postings.list(term).empty()) emptied.push_back(term);
    }
    total -= length_of[slot];
    --documents;
    slot_of.erase(slot, ids());
    live[slot] = false;
    if (id_of.size() > 1024 && id_of.size() > 2 * documents) renumber();
  }

  // Gives the live documents the slots 0..documents-1, keeping their order, and leaves out
  // what the removed ones held.
  void renumber() {
    std::vector<Slot> new_slot(id_of.size(), 0);
    IdArena ids_kept;
    std::vector<std::uint32_t> lengths_kept;
    std::vector<std::uint8_t> terms_kept;
    std::vector<std::uint64_t> ends_kept;
    std::size_t id_bytes = 0, term_count = 0;
    for (Slot s = 0; s < id_of.size(); ++s) {
      if (!live[s]) continue;
      id_bytes += id_of(s).size();
      term_count += terms_end[s] - terms_begin(s);
    }
    ids_kept.make_room(documents, id_bytes);
    lengths_kept.reserve(documents);
    terms_kept.reserve(term_count);
    ends_kept.reserve(documents);
    Slot next = 0;
    for (Slot s = 0; s < id_of.size(); ++s) {
      if (!live[s]) continue;
      new_slot[s] = next++;
      ids_kept.push_back(id_of(s));
      lengths_kept.push_back(length_of[s]);
      terms_kept.insert(terms_kept.end(), doc_terms.begin() + static_cast<std::ptrdiff_t>(terms_begin(s)),
                        doc_terms.begin() + static_cast<std::ptrdiff_t>(terms_end[s]));
      ends_kept.push_back(terms_kept.size());
    }
    id_of.swap(ids_kept);
    length_of.swap(lengths_kept);
    doc_terms.swap(terms_kept);
    terms_end.swap(ends_kept);
    live.assign(next, true);
    slot_of.clear();
    slot_of.reserve(next, ids());
    for (Slot s = 0; s < next; ++s) slot_of.insert(s, ids());
    for (TermId term = 0; term < postings.terms(); ++term) {
      for (auto& p : postings.list(term)) p.set_slot(new_slot[p.slot()]);
    }
    ManyCounts renumbered;
    for (const auto& [key, exact] : many_counts) {
      renumbered.emplace(many_key(static_cast<TermId>(key >> 32), new_slot[static_cast<Slot>(key)]), exact);
    }
    many_counts.swap(renumbered);
    score.clear();
    score.shrink_to_fit();
  }

  // The term of each stem of each batch, interned batch after batch.
  std::vector<std::vector<TermId>> intern_batches(const std::vector<const TokenisedBatch*>& batches) {
    std::vector<std::vector<TermId>> global(batches.size());
    std::size_t new_stems = 0, stem_bytes_added = 0;
    for (const auto* batch : batches) {
      new_stems += batch->stems.size();
      for (const auto& stem : batch->stems) stem_bytes_added += stem.size();
    }
    // Bounds: stems the index holds already take no room.
    term_of.reserve(postings.terms() - free_terms.size() + new_stems, stems());
    if (stem_bytes.capacity() - stem_bytes.size() < stem_bytes_added) {
      stem_bytes.reserve(std::max(stem_bytes.size() + stem_bytes_added, 2 * stem_bytes.capacity()));
    }
    for (std::size_t k = 0; k < batches.size(); ++k) {
      global[k].reserve(batches[k]->stems.size());
      for (const auto& stem : batches[k]->stems) global[k].push_back(intern(stem));
    }
    return global;
  }

  // Adds the documents tokenised in `batches`, in order, document d having the id id_at(d).
  template <typename IdAt>
  void add_batches(const std::vector<const TokenisedBatch*>& batches, IdAt id_at) {
    // Every batch's stems are interned first, so that each list grows once, to the size the
    // whole call needs: a table loaded at once leaves no room unused.
    const std::vector<std::vector<TermId>> global = intern_batches(batches);
    std::size_t count = 0, terms_added = 0;
    for (const auto* batch : batches) {
      count += batch->length.size();
      terms_added += batch->term.size();
    }
    // A call at least as large as the index (a whole table) is the one whose room stays: the
    // tables grown by interning, and the document terms whose size was guessed, keep no more
    // than they hold. Smaller calls leave room for the next ones, as growing does.
    const bool sizes_the_index = count >= documents;
    if (sizes_the_index) fit_term_tables();
    make_postings_room(batches, global, terms_added);
    std::size_t id_bytes = 0;
    for (std::size_t d = 0; d < count; ++d) id_bytes += id_at(d).size();
    id_of.make_room(count, id_bytes);
    live.reserve(live.size() + count);
    make_room(length_of, count);
    make_room(terms_end, count);
    make_room(doc_terms, 2 * terms_added);  // a guess: two bytes a term, as most take
    slot_of.reserve(documents + count, ids());
    // A replaced document may leave terms empty that a later document of the call fills again:
    // they are freed only at the end.
    std::vector<TermId> emptied, terms;
    std::size_t d = 0;
    for (std::size_t k = 0; k < batches.size(); ++k) {
      for (std::size_t i = 0; i < batches[k]->length.size(); ++i, ++d) {
        insert(id_at(d), *batches[k], i, global[k], emptied, terms);
      }
    }
    release(emptied);
    if (sizes_the_index) doc_terms.shrink_to_fit();
  }

  void fit_term_tables() {
    postings.fit();
    stem_at.shrink_to_fit();
    stem_size.shrink_to_fit();
    interned.shrink_to_fit();
    most_count.shrink_to_fit();
    least_length.shrink_to_fit();
  }

  // Room in each occurrence list for the postings that the batches add to it. A large call
  // counts them in a table over every term; a small one (a single write) sorts its own terms,
  // so that it touches nothing else.
  void make_postings_room(const std::vector<const TokenisedBatch*>& batches,
                          const std::vector<std::vector<TermId>>& global, std::size_t terms_added) {
    if (terms_added * 8 >= postings.terms()) {
      std::vector<std::uint32_t> occurrences(postings.terms(), 0);
      for (std::size_t k = 0; k < batches.size(); ++k) {
        for (const auto local : batches[k]->term) ++occurrences[global[k][local]];
      }
      postings.reserve(terms_added);  // lists that move take more: they then grow the array
      for (TermId term = 0; term < occurrences.size(); ++term) {
        if (occurrences[term] > 0) postings.make_room(term, occurrences[term]);
      }
      return;
    }
    std::vector<TermId> added;
    added.reserve(terms_added);
    for (std::size_t k = 0; k < batches.size(); ++k) {
      for (const auto local : batches[k]->term) added.push_back(global[k][local]);
    }
    std::sort(added.begin(), added.end());
    for (std::size_t i = 0; i < added.size();) {
      std::size_t j = i;
      while (j < added.size() && added[j] == added[i]) ++j;
      postings.make_room(added[i], j - i);
      i = j;
    }
  }

  // The batches of `parts` that hold texts; throws std::invalid_argument unless they hold one
  // text per id.
  static std::vector<const TokenisedBatch*> batches_of(const std::vector<std::string_view>& ids,
                                                       const std::vector<Tokenised>& parts) {
    std::vector<const TokenisedBatch*> batches;
    std::size_t count = 0;
    for (const auto& part : parts) {
      if (!part.batch_) continue;
      batches.push_back(&part.batch_->value);
      count += part.size();
    }
    if (count != ids.size()) throw std::invalid_argument("BM25: one id per tokenised text");
    return batches;
  }

  // What add_batches does, with the occurrence lists and the documents' terms written on
  // several threads, when the index is empty and the ids are distinct (a whole table loaded at
  // once); otherwise it is add_batches. Each list is sized once from every batch's counts, and
  // each batch writes its postings where the batches before it leave off, so that the lists
  // come out as adding the documents one after the other leaves them.
  template <typename IdAt>
  void load_batches(const std::vector<const TokenisedBatch*>& batches, IdAt id_at) {
    std::size_t count = 0;
    for (const auto* batch : batches) count += batch->length.size();
    if (id_of.size() != 0 || count > Posting::kMostSlots || !take_distinct_ids(count, id_at)) {
      add_batches(batches, id_at);
      return;
    }
    const std::vector<std::vector<TermId>> global = intern_batches(batches);
    fit_term_tables();

    // What each batch adds: per stem of the batch, where its next posting goes; its documents'
    // terms as add_batches writes them, ends counted from the batch's first byte.
    struct Share {
      std::vector<std::uint32_t> next;  // first the documents that hold the stem
      std::vector<std::uint32_t> most_count, least_length;  // per stem, over the batch
      std::vector<std::uint8_t> doc_terms;
      std::vector<std::uint64_t> terms_end;
      std::vector<std::pair<std::uint64_t, std::uint32_t>> many;
    };
    std::vector<Share> shares(batches.size());
    run_each(batches.size(), [&](std::size_t k) {
      const TokenisedBatch& batch = *batches[k];
      Share& share = shares[k];
      share.next.assign(batch.stems.size(), 0);
      share.most_count.assign(batch.stems.size(), 0);
      share.least_length.assign(batch.stems.size(), UINT32_MAX);
      for (std::size_t d = 0; d < batch.length.size(); ++d) {
        for (std::size_t i = batch.offset[d]; i < batch.offset[d + 1]; ++i) {
          const std::uint32_t local = batch.term[i];
          ++share.next[local];
          share.most_count[local] = std::max(share.most_count[local], batch.count[i]);
          share.least_length[local] = std::min(share.least_length[local], batch.length[d]);
        }
      }
    });
    // Lists sized and each batch's places in them given out, batch after batch.
    std::vector<std::uint32_t> listed(postings.terms(), 0);
    for (std::size_t k = 0; k < batches.size(); ++k) {
      Share& share = shares[k];
      for (std::size_t local = 0; local < share.next.size(); ++local) {
        const TermId term = global[k][local];
        most_count[term] = std::max(most_count[term], share.most_count[local]);
        least_length[term] = std::min(least_length[term], share.least_length[local]);
        const std::uint32_t holding = share.next[local];
        share.next[local] = listed[term];
        listed[term] += holding;
      }
    }
    std::size_t all_listed = 0;
    for (const std::uint32_t n : listed) all_listed += n;
    postings.reserve(all_listed);
    for (TermId term = 0; term < listed.size(); ++term) {
      if (listed[term] > 0) postings.fill(term, listed[term]);
    }
    std::vector<Slot> first_slot(batches.size(), 0);
    for (std::size_t k = 1; k < batches.size(); ++k) {
      first_slot[k] = first_slot[k - 1] + static_cast<Slot>(batches[k - 1]->length.size());
    }
    length_of.resize(count);
    run_each(batches.size(), [&](std::size_t k) {
      const TokenisedBatch& batch = *batches[k];
      Share& share = shares[k];
      share.doc_terms.reserve(2 * batch.term.size());
      share.terms_end.reserve(batch.length.size());
      std::vector<TermId> terms;
      for (std::size_t d = 0; d < batch.length.size(); ++d) {
        const Slot slot = first_slot[k] + static_cast<Slot>(d);
        length_of[slot] = batch.length[d];
        terms.clear();
        for (std::size_t i = batch.offset[d]; i < batch.offset[d + 1]; ++i) {
          const TermId term = global[k][batch.term[i]];
          terms.push_back(term);
          postings.list(term)[share.next[batch.term[i]]++] = Posting(slot, batch.count[i]);
          if (batch.count[i] >= Posting::kMany) share.many.emplace_back(many_key(term, slot), batch.count[i]);
        }
        put_terms(share.doc_terms, terms);
        share.terms_end.push_back(share.doc_terms.size());
      }
    });
    std::size_t term_bytes = 0;
    for (const Share& share : shares) term_bytes += share.doc_terms.size();
    doc_terms.reserve(term_bytes);
    terms_end.reserve(count);
    for (std::size_t k = 0; k < batches.size(); ++k) {
      const std::uint64_t before = doc_terms.size();
      doc_terms.insert(doc_terms.end(), shares[k].doc_terms.begin(), shares[k].doc_terms.end());
      for (const std::uint64_t end : shares[k].terms_end) terms_end.push_back(before + end);
      for (const auto& [key, exact] : shares[k].many) many_counts[key] = exact;
      for (const std::uint32_t length : batches[k]->length) total += length;
      std::exchange(shares[k], Share{});
    }
    live.assign(count, true);
    documents = count;
  }

  // Gives an empty index the ids id_at(0 .. count) as its slots, in order; when one repeats,
  // leaves the index empty and returns false.
  template <typename IdAt>
  bool take_distinct_ids(std::size_t count, IdAt id_at) {
    std::size_t id_bytes = 0;
    for (std::size_t d = 0; d < count; ++d) id_bytes += id_at(d).size();
    id_of.make_room(count, id_bytes);
    slot_of.reserve(count, ids());
    for (std::size_t d = 0; d < count; ++d) {
      if (slot_of.find(id_at(d), ids()) != NumberTable::kAbsent) {
        IdArena().swap(id_of);
        slot_of.clear();
        return false;
      }
      id_of.push_back(id_at(d));
      slot_of.insert(static_cast<Slot>(d), ids());
    }
    return true;
  }

  void add_all(const std::vector<Document>& docs) {
    const auto batches = tokenise_all(docs);
    std::vector<const TokenisedBatch*> parts;
    for (const auto& batch : batches) parts.push_back(&batch);
    add_batches(parts, [&](std::size_t d) { return docs[d].id; });
  }

  // Bytes held by the postings, the per-document tables and the terms.
  std::size_t footprint() const {
    std::size_t bytes = id_of.footprint() + live.capacity() / 8 + slot_of.footprint() +
                        length_of.capacity() * sizeof(std::uint32_t) + doc_terms.capacity() +
                        terms_end.capacity() * sizeof(std::uint64_t) + stem_bytes.capacity() +
                        stem_at.capacity() * sizeof(std::uint64_t) + stem_size.capacity() * sizeof(std::uint32_t) +
                        interned.capacity() / 8 + term_of.footprint() +
                        postings.footprint() +
                        (most_count.capacity() + least_length.capacity()) * sizeof(std::uint32_t) +
                        free_terms.capacity() * sizeof(TermId) +
                        many_counts.size() * 4 * sizeof(void*) + many_counts.bucket_count() * sizeof(void*);
    return bytes;
  }
};

BM25::Tokenised::Tokenised() = default;
BM25::Tokenised::~Tokenised() = default;
BM25::Tokenised::Tokenised(Tokenised&&) noexcept = default;
BM25::Tokenised& BM25::Tokenised::operator=(Tokenised&&) noexcept = default;

std::size_t BM25::Tokenised::size() const { return batch_ ? batch_->value.length.size() : 0; }

BM25::Tokenised BM25::tokenise(const std::vector<std::string_view>& texts) {
  Tokenised out;
  out.batch_ = std::make_unique<Tokenised::Batch>();
  out.batch_->value = text::tokenise(texts.size(), [&](std::size_t d) { return texts[d]; }, stop_words());
  return out;
}

void BM25::add_tokenised(const std::vector<std::string_view>& ids, const std::vector<Tokenised>& parts) {
  impl_->add_batches(Impl::batches_of(ids, parts), [&](std::size_t d) { return ids[d]; });
}

void BM25::load_tokenised(const std::vector<std::string_view>& ids, const std::vector<Tokenised>& parts) {
  impl_->load_batches(Impl::batches_of(ids, parts), [&](std::size_t d) { return ids[d]; });
}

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

void BM25::each_term(std::string_view id,
                     const std::function<void(std::uint32_t, std::string_view)>& visit) const {
  const Impl& index = *impl_;
  const auto slot = index.slot_of.find(id, index.ids());
  if (slot == NumberTable::kAbsent) return;
  const std::uint8_t* p = index.doc_terms.data() + index.terms_begin(slot);
  const std::uint8_t* const end = index.doc_terms.data() + index.terms_end[slot];
  for (TermId term = 0; p != end;) {
    term += take_varint(p);
    visit(term, index.stem(term));
  }
}

std::optional<std::uint32_t> BM25::term_number(std::string_view stem) const {
  const TermId term = impl_->find_term(stem);
  return term == NumberTable::kAbsent ? std::nullopt : std::optional<std::uint32_t>(term);
}

std::uint32_t BM25::term_bound() const { return static_cast<std::uint32_t>(impl_->postings.terms()); }

std::size_t BM25::size() const { return impl_->documents; }

std::size_t BM25::footprint() const { return impl_->footprint(); }

std::vector<std::pair<std::string, double>> BM25::search(std::string_view query, long long n,
                                                         const Allow& allow) const {
  const Impl& ix = *impl_;
  std::vector<std::pair<std::string, double>> result;
  if (n <= 0 || ix.documents == 0) return result;

  // Distinct query terms that the index holds, in order of first occurrence.
  std::vector<TermId> terms;
  for (const auto& token : tokens(query)) {
    const TermId term = ix.find_term(token);
    if (term != NumberTable::kAbsent && std::find(terms.begin(), terms.end(), term) == terms.end()) {
      terms.push_back(term);
    }
  }
  if (terms.empty()) return result;

  const double N = static_cast<double>(ix.documents);
  const double average = static_cast<double>(ix.total) / N;
  std::vector<QueryTerm> listed;
  for (const TermId term : terms) {
    const auto list = ix.postings.list(term);
    const double df = static_cast<double>(list.size());
    listed.push_back({list, term, std::log(1.0 + (N - df + 0.5) / (df + 0.5)), ix.most_count[term], ix.least_length[term]});
  }
  if (ix.score.size() < ix.id_of.size()) ix.score.resize(ix.id_of.size(), 0.0);
  const SplitScorer scorer(listed, ix.length_of, ix.id_of, ix.many_counts, ix.k1, ix.b, average, ix.score);
  // The documents are walked in result order: each round takes the best `room`, walks those
  // after the ones already walked, and doubles `room` when the filter turned too many down.
  const auto wanted = static_cast<std::size_t>(n);
  std::size_t walked = 0;
  for (std::size_t room = wanted;; room *= 2) {
    const auto top = scorer.best(room);
    for (std::size_t i = walked; i < top.size() && result.size() < wanted; ++i) {
      std::string id(ix.id_of(top[i].slot));
      if (!allow || allow(id)) result.emplace_back(std::move(id), top[i].score);
    }
    if (result.size() == wanted || top.size() < room) break;
    walked = top.size();
  }
  return result;
}

}  // namespace olmex::vault::text
