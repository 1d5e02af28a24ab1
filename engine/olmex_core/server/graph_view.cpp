#include "olmex_core/server/graph_view.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <bit>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include <utf8proc.h>

#include "olmex_core/base/helpers.hpp"
#include "olmex_core/base/text.hpp"
#include "olmex_core/storage/collection.hpp"
#include "olmex_core/storage/db.hpp"
#include "olmex_core/storage/lexical.hpp"

namespace olmex::graph_view {

namespace {

using vault::index::Cell;
using vault::index::Column;
using vault::index::RowRef;
using vault::index::TableIndex;

constexpr std::size_t kCutAfter = 30;  // a label is cut at a space only beyond this position
constexpr std::string_view kEllipsis = "…";
constexpr std::size_t kLeastCeiling = 2;
constexpr std::uint32_t kNone = UINT32_MAX;

// A value's text as the comparisons read it: texts as they are, anything else as JSON text.
std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return display_text(value);
}

bool is_space(char32_t cp) {
  return cp == '\t' || cp == '\n' || cp == '\v' || cp == '\f' || cp == '\r' || cp == ' ' ||
         cp == 0x85 || text::is_white_space(cp);
}

// is_space of each ASCII character, looked up once: labels read mostly ASCII.
const std::array<bool, 0x80> kAsciiSpace = [] {
  std::array<bool, 0x80> out{};
  for (char32_t cp = 0; cp < 0x80; ++cp) out[cp] = is_space(cp);
  return out;
}();

bool digits_only(std::string_view word) {
  return std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ---- What links read of the nodes, as numbers

// One list of items per node, back to back.
template <typename Item = std::uint32_t>
class NodeLists {
 public:
  void push(Item item) { items_.push_back(item); }
  void end_node() { ends_.push_back(items_.size()); }
  std::span<const Item> of(std::size_t node) const {
    const std::size_t begin = node == 0 ? 0 : ends_[node - 1];
    return {items_.data() + begin, ends_[node] - begin};
  }

 private:
  std::vector<Item> items_;
  std::vector<std::size_t> ends_;  // node -> end of its list
};

// A word that may count as rare (long enough, not digits only), and one that links alone.
constexpr std::uint8_t kRareable = 1;
constexpr std::uint8_t kLone = 2;

// Each node's project (kNone for the empty one), distinct tags and distinct words, numbered;
// and each word's kind.
struct LinkFacts {
  std::size_t nodes = 0;
  std::vector<std::uint32_t> project;
  NodeLists<> tags;
  NodeLists<> words;
  std::vector<std::uint8_t> word_kind;
};

// Numbers the projects, tags and words of the nodes, node after node. A word is a stem of the
// text index (`index`, when given, numbered through its term numbers) or any other stem; a tag's
// words are its lexical tokens, found once per distinct tag. Views given to it are read during
// the call only.
class LinkFactsBuilder {
 public:
  explicit LinkFactsBuilder(const TableIndex* index = nullptr)
      : index_(index), word_of_term_(index ? index->term_bound() : 0, kNone) {}

  void begin_node(std::string_view project) {
    facts_.project.push_back(project.empty() ? kNone : number_in(projects_, project));
  }
  void add_tag(std::string_view tag) {
    auto [it, fresh] = tags_.try_emplace(std::string(tag));
    if (fresh) {
      it->second.number = static_cast<std::uint32_t>(tags_.size() - 1);
      for (const std::string& stem : vault::text::tokens(tag)) it->second.words.push_back(word_of_stem(stem));
    }
    const Tag& known = it->second;
    if (known.number >= tag_seen_.size()) tag_seen_.resize(known.number + 1, kNone);
    if (tag_seen_[known.number] != facts_.nodes) {
      tag_seen_[known.number] = static_cast<std::uint32_t>(facts_.nodes);
      facts_.tags.push(known.number);
    }
    for (const std::uint32_t word : known.words) add_word(word);
  }
  // A term of the node's text as the index numbers it.
  void add_term(std::uint32_t term, std::string_view stem) { add_word(word_of_term(term, stem)); }
  // A token of the node's text.
  void add_stem(std::string_view stem) { add_word(word_of_stem(stem)); }
  void end_node() {
    facts_.tags.end_node();
    facts_.words.end_node();
    ++facts_.nodes;
  }
  LinkFacts take() { return std::move(facts_); }

 private:
  struct Tag {
    std::uint32_t number = 0;
    std::vector<std::uint32_t> words;
  };

  static std::uint32_t number_in(std::unordered_map<std::string, std::uint32_t>& numbers, std::string_view text) {
    return numbers.try_emplace(std::string(text), static_cast<std::uint32_t>(numbers.size())).first->second;
  }
  std::uint32_t new_word(std::string_view stem) {
    const std::size_t letters = text::length(stem);
    std::uint8_t kind = 0;
    if (letters >= RARE_WORD_MIN_LETTERS && !digits_only(stem)) kind |= kRareable;
    if (letters >= LONE_WORD_MIN_LETTERS) kind |= kLone;
    facts_.word_kind.push_back(kind);
    word_seen_.push_back(kNone);
    return static_cast<std::uint32_t>(facts_.word_kind.size() - 1);
  }
  std::uint32_t word_of_term(std::uint32_t term, std::string_view stem) {
    std::uint32_t& word = word_of_term_[term];
    if (word == kNone) word = new_word(stem);
    return word;
  }
  std::uint32_t word_of_stem(std::string_view stem) {
    if (index_) {
      if (const auto term = index_->term_number(stem)) return word_of_term(*term, stem);
    }
    const auto [it, fresh] = other_words_.try_emplace(std::string(stem), kNone);
    if (fresh) it->second = new_word(stem);
    return it->second;
  }
  void add_word(std::uint32_t word) {
    if (word_seen_[word] == facts_.nodes) return;
    word_seen_[word] = static_cast<std::uint32_t>(facts_.nodes);
    facts_.words.push(word);
  }

  const TableIndex* index_;
  LinkFacts facts_;
  std::unordered_map<std::string, std::uint32_t> projects_;
  std::unordered_map<std::string, Tag> tags_;
  std::vector<std::uint32_t> tag_seen_;   // tag -> last node that had it
  std::vector<std::uint32_t> word_of_term_;  // index term -> word
  std::unordered_map<std::string, std::uint32_t> other_words_;  // stems the index does not number
  std::vector<std::uint32_t> word_seen_;  // word -> last node that had it
};

// ---- Links

struct Pair {
  std::uint32_t a, b;  // nodes, a before b
};

// Same project, a shared tag: each pair once, in pair order.
std::vector<Pair> project_tag_pairs(const LinkFacts& facts) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> members;  // (project, tag) and node
  for (std::uint32_t node = 0; node < facts.nodes; ++node) {
    if (facts.project[node] == kNone) continue;
    for (const std::uint32_t tag : facts.tags.of(node))
      members.push_back({std::uint64_t{facts.project[node]} << 32 | tag, node});
  }
  std::sort(members.begin(), members.end());
  std::vector<std::uint64_t> pairs;
  for (std::size_t first = 0, end = 0; first < members.size(); first = end) {
    while (end < members.size() && members[end].first == members[first].first) ++end;
    for (std::size_t x = first; x < end; ++x)
      for (std::size_t y = x + 1; y < end; ++y) pairs.push_back(std::uint64_t{members[x].second} << 32 | members[y].second);
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  std::vector<Pair> out;
  out.reserve(pairs.size());
  for (const std::uint64_t pair : pairs) out.push_back({static_cast<std::uint32_t>(pair >> 32), static_cast<std::uint32_t>(pair)});
  return out;
}

// The rare words of the nodes and who holds them. A word held by at least one node in 64 keeps
// its holders as a bit set over the nodes (no larger than a list of them), which a count adds 64
// nodes a step; any other keeps the list of its holders, ascending.
class RareWords {
 public:
  explicit RareWords(const LinkFacts& facts) : chunks_((facts.nodes + 63) / 64) {
    const std::size_t nodes = facts.nodes;
    const std::size_t words = facts.word_kind.size();
    std::vector<std::uint32_t> held(words, 0);
    for (std::size_t node = 0; node < nodes; ++node)
      for (const std::uint32_t word : facts.words.of(node)) ++held[word];
    const std::size_t ceiling = std::max(kLeastCeiling, nodes / 10);
    std::vector<std::uint32_t> rare_number(words, kNone);
    for (std::uint32_t word = 0; word < words; ++word) {
      if (held[word] < 2 || held[word] > ceiling || !(facts.word_kind[word] & kRareable)) continue;
      rare_number[word] = static_cast<std::uint32_t>(at_.size());
      const bool dense = std::size_t{held[word]} * 64 >= nodes;
      at_.push_back({.dense = dense, .lone = (facts.word_kind[word] & kLone) != 0,
                     .begin = static_cast<std::uint32_t>(dense ? bits_.size() : holders_.size()), .filled = 0});
      if (dense) {
        bits_.resize(bits_.size() + chunks_, 0);
      } else {
        holders_.resize(holders_.size() + held[word]);
      }
    }
    for (std::uint32_t node = 0; node < nodes; ++node) {
      std::size_t mine = 0;
      for (const std::uint32_t word : facts.words.of(node)) {
        if (rare_number[word] == kNone) continue;
        Where& where = at_[rare_number[word]];
        if (where.dense) {
          bits_[where.begin + node / 64] |= std::uint64_t{1} << (node % 64);
        } else {
          holders_[where.begin + where.filled] = node;
        }
        // For a listed word, how many holders come up to the node: the later ones follow.
        of_node_.push({rare_number[word], ++where.filled});
        ++mine;
      }
      of_node_.end_node();
      most_per_node_ = std::max(most_per_node_, mine);
    }
  }

  std::size_t chunks() const { return chunks_; }
  std::size_t most_per_node() const { return most_per_node_; }

  // Calls dense(bits, lone) with the holders' bit set of each of the node's rare words kept as
  // one, and sparse(later, lone) with the holders after the node of each other one.
  template <typename Dense, typename Sparse>
  void each_of(std::uint32_t node, Dense dense, Sparse sparse) const {
    for (const auto& [word, upto] : of_node_.of(node)) {
      const Where& where = at_[word];
      if (where.dense) {
        dense(std::span(bits_).subspan(where.begin, chunks_), where.lone);
      } else {
        sparse(std::span(holders_).subspan(where.begin + upto, where.filled - upto), where.lone);
      }
    }
  }

 private:
  struct Where {
    bool dense;
    bool lone;
    std::uint32_t begin;   // of its bit set in bits_ or of its holders in holders_
    std::uint32_t filled;  // holders met so far, then all of them
  };
  struct Held {
    std::uint32_t word;
    std::uint32_t upto;  // the word's holders up to and including the node
  };

  std::size_t chunks_;                  // 64-node steps of a bit set
  std::vector<Where> at_;               // by rare word
  std::vector<std::uint32_t> holders_;  // the listed words' holders, back to back
  std::vector<std::uint64_t> bits_;     // the dense words' bit sets, back to back
  NodeLists<Held> of_node_;             // each node's rare words
  std::size_t most_per_node_ = 0;
};

// How many rare words one node shares with each later node, bit-sliced: plane i holds bit i of
// every count, so that a dense word's holders are added 64 nodes a step; beside the counts, which
// later nodes share a lone word with it. A link needs two shared words, or one lone.
class SharedCounts {
  static_assert(MIN_SHARED_RARE_WORDS == 2);

 public:
  explicit SharedCounts(const RareWords& words)
      : words_(words),
        planes_(static_cast<std::size_t>(std::bit_width(words.most_per_node()))),
        bits_((planes_ + 1) * words.chunks()) {}

  // Counts the words `node` shares with each later node.
  void count(std::uint32_t node) {
    node_ = node;
    first_ = node / 64;
    const std::size_t chunks = words_.chunks();
    for (std::size_t plane = 0; plane <= planes_; ++plane) clear(plane);
    words_.each_of(
        node,
        [&](std::span<const std::uint64_t> holders, bool lone) {
          for (std::size_t chunk = first_; chunk < chunks; ++chunk) add(chunk, holders[chunk], lone);
        },
        [&](std::span<const std::uint32_t> later, bool lone) {
          for (const std::uint32_t other : later) add(other / 64, std::uint64_t{1} << (other % 64), lone);
        });
  }

  // Calls visit(other, shared) for each later node sharing two words or more, in node order.
  template <typename Visit>
  void each_sharing_several(Visit visit) const {
    for (std::size_t chunk = first_; chunk < words_.chunks(); ++chunk) {
      const std::uint64_t bits = several(chunk) & later(chunk);
      if (bits == 0) continue;
      // Counts are read from the planes that hold a bit of this step, most often the lowest two.
      std::size_t used = planes_;
      while (plane_bits(used - 1, chunk) == 0) --used;
      for (std::uint64_t rest = bits; rest != 0; rest &= rest - 1) {
        const auto bit = static_cast<std::size_t>(std::countr_zero(rest));
        std::uint32_t shared = 0;
        for (std::size_t plane = 0; plane < used; ++plane)
          shared |= static_cast<std::uint32_t>(plane_bits(plane, chunk) >> bit & 1) << plane;
        visit(static_cast<std::uint32_t>(chunk * 64 + bit), shared);
      }
    }
  }

  // Calls visit(other) for each later node sharing exactly one word, a lone one, in node order,
  // while visit returns true.
  template <typename Visit>
  void each_sharing_one_lone(Visit visit) const {
    for (std::size_t chunk = first_; chunk < words_.chunks(); ++chunk) {
      const std::uint64_t one = planes_ == 0 ? 0 : plane_bits(0, chunk) & ~several(chunk);
      for (std::uint64_t bits = one & plane_bits(planes_, chunk) & later(chunk); bits != 0; bits &= bits - 1) {
        if (!visit(static_cast<std::uint32_t>(chunk * 64 + static_cast<std::size_t>(std::countr_zero(bits))))) return;
      }
    }
  }

 private:
  std::uint64_t& plane_bits(std::size_t plane, std::size_t chunk) { return bits_[plane * words_.chunks() + chunk]; }
  std::uint64_t plane_bits(std::size_t plane, std::size_t chunk) const { return bits_[plane * words_.chunks() + chunk]; }

  void clear(std::size_t plane) {
    const auto row = bits_.begin() + static_cast<std::ptrdiff_t>(plane * words_.chunks());
    std::fill(row + static_cast<std::ptrdiff_t>(first_), row + static_cast<std::ptrdiff_t>(words_.chunks()), 0);
  }

  // One more shared word for each node of `nodes`, a 64-node step: the carry ripples up the
  // planes, never past the last, since no count exceeds the node's own rare words.
  void add(std::size_t chunk, std::uint64_t nodes, bool lone) {
    if (lone) plane_bits(planes_, chunk) |= nodes;
    for (std::size_t plane = 0; nodes != 0; ++plane) {
      std::uint64_t& bits = plane_bits(plane, chunk);
      const std::uint64_t carry = bits & nodes;
      bits ^= nodes;
      nodes = carry;
    }
  }

  // The nodes of a step sharing two words or more: a bit above the lowest plane.
  std::uint64_t several(std::size_t chunk) const {
    std::uint64_t out = 0;
    for (std::size_t plane = 1; plane < planes_; ++plane) out |= plane_bits(plane, chunk);
    return out;
  }

  // The nodes of a step that come after the counted node.
  std::uint64_t later(std::size_t chunk) const {
    return chunk != first_ ? ~std::uint64_t{0} : ~std::uint64_t{0} << (node_ % 64) << 1;
  }

  const RareWords& words_;
  std::size_t planes_;
  std::vector<std::uint64_t> bits_;  // the count planes then the lone plane, a step of each after another
  std::uint32_t node_ = 0;
  std::size_t first_ = 0;  // the counted node's step: the counts of earlier steps are never read
};

constexpr double rare_weight(std::uint32_t shared) { return FORCE_RARE_WORDS + 0.1 * static_cast<double>(shared); }
// The pairs sharing one word come after the project-and-tag pairs: `links` counts them last.
static_assert(rare_weight(1) <= FORCE_PROJECT_TAG);

// Edges taken so far, at most MAX_EDGES_PER_NODE a node.
class Degrees {
 public:
  explicit Degrees(std::size_t nodes) : partners_(nodes), count_(nodes, 0) {}
  bool full(std::uint32_t node) const { return count_[node] >= MAX_EDGES_PER_NODE; }
  // Takes the pair unless its ends are one node, it is taken already or an end is full.
  bool take(Pair pair) {
    const auto [a, b] = pair;
    if (a == b || count_[a] >= MAX_EDGES_PER_NODE || count_[b] >= MAX_EDGES_PER_NODE) return false;
    const auto mine = std::span(partners_[a]).first(count_[a]);
    if (std::find(mine.begin(), mine.end(), b) != mine.end()) return false;
    partners_[a][count_[a]++] = b;
    partners_[b][count_[b]++] = a;
    return true;
  }

 private:
  std::vector<std::array<std::uint32_t, MAX_EDGES_PER_NODE>> partners_;
  std::vector<std::uint8_t> count_;
};

// The pairs sharing two rare words or more, by the number they share (the list at [k] holds the
// pairs sharing k), each list in pair order.
std::vector<std::vector<Pair>> pairs_sharing_several(const RareWords& words, std::uint32_t nodes) {
  std::vector<std::vector<Pair>> out;
  SharedCounts counts(words);
  for (std::uint32_t a = 0; a < nodes; ++a) {
    counts.count(a);
    counts.each_sharing_several([&](std::uint32_t b, std::uint32_t shared) {
      if (shared >= out.size()) out.resize(shared + 1);
      out[shared].push_back({a, b});
    });
  }
  return out;
}

// The edges among the nodes, in the order taken: the candidates heaviest first, equal weights
// in the order made, project-and-tag pairs before rare-word pairs.
std::vector<Pair> links(const LinkFacts& facts) {
  const std::vector<Pair> tagged = project_tag_pairs(facts);
  const RareWords words(facts);
  const auto nodes = static_cast<std::uint32_t>(facts.nodes);
  // A rare-word pair weighs more the more words it shares: most shared first is heaviest first.
  const std::vector<std::vector<Pair>> rare = pairs_sharing_several(words, nodes);
  Degrees degrees(facts.nodes);
  std::vector<Pair> out;
  const auto walk = [&](const std::vector<Pair>& candidates) {
    for (const Pair& pair : candidates)
      if (degrees.take(pair)) out.push_back(pair);
  };
  std::size_t shared = rare.size();
  for (; shared > 0 && rare_weight(static_cast<std::uint32_t>(shared - 1)) > FORCE_PROJECT_TAG; --shared) walk(rare[shared - 1]);
  walk(tagged);
  for (; shared > 0; --shared) walk(rare[shared - 1]);
  // The lightest pairs, sharing one lone word, are by far the most, and by their turn most nodes
  // are full: they are counted again for the nodes that still have room only.
  SharedCounts counts(words);
  for (std::uint32_t a = 0; a < nodes; ++a) {
    if (degrees.full(a)) continue;
    counts.count(a);
    counts.each_sharing_one_lone([&](std::uint32_t b) {
      if (degrees.take({a, b})) out.push_back({a, b});
      return !degrees.full(a);
    });
  }
  return out;
}

// ---- Nodes as text

// A row's decoded value of `key` (a stored list text becomes the list), or `fallback` when the
// key is absent or null.
Json decoded_or(RowRef row, std::string_view key, Json fallback) {
  const std::optional<Json> value = row.field(std::string(key));
  return value && !value->is_null() ? helpers::deserialize_value(*value) : fallback;
}

// The value of a column when it is a text that decoding leaves as it is, read from the column:
// what nearly every row holds. None otherwise.
std::optional<std::string_view> plain_text(RowRef row, Column column) {
  const Cell cell = row.cell(column);
  if (cell.kind != Cell::Kind::text) return std::nullopt;
  const std::size_t first = cell.text.find_first_not_of(" \t\n\r");
  if (first != std::string_view::npos && cell.text[first] == '[') return std::nullopt;  // may be a list
  return cell.text;
}

// The strings of a stored text that json_text would write for a list of strings needing no
// escape (["a", "b"], valid UTF-8): what the tags of nearly every memory are. Such a text
// decodes to that list and is written back as itself. None for any other text.
std::optional<std::vector<std::string_view>> plain_string_list(std::string_view text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']' || !text::is_valid_utf8(text)) return std::nullopt;
  std::vector<std::string_view> out;
  for (std::size_t at = 1; at + 1 < text.size();) {
    if (!out.empty()) {
      if (text.compare(at, 2, ", ") != 0) return std::nullopt;
      at += 2;
    }
    if (text[at] != '"') return std::nullopt;
    const std::size_t begin = ++at;
    while (at + 1 < text.size() && text[at] != '"') {
      const auto c = static_cast<unsigned char>(text[at]);
      if (c < 0x20 || c == '\\') return std::nullopt;
      ++at;
    }
    if (at + 1 >= text.size()) return std::nullopt;  // no closing quote before the bracket
    out.push_back(text.substr(begin, at - begin));
    ++at;
  }
  return out;
}

// Appends the node's value of a column: its decoded value, or `fallback` when absent or null.
void append_column(std::string& out, RowRef row, Column column, std::string_view fallback) {
  if (const auto text = plain_text(row, column)) {
    append_json_string(out, *text);
  } else {
    append_json_text(out, decoded_or(row, vault::index::column_key(column), Json(fallback)));
  }
}

// Appends the node of `row` (a key absent or null gives its default: "" or importance 5; tags
// that do not decode to a list give []), and begins it in `facts` with its project and tags.
void append_node(std::string& out, RowRef row, LinkFactsBuilder& facts) {
  out += "{\"id\": ";
  append_json_string(out, row.id());
  out += ", \"label\": ";
  append_json_string(out, label(row.document()));
  out += ", \"content\": ";
  append_json_string(out, row.document());
  out += ", \"project\": ";
  if (const auto project = plain_text(row, Column::project)) {
    append_json_string(out, *project);
    facts.begin_node(*project);
  } else {
    const Json value = decoded_or(row, "project", "");
    append_json_text(out, value);
    facts.begin_node(text_of(value));
  }
  out += ", \"tags\": ";
  const std::optional<Json> stored_tags = row.field("tags");
  const auto plain_tags = stored_tags && stored_tags->is_string()
                              ? plain_string_list(stored_tags->get_ref<const std::string&>())
                              : std::nullopt;
  if (plain_tags) {
    out += stored_tags->get_ref<const std::string&>();
    for (const std::string_view tag : *plain_tags) facts.add_tag(tag);
  } else {
    const Json tags = stored_tags && !stored_tags->is_null() ? helpers::deserialize_value(*stored_tags) : Json::array();
    if (tags.is_array()) {
      append_json_text(out, tags);
      for (const Json& tag : tags) facts.add_tag(text_of(tag));
    } else {
      out += "[]";
    }
  }
  out += ", \"importance\": ";
  append_json_text(out, decoded_or(row, "importance", 5));
  out += ", \"type\": ";
  append_column(out, row, Column::type, "");
  out += ", \"created_at\": ";
  append_column(out, row, Column::created_at, "");
  out += '}';
}

// The label of a text whose head is single spaced already (valid UTF-8, no white space but lone
// ASCII spaces between visible characters, up to the character after the LABEL_CHARS first and
// to the end of a shorter text): a head of the text itself, found without copying it character
// by character. None for any other text.
std::optional<std::string> single_spaced_label(std::string_view raw) {
  std::size_t chars = 0;
  std::size_t head_bytes = 0;                  // of the first LABEL_CHARS characters
  std::size_t last_space = std::string::npos;  // among them, its character position
  std::size_t last_space_byte = 0;
  bool after_space = true;  // at the start or right after a space, where white space is not lone
  for (std::size_t at = 0; at < raw.size();) {
    const auto byte = static_cast<unsigned char>(raw[at]);
    std::size_t width = 1;
    if (byte < 0x80) {
      if (kAsciiSpace[byte]) {
        if (byte != ' ' || after_space) return std::nullopt;
        if (chars < LABEL_CHARS) {
          last_space = chars;
          last_space_byte = at;
        }
      }
      after_space = kAsciiSpace[byte];
    } else {
      utf8proc_int32_t cp = -1;
      const auto read = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(raw.data() + at),
                                         static_cast<utf8proc_ssize_t>(raw.size() - at), &cp);
      if (read <= 0 || is_space(static_cast<char32_t>(cp))) return std::nullopt;
      width = static_cast<std::size_t>(read);
      after_space = false;
    }
    at += width;
    if (++chars == LABEL_CHARS) head_bytes = at;
    if (chars > LABEL_CHARS) {
      // A space there is a character of the single-spaced text only when a visible one follows.
      if (after_space && (at == raw.size() || static_cast<unsigned char>(raw[at]) >= 0x80 ||
                          kAsciiSpace[static_cast<unsigned char>(raw[at])])) {
        return std::nullopt;
      }
      std::string out(raw.substr(0, last_space != std::string::npos && last_space > kCutAfter ? last_space_byte : head_bytes));
      out += kEllipsis;
      return out;
    }
  }
  if (after_space && chars > 0) return std::nullopt;  // a trailing space, which trimming drops
  return std::string(raw);
}

}  // namespace

std::string label(std::string_view raw) {
  if (auto simple = single_spaced_label(raw)) return std::move(*simple);
  // Only the first LABEL_CHARS + 1 characters of the single-spaced text decide the label. An
  // invalid byte reads as U+FFFD, as the repaired text holds it.
  std::string collapsed;
  collapsed.reserve(4 * (LABEL_CHARS + 1));
  std::size_t chars = 0;
  bool pending_space = false;
  std::size_t head_bytes = 0;                        // of the first LABEL_CHARS characters
  std::size_t last_space = std::string::npos;        // among them, its character position
  std::size_t last_space_byte = 0;
  const auto visible = [&](std::string_view bytes) {
    if (pending_space) {
      if (chars < LABEL_CHARS) {
        last_space = chars;
        last_space_byte = collapsed.size();
      }
      collapsed.push_back(' ');
      if (++chars <= LABEL_CHARS) head_bytes = collapsed.size();
      pending_space = false;
    }
    if (bytes.size() == 1) {
      collapsed.push_back(bytes[0]);  // the usual ASCII character, without a call
    } else {
      collapsed += bytes;
    }
    if (++chars <= LABEL_CHARS) head_bytes = collapsed.size();
  };
  for (std::size_t pos = 0; pos < raw.size() && chars <= LABEL_CHARS;) {
    const auto byte = static_cast<unsigned char>(raw[pos]);
    if (byte < 0x80) {
      if (kAsciiSpace[byte]) {
        pending_space = chars > 0;
      } else {
        visible(raw.substr(pos, 1));
      }
      ++pos;
      continue;
    }
    utf8proc_int32_t cp = -1;
    const auto width = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(raw.data() + pos),
                                        static_cast<utf8proc_ssize_t>(raw.size() - pos), &cp);
    if (width <= 0) {
      visible("\xEF\xBF\xBD");
      ++pos;
    } else {
      if (is_space(static_cast<char32_t>(cp))) {
        pending_space = chars > 0;
      } else {
        visible(raw.substr(pos, static_cast<std::size_t>(width)));
      }
      pos += static_cast<std::size_t>(width);
    }
  }
  if (chars <= LABEL_CHARS) return collapsed;
  // Single spaced: the character before a space is never one.
  collapsed.resize(last_space != std::string::npos && last_space > kCutAfter ? last_space_byte : head_bytes);
  collapsed += kEllipsis;
  return collapsed;
}

Json edges(const Json& nodes) {
  LinkFactsBuilder facts;
  for (const Json& node : nodes) {
    facts.begin_node(text_of(node["project"]));
    for (const Json& tag : node["tags"]) facts.add_tag(text_of(tag));
    for (const std::string& stem : vault::text::tokens(text_of(node["content"]))) facts.add_stem(stem);
    facts.end_node();
  }
  Json out = Json::array();
  for (const auto& [a, b] : links(facts.take())) {
    Json edge = Json::object();
    edge["source"] = nodes[a]["id"];
    edge["target"] = nodes[b]["id"];
    out.push_back(std::move(edge));
  }
  return out;
}

std::string build_text(const std::optional<std::string>& project, std::int64_t limit) {
  const Json where = helpers::build_where(project.value_or(""), "", true);
  const auto most = static_cast<std::size_t>(std::max<std::int64_t>(limit, 0));
  std::string out = "{\"nodes\": [";
  std::string ids;                      // each node's id as JSON text, back to back
  std::vector<std::size_t> id_ends;
  LinkFacts facts;
  db::collection->pick([&](const TableIndex& index) {
    const std::vector<RowRef> rows = index.newest(where, Column::created_at, most);
    std::size_t bytes = 0;
    for (const RowRef row : rows) bytes += 2 * row.document().size() + 256;
    out.reserve(bytes + rows.size() * 96);
    id_ends.reserve(rows.size());
    // The words of a content are the terms that the index's text search already holds for it:
    // reading them costs far less than tokenising every text again.
    LinkFactsBuilder builder(&index);
    for (const RowRef row : rows) {
      if (!id_ends.empty()) out += ", ";
      append_node(out, row, builder);
      index.each_term(row, [&](std::uint32_t term, std::string_view stem) { builder.add_term(term, stem); });
      builder.end_node();
      append_json_string(ids, row.id());
      id_ends.push_back(ids.size());
    }
    facts = builder.take();
    return std::vector<RowRef>{};
  });
  out += "], \"edges\": [";
  const auto id_text = [&](std::uint32_t node) {
    const std::size_t begin = node == 0 ? 0 : id_ends[node - 1];
    return std::string_view(ids).substr(begin, id_ends[node] - begin);
  };
  bool first = true;
  for (const auto& [a, b] : links(facts)) {
    out += first ? "{\"source\": " : ", {\"source\": ";
    first = false;
    out += id_text(a);
    out += ", \"target\": ";
    out += id_text(b);
    out += '}';
  }
  out += "]}";
  return out;
}

Json activity(std::optional<std::int64_t> after, std::int64_t limit) {
  const std::int64_t cursor = after.value_or(0);
  const Json rows = db::activity_since(cursor, limit);
  Json events = Json::array();
  std::string last_ts, last_surface;
  std::int64_t last = cursor;
  for (const Json& row : rows) {
    const std::string ts = string_field(row, "ts");
    const std::string surface = string_field(row, "surface");
    const std::int64_t id = row["id"].get<std::int64_t>();
    if (!events.empty() && ts == last_ts && surface == last_surface) {
      Json& event = events.back();
      event["ids"].push_back(row["memory_id"]);
      event["id"] = std::max(event["id"].get<std::int64_t>(), id);
    } else {
      Json event = Json::object();
      event["id"] = id;
      event["kind"] = surface.starts_with("memory_store") ? "store" : "recall";
      event["ids"] = Json::array({row["memory_id"]});
      events.push_back(std::move(event));
      last_ts = ts;
      last_surface = surface;
    }
    last = std::max(last, events.back()["id"].get<std::int64_t>());
  }
  Json out = Json::object();
  out["last"] = last;
  out["events"] = std::move(events);
  return out;
}

Json activity_latest() {
  Json out = Json::object();
  out["last"] = db::access_log_last_id();
  out["events"] = Json::array();
  return out;
}

}  // namespace olmex::graph_view
