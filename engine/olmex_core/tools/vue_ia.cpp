/*
 * Turns memory maps and search replies into short views and JSON text. vue_recherche passes each
 * result through compacter, which hands a long text to extrait; extrait splits it with phrases and
 * ranks the sentences by the roots they share with the question, as racines finds them. fenetres
 * ranks packed windows by the same measure. en_json_allege takes another path: it walks a value
 * recursively and appends to one string, calling compacter for the memory maps it meets. No state
 * is kept between calls.
 */
#include "olmex_core/tools/vue_ia.hpp"

#include <algorithm>
#include <utility>

#include "olmex_core/base/helpers.hpp"
#include "olmex_core/base/text.hpp"
#include "olmex_core/tools/faits.hpp"

namespace olmex::vue_ia {

namespace {

constexpr std::string_view kEllipsis = "…";

bool line_break(char c) { return c == '\n' || c == '\r'; }

// True when the code point starting at byte `i` of `s` is white space (line breaks included).
bool white_at(std::string_view s, std::size_t i) {
  // The end of the text does not count as white space, so phrases leaves a final "." to its last
  // push instead of splitting there.
  if (i >= s.size()) return false;
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return true;
  if (c < 0x80) return false;
  // The end is clamped because a sequence cut short at the end of the text could otherwise reach
  // past it.
  const std::size_t end = std::min(text::next_code_point(s, i), s.size());
  return text::trim_white_space(s.substr(i, end - i)).empty();
}

// Trimming removes both ends, but the trimmed view still points into `s`; its offset there is the
// leading space, which is added back so that only the tail is lost.
std::string_view without_trailing_space(std::string_view s) {
  const std::string_view kept = text::trim_white_space(s);
  if (kept.empty()) return {};
  return s.substr(0, static_cast<std::size_t>(kept.data() - s.data()) + kept.size());
}

// The first `budget` characters, trailing white space removed, and "…".
std::string cut(std::string_view s, std::size_t budget) {
  // The ellipsis comes on top of the budget: a budget of 600 can give 601 characters.
  return std::string(without_trailing_space(text::prefix(s, budget))) + std::string(kEllipsis);
}

std::size_t shared(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::size_t n = 0;
  for (const std::string& r : a) n += b.contains(r) ? 1 : 0;
  return n;
}

// A value worth copying: not null, not false, not "" and not an empty list or map.
bool set_value(const Json& v) {
  // Numbers fall through to the last return, so a confidence of 0 is still copied.
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// Positions of the `keep` entries of `scores` (after the first) that score most, earlier first
// on ties, returned in text order.
std::vector<std::size_t> best_after_first(const std::vector<std::size_t>& scores,
                                          std::size_t keep) {
  // Entry 0 is left out because the caller puts the first window in front itself.
  std::vector<std::size_t> order;
  for (std::size_t i = 1; i < scores.size(); ++i) order.push_back(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  if (order.size() > keep) order.resize(keep);
  std::sort(order.begin(), order.end());
  return order;
}

bool memory_output_map(const Json& map) {
  return map.contains("id") && map.contains("content") &&
         (map.contains("last_accessed_at") || map.contains("semantic_score"));
}

// Appends en_json_allege(value) for this value only; `rappel` as en_json_allege takes it.
void write_allege(const Json& value, std::string& out, std::optional<std::string_view> rappel) {
  // Only the outermost map can receive `rappel`; every recursive call passes none.
  if (value.is_object()) {
    if (memory_output_map(value)) {
      // This return comes before any use of `rappel`, so a memory map at the top never shows it.
      // The default arguments keep the content whole.
      append_compact_json_text(out, compacter(value));
      return;
    }
    out += '{';
    bool first = true;
    const auto key = [&](std::string_view name) {
      if (!first) out += ',';
      first = false;
      append_json_string(out, name);
      out += ':';
    };
    for (const auto& [name, item] : value.get_ref<const Json::object_t&>()) {
      key(name);
      if (rappel && name == "rappel") {
        append_json_string(out, *rappel);
        // Emptying the option records that the reminder has been written; otherwise the check
        // after the loop would add a second "rappel" key.
        rappel.reset();
      } else {
        write_allege(item, out, std::nullopt);
      }
    }
    if (rappel) {
      key("rappel");
      append_json_string(out, *rappel);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ',';
      write_allege(value[i], out, std::nullopt);
    }
    out += ']';
  } else {
    append_compact_json_text(out, value);
  }
}

}  // namespace

std::string_view rappel_pour(std::optional<std::string_view> save_mode) {
  return save_mode && *save_mode == "ask" ? RAPPEL_DEMANDER : RAPPEL_ENREGISTREMENT;
}

// `start` marks the first byte not yet pushed. All cuts fall on ASCII bytes, so scanning byte by
// byte never splits a UTF-8 sequence.
std::vector<std::string> phrases(std::string_view s) {
  std::vector<std::string> out;
  const auto push = [&](std::size_t from, std::size_t to) {
    const std::string_view piece = text::trim_white_space(s.substr(from, to - from));
    if (!piece.empty()) out.emplace_back(piece);
  };
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (line_break(c)) {
      push(start, i);
      while (i < s.size() && line_break(s[i])) ++i;
      start = i;
      continue;
    }
    // The white space condition keeps "3.14" in one piece, while "Fait. Suite" gives "Fait." and
    // "Suite": the mark stays with the sentence it ends.
    if ((c == '.' || c == '!' || c == '?' || c == ';') && white_at(s, i + 1)) {
      push(start, i + 1);
      start = i + 1;
    }
    ++i;
  }
  push(start, s.size());
  return out;
}

// Any byte outside a-z and 0-9 ends a word, including the bytes of letters that stay non-ASCII
// once accents are removed.
std::set<std::string> racines(std::string_view s) {
  const std::string flat = text::ascii_lower(faits::sans_accents(s));
  std::set<std::string> out;
  std::size_t i = 0;
  while (i < flat.size()) {
    const auto word_char = [&](std::size_t k) {
      const char c = flat[k];
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    };
    if (!word_char(i)) {
      ++i;
      continue;
    }
    const std::size_t from = i;
    while (i < flat.size() && word_char(i)) ++i;
    const std::string_view word = std::string_view(flat).substr(from, i - from);
    // Length and stop words are tested on the full word, before the cut. "projet" and "projets"
    // both give "proje", so singular and plural match.
    if (word.size() >= 3 && !faits::VIDES.contains(word)) out.emplace(word.substr(0, 5));
  }
  return out;
}

std::string extrait(std::string_view s, std::string_view question, std::size_t budget) {
  if (text::length(s) <= budget) return std::string(s);
  const std::vector<std::string> sentences = phrases(s);
  if (sentences.empty()) return cut(s, budget);
  const std::size_t first_length = text::length(sentences[0]);
  if (first_length > budget) return cut(sentences[0], budget);

  const std::set<std::string> asked = racines(question);
  std::vector<std::size_t> scores(sentences.size(), 0);
  // The first sentence keeps score 0 because it is chosen whatever it shares with the question.
  for (std::size_t i = 1; i < sentences.size(); ++i) scores[i] = shared(racines(sentences[i]), asked);
  std::vector<std::size_t> ranking;
  for (std::size_t i = 1; i < sentences.size(); ++i) ranking.push_back(i);
  std::stable_sort(ranking.begin(), ranking.end(),
                   [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });

  std::vector<std::size_t> chosen = {0};
  std::size_t size = first_length;
  for (const std::size_t i : ranking) {
    // Scores descend, so after the first 0 the rest are 0 too. With roots in the question, at most
    // one sentence without a match is added, and only when nothing else was. Without roots every
    // score is 0 and the sentences fill the budget in text order.
    if (!asked.empty() && scores[i] == 0 && chosen.size() > 1) break;
    const std::size_t length = text::length(sentences[i]);
    // The 3 covers the joining space and a possible "… ". With 400 characters used of 600, a
    // sentence of 200 makes 603 and is passed over, yet a later one of 150 still fits, hence no
    // break here. The closing " …" is not counted.
    if (size + length + 3 > budget) continue;
    chosen.push_back(i);
    size += length + 3;
  }
  std::sort(chosen.begin(), chosen.end());

  std::string out = sentences[0];
  for (std::size_t k = 1; k < chosen.size(); ++k) {
    out += ' ';
    // Neighbours in the text are joined by a space alone; an ellipsis marks each place where
    // sentences were left out.
    if (chosen[k] != chosen[k - 1] + 1) out += "… ";
    out += sentences[chosen[k]];
  }
  if (chosen.back() != sentences.size() - 1) out += " …";
  return out;
}

std::vector<std::string> fenetres(std::string_view s, std::string_view question,
                                  std::size_t budget, std::size_t n, bool filtre) {
  std::vector<std::string> windows;
  std::string window;
  for (const std::string& sentence : phrases(s)) {
    // The 1 is the joining space. A sentence longer than the budget always closes the open window
    // and starts its own, so the cut made on opening bounds every window.
    if (!window.empty() && text::length(window) + 1 + text::length(sentence) > budget) {
      windows.push_back(std::move(window));
      // A moved-from string has an unspecified content, and the emptiness test below needs it
      // empty.
      window.clear();
    }
    if (window.empty()) {
      window = std::string(text::prefix(sentence, 2 * budget));
    } else {
      window += ' ';
      window += sentence;
    }
  }
  if (!window.empty()) windows.push_back(std::move(window));
  if (windows.size() <= n) return windows;

  const std::set<std::string> asked = racines(question);
  std::vector<std::size_t> scores;
  for (const std::string& w : windows) scores.push_back(shared(racines(w), asked));
  // The guard keeps n − 1 from wrapping around when `n` is 0; the first window is returned even
  // then.
  std::vector<std::size_t> kept = best_after_first(scores, n > 0 ? n - 1 : 0);
  if (filtre) {
    // The comparison is strict: if the first window shares 2 roots, a window sharing 2 is dropped
    // and one sharing 3 stays.
    std::erase_if(kept, [&](std::size_t i) { return scores[i] <= scores[0]; });
  }
  std::vector<std::string> out = {windows[0]};
  for (const std::size_t i : kept) out.push_back(windows[i]);
  return out;
}

// Anything but a map gives an empty map. The content is first copied whole, then overwritten if an
// excerpt is needed.
Json compacter(const Json& memory, std::string_view question, bool whole, std::size_t budget) {
  Json out = Json::object();
  if (!memory.is_object()) return out;
  for (const char* key : {"id", "content", "type", "project", "tags"}) {
    const auto it = memory.find(key);
    if (it == memory.end() || it->is_null()) continue;
    if (it->is_string() && it->get_ref<const std::string&>().empty()) continue;
    out[key] = *it;
  }
  const std::string said = helpers::fact_timestamp(memory);
  // "2024-05-17T08:30:00" becomes "2024-05-17".
  if (!said.empty()) out["date"] = std::string(text::prefix(said, 10));
  for (const char* key :
       {"etat", "fact_status", "superseded_by", "confidence", "low_confidence", "archived"}) {
    const auto it = memory.find(key);
    if (it != memory.end() && set_value(*it)) out[key] = *it;
  }
  // Comparing as Json accepts only a real true; a null or a text under this key counts as false
  // without a type error.
  bool truncated = memory.value("truncated", Json(false)) == Json(true);
  const std::string content = string_field(memory, "content");
  if (!whole && text::length(content) > budget) {
    out["content"] = extrait(content, question, budget);
    truncated = true;
  }
  if (truncated) out["truncated"] = true;
  return out;
}

Json vue_recherche(const Json& reply, std::string_view question, std::size_t complets,
                   std::size_t budget) {
  if (!reply.is_object()) return reply;
  const auto results = reply.find("results");
  if (results == reply.end() || !results->is_array()) return reply;

  Json view = Json::object();
  Json compact = Json::array();
  for (std::size_t i = 0; i < results->size(); ++i) {
    compact.push_back(compacter((*results)[i], question, i < complets, budget));
  }
  view["results"] = std::move(compact);

  Json links = Json::array();
  const auto neighbours = reply.find("graph_neighbors");
  if (neighbours != reply.end() && neighbours->is_array()) {
    // The limit applies to the entries looked at, so one that is not a map uses up a place and no
    // later neighbour replaces it.
    for (std::size_t i = 0; i < std::min(MAX_LIENS, neighbours->size()); ++i) {
      const Json& n = (*neighbours)[i];
      if (!n.is_object()) continue;
      Json link = {{"id", n.value("id", Json())},
                   {"extrait", extrait(string_field(n, "content"), question, LIEN_EXTRAIT)}};
      const std::string said = helpers::fact_timestamp(n);
      if (!said.empty()) link["date"] = std::string(text::prefix(said, 10));
      links.push_back(std::move(link));
    }
  }
  if (!links.empty()) view["liens"] = std::move(links);

  for (const char* key : {"faits", "couverture", "couverture_note", "confidence_note",
                          "no_reliable_result", "reliability_note", "contradictions", "warning",
                          "error", "retry_after_seconds"}) {
    const auto it = reply.find(key);
    if (it != reply.end() && set_value(*it)) view[key] = *it;
  }
  // This is always the save-now text; en_json_allege puts another in its place when it is given a
  // `rappel`.
  view["rappel"] = RAPPEL_ENREGISTREMENT;
  return view;
}

std::string en_json(const Json& value) {
  std::string out;
  append_compact_json_text(out, value);
  return out;
}

std::string en_json_allege(const Json& value, std::optional<std::string_view> rappel) {
  std::string out;
  write_allege(value, out, rappel);
  return out;
}

}  // namespace olmex::vue_ia
