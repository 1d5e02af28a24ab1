// The reading tools rank, filter and count on the index's typed columns and decode only the rows
// they return. Each reply must be, byte for byte, what the plain path gives: every row read whole
// with get, decoded, then sorted stably. One random store holds the awkward values (equal,
// missing, null, empty and malformed dates; numbers and list texts where texts are expected;
// archived flags of every kind), and the table runs again after writes of another writer.

#include <gtest/gtest.h>

#include <date/date.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "memory_rows.hpp"
#include "olmex_core/base/helpers.hpp"
#include "olmex_core/base/json_text.hpp"
#include "olmex_core/server/graph_view.hpp"
#include "olmex_core/storage/collection.hpp"
#include "olmex_core/storage/db.hpp"
#include "olmex_core/storage/where.hpp"
#include "olmex_core/base/text.hpp"
#include "olmex_core/tools/advanced.hpp"
#include "olmex_core/tools/args.hpp"
#include "olmex_core/tools/export.hpp"
#include "olmex_core/tools/memory_reads.hpp"
#include "olmex_core/tools/overview.hpp"
#include "olmex_core/tools/passport.hpp"
#include "olmex_core/tools/projects.hpp"
#include "olmex_core/tools/todos.hpp"
#include "test_support.hpp"

namespace olmex {
namespace {

using Strings = std::vector<std::string>;

// ---- The random store

const std::vector<Json> kDates = {
    "2026-03-01T09:00:00+00:00", "2026-03-01T09:00:00+00:00", "2026-11-20T10:00:00+00:00",
    "2026-12-10T08:00:00+00:00", "2026-12-10T08:00:00Z", "2025-07-14", "", nullptr, "hier",
    "2026-13-45T99:00:00",
    20260101, "[\"2026-01-01\"]", "  [1, 2]",
    // Longer than the index holds beside the rows, one of them the latest of all.
    "2026-12-10T08:00:00.000000001+00:00", "2026-12-31T23:59:59.999999999+01:00"};
// " beta " and "beta" test trimming: the statistics count them as two projects, while the counts
// by project trim the name and add them together. The list text and the number 7 are projects that
// are not plain names.
const std::vector<Json> kProjects = {"alpha", "alpha", "beta", "gamma", " beta ", "", nullptr, 7,
                                     "[\"alpha\"]", true};
// The passport and the review sort types differently: "decision" can enter the passport's
// decisions but not the review's, and "bug" the review's but not the passport's. The repeated
// "note" makes equal ranks more frequent.
const std::vector<Json> kTypes = {"note", "note", "todo", "intention", "bug", "feature", "decision",
                                  "preference", "style", "bio", "fact", "discussion", "",
                                  nullptr, 3, "[\"note\"]"};
// 6.5 falls between the thresholds 6 and 7 of the passport's sections. The text "8", null, true
// and the list text are not numbers, so the plain path ranks them as 5, tied with the rows that
// really hold 5.
const std::vector<Json> kImportances = {1, 5, 7, 8, 9, 10, 6.5, "8", nullptr, true, "[9]"};
// Only the boolean true makes a row archived for the plain counters; "true", 1 and "[true]" leave
// it active. The repeated false keeps enough rows in the filtered replies.
const std::vector<Json> kArchived = {false, false, false, true, "true", 1, nullptr, "[true]"};
const std::vector<Json> kStatus = {"open", "done", "", nullptr, "[\"open\"]"};
const std::vector<Json> kPriorities = {1, 2, 3, "1", nullptr, 2.5};
// "" and null mean that nothing replaces the memory. "m1" and "[]" are neither, so they keep a
// decision out of the review.
const std::vector<Json> kSuperseded = {"", "", nullptr, "m1", "[]"};

// Works on its own copy, so the shared constants stay whole. Booleans, null and list texts remain.
std::vector<Json> without_numbers(std::vector<Json> values) {
  std::erase_if(values, [](const Json& v) { return v.is_number(); });
  return values;
}

// The dates the index orders: texts it holds beside the rows that read as texts, and null.
std::vector<Json> orderable_only(std::vector<Json> values) {
  // From kDates this drops the number, the two list texts and the two dates with nanoseconds,
  // which are 35 bytes long. "hier", "" and the date with month 13 stay: the index orders texts,
  // valid dates or not.
  std::erase_if(values, [](const Json& v) {
    if (v.is_null()) return false;
    if (!v.is_string()) return true;
    const std::string& text = v.get_ref<const std::string&>();
    // The test for empty comes before front(), which is undefined on an empty string.
    return text.size() > 32 || (!text.empty() && (text.front() == '[' || text.front() == ' '));
  });
  return values;
}

struct RandomStore {
  // The seed is fixed and each test has its own fixture, so a test draws the same rows on each run
  // with a given standard library. Adding or moving a draw changes all the rows that follow it.
  std::mt19937 rng{1103};
  // Whether projects and types may be numbers: the counters by value then read every row.
  bool numbers_in_groups = true;
  // Whether dates are only those the index orders, created_at never after updated_at: the
  // reads then walk the index's live groups.
  bool orderable_dates = false;
  // With orderable dates, whether created_at may come after updated_at: the live groups then
  // stand aside, and the listings still walk the orders of both dates.
  bool created_after_updated = false;

  // The list must not be empty: size() - 1 would wrap around. The reference points into the list
  // given, which has to outlive its use.
  const Json& pick(const std::vector<Json>& values) {
    return values[std::uniform_int_distribution<std::size_t>(0, values.size() - 1)(rng)];
  }
  // The value, or no key at all one time in six.
  void maybe(Json& meta, const char* key, const std::vector<Json>& values) {
    // Both bounds are included, so 0 comes up once in six draws. A drawn null is still written
    // under its key, which keeps "missing" and "null" as two separate cases.
    if (std::uniform_int_distribution<int>(0, 5)(rng) == 0) return;
    meta[key] = pick(values);
  }

  Json meta() {
    Json meta = Json::object();
    // The filtered lists are static, so they are built on the first call and not again for each
    // row.
    static const std::vector<Json> text_types = without_numbers(kTypes);
    static const std::vector<Json> text_projects = without_numbers(kProjects);
    maybe(meta, "type", numbers_in_groups ? kTypes : text_types);
    maybe(meta, "project", numbers_in_groups ? kProjects : text_projects);
    maybe(meta, "importance", kImportances);
    static const std::vector<Json> orderable = orderable_only(kDates);
    maybe(meta, "created_at", orderable_dates ? orderable : kDates);
    maybe(meta, "updated_at", orderable_dates ? orderable : kDates);
    // Swaps the dates when the creation text is the greater: created "2026-12-10T08:00:00Z" with
    // updated "2025-07-14" becomes the reverse. An update that is missing, null or "" is left
    // alone, since the creation date then stands in for it. The contains tests come first because
    // operator[] would add a missing key to the object.
    if (orderable_dates && !created_after_updated && meta.contains("created_at") && meta.contains("updated_at") &&
        meta["created_at"].is_string() && meta["updated_at"] != "" && meta["updated_at"].is_string() &&
        meta["created_at"].get<std::string>() > meta["updated_at"].get<std::string>()) {
      std::swap(meta["created_at"], meta["updated_at"]);
    }
    maybe(meta, "archived", kArchived);
    maybe(meta, "todo_status", kStatus);
    // Due dates, like content_updated_at below, come from the full list whatever the flags say:
    // the flags restrict created_at and updated_at alone.
    maybe(meta, "todo_due", kDates);
    maybe(meta, "todo_priority", kPriorities);
    maybe(meta, "content_updated_at", kDates);
    maybe(meta, "superseded_by", kSuperseded);
    if (std::uniform_int_distribution<int>(0, 1)(rng)) {
      // The list is stored as its JSON text, such as ["t2"], which is the form the plain path
      // decodes back into a list.
      meta["tags"] = json_text(Json::array({"t" + std::to_string(rng() % 4)}));
    }
    return meta;
  }

  std::string text(std::size_t i) {
    // Accented words take more bytes than characters, and "  espace  " puts runs of spaces inside
    // a text, or at its end when it is drawn last, where shown() has to trim them.
    static const Strings words = {"montagne", "rivière", "serveur", "migration", "tableau",
                                  "réunion", "budget", "sauvegarde", "  espace  ", "x"};
    std::string out = "souvenir " + std::to_string(i);
    for (int w = 0; w < 12; ++w) out += " " + words[rng() % words.size()];
    return out;
  }

  store::Records rows(std::size_t first, std::size_t n) {
    store::Records records;
    // Both columns are optional and must exist before the loop appends to them. The three lists
    // grow together, so one position describes one row.
    records.documents.emplace();
    records.metadatas.emplace();
    for (std::size_t i = first; i < first + n; ++i) {
      // The row number keeps ids unique as long as callers ask for ranges that do not overlap. The
      // random number in front makes the order of ids differ from the order of insertion, so that
      // a reply sorted by one cannot pass for the other.
      records.ids.push_back("m" + std::to_string(rng() % 100000) + "-" + std::to_string(i));
      records.documents->push_back(text(i));
      records.metadatas->push_back(meta());
    }
    return records;
  }
};

// ---- The plain path: every row read whole

struct Row {
  std::string id;
  std::string document;
  Json stored;   // as stored
  Json decoded;  // lists decoded
};

// A null filter reads all rows. The order get returns is the reference for ties: the stable sorts
// below keep it among equal rows, and so it decides which of them a limit cuts off.
std::vector<Row> whole_rows(const Json& where = nullptr) {
  const Json found = db::collection->get({.where = where});
  std::vector<Row> out;
  // ids, documents and metadatas are parallel arrays. Both forms of the metadata are kept because
  // some replies are built from the stored values and others from the decoded ones.
  for (std::size_t i = 0; i < found["ids"].size(); ++i) {
    out.push_back({found["ids"][i], found["documents"][i], found["metadatas"][i],
                   helpers::deserialize_meta(found["metadatas"][i])});
  }
  return out;
}

template <typename Before>
std::vector<Row> sorted(std::vector<Row> rows, Before before) {
  // The sort has to be stable. With many equal dates and importances, an unstable one could order
  // ties differently from the tools and make the comparison fail for no reason.
  std::stable_sort(rows.begin(), rows.end(), before);
  return rows;
}

std::vector<Row> head(std::vector<Row> rows, std::size_t n) {
  // A limit of 0 gives no row, and a limit above the size leaves the rows as they are.
  if (rows.size() > n) rows.resize(n);
  return rows;
}

// No text is converted: "8" ranks as 5 like a missing value, and so do null and true. A double is
// needed to keep 6.5 between 6 and 7.
double importance(const Json& meta) {
  const auto found = meta.find("importance");
  return found != meta.end() && found->is_number() ? found->get<double>() : 5.0;
}

// A number such as 20260101 reads as no date at all. On stored metadata a list text is still a
// text, and since '[' sorts after the digits it ranks as later than the real dates.
std::string nonempty_text(const Json& meta, const char* key) {
  const auto found = meta.find(key);
  return found != meta.end() && found->is_string() ? found->get<std::string>() : "";
}

// Falls back to the creation date when the update is missing, empty or not a text: updated
// 20260101 with created "2025-07-14" gives "2025-07-14". A row with neither gives "", last in a
// newest-first listing.
std::string date_key(const Json& meta) {
  const std::string updated = nonempty_text(meta, "updated_at");
  return updated.empty() ? nonempty_text(meta, "created_at") : updated;
}

Json listing(const std::vector<Row>& rows) {
  Json out = Json::array();
  for (const Row& r : rows) out.push_back(helpers::format_memory(r.document, r.stored, r.id));
  return out;
}

Json plain_list(const std::string& project, const std::string& type, bool archived, bool by_importance,
                std::size_t limit) {
  // The third argument says whether to leave archived rows out, hence the negation of a parameter
  // that says whether to include them.
  const auto rows = whole_rows(helpers::build_where(project, type, !archived));
  const auto ranked = by_importance ? sorted(rows, [](const Row& a, const Row& b) {
    return importance(a.stored) > importance(b.stored);
  })
                                    : sorted(rows, [](const Row& a, const Row& b) {
                                        return date_key(a.stored) > date_key(b.stored);
                                      });
  // The count is that of all rows matching the filter, before the cut: 300 matches with a limit of
  // 40 give 40 memories and a count of 300.
  return {{"memories", listing(head(ranked, limit))}, {"count", rows.size()}};
}

Json plain_context(const std::string& project) {
  // An empty project is compared as a value here: it selects the rows whose project is "", where
  // an empty project in a listing means no filter.
  const Json where = {{"$and", Json::array({{{"project", {{"$eq", project}}}},
                                            {{"archived", {{"$eq", false}}}}})}};
  const auto ranked = sorted(whole_rows(where), [](const Row& a, const Row& b) {
    return importance(a.stored) > importance(b.stored);
  });
  const Json kept = listing(head(ranked, 30));
  // Unlike the listing's, this count is that of the memories kept, so it never exceeds 30.
  return {{"project", project}, {"memories", kept}, {"count", kept.size()}};
}

// Counts in first-met order, largest first.
Json by_count(const std::vector<std::pair<std::string, std::int64_t>>& counts) {
  auto ordered = counts;
  // Stability keeps the first-met order among equal counts: beta 3, alpha 5, gamma 3 come out as
  // alpha, beta, gamma.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  Json out = Json::object();
  for (const auto& [key, n] : ordered) out[key] = n;
  return out;
}

// A list searched from the start, not a map, because the order in which keys were first met must
// survive: by_count relies on it for ties.
void count(std::vector<std::pair<std::string, std::int64_t>>& counts, const std::string& key) {
  const auto found = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == key; });
  if (found == counts.end()) {
    counts.emplace_back(key, 1);
  } else {
    ++found->second;
  }
}

std::string counter_key(const Json& meta, const char* key, const char* none) {
  const auto found = meta.find(key);
  // Missing, null and "" share the label given by the caller. Other values, numbers and booleans
  // included, are counted under their display text, with no trimming.
  if (found == meta.end() || found->is_null() || *found == "") return none;
  return display_text(*found);
}

Json plain_stats() {
  const auto rows = whole_rows();
  std::int64_t archived = 0;
  std::vector<std::pair<std::string, std::int64_t>> projects, types;
  std::vector<std::pair<std::string, std::string>> latest;
  for (const Row& r : rows) {
    if (r.stored.value("archived", Json()) == true) ++archived;
    // The same label serves the count and the last activity, so rows without a project gather
    // under "(global)" in both.
    const std::string project = counter_key(r.stored, "project", "(global)");
    count(projects, project);
    count(types, counter_key(r.stored, "type", "unknown"));
    // There is no fallback to the creation date here. A row without an update text is counted in
    // the totals but brings no activity, so a project may be missing from last_activity.
    const std::string updated = nonempty_text(r.stored, "updated_at");
    if (updated.empty()) continue;
    const auto found = std::find_if(latest.begin(), latest.end(), [&](const auto& l) { return l.first == project; });
    if (found == latest.end()) {
      latest.emplace_back(project, updated);
    } else {
      // The latest is the greatest text, not the greatest instant: "hier" wins over a date that
      // starts with a digit.
      found->second = std::max(found->second, updated);
    }
  }
  std::stable_sort(latest.begin(), latest.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  Json activity = Json::object();
  for (const auto& [project, at] : latest) activity[project] = at;
  const auto total = static_cast<std::int64_t>(rows.size());
  return {{"total", total}, {"active", total - archived}, {"archived", archived},
          {"by_project", by_count(projects)}, {"by_type", by_count(types)}, {"last_activity", activity}};
}

std::vector<std::pair<std::string, std::int64_t>> plain_project_counts() {
  std::vector<std::pair<std::string, std::int64_t>> counts;
  for (const Row& r : whole_rows()) {
    if (r.stored.value("archived", Json()) == true) continue;
    const auto project = r.stored.find("project");
    if (project == r.stored.end() || project->is_null()) continue;
    // Trimming comes before counting, so " beta " adds to "beta", and a name made only of spaces
    // is dropped with the empty ones.
    const std::string name(text::trim_white_space(display_text(*project)));
    if (!name.empty()) count(counts, name);
  }
  // The counts are returned in first-met order, not by size, and the comparison checks that order
  // too.
  return counts;
}

// The rows of the timeline's filter sorted stably on their date: the date field, else
// created_at, as the decoded value's text. The filter is the general evaluation's, row by row,
// so that the index's own reading of it is checked too.
std::vector<Row> plain_timeline_rows(const helpers::AdvancedWhere& choices) {
  // Stops at the first value that is not null, so an empty date_field gives "" and sorts the row
  // first, without trying created_at. This differs from date_key, which passes over empty texts.
  // Numbers and lists take part through their display text.
  const auto when = [&](const Row& r) {
    for (const std::string& key : {choices.date_field, std::string("created_at")}) {
      const auto found = r.decoded.find(key);
      if (found != r.decoded.end() && !found->is_null()) return display_text(*found);
    }
    return std::string();
  };
  std::vector<Row> rows = whole_rows();
  const Json where = helpers::build_where_advanced(choices);
  // The filter sees the values as stored while the sort reads the decoded ones; a list text is
  // therefore matched as a text and ordered as a list shown as text.
  std::erase_if(rows, [&](const Row& r) { return !vault::where::match(r.stored, where); });
  return sorted(std::move(rows), [&](const Row& a, const Row& b) { return when(a) < when(b); });
}

Json plain_timeline_ids(const Json& arguments, helpers::Clock::time_point now) {
  helpers::AdvancedWhere choices;
  // The period is resolved against the instant given, the same one the tool receives, so that both
  // sides work with equal bounds.
  std::tie(choices.date_from, choices.date_to) =
      helpers::parse_period_range(arguments.at("period").get<std::string>(), now);
  choices.date_field = arguments.value("date_field", std::string("updated_at"));
  choices.exclude_archived = true;
  Json ids = Json::array();
  for (const Row& r : plain_timeline_rows(choices)) ids.push_back(r.id);
  return ids;
}

Json plain_graph_ids(std::size_t limit) {
  auto rows = whole_rows(helpers::build_where("", "", true));
  // A plain sort is enough: ids are unique, so no two rows compare equal. Newest first, and the
  // greater id first among rows created at the same time.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    const std::string ca = string_field(a.stored, "created_at"), cb = string_field(b.stored, "created_at");
    return ca != cb ? ca > cb : a.id > b.id;
  });
  Json ids = Json::array();
  for (const Row& r : head(rows, limit)) ids.push_back(r.id);
  return ids;
}

Json plain_export_memories() {
  const auto rows = sorted(whole_rows(), [](const Row& a, const Row& b) {
    return string_field(a.stored, "created_at") < string_field(b.stored, "created_at");
  });
  Json out = Json::array();
  for (const Row& r : rows) {
    Json entry = {{"id", r.id}, {"content", r.document}};
    for (const auto& [key, value] : r.decoded.items()) {
      // The metadata is spread at the top level of the entry, beside the id and the content, which
      // a metadata key of the same name must not overwrite.
      if (key != "id" && key != "content") entry[key] = value;
    }
    out.push_back(entry);
  }
  return out;
}

std::string shown(const std::string& text) {
  // Trimming comes first, so that leading spaces do not use up part of the allowed length.
  return overview::ellipsized(text::trim_white_space(text), passport::CONTENT_TRUNC);
}

// The passport's sections as the plain path builds them.
Json plain_passport(helpers::Clock::time_point now) {
  // The day is kept as text to be compared with due dates as text. With now at 2026-12-15, a due
  // date of "2026-12-10T08:00:00Z" is late, while "2026-12-15T08:00:00" is not, since the longer
  // text sorts after the bare day.
  const std::string today = date::format("%Y-%m-%d", date::floor<date::days>(now));
  // With the fixture's now, the window opens on 2026-10-31 at noon: a project last touched on
  // 2026-11-20 is active, one last touched on 2026-03-01 is not.
  const auto window = std::chrono::time_point_cast<std::chrono::microseconds>(now - std::chrono::hours(24) * 45);
  struct Ranked {
    const Row* row;
    double importance;
    std::string freshness;
  };
  std::map<std::string, std::vector<Ranked>> sections;
  struct Todo {
    const Row* row;
    std::int64_t priority;
    bool overdue;
    std::string due;
  };
  std::vector<Todo> todos;
  std::vector<std::pair<std::string, std::pair<std::int64_t, std::string>>> projects;
  const auto rows = whole_rows();
  const auto in = [](std::initializer_list<const char*> list, const std::string& v) {
    return std::any_of(list.begin(), list.end(), [&](const char* x) { return v == x; });
  };
  for (const Row& r : rows) {
    const Json& m = r.decoded;
    if (m.value("archived", Json()) == true) continue;
    const std::string type = string_field(m, "type"), project = string_field(m, "project");
    std::string fresh = string_field(m, "updated_at");
    if (fresh.empty()) fresh = string_field(m, "created_at");
    if (type == "todo" || type == "intention") {
      if (string_field(m, "todo_status", "open") != "open") continue;
      const std::string due = string_field(m, "todo_due");
      const auto p = m.find("todo_priority");
      // Only a real number is used as priority: the text "1" and null count as 2, as a missing one
      // does.
      const Json number = p != m.end() && p->is_number() ? *p : Json(2);
      todos.push_back({&r, args::stored_integer(Json{{"p", number}}, "p", 2), !due.empty() && due < today, due});
      continue;
    }
    if (!project.empty()) {
      auto found = std::find_if(projects.begin(), projects.end(), [&](const auto& e) { return e.first == project; });
      // New projects go at the end, which keeps the first-met order for the stable sort. This runs
      // before a section is chosen, so memories of a type that no section takes still count for
      // their project.
      if (found == projects.end()) found = projects.insert(projects.end(), {project, {0, ""}});
      ++found->second.first;
      found->second.second = std::max(found->second.second, fresh);
    }
    const double imp = importance(m);
    // The importance decides for two sections. A note of 6.5 passes the threshold of 6 and is a
    // key fact; a feature of 6.5 misses the 7 of the decisions, matches nothing after it and
    // enters no section.
    const char* section = in({"bio", "user", "profile", "identity"}, type) ? "identite"
                          : type == "style"                                   ? "style"
                          : in({"feedback", "preference"}, type)              ? "preferences"
                          : in({"feature", "decision", "architecture", "technical_decision"}, type) && imp >= 7
                              ? "decisions_recentes"
                          : in({"fact", "note", "knowledge"}, type) && imp >= 6 ? "faits_cles"
                                                                                : nullptr;
    if (section) sections[section].push_back({&r, imp, fresh});
  }
  Json out = Json::object();
  for (auto& [name, list] : sections) {
    // Recent decisions are ranked by date alone; the other sections by importance, then by date
    // among equals.
    const bool by_importance = name != "decisions_recentes";
    std::stable_sort(list.begin(), list.end(), [&](const Ranked& a, const Ranked& b) {
      if (by_importance && a.importance != b.importance) return a.importance > b.importance;
      return a.freshness > b.freshness;
    });
    // The last value, 5, applies to the decisions, the one section not named before it.
    const std::size_t cap = name == "identite" ? 6 : name == "faits_cles" || name == "preferences" || name == "style" ? 10 : 5;
    Json entries = Json::array();
    for (std::size_t i = 0; i < list.size() && i < cap; ++i) {
      const Row& r = *list[i].row;
      // Shows the value held, not the rank: an importance of "8" is ranked as 5 but shown as "8".
      // Only a missing or null one is shown as 5.
      const Json stored = r.decoded.value("importance", Json());
      entries.push_back({{"id", r.id}, {"content", shown(r.document)},
                         {"type", string_field(r.decoded, "type")},
                         {"project", string_field(r.decoded, "project")},
                         {"importance", stored.is_null() ? Json(5) : stored}});
    }
    out[name] = entries;
  }
  std::stable_sort(todos.begin(), todos.end(), [](const Todo& a, const Todo& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    if (a.overdue != b.overdue) return a.overdue;
    return (a.due.empty() ? "9999" : a.due) < (b.due.empty() ? "9999" : b.due);
  });
  Json open = Json::array();
  for (std::size_t i = 0; i < todos.size() && i < 6; ++i) {
    const Row& r = *todos[i].row;
    const auto p = r.decoded.find("todo_priority");
    // The stored number is shown as it is, 2.5 included, although the sort used its integer form.
    open.push_back({{"id", r.id}, {"content", shown(r.document)},
                    {"project", string_field(r.decoded, "project")},
                    {"priority", p != r.decoded.end() && p->is_number() ? *p : Json(2)},
                    {"due", todos[i].due.empty() ? Json(nullptr) : Json(todos[i].due)},
                    {"overdue", todos[i].overdue}});
  }
  out["todos_en_cours"] = open;
  std::vector<std::pair<std::string, std::pair<std::int64_t, std::string>>> active;
  for (const auto& p : projects) {
    const auto at = helpers::parse_timestamp(p.second.second, true);
    // A project whose last activity cannot be read as a date stays active. The review's window
    // does the opposite and leaves such dates out.
    if (!at || *at >= window) active.push_back(p);
  }
  // The most recent activity first, compared as text; the number of memories decides between equal
  // dates.
  std::stable_sort(active.begin(), active.end(), [](const auto& a, const auto& b) {
    if (a.second.second != b.second.second) return a.second.second > b.second.second;
    return a.second.first > b.second.first;
  });
  Json projets = Json::array();
  for (std::size_t i = 0; i < active.size() && i < 6; ++i) {
    projets.push_back({{"project", active[i].first}, {"memory_count", active[i].second.first},
                       {"last_activity", active[i].second.second}});
  }
  out["projets_actifs"] = projets;
  Json passport = Json::object();
  // Sets the order of the sections in the reply, which the map above does not keep. A section that
  // received no row is absent from the map and becomes an empty list here.
  for (const char* key : {"identite", "preferences", "style", "projets_actifs", "faits_cles",
                          "todos_en_cours", "decisions_recentes"}) {
    passport[key] = out.value(key, Json::array());
  }
  return passport;
}

// Ranking on decoded values gives the same order as on stored ones: "[9]" is not a number in
// either form and ranks as 5.
Json plain_most_important_ids(const Json& where, std::size_t n) {
  Json ids = Json::array();
  for (const Row& r : head(sorted(whole_rows(where), [](const Row& a, const Row& b) {
                             return importance(a.decoded) > importance(b.decoded);
                           }),
                           n)) {
    ids.push_back(r.id);
  }
  return ids;
}

// Reduces a reply to its ids in order, for the cases that check which rows were chosen and how
// they are ranked, not how each is shown.
Json ids_of_list(const Json& list) {
  Json ids = Json::array();
  for (const Json& m : list) ids.push_back(m.at("id"));
  return ids;
}

// The review as the plain path builds it: every row of the window read whole, every list made
// whole, sorted, then cut.
Json plain_whats_up(helpers::Clock::time_point now) {
  using std::chrono::hours;
  // Cuts the clock's time to microseconds explicitly, because chrono does not convert to a coarser
  // unit by itself.
  const auto instant = [](helpers::Clock::time_point t) {
    return std::chrono::time_point_cast<std::chrono::microseconds>(t);
  };
  // With the fixture's now, the week starts on 2026-12-08 and the month on 2026-11-15, both at
  // noon. A memory of 2026-11-20 therefore counts for its project but is too old for the recent
  // decisions and discussions.
  const auto week = instant(now - hours(24 * 7)), month = instant(now - hours(24 * 30));
  const auto within = [](const std::string& at, helpers::Instant start) {
    const auto parsed = helpers::parse_timestamp(at, true);
    return parsed && *parsed >= start;
  };
  const std::string today = date::format("%Y-%m-%d", date::floor<date::days>(now));
  const std::string since = helpers::iso_utc(now - hours(24 * 30));
  const Json where = {{"$and", Json::array({{{"archived", {{"$ne", true}}}},
                                            {{"$or", Json::array({{{"type", {{"$in", {"todo", "intention"}}}}},
                                                                  {{"updated_at", {{"$gte", since}}}},
                                                                  {{"created_at", {{"$gte", since}}}}})}}})}};
  std::vector<Json> overdue, open, intentions, decisions, discussions;
  std::vector<std::pair<std::string, std::int64_t>> projects;
  for (const Row& r : whole_rows(where)) {
    const Json& m = r.decoded;
    if (m.value("archived", Json()) == true) continue;
    const std::string type = string_field(m, "type"), project = string_field(m, "project");
    const std::string fact = helpers::fact_timestamp(m);
    if (type == "todo" || type == "intention") {
      if (string_field(m, "todo_status", "open") != "open") continue;
      // Each open row goes to exactly one list. An intention stays among the intentions even when
      // its due date is past.
      const std::string due = string_field(m, "todo_due");
      (type == "intention" ? intentions : !due.empty() && due < today ? overdue : open)
          .push_back(todos::format_todo(r.document, m, r.id));
      continue;
    }
    if (!project.empty() && within(fact, month)) count(projects, project);
    const Json replaced = m.value("superseded_by", Json());
    const bool decision = type == "technical_decision" || type == "architecture" || type == "feature" || type == "bug";
    // A decision must be recent, rated 7 or more by a real number, and not replaced. A text such
    // as "8" counts as 5 and does not qualify.
    if (decision && within(fact, week) && importance(m) >= 7 && (replaced.is_null() || replaced == "")) {
      const Json imp = m.value("importance", Json());
      decisions.push_back({{"id", r.id}, {"type", type}, {"project", project},
                           {"content", std::string(text::prefix(r.document, 200))},
                           {"importance", imp.is_null() ? Json(5) : imp}, {"updated_at", fact}});
    }
    if (type == "discussion" && within(fact, week)) {
      discussions.push_back({{"id", r.id}, {"project", project},
                             {"content", std::string(text::prefix(r.document, 300))}, {"updated_at", fact}});
    }
  }
  const auto priority = [](const Json& t) { return args::stored_integer(t, "priority_num", 2); };
  const auto due = [](const Json& t) { return t.at("due").is_string() ? t.at("due").get<std::string>() : "9999"; };
  const auto text_at = [](const Json& t, const char* key) { return string_field(t, key); };
  std::stable_sort(open.begin(), open.end(), [&](const Json& a, const Json& b) {
    return std::pair(priority(a), due(a)) < std::pair(priority(b), due(b));
  });
  std::stable_sort(overdue.begin(), overdue.end(), [&](const Json& a, const Json& b) { return due(a) < due(b); });
  for (auto* list : {&decisions, &discussions}) {
    std::stable_sort(list->begin(), list->end(), [&](const Json& a, const Json& b) {
      return text_at(a, "updated_at") > text_at(b, "updated_at");
    });
  }
  const auto changed = [&](const Json& t) {
    return text_at(t, "updated_at").empty() ? text_at(t, "created_at") : text_at(t, "updated_at");
  };
  // Intentions of equal priority go from the most recently changed to the oldest, and ignore their
  // due dates.
  std::stable_sort(intentions.begin(), intentions.end(), [&](const Json& a, const Json& b) {
    return priority(a) != priority(b) ? priority(a) < priority(b) : changed(a) > changed(b);
  });
  std::stable_sort(projects.begin(), projects.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<Json> urgent, other, active;
  // The split comes after the sort, so both halves keep its order. The open list stays whole
  // because the summary gives its total.
  for (const Json& t : open) (t.at("priority") == "urgent" ? urgent : other).push_back(t);
  for (const auto& [name, n] : projects) active.push_back({{"project", name}, {"memory_count", n}});

  std::vector<std::string> lines;
  if (!active.empty()) {
    std::string names;
    // The names stop at five while the number in front of them covers all active projects.
    for (std::size_t i = 0; i < projects.size() && i < 5; ++i) names += (i ? ", " : "") + projects[i].first;
    lines.push_back(std::to_string(active.size()) + " projet(s) actif(s) : " + names);
  }
  if (!overdue.empty()) lines.push_back("⚠ " + std::to_string(overdue.size()) + " todo(s) EN RETARD");
  if (!urgent.empty()) lines.push_back(std::to_string(urgent.size()) + " todo(s) urgent(s)");
  if (!open.empty()) lines.push_back(std::to_string(open.size()) + " todo(s) ouvert(s) au total");
  if (!decisions.empty()) lines.push_back(std::to_string(decisions.size()) + " décision(s) importante(s) cette semaine");
  if (!discussions.empty()) {
    // The list is sorted newest first, so its front is the latest discussion. One without a
    // project is shown as "personnel".
    const std::string p = text_at(discussions.front(), "project");
    lines.push_back("Dernière discussion : " + (p.empty() ? "personnel" : p));
  }
  if (!intentions.empty()) lines.push_back(std::to_string(intentions.size()) + " intention(s) en attente");
  std::string summary;
  for (const auto& line : lines) summary += (summary.empty() ? "" : " · ") + line;
  if (summary.empty()) summary = "Rien de notable en mémoire.";

  const std::vector<std::pair<const char*, const std::vector<Json>*>> lists = {
      {"active_projects", &active}, {"todos_overdue", &overdue}, {"todos_urgent", &urgent},
      {"todos_open", &other}, {"intentions_pending", &intentions}, {"recent_decisions", &decisions},
      {"recent_discussions", &discussions}};
  const Strings keep = {"id", "type", "project", "priority", "due", "content", "importance", "memory_count", "updated_at"};
  Json sections = Json::object(), omitted = Json::object();
  for (const auto& [name, list] : lists) {
    std::size_t cap = 0;
    // Looks up the cap by section name. A name absent from the table would keep a cap of 0:
    // nothing listed and the whole list reported as omitted.
    for (const auto& [section, n] : overview::WHATS_UP_CAPS) {
      if (section == name) cap = n;
    }
    Json kept = Json::array();
    for (std::size_t i = 0; i < list->size() && i < cap; ++i) {
      Json entry = Json::object();
      for (const auto& [key, value] : (*list)[i].items()) {
        // Entries carry only the keys listed above, and no null or empty value, so two entries of
        // one section can have different keys.
        if (std::find(keep.begin(), keep.end(), key) == keep.end() || value.is_null() || value == "") continue;
        entry[key] = key == "content" ? Json(overview::ellipsized(value.get<std::string>(), 200)) : value;
      }
      kept.push_back(entry);
    }
    sections[name] = kept;
    // Only sections that were really cut appear here, with the number of items left out: 9 items
    // under a cap of 5 give 4.
    if (list->size() > cap) omitted[name] = list->size() - cap;
  }
  Json result = {{"summary", summary}, {"sections", sections}};
  // When nothing was cut, both keys are absent from the reply, not present and empty.
  if (!omitted.empty()) {
    result["omitted"] = omitted;
    result["more"] = "Lists are capped and long texts shortened. Use memory_get with an id for the full text, "
                     "memory_list or memory_get_project_context for more items.";
  }
  return result;
}

// The timeline as the plain path builds it: the sorted rows cut, and shown as output maps. A
// bare date as the end bound stands for the end of that day.
Json plain_timeline(const Json& arguments) {
  helpers::AdvancedWhere choices;
  choices.date_from = arguments.value("date_from", std::string());
  const std::string to = arguments.value("date_to", std::string());
  // Only a text shaped like 2026-12-10 is extended, to "2026-12-10T23:59:59.999999~". The '~'
  // sorts after digits, 'Z' and '+', so texts of that day's last microsecond stay inside the
  // bound. "2026-12-31T00:00:00" is kept as given and cuts off the rest of that day.
  const bool bare_date = to.size() == 10 && to[4] == '-' && to[7] == '-';
  choices.date_to = bare_date ? to + "T23:59:59.999999~" : to;
  const std::string project = arguments.value("project", std::string());
  // No project means no filter, not a search for the rows whose project is empty.
  if (!project.empty()) choices.projects = {project};
  choices.types = arguments.value("types", Strings());
  choices.date_field = arguments.value("date_field", std::string("created_at"));
  choices.exclude_archived = !arguments.value("include_archived", false);
  const auto limit = arguments.at("limit").get<std::size_t>();
  Json memories = Json::array();
  // Rows are sorted oldest first, so the limit keeps the oldest ones.
  for (const Row& r : head(plain_timeline_rows(choices), limit)) {
    Json out = helpers::format_memory(r.document, r.decoded, r.id);
    // The timeline shows 5 for anything that is not a number, a text or a list included, where the
    // passport keeps such values as they are.
    if (!out["importance"].is_number()) out["importance"] = 5;
    memories.push_back(out);
  }
  const std::string from = choices.date_from.empty() ? "…" : choices.date_from;
  const std::size_t count = memories.size();
  // The period shows the end bound as the caller wrote it, not the extended text used by the
  // filter.
  return {{"period", from + " → " + (to.empty() ? "…" : to)},
          {"date_field", choices.date_field},
          {"memories", memories},
          {"count", count}};
}

// ---- The table

class ReadsEquivalenceTest : public ::testing::Test {
 protected:
  testing::TempHome tmp;
  testing::ScopedConfig defaults_;
  RandomStore random;
  // A fixed instant that falls between the dates of the store: some due dates are past and one is
  // still to come, and rows fall on both sides of the windows of 7, 30 and 45 days.
  const helpers::Clock::time_point now = testing::at("2026-12-15T12:00:00+00:00");

  // Both sides are functions called later, so they read the store as it is when the case runs, not
  // when the table is built.
  struct Case {
    std::string name;
    std::function<Json()> ours;
    std::function<Json()> plain;
  };

  std::vector<Case> cases() {
    std::vector<Case> out;
    for (const bool by_importance : {false, true}) {
      for (const std::string project : {"", "alpha", "beta"}) {
        for (const bool archived : {false, true}) {
          // Pages of no row, one row, some and all; and a filter on the type besides.
          const std::vector<std::pair<std::string, std::size_t>> shapes = {
              {"", 0}, {"", 1}, {"", 40}, {"", 200}, {"note", 40}};
          for (const auto& shape : shapes) {
            const std::string type = shape.first;
            const std::size_t limit = shape.second;
            Json args = {{"project", project}, {"type", type}, {"include_archived", archived}, {"limit", limit}};
            // The key is left out for the order by date, so those cases check the tool's default
            // order as well.
            if (by_importance) args["sort_by"] = "importance";
            out.push_back({"memory_list " + json_text(args), [args] { return memory::memory_list(args); },
                           [=] { return plain_list(project, type, archived, by_importance, limit); }});
          }
        }
      }
    }
    // "7" is asked for as text while the store holds the number 7, and "" is asked for as a
    // project of its own.
    for (const std::string project : {"alpha", "", "7"}) {
      out.push_back({"memory_get_project_context " + project,
                     [project] { return memory::memory_get_project_context({{"project", project}}); },
                     [project] { return plain_context(project); }});
    }
    out.push_back({"memory_stats", [] { return memory::memory_stats(); }, plain_stats});
    // The pairs become JSON arrays, which makes the order of the projects part of the comparison.
    out.push_back({"counts_by_project", [] { return Json(projects::counts_by_project()); },
                   [] { return Json(plain_project_counts()); }});
    for (const std::string field : {"updated_at", "created_at"}) {
      const Json args = {{"period", "year"}, {"date_field", field}, {"limit", 200}};
      out.push_back({"memory_timeline " + field,
                     [this, args] { return ids_of_list(advanced::memory_timeline(args, now)["memories"]); },
                     [this, args] { return plain_timeline_ids(args, now); }});
    }
    out.push_back({"passport", [this] { return passport::build_passport(std::nullopt, false, now)["passport"]; },
                   [this] { return plain_passport(now); }});
    for (const std::string project : {"", "alpha"}) {
      helpers::AdvancedWhere choices;
      if (!project.empty()) choices.projects = {project};
      choices.exclude_archived = true;
      // The arguments give no limit, so the 15 used on the plain side stands for the tool's
      // default.
      const Json args = project.empty() ? Json::object() : Json{{"projects", {project}}};
      out.push_back({"memory_search_advanced " + project,
                     [args] { return ids_of_list(advanced::memory_search_advanced(args)["results"]); },
                     [choices] { return plain_most_important_ids(helpers::build_where_advanced(choices), 15); }});
    }
    out.push_back({"memory_surface key facts",
                   [] { return ids_of_list(advanced::memory_surface({{"limit", 15}})["key_facts"]); },
                   [] {
                     return plain_most_important_ids(
                         {{"$and", Json::array({{{"archived", {{"$eq", false}}}}, {{"importance", {{"$gte", 8}}}}})}}, 15);
                   }});
    // The graph comes as JSON text and is parsed before its nodes are reduced to ids.
    out.push_back({"graph nodes", [] { return ids_of_list(Json::parse(graph_view::build_text(std::nullopt, 60))["nodes"]); },
                   [] { return plain_graph_ids(60); }});
    out.push_back({"export", [] {
                     return export_::memory_export({{"include_archived", true}},
                                                   [](const auto&) { return Json::array(); })["memories"];
                   },
                   plain_export_memories});
    out.push_back({"memory_whats_up", [this] { return overview::memory_whats_up(Json::object(), now); },
                   [this] { return plain_whats_up(now); }});
    // Bounds on either date column or none, malformed and bare ones; date fields the index
    // holds and others (with lists and numbers among their values, or mostly missing); the
    // type and archive filters; limits of none, one, some and all.
    for (const Json& args : {Json{{"date_from", "2026-03-01"}, {"limit", 30}},
                             Json{{"date_from", "2026-01-01"}, {"date_to", "2026-12-31T00:00:00"},
                                  {"project", "alpha"}, {"limit", 200}},
                             Json{{"date_field", "updated_at"}, {"date_from", "2026"}, {"limit", 50}},
                             Json{{"limit", 200}},
                             Json{{"date_to", "2026-03-01"}, {"limit", 1}},
                             Json{{"date_from", "hier"}, {"limit", 200}},
                             Json{{"date_field", "updated_at"}, {"date_from", "2026-03-01T09:00:00+00:00"},
                                  {"date_to", "2026-12-10"}, {"types", {"note", "todo"}},
                                  {"include_archived", true}, {"limit", 200}},
                             Json{{"date_field", "content_updated_at"}, {"date_from", "2026-03"}, {"limit", 200}},
                             Json{{"date_field", "todo_due"}, {"limit", 100}},
                             Json{{"date_from", "2026-03-01"}, {"limit", 0}}}) {
      out.push_back({"memory_timeline reply " + json_text(args),
                     [this, args] { return advanced::memory_timeline(args, now); },
                     [args] { return plain_timeline(args); }});
    }
    return out;
  }

  // `only`: the cases whose names open with one of these (none: every case).
  void expect_same_replies(const std::string& when, const Strings& only = {}) {
    // Each case computes its plain reply just before calling the tool. Changes left by an earlier
    // tool are thus already in the store for both sides.
    for (const Case& c : cases()) {
      const auto named = [&c](const std::string& start) { return c.name.starts_with(start); };
      if (!only.empty() && std::none_of(only.begin(), only.end(), named)) continue;
      // The plain path first: a tool that marks the memories it returns as read changes them.
      const std::string plain = json_text(c.plain());
      // A failed expectation does not stop the loop, so one run reports all the cases that differ.
      EXPECT_EQ(json_text(c.ours()), plain) << c.name << " (" << when << ")";
    }
  }

  // The table after own writes, another writer's adds, updates and deletes, and own
  // metadata-only updates.
  void run_history(const Strings& only = {}) {
    db::collection->add(random.rows(0, 400));
    expect_same_replies("own writes", only);

    // Another writer of the same file: the index follows its rows, updated ones included.
    store::SqliteCollection other("memories", config::db_path());
    other.add(random.rows(400, 60));
    // The ids are read through the first collection, after the other writer's add.
    const Json some = db::collection->get({.limit = 80});
    store::Records changed{.ids = some["ids"].get<Strings>()};
    changed.metadatas.emplace();
    for (std::size_t i = 0; i < changed.ids.size(); ++i) changed.metadatas->push_back(random.meta());
    other.update(changed);
    // Deletes the first 20 of the 80 rows just updated, so updates and deletes reach the index
    // together before the next comparison.
    other.delete_({.ids = Strings(changed.ids.begin(), changed.ids.begin() + 20)});
    expect_same_replies("after another writer", only);

    // Metadata-only updates of the collection itself rewrite rows in place.
    for (auto& meta : *changed.metadatas) meta = random.meta();
    // The batch still names the 20 deleted rows, so this update also covers ids that no longer
    // have a row; the other 60 are rewritten with newly drawn metadata.
    db::collection->update(changed);
    expect_same_replies("after own metadata updates", only);
  }
};

TEST_F(ReadsEquivalenceTest, ReadingToolsGiveThePlainPathsReplies) { run_history(); }

// Dates the index orders: the passport and the review walk its live groups, which the writes
// keep (own and another writer's adds, updates that move rows to other projects, types and
// importances or archive them, deletes); a large write drops them to be sorted anew. One row
// dated by a number sends the reads back to every row until it goes.
TEST_F(ReadsEquivalenceTest, LiveGroupsGiveThePlainPathsReplies) {
  // Must be set before run_history, which draws the first rows.
  random.orderable_dates = true;
  // Asks the index itself whether it can answer from its live groups. The callback picks no row:
  // pick serves only to reach the index, and the answer comes out through the captured variable.
  const auto live_groups_answer = [] {
    bool answer = false;
    db::collection->pick([&](const vault::index::TableIndex& index) {
      answer = index.live_groups(vault::index::Column::type).has_value();
      return std::vector<vault::index::RowRef>{};
    });
    return answer;
  };
  run_history();
  // Equal replies alone would not prove much, since the reads could have fallen back to reading
  // every row. This checks that the groups were there to be used.
  EXPECT_TRUE(live_groups_answer());
  // Row numbers start at 500, beyond the 460 already drawn, so no id can repeat.
  db::collection->add(random.rows(500, 300));
  expect_same_replies("after a large write");

  store::Records odd = random.rows(900, 1);
  (*odd.metadatas)[0]["updated_at"] = 20260101;
  db::collection->add(odd);
  // One date that is not a text is enough to make the groups stand aside; the replies must stay
  // the same on the slower path.
  EXPECT_FALSE(live_groups_answer());
  expect_same_replies("with a date the index cannot order");
  db::collection->delete_({.ids = odd.ids});
  // The groups must come back by themselves once the odd row is deleted.
  EXPECT_TRUE(live_groups_answer());
  expect_same_replies("once that date is gone");
}

// Dates the index orders, a creation sometimes later than the update: the listings by date walk
// the kept orders of both dates from the newest (own and another writer's writes keep them, a
// large write drops them), and once every row has a creation date they answer pages longer than
// the rows dated otherwise than "".
TEST_F(ReadsEquivalenceTest, DateOrdersGiveThePlainPathsReplies) {
  random.orderable_dates = true;
  // Without this flag the generator swaps such dates, and no created_at would sort after a filled
  // updated_at.
  random.created_after_updated = true;
  // These are openings of case names: "memory_timeline" selects both the cases that compare ids
  // and those that compare whole replies.
  const Strings dated_reads = {"memory_list", "memory_timeline", "graph nodes"};
  run_history(dated_reads);
  db::collection->add(random.rows(500, 300));
  expect_same_replies("after a large write", dated_reads);

  const Json all = db::collection->get({});
  store::Records dated;
  dated.metadatas.emplace();
  for (std::size_t i = 0; i < all["ids"].size(); ++i) {
    Json meta = all["metadatas"][i];
    // Rows whose creation date is already a text, "" included, are left alone; those where it is
    // missing or null are completed.
    if (meta.value("created_at", Json()).is_string()) continue;
    // One position in three gets "", the others a real date. Rows with an empty date thus remain,
    // and a long page has to run past the dated rows into them.
    meta["created_at"] = i % 3 == 0 ? "" : "2026-03-01T09:00:00+00:00";
    dated.ids.push_back(all["ids"][i]);
    dated.metadatas->push_back(meta);
  }
  // With nothing to complete, the last comparison would only repeat the previous one, so the test
  // stops here.
  ASSERT_FALSE(dated.ids.empty());
  db::collection->update(dated);
  expect_same_replies("with a creation date on every row", dated_reads);
}

// Projects and types of texts, null and booleans only: the counters come from the index's
// value groups, which the writes (own and another writer's) keep.
TEST_F(ReadsEquivalenceTest, CountersByValueGiveThePlainPathsReplies) {
  // Removes 7 from the projects and 3 from the types before any row is drawn. Dates keep all their
  // awkward values.
  random.numbers_in_groups = false;
  run_history();
}

}  // namespace
}  // namespace olmex
