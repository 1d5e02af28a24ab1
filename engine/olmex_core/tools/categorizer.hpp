#pragma once
// Default project names and keyword classifiers: which generic category a text belongs to,
// which of the user's projects it fits, and when enough unfiled memories share a topic to
// propose a new project. Pure functions over their arguments and the word lists of
// categorizer_keywords.hpp; nothing here reads or writes the store. Safe from any thread.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "olmex_core/base/json_text.hpp"
#include "olmex_core/tools/categorizer_keywords.hpp"

namespace olmex::categorizer {

struct Category {
  std::string_view name;
  std::span<const std::string_view> keywords;
};

// The six generic categories, in the order that breaks score ties.
extern const std::array<Category, 6> CATEGORIES;

// Categories appended as secondary ones to a main category.
struct Relation {
  std::string_view from;
  std::span<const std::string_view> to;
};
extern const std::array<Relation, 3> CATEGORY_RELATIONS;

// Project names that are categories rather than the user's own projects.
inline constexpr std::array<std::string_view, 7> GENERIC_NEURONS = {
    "global", "tech", "perso", "sante", "sport", "finance", "projets"};

// The seven default projects with their French descriptions.
using keywords::DEFAULT_PROJECTS;
bool is_default_project(std::string_view name);

// Memories of one topic needed before a project is proposed for it.
inline constexpr int AUTO_CREATE_THRESHOLD = 3;

struct Topic {
  std::string_view name;
  std::span<const std::string_view> keywords;
  std::string_view description;
};
// The topics a project may be proposed for, in the order they are tried.
extern const std::array<Topic, 6> AUTO_TOPICS;

// What a classifier says about a text.
struct Classification {
  std::string main;
  std::vector<std::string> secondary;
  std::vector<std::string> tags;
  bool operator==(const Classification&) const = default;
};

// The score of each category for `text`, in CATEGORIES order: 1 per single-word keyword found
// among the text's words, 2 per phrase found inside the lowered text.
std::vector<std::pair<std::string_view, int>> score_categories(std::string_view text);

// The main category (the best score, ties in CATEGORIES order; "global" when nothing scores),
// up to two further categories scoring 2 or more, then the main one's related categories not
// yet named; and the technology tags of the text.
Classification classify_content(std::string_view text);

// At most five technology words of TECH_TAGS found inside the lowered text, in list order.
std::vector<std::string> extract_tags(std::string_view text);

// How well `text` fits the project `name` described by `description`: 6 when the name (lowered,
// "-" and "_" read as spaces) occurs in the lowered text, 2 per word of the name longer than 3
// characters found in it, 1 per word of the description longer than 4 characters found in it.
int score_against_project(std::string_view text, std::string_view name,
                          std::string_view description);

// The best of `projects` (a list of {name, description}; generic names and entries without a
// text name are passed over) when it scores 4 or more, with no secondary category and the
// text's tags; otherwise classify_content(text).
Classification classify_with_projects(std::string_view text, const Json& projects);

// The first topic, in AUTO_TOPICS order, that no project of `projects` is named after and whose
// keywords occur in the content of AUTO_CREATE_THRESHOLD memories or more of `memories` (maps
// with `content`): {name, description, triggered_by}. None when no topic qualifies. Creates
// nothing.
std::optional<Json> maybe_auto_create_neuron(const Json& projects, const Json& memories);

}  // namespace olmex::categorizer
