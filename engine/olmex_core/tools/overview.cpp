#include "olmex_core/tools/overview.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <date/date.h>

#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/text.hpp"
#include "olmex_core/storage/db.hpp"
#include "olmex_core/tools/args.hpp"
#include "olmex_core/tools/row_fields.hpp"
#include "olmex_core/tools/todos.hpp"

namespace olmex::overview {

namespace {

using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

constexpr double kDefaultImportance = 5;
constexpr double kDecisionImportance = 7;
constexpr std::size_t kDiscussionContent = 300;
constexpr std::size_t kSummaryProjects = 5;

constexpr std::array<std::string_view, 9> kKeep = {"id",         "type",         "project",
                                                   "priority",   "due",          "content",
                                                   "importance", "memory_count", "updated_at"};
constexpr std::array<std::string_view, 4> kDecisionTypes = {"technical_decision", "architecture",
                                                            "feature", "bug"};

constexpr std::string_view kMore =
    "Lists are capped and long texts shortened. Use memory_get with an id for the full text, "
    "memory_list or memory_get_project_context for more items.";

template <typename List>
bool holds(const List& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// One memory as the review reads it.
struct Memory {
  std::string id;
  std::string document;
  Json meta;  // decoded
};

bool is_archived(const Json& meta) {
  const auto found = meta.find("archived");
  return found != meta.end() && *found == true;
}

// Every memory of the store that `where` lets through and that is not archived, in id order.
std::vector<Memory> read(const Json& where) {
  const Json rows = db::collection->get({.where = where});
  std::vector<Memory> out;
  for (std::size_t i = 0; i < rows.at("ids").size(); ++i) {
    const Json& document = rows.at("documents").at(i);
    Json meta = helpers::deserialize_meta(rows.at("metadatas").at(i));
    if (is_archived(meta)) continue;
    out.push_back({rows.at("ids").at(i).get<std::string>(),
                   document.is_string() ? document.get<std::string>() : std::string(),
                   std::move(meta)});
  }
  return out;
}

// Not archived, and written (updated or created) at or after `since`, as text.
Json live_since(const std::string& since, const Json& also = nullptr) {
  Json any = Json::array({{{"updated_at", {{"$gte", since}}}}, {{"created_at", {{"$gte", since}}}}});
  if (!also.is_null()) any.insert(any.begin(), also);
  return {{"$and", Json::array({{{"archived", {{"$ne", true}}}}, {{"$or", any}}})}};
}

// Whether `timestamp` reads as a time at or after `start`; an empty or unreadable one never is.
bool within(const std::string& timestamp, helpers::Instant start) {
  const auto at = helpers::parse_timestamp(timestamp, /*naive_as_utc=*/true);
  return at && *at >= start;
}

helpers::Instant instant(helpers::Clock::time_point at) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(at);
}

double importance_of(const Json& meta) {
  const auto found = meta.find("importance");
  return found != meta.end() && found->is_number() ? found->get<double>() : kDefaultImportance;
}

Json importance_value(const Json& meta) {
  const auto found = meta.find("importance");
  return found != meta.end() && !found->is_null() ? *found : Json(5);
}

std::string cut(std::string_view text, std::size_t n) { return std::string(text::prefix(text, n)); }

std::string today_of(helpers::Clock::time_point now) {
  return date::format("%Y-%m-%d", date::floor<date::days>(now));
}

// A todo map's priority number as a sort key: what the helpers read, 2 when not a number.
std::int64_t priority_key(const Json& todo) {
  return args::stored_integer(todo, "priority_num", 2);
}

std::string due_key(const Json& todo) {
  const Json& due = todo.at("due");
  return due.is_string() ? due.get<std::string>() : std::string("9999");
}

std::string text_of(const Json& entry, std::string_view key) { return string_field(entry, key); }

// One entry reduced to the kept keys that are set, its text shortened.
Json shortened(const Json& entry) {
  Json out = Json::object();
  for (const auto& [key, value] : entry.items()) {
    if (!holds(kKeep, key) || value.is_null() || value == "") continue;
    if (key == "content" && value.is_string()) {
      out[key] = ellipsized(value.get<std::string>(), WHATS_UP_CONTENT_CHARS);
    } else {
      out[key] = value;
    }
  }
  return out;
}

std::string count_line(std::size_t n, std::string_view rest) {
  return std::to_string(n) + " " + std::string(rest);
}

bool is_lifecycle(std::string_view type) { return type == "todo" || type == "intention"; }

// What the review reads of the memories that `where` lets through, in id order: every todo or
// intention, decision and discussion decoded (the review shows them), and the others only counted
// by project when their fact time is within `month`. A review of a busy month meets thousands of
// memories and shows a few: decoding them all would hold a copy of each while it runs.
struct Reviewed {
  std::vector<Memory> shown;
  std::vector<std::pair<std::string, std::int64_t>> projects;  // in the order met
};

// As helpers::fact_timestamp over the row's decoded metadata.
std::string fact_of(vault::index::RowRef row) {
  std::string fact = row_fields::text_or(row, "content_updated_at");
  return fact.empty() ? row_fields::text_or(row, "created_at") : fact;
}

Reviewed review_rows(const Json& where, helpers::Instant month) {
  Reviewed out;
  db::collection->pick([&](const vault::index::TableIndex& index) {
    for (const vault::index::RowRef row : index.matching(where)) {
      const std::string type = row_fields::text_or(row, "type");
      if (is_lifecycle(type) || holds(kDecisionTypes, type) || type == "discussion") {
        out.shown.push_back({std::string(row.id()), std::string(row.document()),
                             helpers::deserialize_meta(row.meta())});
      }
      if (is_lifecycle(type)) continue;
      const std::string project = row_fields::text_or(row, "project");
      if (project.empty() || !within(fact_of(row), month)) continue;
      const auto found = std::find_if(out.projects.begin(), out.projects.end(),
                                      [&](const auto& p) { return p.first == project; });
      if (found == out.projects.end()) {
        out.projects.emplace_back(project, 1);
      } else {
        ++found->second;
      }
    }
    return std::vector<vault::index::RowRef>{};
  });
  return out;
}

}  // namespace

std::string ellipsized(std::string_view text, std::size_t most) {
  if (text::length(text) <= most) return std::string(text);
  const std::string_view head = text::prefix(text, most);
  const std::string_view trimmed = text::trim_white_space(head);
  const std::size_t end = trimmed.empty() ? 0 : trimmed.data() + trimmed.size() - head.data();
  return std::string(head.substr(0, end)) + "…";
}

// ---- The review

Json memory_whats_up(const Json& arguments) {
  return memory_whats_up(arguments, helpers::Clock::now());
}

Json memory_whats_up(const Json&, helpers::Clock::time_point now) {
  spdlog::info("whats_up requested");
  if (db::collection->count() == 0) {
    return {{"summary", "Mémoire vide — aucun contexte enregistré."}, {"sections", Json::object()}};
  }
  const helpers::Instant week = instant(now - 7 * 24h);
  const helpers::Instant month = instant(now - 30 * 24h);
  const std::string today = today_of(now);

  std::vector<Json> overdue, open, intentions, decisions, discussions;
  const Json lifecycle = {{"type", {{"$in", {"todo", "intention"}}}}};
  Reviewed reviewed = review_rows(live_since(helpers::iso_utc(now - 30 * 24h), lifecycle), month);
  std::vector<std::pair<std::string, std::int64_t>>& projects = reviewed.projects;
  for (const Memory& m : reviewed.shown) {
    const std::string type = string_field(m.meta, "type");
    const std::string project = string_field(m.meta, "project");
    const std::string fact = helpers::fact_timestamp(m.meta);
    if (is_lifecycle(type)) {
      if (string_field(m.meta, "todo_status", "open") != "open") continue;
      Json todo = todos::format_todo(m.document, m.meta, m.id);
      const std::string due = string_field(m.meta, "todo_due");
      if (type == "intention") {
        intentions.push_back(std::move(todo));
      } else if (!due.empty() && due < today) {
        overdue.push_back(std::move(todo));
      } else {
        open.push_back(std::move(todo));
      }
      continue;
    }
    const auto superseded = m.meta.find("superseded_by");
    const bool replaced = superseded != m.meta.end() && !superseded->is_null() && *superseded != "";
    if (holds(kDecisionTypes, type) && within(fact, week) &&
        importance_of(m.meta) >= kDecisionImportance && !replaced) {
      decisions.push_back({{"id", m.id},
                           {"type", type},
                           {"project", project},
                           {"content", cut(m.document, WHATS_UP_CONTENT_CHARS)},
                           {"importance", importance_value(m.meta)},
                           {"updated_at", fact}});
    }
    if (type == "discussion" && within(fact, week)) {
      discussions.push_back({{"id", m.id},
                             {"project", project},
                             {"content", cut(m.document, kDiscussionContent)},
                             {"updated_at", fact}});
    }
  }

  std::stable_sort(open.begin(), open.end(), [](const Json& a, const Json& b) {
    return std::pair(priority_key(a), due_key(a)) < std::pair(priority_key(b), due_key(b));
  });
  std::stable_sort(overdue.begin(), overdue.end(),
                   [](const Json& a, const Json& b) { return due_key(a) < due_key(b); });
  const auto latest_first = [](const Json& a, const Json& b) {
    return text_of(a, "updated_at") > text_of(b, "updated_at");
  };
  std::stable_sort(decisions.begin(), decisions.end(), latest_first);
  std::stable_sort(discussions.begin(), discussions.end(), latest_first);
  const auto changed = [](const Json& todo) {
    const std::string updated = text_of(todo, "updated_at");
    return updated.empty() ? text_of(todo, "created_at") : updated;
  };
  std::stable_sort(intentions.begin(), intentions.end(), [&](const Json& a, const Json& b) {
    if (priority_key(a) != priority_key(b)) return priority_key(a) < priority_key(b);
    return changed(a) > changed(b);
  });
  std::stable_sort(projects.begin(), projects.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });

  std::vector<Json> urgent, other_open;
  for (Json& todo : open) (todo.at("priority") == "urgent" ? urgent : other_open).push_back(todo);
  std::vector<Json> active;
  for (const auto& [name, count] : projects) {
    active.push_back({{"project", name}, {"memory_count", count}});
  }

  Strings lines;
  if (!active.empty()) {
    Strings names;
    for (std::size_t i = 0; i < projects.size() && i < kSummaryProjects; ++i) {
      names.push_back(projects[i].first);
    }
    std::string joined;
    for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
    lines.push_back(count_line(active.size(), "projet(s) actif(s) : " + joined));
  }
  if (!overdue.empty()) lines.push_back("⚠ " + count_line(overdue.size(), "todo(s) EN RETARD"));
  if (!urgent.empty()) lines.push_back(count_line(urgent.size(), "todo(s) urgent(s)"));
  if (!open.empty()) lines.push_back(count_line(open.size(), "todo(s) ouvert(s) au total"));
  if (!decisions.empty()) {
    lines.push_back(count_line(decisions.size(), "décision(s) importante(s) cette semaine"));
  }
  if (!discussions.empty()) {
    const std::string project = text_of(discussions.front(), "project");
    lines.push_back("Dernière discussion : " + (project.empty() ? "personnel" : project));
  }
  if (!intentions.empty()) lines.push_back(count_line(intentions.size(), "intention(s) en attente"));
  std::string summary;
  for (const auto& line : lines) summary += (summary.empty() ? "" : " · ") + line;
  if (summary.empty()) summary = "Rien de notable en mémoire.";

  const std::map<std::string_view, const std::vector<Json>*> lists = {
      {"active_projects", &active},   {"todos_overdue", &overdue},
      {"todos_urgent", &urgent},      {"todos_open", &other_open},
      {"intentions_pending", &intentions}, {"recent_decisions", &decisions},
      {"recent_discussions", &discussions}};
  Json sections = Json::object();
  Json omitted = Json::object();
  for (const auto& [name, cap] : WHATS_UP_CAPS) {
    const std::vector<Json>& list = *lists.at(name);
    Json kept = Json::array();
    for (std::size_t i = 0; i < list.size() && i < cap; ++i) kept.push_back(shortened(list[i]));
    sections[std::string(name)] = std::move(kept);
    if (list.size() > cap) omitted[std::string(name)] = list.size() - cap;
  }
  Json result = {{"summary", summary}, {"sections", sections}};
  if (!omitted.empty()) {
    result["omitted"] = omitted;
    result["more"] = kMore;
  }
  return result;
}

// ---- Activity of a period

namespace {

constexpr std::size_t kPeriodDiscussions = 5;
constexpr std::size_t kTopTypes = 3;
constexpr std::size_t kTopPerType = 2;
constexpr std::size_t kTopContent = 150;

std::optional<helpers::Clock::time_point> period_start(std::string_view period,
                                                       helpers::Clock::time_point now) {
  const auto day = date::floor<date::days>(now);
  if (period == "today") return day;
  if (period == "yesterday") return day - date::days(1);
  if (period == "7d") return now - 7 * 24h;
  if (period == "30d") return now - 30 * 24h;
  if (period == "year") {
    const date::year_month_day ymd(day);
    return date::sys_days(ymd.year() / date::January / 1);
  }
  return std::nullopt;
}

// Counts by key, largest first, equal counts in the order the keys were met.
Json largest_first(const std::vector<std::pair<std::string, std::int64_t>>& counts) {
  auto sorted = counts;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  Json out = Json::object();
  for (const auto& [key, count] : sorted) out[key] = count;
  return out;
}

void count_in(std::vector<std::pair<std::string, std::int64_t>>& counts, const std::string& key) {
  const auto found =
      std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == key; });
  if (found == counts.end()) {
    counts.emplace_back(key, 1);
  } else {
    ++found->second;
  }
}

}  // namespace

Json memory_overview(const Json& arguments) {
  return memory_overview(arguments, helpers::Clock::now());
}

Json memory_overview(const Json& arguments, helpers::Clock::time_point now) {
  const std::string period = args::text(arguments, "period", "7d");
  const std::optional<std::string> project = args::optional_text(arguments, "project");
  const auto start = period_start(period, now);
  if (!start) {
    throw ValueError("Période invalide : " + period +
                     ". Valeurs : ['today', 'yesterday', '7d', '30d', 'year']");
  }
  const std::string since = helpers::iso_utc(*start);
  if (db::collection->count() == 0) {
    return {{"period", period}, {"since", since}, {"summary", "Mémoire vide."},
            {"breakdown", Json::object()}};
  }

  std::vector<Json> kept;  // output maps
  std::vector<std::pair<std::string, std::int64_t>> by_project, by_type;
  std::map<std::string, std::vector<Json>> of_type;
  for (const Memory& m : read(live_since(since))) {
    const std::string changed = m.meta.contains("updated_at") ? string_field(m.meta, "updated_at")
                                                              : string_field(m.meta, "created_at");
    if (!within(changed, instant(*start))) continue;
    const std::string label = string_field(m.meta, "project").empty()
                                  ? "(personnel)"
                                  : string_field(m.meta, "project");
    if (project && label != *project) continue;
    Json formatted = helpers::format_memory(m.document, m.meta, m.id, std::nullopt, true, now);
    const std::string type = m.meta.contains("type") ? string_field(formatted, "type", "unknown")
                                                     : "unknown";
    count_in(by_project, label);
    count_in(by_type, type);
    of_type[type].push_back(formatted);
    kept.push_back(std::move(formatted));
  }
  spdlog::info("overview | period={} | total_in_period={}", period, kept.size());

  std::set<std::string> labels;
  for (const auto& [label, count] : by_project) {
    if (label != "(personnel)") labels.insert(label);
  }
  std::vector<Json> talks;
  for (const Json& m : kept) {
    if (m.value("type", Json("")) == "discussion") talks.push_back(m);
  }
  std::stable_sort(talks.begin(), talks.end(), [](const Json& a, const Json& b) {
    return text_of(a, "updated_at") > text_of(b, "updated_at");
  });
  Json recent = Json::array();
  for (std::size_t i = 0; i < talks.size() && i < kPeriodDiscussions; ++i) {
    recent.push_back({{"id", talks[i].at("id")},
                      {"content", cut(text_of(talks[i], "content"), WHATS_UP_CONTENT_CHARS)},
                      {"updated_at", talks[i].value("updated_at", Json(""))}});
  }
  const Json types = largest_first(by_type);
  Json top = Json::array();
  std::size_t taken_types = 0;
  for (const auto& [type, count] : types.items()) {
    if (taken_types++ == kTopTypes) break;
    std::vector<Json> members = of_type[type];
    std::stable_sort(members.begin(), members.end(), [](const Json& a, const Json& b) {
      return importance_of(a) > importance_of(b);
    });
    for (std::size_t i = 0; i < members.size() && i < kTopPerType; ++i) {
      top.push_back({{"id", members[i].at("id")},
                     {"type", members[i].value("type", Json(""))},
                     {"project", members[i].value("project", Json(""))},
                     {"content", cut(text_of(members[i], "content"), kTopContent)},
                     {"importance", members[i].value("importance", Json(5))}});
    }
  }
  return {{"period", period},
          {"since", since},
          {"total_memories_in_period", kept.size()},
          {"active_projects", Strings(labels.begin(), labels.end())},
          {"by_project", largest_first(by_project)},
          {"by_type", types},
          {"recent_discussions", recent},
          {"top_memories", top}};
}

}  // namespace olmex::overview
