#include "olmex_core/tools/passport.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <string_view>
#include <vector>

#include <date/date.h>

#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/text.hpp"
#include "olmex_core/model/llm_client.hpp"
#include "olmex_core/storage/db.hpp"
#include "olmex_core/tools/args.hpp"
#include "olmex_core/tools/overview.hpp"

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

bool is_archived(const Json& meta) {
  const auto found = meta.find("archived");
  return found != meta.end() && *found == true;
}

double importance_of(const Json& meta) {
  const auto found = meta.find("importance");
  return found != meta.end() && found->is_number() ? found->get<double>() : kDefaultImportance;
}

// A memory's text as the passport shows it: stripped, then cut at CONTENT_TRUNC with "…".
std::string shown(std::string_view text) {
  return overview::ellipsized(text::trim_white_space(text), CONTENT_TRUNC);
}

// An entry of a memory section, with the freshness it sorts by.
struct Entry {
  Json map;
  double importance;
  std::string freshness;
};

struct Todo {
  Json map;
  std::int64_t priority;
  bool overdue;
  std::string due;  // "" when none
};

struct Project {
  std::string name;
  std::int64_t count = 0;
  std::string last_activity;
};

Json entries(std::vector<Entry>& list, std::size_t cap, bool by_importance) {
  std::stable_sort(list.begin(), list.end(), [&](const Entry& a, const Entry& b) {
    if (by_importance && a.importance != b.importance) return a.importance > b.importance;
    return a.freshness > b.freshness;
  });
  Json out = Json::array();
  for (std::size_t i = 0; i < list.size() && i < cap; ++i) out.push_back(list[i].map);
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

  std::vector<Entry> identite, preferences, style, faits, decisions;
  std::vector<Todo> todos;
  std::vector<Project> projects;  // in the order met
  const Json rows = db::collection->get();
  for (std::size_t i = 0; i < rows.at("ids").size(); ++i) {
    const Json meta = helpers::deserialize_meta(rows.at("metadatas").at(i));
    if (is_archived(meta)) continue;
    const std::string id = rows.at("ids").at(i).get<std::string>();
    const Json& document = rows.at("documents").at(i);
    const std::string content = shown(document.is_string() ? document.get<std::string>() : "");
    const std::string type = string_field(meta, "type");
    const std::string project = string_field(meta, "project");
    std::string freshness = string_field(meta, "updated_at");
    if (freshness.empty()) freshness = string_field(meta, "created_at");

    if (type == "todo" || type == "intention") {
      if (string_field(meta, "todo_status", "open") != "open") continue;
      const std::string due = string_field(meta, "todo_due");
      const auto priority = meta.find("todo_priority");
      const Json number =
          priority != meta.end() && priority->is_number() ? *priority : Json(2);
      const bool overdue = !due.empty() && due < today;
      todos.push_back({{{"id", id},
                        {"content", content},
                        {"project", project},
                        {"priority", number},
                        {"due", due.empty() ? Json(nullptr) : Json(due)},
                        {"overdue", overdue}},
                       args::stored_integer(Json{{"p", number}}, "p", 2),
                       overdue,
                       due});
      continue;
    }
    if (!project.empty()) {
      auto found = std::find_if(projects.begin(), projects.end(),
                                [&](const Project& p) { return p.name == project; });
      if (found == projects.end()) {
        projects.push_back({project});
        found = projects.end() - 1;
      }
      ++found->count;
      if (freshness > found->last_activity) found->last_activity = freshness;
    }
    const auto stored_importance = meta.find("importance");
    const double importance = importance_of(meta);
    Entry entry{{{"id", id},
                 {"content", content},
                 {"type", type},
                 {"project", project},
                 {"importance", stored_importance != meta.end() && !stored_importance->is_null()
                                    ? *stored_importance
                                    : Json(5)}},
                importance,
                freshness};
    if (holds(kIdentiteTypes, type)) {
      identite.push_back(std::move(entry));
    } else if (type == "style") {
      style.push_back(std::move(entry));
    } else if (type == "feedback" || type == "preference") {
      preferences.push_back(std::move(entry));
    } else if (holds(kDecisionTypes, type) && importance >= kDecisionImportance) {
      decisions.push_back(std::move(entry));
    } else if (holds(kFaitTypes, type) && importance >= kFaitImportance) {
      faits.push_back(std::move(entry));
    }
  }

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
  std::stable_sort(todos.begin(), todos.end(), [](const Todo& a, const Todo& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    if (a.overdue != b.overdue) return a.overdue;
    return (a.due.empty() ? "9999" : a.due) < (b.due.empty() ? "9999" : b.due);
  });
  Json open = Json::array();
  for (std::size_t i = 0; i < todos.size() && i < MAX_TODOS; ++i) open.push_back(todos[i].map);

  Json passport = Json::object();
  passport["identite"] = entries(identite, MAX_IDENTITE, true);
  passport["preferences"] = entries(preferences, MAX_PREFERENCES, true);
  passport["style"] = entries(style, MAX_PREFERENCES, true);
  passport["projets_actifs"] = projets;
  passport["faits_cles"] = entries(faits, MAX_FAITS, true);
  passport["todos_en_cours"] = open;
  passport["decisions_recentes"] = entries(decisions, MAX_DECISIONS, false);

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
