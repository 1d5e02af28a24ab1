/*
 * Finds where a text belongs by counting keywords in its lower-cased form. classify_with_projects
 * scores the caller's projects first and falls back on classify_content, which ranks the built-in
 * categories from score_categories and adds related ones; both attach the tags of extract_tags.
 * maybe_auto_create_neuron works apart from them: it counts the memories that touch each built-in
 * topic and proposes a project for the first topic with enough of them. The order of the tables
 * settles ties, so reordering them changes results.
 */
#include "olmex_core/tools/categorizer.hpp"

#include <algorithm>
#include <set>

#include <utf8proc.h>

#include "olmex_core/base/text.hpp"

namespace olmex::categorizer {

namespace {

namespace kw = keywords;

constexpr std::array<std::string_view, 1> kSportRelated = {"sante"};
constexpr std::array<std::string_view, 2> kSanteRelated = {"sport", "perso"};
constexpr std::array<std::string_view, 1> kFinanceRelated = {"projets"};

constexpr std::size_t kMostTags = 5;
constexpr std::size_t kMostSecondary = 2;
// Reached by one phrase or by two single words.
constexpr int kSecondaryScore = 2;
// Two longer words of the project's name reach it (2 + 2), as does one such word with two
// description words (2 + 1 + 1); description words alone need four.
constexpr int kProjectMatch = 4;

// Phrases need a separate search because words_of never yields a word with a space. For the same
// reason a single keyword can match only if it is made of letters, digits and "_".
bool is_phrase(std::string_view keyword) { return keyword.find(' ') != std::string_view::npos; }

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The words of a lowered text: maximal runs of letters, digits and "_".
std::set<std::string, std::less<>> words_of(const std::string& lowered) {
  std::set<std::string, std::less<>> words;
  std::string word;
  for (std::size_t pos = 0; pos < lowered.size();) {
    utf8proc_int32_t cp = -1;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(lowered.data() + pos),
                                    static_cast<utf8proc_ssize_t>(lowered.size() - pos), &cp);
    // A byte that is not valid UTF-8 gives a negative count; stepping over one byte keeps the loop
    // advancing, and the bad byte ends the current word like a separator.
    const std::size_t width = n > 0 ? static_cast<std::size_t>(n) : 1;
    if (n > 0 && (cp == '_' || text::is_letter_or_digit(static_cast<char32_t>(cp)))) {
      word.append(lowered, pos, width);
    } else if (!word.empty()) {
      words.insert(std::move(word));
      // A moved-from string has an unspecified content, so it is emptied before the next word.
      word.clear();
    }
    pos += width;
  }
  // A word that runs to the end of the text meets no separator and is added here.
  if (!word.empty()) words.insert(std::move(word));
  return words;
}

// The words of `text` split at white space.
std::vector<std::string> split_blank(std::string_view text) {
  // Only ASCII white space separates, so punctuation stays attached to its word, unlike in
  // words_of.
  std::vector<std::string> out;
  std::string word;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      if (!word.empty()) out.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// Empty for a category without a relation, so callers can loop over the result directly.
std::span<const std::string_view> related_of(std::string_view category) {
  for (const auto& relation : CATEGORY_RELATIONS) {
    if (relation.from == category) return relation.to;
  }
  return {};
}

bool is_generic(std::string_view name) {
  return std::find(GENERIC_NEURONS.begin(), GENERIC_NEURONS.end(), name) != GENERIC_NEURONS.end();
}

}  // namespace

// The order is the tie-break of classify_content: with sport and sante both at 2, sport becomes
// the main category.
const std::array<Category, 6> CATEGORIES = {{
    {"sport", kw::SPORT},
    {"sante", kw::SANTE},
    {"tech", kw::TECH},
    {"perso", kw::PERSO},
    {"finance", kw::FINANCE},
    {"projets", kw::PROJETS},
}};

// Relations run one way: finance brings in projets, but projets brings in nothing.
const std::array<Relation, 3> CATEGORY_RELATIONS = {{
    {"sport", kSportRelated},
    {"sante", kSanteRelated},
    {"finance", kFinanceRelated},
}};

// Earlier topics win when several qualify in maybe_auto_create_neuron.
const std::array<Topic, 6> AUTO_TOPICS = {{
    {"trading", kw::TRADING, "Trading, bourse, crypto, stratégies d'investissement financier"},
    {"nutrition", kw::NUTRITION, "Nutrition, alimentation, calories, macros, régime"},
    {"gaming", kw::GAMING, "Jeux vidéo, gaming, plateformes, sessions de jeu"},
    {"musique", kw::MUSIQUE, "Musique, instruments, production, pratique"},
    {"lecture", kw::LECTURE, "Lectures, livres, romans, résumés"},
    {"entrepreneuriat", kw::ENTREPRENEURIAT,
     "Entrepreneuriat, business, clients, projets commerciaux"},
}};

bool is_default_project(std::string_view name) {
  return std::any_of(DEFAULT_PROJECTS.begin(), DEFAULT_PROJECTS.end(),
                     [&](const auto& project) { return project.name == name; });
}

// Returns an entry for each category in table order, zeros included. Repeating a word in the text
// adds nothing, since a keyword is tested for presence: two single keywords and one phrase give 1
// + 1 + 2 = 4.
std::vector<std::pair<std::string_view, int>> score_categories(std::string_view text) {
  const std::string lowered = text::lower(text);
  const auto words = words_of(lowered);
  std::vector<std::pair<std::string_view, int>> scores;
  for (const auto& category : CATEGORIES) {
    int score = 0;
    for (const std::string_view keyword : category.keywords) {
      if (is_phrase(keyword)) {
        if (contains(lowered, keyword)) score += 2;
      } else if (words.contains(keyword)) {
        score += 1;
      }
    }
    scores.emplace_back(category.name, score);
  }
  return scores;
}

std::vector<std::string> extract_tags(std::string_view text) {
  const std::string lowered = text::lower(text);
  std::vector<std::string> tags;
  for (const std::string_view word : kw::TECH_TAGS) {
    // The cap keeps the first matches in the order of the keyword table, not in the order of the
    // text.
    if (tags.size() == kMostTags) break;
    if (contains(lowered, word)) tags.emplace_back(word);
  }
  return tags;
}

Classification classify_content(std::string_view text) {
  auto scores = score_categories(text);
  Classification out;
  out.tags = extract_tags(text);
  // Without this exit the sort would leave the first category of the table as main with a score of
  // 0. The tags are already set and are returned with "global".
  if (std::all_of(scores.begin(), scores.end(), [](const auto& s) { return s.second == 0; })) {
    out.main = "global";
    return out;
  }
  // Stable, so that equal scores keep the table's order.
  std::stable_sort(scores.begin(), scores.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  out.main = std::string(scores.front().first);
  // Looks at ranks 1 and 2 only. With tech 5, sante 3, sport 2 and perso 2, sante and sport are
  // kept and perso is dropped although it has the required score.
  for (std::size_t i = 1; i < scores.size() && i <= kMostSecondary; ++i) {
    if (scores[i].second >= kSecondaryScore) out.secondary.emplace_back(scores[i].first);
  }
  // Related categories come in whatever their score and outside the cap of two: sante as main with
  // tech and finance behind it ends with tech, finance, sport and perso.
  for (const std::string_view related : related_of(out.main)) {
    if (std::find(out.secondary.begin(), out.secondary.end(), related) == out.secondary.end()) {
      out.secondary.emplace_back(related);
    }
  }
  return out;
}

// Adds up the whole name, its longer words and the description's longer words. For a project
// "home-server", the text "mon home server" gets 6 for the name and 2 for each word, 10 in all;
// "mon server" gets 2. Separators are replaced in the name only, so "mon home-server" gets just
// the 2 + 2 of the words.
int score_against_project(std::string_view text, std::string_view name,
                          std::string_view description) {
  const std::string lowered = text::lower(text);
  std::string name_words = text::lower(name);
  std::replace(name_words.begin(), name_words.end(), '-', ' ');
  std::replace(name_words.begin(), name_words.end(), '_', ' ');
  int score = 0;
  if (contains(lowered, name_words)) score += 6;
  for (const auto& word : split_blank(name_words)) {
    // The length limit keeps short, common words from counting; the description, which is freer
    // text, has a stricter one below.
    if (text::length(word) > 3 && contains(lowered, word)) score += 2;
  }
  for (const auto& word : split_blank(text::lower(description))) {
    if (text::length(word) > 4 && contains(lowered, word)) score += 1;
  }
  return score;
}

Classification classify_with_projects(std::string_view text, const Json& projects) {
  std::optional<std::string> best;
  int best_score = 0;
  if (projects.is_array()) {
    for (const Json& project : projects) {
      if (!project.is_object()) continue;
      const auto name = project.find("name");
      if (name == project.end() || !name->is_string()) continue;
      const std::string& project_name = name->get_ref<const std::string&>();
      // Generic projects are left out of the contest, so a text that fits no other project still
      // goes to the categories.
      if (is_generic(project_name)) continue;
      const int score =
          score_against_project(text, project_name, string_field(project, "description"));
      // Strictly greater: among equal scores the first project of the list stays.
      if (score > best_score) {
        best_score = score;
        best = project_name;
      }
    }
  }
  // A project match carries no secondary categories. A best score under the threshold is discarded
  // whole, and the categories decide alone.
  if (best && best_score >= kProjectMatch) return {*best, {}, extract_tags(text)};
  return classify_content(text);
}

// Only builds a proposal; nothing is created here. Returns at most one per call: if trading and
// gaming both qualify, gaming comes up only once a project named "trading" is in `projects`.
std::optional<Json> maybe_auto_create_neuron(const Json& projects, const Json& memories) {
  std::set<std::string, std::less<>> existing;
  if (projects.is_array()) {
    for (const Json& project : projects) {
      if (project.is_object()) existing.insert(string_field(project, "name"));
    }
  }
  std::vector<std::string> contents;
  if (memories.is_array()) {
    for (const Json& memory : memories) {
      // Lower-cased once here, since each text may be searched again for several topics.
      if (memory.is_object()) contents.push_back(text::lower(string_field(memory, "content")));
    }
  }
  for (const auto& topic : AUTO_TOPICS) {
    if (existing.contains(topic.name)) continue;
    int count = 0;
    for (const auto& content : contents) {
      // A memory counts once per topic, however many of its keywords it holds, so `count` is a
      // number of memories.
      if (std::any_of(topic.keywords.begin(), topic.keywords.end(),
                      [&](std::string_view keyword) { return contains(content, keyword); })) {
        ++count;
      }
    }
    if (count >= AUTO_CREATE_THRESHOLD) {
      Json proposal = Json::object();
      proposal["name"] = topic.name;
      proposal["description"] = topic.description;
      proposal["triggered_by"] = count;
      return proposal;
    }
  }
  return std::nullopt;
}

}  // namespace olmex::categorizer
