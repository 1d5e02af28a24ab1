#include "olmex_core/tools/passport.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <map>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <date/date.h>

#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/first_n.hpp"
#include "olmex_core/base/text.hpp"
#include "olmex_core/base/text_order.hpp"
#include "olmex_core/model/llm_client.hpp"
#include "olmex_core/storage/db.hpp"
#include "olmex_core/tools/args.hpp"
#include "olmex_core/tools/overview.hpp"
#include "olmex_core/tools/row_fields.hpp"

namespace olmex::passport {

namespace {

using Strings = std::vector<std::string>;

// Type names are matched exactly, case included, so "Decision" is not a decision. No name stands
// in two of these lists.
constexpr std::array<std::string_view, 4> kIdentiteTypes = {"bio", "user", "profile", "identity"};
constexpr std::array<std::string_view, 4> kDecisionTypes = {"feature", "decision", "architecture",
                                                            "technical_decision"};
constexpr std::array<std::string_view, 3> kFaitTypes = {"fact", "note", "knowledge"};
// Lowest importance a decision or a fact needs to be shown, the bound included. A row without an
// importance ranks at 5, below both, so it enters neither section; identity, style and preference
// rows have no lower bound.
constexpr double kDecisionImportance = 7;
constexpr double kFaitImportance = 6;
constexpr double kDefaultImportance = 5;

constexpr std::string_view kEmptyText =
    "Voici ce que tu dois savoir sur l'utilisateur : (mémoire vide pour l'instant — aucun profil "
    "enregistré).";
constexpr std::string_view kHeader =
    "Voici ce que tu dois savoir sur l'utilisateur (passeport mémoire Olmex). Traite ces éléments "
    "comme des faits établis et authoritatifs :";
constexpr std::string_view kNothing = "(Aucun élément structurant encore enregistré.)";

template <typename List>
bool holds(const List& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// A memory's text as the passport shows it: stripped, then cut at CONTENT_TRUNC with "…".
std::string shown(std::string_view text) {
  return overview::ellipsized(text::trim_white_space(text), CONTENT_TRUNC);
}

// An entry of a memory section, with the freshness it sorts by; its map is made only when shown.
struct Entry {
  vault::index::RowRef row;
  // Views into the index, as is freshness: an Entry must not outlive the read it was made in.
  std::string_view type;
  std::string_view project;
  double importance;
  std::string_view freshness;
};

// Where a memory of a type goes: among the todos, in a section, or nowhere.
enum class Kind { todo, identite, style, preference, decision, fait, other };

Kind kind_of(std::string_view type) {
  if (type == "todo" || type == "intention") return Kind::todo;
  if (holds(kIdentiteTypes, type)) return Kind::identite;
  if (type == "style") return Kind::style;
  if (type == "feedback" || type == "preference") return Kind::preference;
  if (holds(kDecisionTypes, type)) return Kind::decision;
  if (holds(kFaitTypes, type)) return Kind::fait;
  return Kind::other;
}

struct Todo {
  vault::index::RowRef row;
  std::string_view project;
  Json priority_value;
  std::int64_t priority;
  bool overdue;
  std::string due;  // "" when none
};

struct Project {
  std::string_view name;
  std::int64_t count = 0;
  std::string_view last_activity;  // the views are valid while the index is read
  // The id of the project's first row in id order, which breaks ties; worked out when asked
  // from `group` when that is set.
  mutable std::string_view first_id;
  const vault::index::TableIndex::LiveGroup* group = nullptr;
};

// A section's order: by importance then freshness, or by freshness alone; each keeps only the
// entries it shows while the rows stream by.
bool fresher(const Entry& a, const Entry& b) { return text::order(a.freshness, b.freshness) > 0; }
bool more_important(const Entry& a, const Entry& b) {
  if (a.importance != b.importance) return a.importance > b.importance;
  return fresher(a, b);
}
using Section = TopN<Entry, bool (*)(const Entry&, const Entry&)>;

// Shows the importance as stored, in its own JSON form, and 5 when it is absent or null. The
// content is cut here, so entries dropped on the way cost no text work.
Json entries(Section& section) {
  Json out = Json::array();
  for (const Entry& e : section.take()) {
    const std::optional<Json> stored = row_fields::value(e.row, "importance");
    out.push_back({{"id", e.row.id()},
                   {"content", shown(e.row.document())},
                   {"type", e.type},
                   {"project", e.project},
                   {"importance", stored && !stored->is_null() ? *stored : Json(5)}});
  }
  return out;
}

void section(Strings& lines, std::string_view title, const Json& list,
             const auto& line_of) {
  if (list.empty()) return;
  lines.emplace_back();
  lines.emplace_back(title);
  for (const Json& entry : list) lines.push_back("- " + line_of(entry));
}

std::string render(const Json& passport) {
  Strings lines = {std::string(kHeader)};
  const auto content = [](const Json& e) { return e.at("content").get<std::string>(); };
  section(lines, "## Identité", passport.at("identite"), content);
  section(lines, "## Préférences durables", passport.at("preferences"), content);
  section(lines, "## Style attendu", passport.at("style"), content);
  section(lines, "## Projets actifs", passport.at("projets_actifs"), [](const Json& e) {
    return e.at("project").get<std::string>() + " (" + display_text(e.at("memory_count")) +
           " souvenir(s))";
  });
  section(lines, "## Faits clés", passport.at("faits_cles"), content);
  section(lines, "## Décisions récentes", passport.at("decisions_recentes"), content);
  section(lines, "## En cours (todos)", passport.at("todos_en_cours"), [](const Json& e) {
    std::string line = e.at("content").get<std::string>();
    if (e.at("due").is_string()) line += " (échéance " + e.at("due").get<std::string>() + ")";
    if (e.at("overdue") == true) line += " [EN RETARD]";
    return line;
  });
  if (lines.size() == 1) lines.emplace_back(kNothing);
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return text;
}

Json empty_passport() {
  Json passport = Json::object();
  for (const char* key : {"identite", "preferences", "style", "projets_actifs", "faits_cles",
                          "todos_en_cours", "decisions_recentes"}) {
    passport[key] = Json::array();
  }
  return passport;
}

using vault::index::Cell;
using vault::index::Column;
using vault::index::RowRef;
using LiveGroups = std::vector<vault::index::TableIndex::LiveGroup>;
// The type groups rank a row without importance as the sections do.
static_assert(vault::index::TableIndex::kUnrankedImportance == kDefaultImportance);

// What the passport takes from the rows not archived: each section's head, the todos in id
// order and the projects with their counts. Either read from every row (scan) or from the
// heads of the index's live groups (walk), with the same outcome.
class Gathering {
 public:
  // The index is borrowed and must outlive this object. The three caches are sized by the index's
  // text codes, so a type or project name shared by many rows is worked out once.
  Gathering(const vault::index::TableIndex& index, std::string today)
      : index_(index),
        today_(std::move(today)),
        types_(index.text_codes(Column::type)),
        names_(index.text_codes(Column::project)),
        kinds_(index.text_codes(Column::type)) {}

  Section identite{MAX_IDENTITE, more_important}, preferences{MAX_PREFERENCES, more_important},
      style{MAX_PREFERENCES, more_important}, faits{MAX_FAITS, more_important}, decisions{MAX_DECISIONS, fresher};
  std::vector<Todo> todos;        // in id order
  std::vector<Project> projects;  // each with its first id, or its group to find it in

  // Every row not archived, in id order; each cell is read once.
  void scan() {
    std::unordered_map<std::string_view, std::size_t> place;  // in `projects`, by name
    index_.each_matching({{"archived", {{"$ne", true}}}}, [&](const RowRef row) {
      const Cell type_cell = row.cell(Column::type);
      const Kind kind = kind_of(type_cell);
      const std::string_view project = project_of(row.cell(Column::project));
      if (kind == Kind::todo) return add_todo(row, project);
      if (project.empty() && kind == Kind::other) return;
      const std::string_view freshness = row_fields::freshness(row);
      if (!project.empty()) {
        const auto [at, fresh] = place.try_emplace(project, projects.size());
        // Rows arrive in id order, so the row that makes the entry holds the project's lowest id.
        if (fresh) projects.push_back({project, 0, "", row.id()});
        Project& found = projects[at->second];
        ++found.count;
        if (text::order(freshness, found.last_activity) > 0) found.last_activity = freshness;
      }
      if (kind != Kind::other) offer(kind, row, type_of(type_cell), project, freshness);
    });
  }

  // The heads of the groups: a section's rows of one type are the first of its group, the
  // decisions those of importance kDecisionImportance or more. A project counts its rows but
  // the todos, and was last active at its first row that is no todo.
  void walk(const LiveGroups& types, const LiveGroups& groups) {
    std::vector<RowRef> todo_rows;
    // Candidate rows gathered across the types of one kind. With groups for bio, user, profile and
    // identity, up to 6 rows of each, 24 in all, are offered for the 6 places of the section.
    std::map<Kind, std::vector<RowRef>> heads;
    for (const auto& group : types) {
      const Kind kind = kind_of(group.value);
      std::size_t most = group.size();
      double least = -std::numeric_limits<double>::infinity();
      switch (kind) {
        case Kind::todo:
          for (std::size_t i = 0; i < group.size(); ++i) todo_rows.push_back(group[i]);
          continue;
        case Kind::other: continue;
        case Kind::identite: most = MAX_IDENTITE; break;
        case Kind::style: case Kind::preference: most = MAX_PREFERENCES; break;
        case Kind::fait: most = MAX_FAITS; least = kFaitImportance; break;
        // No limit on the number: the group is ordered by importance but the section by freshness,
        // so the freshest decision may stand last among those of importance 7 or more.
        case Kind::decision: least = kDecisionImportance; break;
      }
      for (std::size_t i = 0; i < group.size() && i < most; ++i) {
        // Importance falls along the group, so no later row can reach the bound once one misses
        // it.
        if (row_fields::importance(group[i], kDefaultImportance) < least) break;
        heads[kind].push_back(group[i]);
      }
    }
    // Offered in id order, as a scan offers them: equal ranks keep that order.
    const auto by_id = [](RowRef a, RowRef b) { return a.id() < b.id(); };
    std::sort(todo_rows.begin(), todo_rows.end(), by_id);
    std::vector<std::int64_t> todos_of(index_.text_codes(Column::project), 0);  // by project code
    for (const RowRef row : todo_rows) {
      const Cell project_cell = row.cell(Column::project);
      if (project_cell.code != Cell::kNoCode) ++todos_of[project_cell.code];
      add_todo(row, project_of(project_cell));
    }
    for (auto& [kind, rows] : heads) {
      std::sort(rows.begin(), rows.end(), by_id);
      for (const RowRef row : rows) {
        const Cell type_cell = row.cell(Column::type);
        offer(kind, row, type_of(type_cell), project_of(row.cell(Column::project)), row_fields::freshness(row));
      }
    }
    for (const auto& group : groups) {
      const std::string_view name = project_of(group.value);
      if (name.empty()) continue;
      const auto count = static_cast<std::int64_t>(group.size()) - todos_of[group.value.code];
      if (count == 0) continue;
      Project project{name, count, "", "", &group};
      for (std::size_t i = 0; i < group.size(); ++i) {
        if (kind_of(group[i].cell(Column::type)) == Kind::todo) continue;
        project.last_activity = row_fields::freshness(group[i]);
        break;
      }
      projects.push_back(project);
    }
  }

  // The id of the project's first row that is no todo.
  std::string_view first_id(const Project& project) {
    // Known already, or made by a scan. Otherwise the whole group is read for its lowest id, since
    // it is not in id order, and the result stays in the mutable field for later comparisons. This
    // is asked for only when two projects tie on activity and count.
    if (!project.first_id.empty() || !project.group) return project.first_id;
    const auto& group = *project.group;
    for (std::size_t i = 0; i < group.size(); ++i) {
      const RowRef row = group[i];
      if (kind_of(row.cell(Column::type)) == Kind::todo) continue;
      if (project.first_id.empty() || row.id() < project.first_id) project.first_id = row.id();
    }
    return project.first_id;
  }

 private:
  std::string_view type_of(const Cell& cell) { return row_fields::text(cell, types_).value_or(""); }
  std::string_view project_of(const Cell& cell) { return row_fields::text(cell, names_).value_or(""); }
  Kind kind_of(const Cell& type_cell) {
    // A cell without a code has no place in the cache and is classed directly. The qualified name
    // reaches the free function, which this member hides.
    if (type_cell.code == Cell::kNoCode) return passport::kind_of(type_of(type_cell));
    return kinds_.get(type_cell.code, [&] { return passport::kind_of(type_of(type_cell)); });
  }

  // An open todo joins the todos; any other todo counts nowhere.
  void add_todo(RowRef row, std::string_view project) {
    if (row_fields::text_or(row, "todo_status", "open") != "open") return;
    std::string due = row_fields::text_or(row, "todo_due");
    const std::optional<Json> priority = row_fields::value(row, "todo_priority");
    Json number = priority && priority->is_number() ? *priority : Json(2);
    // Compares text, which follows date order for dates written year first. A due date equal to
    // today is not overdue, nor is today followed by a time, since the longer of two texts with
    // the same start sorts after.
    const bool overdue = !due.empty() && due < today_;
    const std::int64_t rank = args::stored_integer(Json{{"p", number}}, "p", 2);
    todos.push_back({row, project, std::move(number), rank, overdue, std::move(due)});
  }

  // Both paths end here. The two bounds are tested for the rows a scan brings; walk has already
  // cut its groups at them. Importance falls back to 5 as it does in the type groups, which keeps
  // the two outcomes equal.
  void offer(Kind kind, RowRef row, std::string_view type, std::string_view project, std::string_view freshness) {
    const double importance = row_fields::importance(row, kDefaultImportance);
    const Entry entry{row, type, project, importance, freshness};
    switch (kind) {
      case Kind::identite: identite.offer(entry); break;
      case Kind::style: style.offer(entry); break;
      case Kind::preference: preferences.offer(entry); break;
      case Kind::decision:
        if (importance >= kDecisionImportance) decisions.offer(entry);
        break;
      case Kind::fait:
        if (importance >= kFaitImportance) faits.offer(entry);
        break;
      default: break;
    }
  }

  const vault::index::TableIndex& index_;
  const std::string today_;
  row_fields::PerCode<std::optional<std::string_view>> types_, names_;
  row_fields::PerCode<Kind> kinds_;
};

}  // namespace

Json build_passport(const std::optional<std::string>& user_id, bool use_llm) {
  return build_passport(user_id, use_llm, helpers::Clock::now());
}

Json build_passport(const std::optional<std::string>& user_id, bool use_llm,
                    helpers::Clock::time_point now) {
  // user_id is logged and handed back in the result; it has no part in choosing the memories.
  spdlog::info("passport build | user={} | use_llm={}", user_id.value_or("(courant)"), use_llm);
  const Json user = user_id ? Json(*user_id) : Json(nullptr);
  const std::string generated_at = helpers::iso_utc(now);
  if (db::collection->count() == 0) {
    return {{"passport", empty_passport()}, {"text", kEmptyText}, {"generated_at", generated_at},
            {"user_id", user}};
  }
  // Cut to microseconds to compare with parsed timestamps. The bound is inclusive: a project last
  // active exactly 45 days, or 1080 hours, before now is still active.
  const auto window = std::chrono::time_point_cast<std::chrono::microseconds>(
      now - std::chrono::hours(24) * ACTIVE_PROJECT_DAYS);
  const std::string today = date::format("%Y-%m-%d", date::floor<date::days>(now));

  Json passport = Json::object();
  // All use of index views stays within this callback; what leaves it is the JSON in passport,
  // which owns its strings.
  db::collection->pick([&](const vault::index::TableIndex& index) {
    Gathering gathered(index, today);
    const auto types = index.live_groups(Column::type);
    const auto groups = index.live_groups(Column::project);
    if (types && groups) {
      gathered.walk(*types, *groups);
    } else {
      gathered.scan();
    }
    const std::vector<Project>& projects = gathered.projects;

    std::vector<Project> active;
    for (const Project& p : projects) {
      const auto at = helpers::parse_timestamp(p.last_activity, /*naive_as_utc=*/true);
      // A project whose last activity is missing or cannot be read counts as active, rather than
      // vanishing.
      if (!at || *at >= window) active.push_back(p);
    }
    // Latest activity first, then the larger count, then the lowest first id. The id settles ties
    // the same way whichever path filled the list, as scan and walk may add projects in different
    // orders.
    std::stable_sort(active.begin(), active.end(), [&](const Project& a, const Project& b) {
      if (a.last_activity != b.last_activity) return a.last_activity > b.last_activity;
      if (a.count != b.count) return a.count > b.count;
      return gathered.first_id(a) < gathered.first_id(b);
    });
    Json projets = Json::array();
    for (std::size_t i = 0; i < active.size() && i < MAX_PROJETS; ++i) {
      projets.push_back({{"project", active[i].name},
                         {"memory_count", active[i].count},
                         {"last_activity", active[i].last_activity}});
    }
    Json open = Json::array();
    for (const Todo& t : first_n(gathered.todos, MAX_TODOS, [](const Todo& a, const Todo& b) {
           if (a.priority != b.priority) return a.priority < b.priority;
           if (a.overdue != b.overdue) return a.overdue;
           return (a.due.empty() ? "9999" : a.due) < (b.due.empty() ? "9999" : b.due);
         })) {
      open.push_back({{"id", t.row.id()},
                      {"content", shown(t.row.document())},
                      {"project", t.project},
                      {"priority", t.priority_value},
                      {"due", t.due.empty() ? Json(nullptr) : Json(t.due)},
                      {"overdue", t.overdue}});
    }

    passport["identite"] = entries(gathered.identite);
    passport["preferences"] = entries(gathered.preferences);
    passport["style"] = entries(gathered.style);
    passport["projets_actifs"] = projets;
    passport["faits_cles"] = entries(gathered.faits);
    passport["todos_en_cours"] = open;
    passport["decisions_recentes"] = entries(gathered.decisions);
    return std::vector<vault::index::RowRef>{};
  });

  const std::string text = render(passport);
  Json result = {{"passport", passport}, {"text", text}, {"generated_at", generated_at},
                 {"user_id", user}};
  if (use_llm) {
    // A failed call must not lose the passport: the error is logged and the rendered text takes
    // the summary's place.
    try {
      result["synthese_llm"] = llm_client::call_llm(
          "Résume en trois ou quatre phrases, en t'adressant à l'assistant à la deuxième "
          "personne, ce qu'il doit savoir de l'utilisateur :\n\n" + text);
    } catch (const std::exception& error) {
      spdlog::warn("passport: synthèse LLM indisponible ({}), repli déterministe", error.what());
      result["synthese_llm"] = text;
    }
  }
  return result;
}

Json memory_passport(const Json& arguments) {
  return build_passport(args::optional_text(arguments, "user_id"),
                        args::boolean(arguments, "use_llm", false));
}

}  // namespace olmex::passport
