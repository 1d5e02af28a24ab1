#include "olmex_core/tools/passport.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <chrono>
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

constexpr std::array<std::string_view, 4> kIdentiteTypes = {"bio", "user", "profile", "identity"};
constexpr std::array<std::string_view, 4> kDecisionTypes = {"feature", "decision", "architecture",
                                                            "technical_decision"};
constexpr std::array<std::string_view, 3> kFaitTypes = {"fact", "note", "knowledge"};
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
  std::string_view last_activity;  // both views valid while the index is read
};

// A section's order: by importance then freshness, or by freshness alone; each keeps only the
// entries it shows while the rows stream by.
bool fresher(const Entry& a, const Entry& b) { return text::order(a.freshness, b.freshness) > 0; }
bool more_important(const Entry& a, const Entry& b) {
  if (a.importance != b.importance) return a.importance > b.importance;
  return fresher(a, b);
}
using Section = TopN<Entry, bool (*)(const Entry&, const Entry&)>;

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

}  // namespace

Json build_passport(const std::optional<std::string>& user_id, bool use_llm) {
  return build_passport(user_id, use_llm, helpers::Clock::now());
}

Json build_passport(const std::optional<std::string>& user_id, bool use_llm,
                    helpers::Clock::time_point now) {
  spdlog::info("passport build | user={} | use_llm={}", user_id.value_or("(courant)"), use_llm);
  const Json user = user_id ? Json(*user_id) : Json(nullptr);
  const std::string generated_at = helpers::iso_utc(now);
  if (db::collection->count() == 0) {
    return {{"passport", empty_passport()}, {"text", kEmptyText}, {"generated_at", generated_at},
            {"user_id", user}};
  }
  const auto window = std::chrono::time_point_cast<std::chrono::microseconds>(
      now - std::chrono::hours(24) * ACTIVE_PROJECT_DAYS);
  const std::string today = date::format("%Y-%m-%d", date::floor<date::days>(now));

  Section identite(MAX_IDENTITE, more_important), preferences(MAX_PREFERENCES, more_important),
      style(MAX_PREFERENCES, more_important), faits(MAX_FAITS, more_important),
      decisions(MAX_DECISIONS, fresher);
  std::vector<Todo> todos;
  std::vector<Project> projects;  // in the order met
  Json passport = Json::object();
  // Every row is ranked on its index fields; only the rows shown are turned into maps.
  db::collection->pick([&](const vault::index::TableIndex& index) {
    using row_fields::text;
    using vault::index::Column;
    row_fields::PerCode<std::optional<std::string_view>> types(index.text_codes(Column::type));
    row_fields::PerCode<std::optional<std::string_view>> names(index.text_codes(Column::project));
    // Each project's place in `projects`, by name and, for the scan, by text code.
    std::unordered_map<std::string_view, std::size_t> project_place;
    constexpr std::size_t kUnmet = static_cast<std::size_t>(-1);
    std::vector<std::size_t> place_of_code(index.text_codes(Column::project), kUnmet);
    const auto project_of = [&](std::uint32_t code, std::string_view name) -> Project& {
      std::size_t* known = code != vault::index::Cell::kNoCode ? &place_of_code[code] : nullptr;
      if (!known || *known == kUnmet) {
        const auto [place, fresh] = project_place.try_emplace(name, projects.size());
        if (fresh) projects.push_back({name, 0, ""});
        if (known) *known = place->second;
        return projects[place->second];
      }
      return projects[*known];
    };
    row_fields::PerCode<Kind> kinds(index.text_codes(Column::type));
    // Each cell is read once: a scan of every row pays for each read.
    const Json live = {{"archived", {{"$ne", true}}}};
    index.each_matching(live, [&](const vault::index::RowRef row) {
      const vault::index::Cell type_cell = row.cell(Column::type);
      const std::string_view type = text(type_cell, types).value_or("");
      const Kind kind = type_cell.code != vault::index::Cell::kNoCode
                            ? kinds.get(type_cell.code, [&] { return kind_of(type); })
                            : kind_of(type);
      const vault::index::Cell project_cell = row.cell(Column::project);
      const std::string_view project = text(project_cell, names).value_or("");

      if (kind == Kind::todo) {
        if (row_fields::text_or(row, "todo_status", "open") != "open") return;
        std::string due = row_fields::text_or(row, "todo_due");
        const std::optional<Json> priority = row_fields::value(row, "todo_priority");
        Json number = priority && priority->is_number() ? *priority : Json(2);
        const bool overdue = !due.empty() && due < today;
        const std::int64_t rank = args::stored_integer(Json{{"p", number}}, "p", 2);
        todos.push_back({row, project, std::move(number), rank, overdue, std::move(due)});
        return;
      }
      if (project.empty() && kind == Kind::other) return;
      std::string_view freshness = text(row, Column::updated_at).value_or("");
      if (freshness.empty()) freshness = text(row, Column::created_at).value_or("");
      if (!project.empty()) {
        Project& found = project_of(project_cell.code, project);
        ++found.count;
        if (text::order(freshness, found.last_activity) > 0) found.last_activity = freshness;
      }
      if (kind == Kind::other) return;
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
    });

    std::vector<Project> active;
    for (const Project& p : projects) {
      const auto at = helpers::parse_timestamp(p.last_activity, /*naive_as_utc=*/true);
      if (!at || *at >= window) active.push_back(p);
    }
    std::stable_sort(active.begin(), active.end(), [](const Project& a, const Project& b) {
      if (a.last_activity != b.last_activity) return a.last_activity > b.last_activity;
      return a.count > b.count;
    });
    Json projets = Json::array();
    for (std::size_t i = 0; i < active.size() && i < MAX_PROJETS; ++i) {
      projets.push_back({{"project", active[i].name},
                         {"memory_count", active[i].count},
                         {"last_activity", active[i].last_activity}});
    }
    Json open = Json::array();
    for (const Todo& t : first_n(todos, MAX_TODOS, [](const Todo& a, const Todo& b) {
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

    passport["identite"] = entries(identite);
    passport["preferences"] = entries(preferences);
    passport["style"] = entries(style);
    passport["projets_actifs"] = projets;
    passport["faits_cles"] = entries(faits);
    passport["todos_en_cours"] = open;
    passport["decisions_recentes"] = entries(decisions);
    return std::vector<vault::index::RowRef>{};
  });

  const std::string text = render(passport);
  Json result = {{"passport", passport}, {"text", text}, {"generated_at", generated_at},
                 {"user_id", user}};
  if (use_llm) {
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
