#include "olmex_core/server/graph_view.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <utf8proc.h>

#include "olmex_core/base/first_n.hpp"
#include "olmex_core/base/helpers.hpp"
#include "olmex_core/base/text.hpp"
#include "olmex_core/base/text_order.hpp"
#include "olmex_core/storage/collection.hpp"
#include "olmex_core/storage/db.hpp"
#include "olmex_core/storage/lexical.hpp"

namespace olmex::graph_view {

namespace {

constexpr std::size_t kCutAfter = 30;  // a label is cut at a space only beyond this position
constexpr std::string_view kEllipsis = "…";
constexpr std::size_t kLeastCeiling = 2;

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

// The value of `key` in `meta` when present and not null, else `fallback`.
Json given_or(const Json& meta, std::string_view key, Json fallback) {
  const auto found = meta.find(key);
  return found != meta.end() && !found->is_null() ? *found : fallback;
}

Json make_node(const std::string& id, std::string_view document, const Json& stored) {
  const Json meta = helpers::deserialize_meta(stored);
  const std::string content(document);
  Json node = Json::object();
  node["id"] = id;
  node["label"] = label(content);
  node["content"] = content;
  node["project"] = given_or(meta, "project", "");
  const Json tags = given_or(meta, "tags", Json::array());
  node["tags"] = tags.is_array() ? tags : Json::array();
  node["importance"] = given_or(meta, "importance", 5);
  node["type"] = given_or(meta, "type", "");
  node["created_at"] = given_or(meta, "created_at", "");
  return node;
}

std::vector<std::string> tag_texts(const Json& node) {
  std::vector<std::string> out;
  for (const Json& tag : node["tags"]) out.push_back(text_of(tag));
  return out;
}

using Pair = std::pair<std::uint32_t, std::uint32_t>;

struct PairHash {
  std::size_t operator()(const Pair& p) const noexcept {
    return std::hash<std::uint64_t>()((std::uint64_t{p.first} << 32) | p.second);
  }
};

// Same project, a shared tag: each pair once, in pair order.
std::vector<Pair> project_tag_pairs(const Json& nodes) {
  std::map<std::pair<std::string, std::string>, std::vector<std::uint32_t>> by_project_tag;
  for (std::uint32_t i = 0; i < nodes.size(); ++i) {
    const std::string project = text_of(nodes[i]["project"]);
    if (project.empty()) continue;
    std::unordered_set<std::string> seen;
    for (const std::string& tag : tag_texts(nodes[i])) {
      if (seen.insert(tag).second) by_project_tag[{project, tag}].push_back(i);
    }
  }
  std::unordered_set<Pair, PairHash> pairs;
  for (const auto& [key, members] : by_project_tag) {
    for (std::size_t a = 0; a < members.size(); ++a) {
      for (std::size_t b = a + 1; b < members.size(); ++b) pairs.emplace(members[a], members[b]);
    }
  }
  std::vector<Pair> out(pairs.begin(), pairs.end());
  std::sort(out.begin(), out.end());
  return out;
}

bool digits_only(std::string_view word) {
  return std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The distinct words of each node, as links read them: the lexical tokens of its content, then
// of its tags (joined by spaces).
using NodeWords = std::vector<std::vector<std::string>>;

// A node's words from the tokens of its content, whichever way they were found, and of its tags.
std::vector<std::string> with_tag_words(std::vector<std::string> content_words, const Json& node) {
  std::string tags;
  for (const std::string& tag : tag_texts(node)) tags += (tags.empty() ? "" : " ") + tag;
  for (std::string& word : vault::text::tokens(tags)) content_words.push_back(std::move(word));
  std::sort(content_words.begin(), content_words.end());
  content_words.erase(std::unique(content_words.begin(), content_words.end()), content_words.end());
  return content_words;
}

// Pairs sharing enough rare words, with their number of shared rare words, in pair order. An
// inverted index over the rare words gives exactly the pairs that share one.
std::vector<std::pair<Pair, std::size_t>> rare_word_pairs(const NodeWords& node_words) {
  const std::size_t n = node_words.size();
  std::unordered_map<std::string_view, std::uint32_t> word_ids;
  std::vector<std::vector<std::uint32_t>> postings;  // word id -> nodes holding it, ascending
  std::vector<std::string_view> words;
  for (std::uint32_t i = 0; i < n; ++i) {
    for (const std::string& word : node_words[i]) {
      const auto [it, fresh] = word_ids.try_emplace(word, static_cast<std::uint32_t>(words.size()));
      if (fresh) {
        words.push_back(word);
        postings.emplace_back();
      }
      postings[it->second].push_back(i);
    }
  }
  const std::size_t ceiling = std::max(kLeastCeiling, n / 10);

  // Each node's rare words; then, node by node, a dense count of the shared words of every
  // later node, which gives the pairs already in pair order.
  std::vector<std::vector<std::uint32_t>> rare_of(n);
  std::vector<char> long_word(words.size(), 0);
  for (std::size_t w = 0; w < words.size(); ++w) {
    auto& holders = postings[w];
    if (holders.size() < 2 || holders.size() > ceiling) continue;
    const std::string_view word = words[w];
    const std::size_t letters = text::length(word);
    if (letters < RARE_WORD_MIN_LETTERS || digits_only(word)) continue;
    long_word[w] = letters >= LONE_WORD_MIN_LETTERS;
    std::sort(holders.begin(), holders.end());
    for (const std::uint32_t node : holders) rare_of[node].push_back(static_cast<std::uint32_t>(w));
  }
  std::vector<std::pair<Pair, std::size_t>> out;
  std::vector<std::uint32_t> shared(n, 0);
  std::vector<char> has_long(n, 0);
  for (std::uint32_t a = 0; a < n; ++a) {
    for (const std::uint32_t w : rare_of[a]) {
      const auto& holders = postings[w];
      for (auto it = std::upper_bound(holders.begin(), holders.end(), a); it != holders.end(); ++it) {
        ++shared[*it];
        if (long_word[w]) has_long[*it] = 1;
      }
    }
    // Read in node order: a node shares words with a good part of the others, and one pass over
    // the counts costs less than sorting the nodes met.
    for (std::uint32_t b = a + 1; b < n; ++b) {
      if (shared[b] == 0) continue;
      if (shared[b] >= MIN_SHARED_RARE_WORDS || has_long[b]) out.push_back({{a, b}, shared[b]});
      shared[b] = 0;
      has_long[b] = 0;
    }
  }
  return out;
}

// The edges among `nodes`, whose words are `words`, one list per node.
Json links_among(const Json& nodes, const NodeWords& words) {
  // Candidates heaviest first, those of one weight in the order made: few weights occur, so
  // one list per weight stands for a stable sort of every candidate.
  std::map<double, std::vector<Pair>, std::greater<>> by_weight;
  for (const Pair& pair : project_tag_pairs(nodes)) by_weight[FORCE_PROJECT_TAG].push_back(pair);
  for (const auto& [pair, count] : rare_word_pairs(words)) {
    by_weight[FORCE_RARE_WORDS + 0.1 * static_cast<double>(count)].push_back(pair);
  }

  std::vector<std::size_t> degree(nodes.size(), 0);
  std::unordered_set<Pair, PairHash> taken;
  Json out = Json::array();
  for (const auto& [weight, pairs] : by_weight) {
    for (const auto& [a, b] : pairs) {
      if (a == b || degree[a] >= MAX_EDGES_PER_NODE || degree[b] >= MAX_EDGES_PER_NODE) continue;
      if (!taken.insert({a, b}).second) continue;
      ++degree[a];
      ++degree[b];
      Json edge = Json::object();
      edge["source"] = nodes[a]["id"];
      edge["target"] = nodes[b]["id"];
      out.push_back(std::move(edge));
    }
  }
  return out;
}

}  // namespace

std::string label(std::string_view raw) {
  const std::string clean = text::repair_utf8(raw);
  std::string collapsed;
  bool pending_space = false;
  for (std::size_t pos = 0; pos < clean.size();) {
    utf8proc_int32_t cp = -1;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(clean.data() + pos),
                                    static_cast<utf8proc_ssize_t>(clean.size() - pos), &cp);
    const std::size_t width = n > 0 ? static_cast<std::size_t>(n) : 1;
    if (n > 0 && is_space(static_cast<char32_t>(cp))) {
      pending_space = !collapsed.empty();
    } else {
      if (pending_space) collapsed.push_back(' ');
      pending_space = false;
      collapsed.append(clean, pos, width);
    }
    pos += width;
  }
  if (text::length(collapsed) <= LABEL_CHARS) return collapsed;
  std::string head(text::prefix(collapsed, LABEL_CHARS));
  const std::size_t space = head.rfind(' ');
  if (space != std::string::npos && text::length(std::string_view(head).substr(0, space)) > kCutAfter) {
    head.resize(space);
    while (!head.empty() && head.back() == ' ') head.pop_back();
  }
  return head + std::string(kEllipsis);
}

Json edges(const Json& nodes) {
  NodeWords words;
  for (const Json& node : nodes) words.push_back(with_tag_words(vault::text::tokens(text_of(node["content"])), node));
  return links_among(nodes, words);
}

Json build(const std::optional<std::string>& project, std::int64_t limit) {
  const Json where = helpers::build_where(project.value_or(""), "", true);
  const auto most = static_cast<std::size_t>(std::max<std::int64_t>(limit, 0));
  Json nodes = Json::array();
  NodeWords words;
  // The newest rows are chosen on the index; only those become nodes.
  db::collection->pick([&](const vault::index::TableIndex& index) {
    using vault::index::Cell;
    using vault::index::RowRef;
    // Newest first, equal dates by id, largest first: the rows come in id order, so their
    // place in it stands for the id.
    struct Dated {
      std::string_view created;
      std::size_t place;
      RowRef row;
    };
    const auto newer = [](const Dated& a, const Dated& b) {
      const int order = text::order(a.created, b.created);
      return order != 0 ? order > 0 : a.place > b.place;
    };
    TopN<Dated, decltype(newer)> newest(most, newer);
    std::size_t place = 0;
    index.each_matching(where, [&](RowRef row) {
      const Cell created = row.cell(vault::index::Column::created_at);
      newest.offer({created.kind == Cell::Kind::text ? created.text : std::string_view(), place++, row});
    });
    // The words of a content are the terms that the index's text search already holds for it:
    // reading them costs far less than tokenising every text again.
    for (const auto& [created, at, row] : newest.take()) {
      nodes.push_back(make_node(std::string(row.id()), row.document(), row.meta()));
      std::vector<std::string> content_words;
      index.each_term(row, [&](std::string_view stem) { content_words.emplace_back(stem); });
      words.push_back(with_tag_words(std::move(content_words), nodes.back()));
    }
    return std::vector<RowRef>{};
  });
  Json links = links_among(nodes, words);
  Json graph = Json::object();
  graph["nodes"] = std::move(nodes);
  graph["edges"] = std::move(links);
  return graph;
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
