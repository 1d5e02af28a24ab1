/*
 * Builds two digests of the shared memories collection: a review of what needs attention now, and
 * an activity report for a chosen period. The review picks and ranks rows on the table index
 * inside one pick callback, then sorts, caps and summarises the lists outside it. The report reads
 * whole memories through a broad text filter, then checks each parsed timestamp before counting.
 * In both, lists are sorted before they are cut, because the cut keeps the front, and the stable
 * sorts leave ties in the order the rows arrived. Each public function has an overload that takes
 * the current time, from which its cutoffs derive.
 */
#include "olmex_core/tools/overview.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <date/date.h>

#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/text.hpp"
#include "olmex_core/base/text_order.hpp"
#include "olmex_core/storage/db.hpp"
#include "olmex_core/tools/args.hpp"
#include "olmex_core/tools/row_fields.hpp"
#include "olmex_core/tools/todos.hpp"

namespace olmex::overview {

namespace {

using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// Stands in for a missing importance. It lies below kDecisionImportance, so a decision without a
// rating stays out of the recent decisions.
constexpr double kDefaultImportance = 5;
constexpr double kDecisionImportance = 7;
constexpr std::size_t kDiscussionContent = 300;
constexpr std::size_t kSummaryProjects = 5;

// The sorts also read priority_num and created_at, which are not kept here, so a list has to be
// sorted before its entries are shortened.
constexpr std::array<std::string_view, 9> kKeep = {"id",         "type",         "project",
                                                   "priority",   "due",          "content",
                                                   "importance", "memory_count", "updated_at"};
constexpr std::array<std::string_view, 4> kDecisionTypes = {"technical_decision", "architecture",
                                                            "feature", "bug"};

// Added to the review only when at least one section left entries out.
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
  // Empty when the stored document is not a string.
  std::string document;
  Json meta;  // decoded
};

// Only the JSON boolean true archives a memory; a missing key or a value of another type leaves it
// live.
bool is_archived(const Json& meta) {
  const auto found = meta.find("archived");
  return found != meta.end() && *found == true;
}

// Every memory of the store that `where` lets through and that is not archived, in id order.
std::vector<Memory> read(const Json& where) {
  // The result holds parallel arrays: position i in ids, documents and metadatas describes the
  // same memory.
  const Json rows = db::collection->get({.where = where});
  std::vector<Memory> out;
  for (std::size_t i = 0; i < rows.at("ids").size(); ++i) {
    const Json& document = rows.at("documents").at(i);
    Json meta = helpers::deserialize_meta(rows.at("metadatas").at(i));
    // Checked on the decoded metadata, so the promise of live memories holds whatever filter the
    // caller passed in.
    if (is_archived(meta)) continue;
    out.push_back({rows.at("ids").at(i).get<std::string>(),
                   document.is_string() ? document.get<std::string>() : std::string(),
                   std::move(meta)});
  }
  return out;
}

// Not archived, and written (updated or created) at or after `since`, as text.
Json live_since(const std::string& since) {
  // Either timestamp is enough, which makes this a broad first pass by text; the caller still has
  // to parse the timestamp it cares about and test it with within().
  const Json any = Json::array({{{"updated_at", {{"$gte", since}}}}, {{"created_at", {{"$gte", since}}}}});
  return {{"$and", Json::array({{{"archived", {{"$ne", true}}}}, {{"$or", any}}})}};
}

// Whether `timestamp` reads as a time at or after `start`; an empty or unreadable one never is.
bool within(const std::string& timestamp, helpers::Instant start) {
  // A timestamp without an offset is read as UTC, the same scale as the cutoffs.
  const auto at = helpers::parse_timestamp(timestamp, /*naive_as_utc=*/true);
  return at && *at >= start;
}

helpers::Instant instant(helpers::Clock::time_point at) {
  // Brings a clock reading to the microsecond unit of helpers::Instant, so that it can be handed
  // to within().
  return std::chrono::time_point_cast<std::chrono::microseconds>(at);
}

// A number kept as text, such as "8", is not a number here and ranks as 5.
double importance_of(const Json& meta) {
  const auto found = meta.find("importance");
  return found != meta.end() && found->is_number() ? found->get<double>() : kDefaultImportance;
}

std::string cut(std::string_view text, std::size_t n) { return std::string(text::prefix(text, n)); }

std::string today_of(helpers::Clock::time_point now) {
  // The day is the UTC day, not the local one. Year, month and day in fixed width make text order
  // equal to date order, which the overdue test relies on.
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
    // Null and empty text are dropped, while 0 and false count as set and stay.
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

}  // namespace

// Text within the limit comes back unchanged. Longer text is cut to its prefix, loses the white
// space at the cut and gains the ellipsis on top of the limit: "ab cd" with a limit of 3 gives the
// prefix "ab " and then "ab…".
std::string ellipsized(std::string_view text, std::size_t most) {
  if (text::length(text) <= most) return std::string(text);
  const std::string_view head = text::prefix(text, most);
  const std::string_view trimmed = text::trim_white_space(head);
  // The trimmed view points into head, so this distance is the end of the last visible character
  // counted from the start of head. Leading white space is therefore kept, and a head of white
  // space alone gives 0, leaving just the ellipsis.
  const std::size_t end = trimmed.empty() ? 0 : trimmed.data() + trimmed.size() - head.data();
  return std::string(head.substr(0, end)) + "…";
}

// ---- The review

namespace {

using vault::index::Cell;
using vault::index::Column;
using vault::index::RowRef;

// Shared by the merge, the sort and the removal of duplicates below, which all have to agree on
// one order.
bool before_by_id(RowRef a, RowRef b) { return a.id() < b.id(); }

// The rows of the review, in id order: those whose archived is not true and that are todos or
// intentions or were written (updated or created) at or after `since`, compared as text. The
// three tests run one by one over their columns and their rows are merged: one filter joining
// them with $and and $or costs several passes over every row more.
std::vector<RowRef> scanned_review_rows(const vault::index::TableIndex& index, const std::string& since) {
  std::vector<RowRef> rows;
  for (const Json& test : {Json{{"type", {{"$in", {"todo", "intention"}}}}},
                           Json{{"updated_at", {{"$gte", since}}}}, Json{{"created_at", {{"$gte", since}}}}}) {
    const std::vector<RowRef> found = index.matching(test);
    std::vector<RowRef> merged;
    merged.reserve(rows.size() + found.size());
    // Needs both inputs sorted by id, and keeps a single copy of a row that passes several tests,
    // for example one both created and updated in the window.
    std::set_union(rows.begin(), rows.end(), found.begin(), found.end(), std::back_inserter(merged),
                   before_by_id);
    rows = std::move(merged);
  }
  // Done once after the merge instead of in each test. A row without the archived key stays.
  std::erase_if(rows, [](RowRef row) { return row.cell(Column::archived).is_true(); });
  return rows;
}

// The same rows from the index's live groups, when it has them: the todo and intention groups
// whole, and the head of each project's group down to `since`. Where created_at never follows
// updated_at (what the live groups hold), a row was written at or after `since` exactly when
// its freshness is.
std::vector<RowRef> review_rows(const vault::index::TableIndex& index, const std::string& since) {
  const auto types = index.live_groups(Column::type);
  const auto projects = index.live_groups(Column::project);
  // Both groupings are needed for the short way; if either is unavailable, the columns are scanned
  // instead, with the same result.
  if (!types || !projects) return scanned_review_rows(index, since);
  std::vector<RowRef> rows;
  for (const auto& group : *types) {
    if (group.value.kind != Cell::Kind::text || (group.value.text != "todo" && group.value.text != "intention")) continue;
    for (std::size_t i = 0; i < group.size(); ++i) rows.push_back(group[i]);
  }
  for (const auto& group : *projects) {
    // Stops at the first row older than `since`, which is right only because a group runs from
    // freshest to oldest. With freshness 9, 7, 3 and a cutoff of 5, two rows are taken and the
    // third ends the loop.
    for (std::size_t i = 0; i < group.size() && text::order(row_fields::freshness(group[i]), since) >= 0; ++i) {
      rows.push_back(group[i]);
    }
  }
  std::sort(rows.begin(), rows.end(), before_by_id);
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

// The decoded values of the keys format_todo reads, which is all it needs of a todo's metadata.
Json todo_meta(RowRef row) {
  Json meta = Json::object();
  for (const char* key : {"project", "todo_scope", "todo_due", "todo_priority", "type", "todo_status",
                          "created_at", "updated_at"}) {
    // A key the row lacks stays absent from the map instead of becoming null.
    if (std::optional<Json> value = row_fields::value(row, key)) meta[key] = std::move(*value);
  }
  return meta;
}

// As fact_timestamp on the decoded metadata.
std::string fact_of(RowRef row) {
  // The date of the content wins over the creation date. updated_at is not consulted, so a newer
  // updated_at alone does not make an old decision look recent.
  const std::optional<Json> content = row_fields::value(row, "content_updated_at");
  if (content && content->is_string() && !content->get_ref<const std::string&>().empty()) {
    return content->get<std::string>();
  }
  return std::string(row_fields::text(row, Column::created_at).value_or(""));
}

// A recent decision or discussion, ranked on its fact timestamp; its map is made only when shown.
struct Recent {
  RowRef row;
  std::string fact;
};

void latest_first(std::vector<Recent>& list) {
  // Timestamps are compared as text; equal ones keep the id order of the scan.
  std::stable_sort(list.begin(), list.end(), [](const Recent& a, const Recent& b) { return a.fact > b.fact; });
}

std::string_view text_cell(RowRef row, Column column) {
  return row_fields::text(row, column).value_or("");
}

Json decision_entry(const Recent& r) {
  // The value is shown as stored, and 5 replaces only a missing or null one.
  const std::optional<Json> importance = row_fields::value(r.row, "importance");
  // In the entry, updated_at carries the fact timestamp the list was ranked on, not the row's own
  // updated_at.
  return {{"id", r.row.id()},
          {"type", text_cell(r.row, Column::type)},
          {"project", text_cell(r.row, Column::project)},
          {"content", cut(r.row.document(), WHATS_UP_CONTENT_CHARS)},
          {"importance", importance && !importance->is_null() ? *importance : Json(5)},
          {"updated_at", r.fact}};
}

Json discussion_entry(const Recent& r) {
  // The content is cut here and again by shortened(), so the smaller of the two limits decides.
  return {{"id", r.row.id()},
          {"project", text_cell(r.row, Column::project)},
          {"content", cut(r.row.document(), kDiscussionContent)},
          {"updated_at", r.fact}};
}

// A section of the review: its first entries as shown and the length of the whole list.
struct Section {
  std::vector<Json> shown;
  // Counted before the cap, so the summary and the omitted counts speak of the whole list.
  std::size_t total = 0;
};

std::size_t cap_of(std::string_view name) {
  for (const auto& [section, cap] : WHATS_UP_CAPS) {
    if (section == name) return cap;
  }
  // A name missing from the caps shows no entries, though its total is still counted.
  return 0;
}

// The section `name` of a whole list, each shown item made into its entry by `entry`.
template <typename Item, typename Entry>
Section capped(const std::vector<Item>& list, std::string_view name, const Entry& entry) {
  // With 12 items and a cap of 5, `entry` runs five times and total is 12, so rows that are not
  // shown cost no document read.
  Section out{{}, list.size()};
  for (std::size_t i = 0; i < list.size() && i < cap_of(name); ++i) out.shown.push_back(shortened(entry(list[i])));
  return out;
}

Section capped(const std::vector<Json>& list, std::string_view name) {
  return capped(list, name, [](const Json& entry) { return entry; });
}

}  // namespace

Json memory_whats_up(const Json& arguments) {
  return memory_whats_up(arguments, helpers::Clock::now());
}

// The argument map is unnamed because the review takes no options.
Json memory_whats_up(const Json&, helpers::Clock::time_point now) {
  spdlog::info("whats_up requested");
  // An empty store answers with an empty sections map, without the section names that a normal
  // review lists.
  if (db::collection->count() == 0) {
    return {{"summary", "Mémoire vide — aucun contexte enregistré."}, {"sections", Json::object()}};
  }
  // Decisions and discussions are held to the week, project activity to the month. `since` is the
  // month's start as text, used to select rows before their timestamps are parsed.
  const helpers::Instant week = instant(now - 7 * 24h);
  const helpers::Instant month = instant(now - 30 * 24h);
  const std::string today = today_of(now);
  const std::string since = helpers::iso_utc(now - 30 * 24h);

  std::vector<Json> overdue, open, intentions;
  // A list rather than a map, so that projects with equal counts keep the order in which they were
  // met.
  std::vector<std::pair<std::string, std::int64_t>> projects;  // in the order met
  std::map<std::string_view, Section> sections;
  // An owned copy, because it is read after the pick callback has ended.
  std::string last_discussion_project;
  // The rows are chosen and ranked on the index; only the todos and the entries shown are read
  // beyond their typed columns.
  db::collection->pick([&](const vault::index::TableIndex& index) {
    std::vector<Recent> decisions, discussions;
    row_fields::PerCode<std::optional<std::string_view>> types(index.text_codes(Column::type));
    for (const RowRef row : review_rows(index, since)) {
      const std::string_view type = row_fields::text(row.cell(Column::type), types).value_or("");
      if (type == "todo" || type == "intention") {
        if (row_fields::text_or(row, "todo_status", "open") != "open") continue;
        const Json meta = todo_meta(row);
        Json todo = todos::format_todo(row.document(), meta, row.id());
        const std::string due = string_field(meta, "todo_due");
        if (type == "intention") {
          intentions.push_back(std::move(todo));
        } else if (!due.empty() && due < today) {
          overdue.push_back(std::move(todo));
        } else {
          open.push_back(std::move(todo));
        }
        continue;
      }
      const std::string_view project = text_cell(row, Column::project);
      const bool decision_type = holds(kDecisionTypes, type);
      // Such a row could enter no list below, so it is skipped before its fact timestamp is read.
      if (project.empty() && !decision_type && type != "discussion") continue;
      std::string fact = fact_of(row);
      if (!project.empty() && within(fact, month)) {
        const auto found = std::find_if(projects.begin(), projects.end(),
                                        [&](const auto& p) { return p.first == project; });
        if (found == projects.end()) {
          projects.emplace_back(project, 1);
        } else {
          ++found->second;
        }
      }
      // The bound is inclusive: an importance of exactly 7 qualifies.
      if (decision_type && row_fields::importance(row, kDefaultImportance) >= kDecisionImportance &&
          within(fact, week)) {
        // A decision that has been replaced is hidden. Null or empty text means it has not been,
        // just like a missing key.
        const std::optional<Json> superseded = row_fields::value(row, "superseded_by");
        if (!superseded || superseded->is_null() || *superseded == "") decisions.push_back({row, fact});
      }
      // The timestamp can be moved because this is its last use: "discussion" is not among the
      // decision types, so a row enters at most one of the two lists.
      if (type == "discussion" && within(fact, week)) discussions.push_back({row, std::move(fact)});
    }
    latest_first(decisions);
    latest_first(discussions);
    // Built inside the callback, while the rows can still be read, and after ranking, since
    // capped() takes from the front.
    sections["recent_decisions"] = capped(decisions, "recent_decisions", decision_entry);
    sections["recent_discussions"] = capped(discussions, "recent_discussions", discussion_entry);
    if (!discussions.empty()) last_discussion_project = text_cell(discussions.front().row, Column::project);
    // No rows are requested from pick; the results leave through the captured variables.
    return std::vector<RowRef>{};
  });

  std::stable_sort(open.begin(), open.end(), [](const Json& a, const Json& b) {
    return std::pair(priority_key(a), due_key(a)) < std::pair(priority_key(b), due_key(b));
  });
  // Ordered by due date alone, longest overdue first; priority plays no part.
  std::stable_sort(overdue.begin(), overdue.end(),
                   [](const Json& a, const Json& b) { return due_key(a) < due_key(b); });
  const auto changed = [](const Json& todo) {
    const std::string updated = text_of(todo, "updated_at");
    return updated.empty() ? text_of(todo, "created_at") : updated;
  };
  // The lower priority number comes first, then the most recently changed intention.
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
  sections["active_projects"] = capped(active, "active_projects");
  sections["todos_overdue"] = capped(overdue, "todos_overdue");
  sections["todos_urgent"] = capped(urgent, "todos_urgent");
  sections["todos_open"] = capped(other_open, "todos_open");
  sections["intentions_pending"] = capped(intentions, "intentions_pending");
  const std::size_t decisions = sections["recent_decisions"].total;

  Strings lines;
  if (!active.empty()) {
    Strings names;
    // Only the names are limited. With 8 active projects the line says 8 and names the five
    // busiest.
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
  if (decisions > 0) lines.push_back(count_line(decisions, "décision(s) importante(s) cette semaine"));
  if (sections["recent_discussions"].total > 0) {
    const std::string& project = last_discussion_project;
    lines.push_back("Dernière discussion : " + (project.empty() ? "personnel" : project));
  }
  if (!intentions.empty()) lines.push_back(count_line(intentions.size(), "intention(s) en attente"));
  std::string summary;
  for (const auto& line : lines) summary += (summary.empty() ? "" : " · ") + line;
  if (summary.empty()) summary = "Rien de notable en mémoire.";

  Json shown = Json::object();
  Json omitted = Json::object();
  for (const auto& [name, cap] : WHATS_UP_CAPS) {
    // Each name in the caps needs a section filled above; at() throws for one that has none.
    Section& section = sections.at(name);
    shown[std::string(name)] = std::move(section.shown);
    // With a total of 12 and a cap of 5, 7 is reported. A section that fits is left out of the
    // map.
    if (section.total > cap) omitted[std::string(name)] = section.total - cap;
  }
  Json result = {{"summary", summary}, {"sections", shown}};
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
  // Midnight UTC of the current day. The day and year periods start on such a boundary, whereas
  // "7d" and "30d" count back in hours from `now`.
  const auto day = date::floor<date::days>(now);
  if (period == "today") return day;
  if (period == "yesterday") return day - date::days(1);
  if (period == "7d") return now - 7 * 24h;
  if (period == "30d") return now - 30 * 24h;
  if (period == "year") {
    const date::year_month_day ymd(day);
    return date::sys_days(ymd.year() / date::January / 1);
  }
  // An unknown period gives none, which the caller turns into a ValueError.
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

// A linear search that appends new keys at the end, giving the first-met order that
// largest_first() uses for ties.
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
  // Checked before the store is consulted, so an invalid period throws even when the memory is
  // empty.
  if (!start) {
    throw ValueError("Période invalide : " + period +
                     ". Valeurs : ['today', 'yesterday', '7d', '30d', 'year']");
  }
  const std::string since = helpers::iso_utc(*start);
  // This answer has a shape of its own, with a summary and an empty breakdown in place of the
  // counts and lists.
  if (db::collection->count() == 0) {
    return {{"period", period}, {"since", since}, {"summary", "Mémoire vide."},
            {"breakdown", Json::object()}};
  }

  std::vector<Json> kept;  // output maps
  std::vector<std::pair<std::string, std::int64_t>> by_project, by_type;
  std::map<std::string, std::vector<Json>> of_type;
  for (const Memory& m : read(live_since(since))) {
    // The presence of the key decides which timestamp is used. The filter accepts either one, so a
    // memory can pass it and still be dropped by the check on the chosen timestamp.
    const std::string changed = m.meta.contains("updated_at") ? string_field(m.meta, "updated_at")
                                                              : string_field(m.meta, "created_at");
    if (!within(changed, instant(*start))) continue;
    const std::string label = string_field(m.meta, "project").empty()
                                  ? "(personnel)"
                                  : string_field(m.meta, "project");
    // Compared with the label, so passing "(personnel)" selects the memories without a project.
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

  // Gives distinct names in text order; the placeholder label is not a project and is left out.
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
  // Sorted before the loop below, which takes its types from the front.
  const Json types = largest_first(by_type);
  Json top = Json::array();
  std::size_t taken_types = 0;
  for (const auto& [type, count] : types.items()) {
    // The counter is compared before it grows, so values 0, 1 and 2 pass and the fourth type ends
    // the loop. With two memories per type, the list holds at most 6.
    if (taken_types++ == kTopTypes) break;
    std::vector<Json> members = of_type[type];
    // Equal importance keeps the order in which the memories were read.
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
  // The total and the counts cover all kept memories; only the discussions and top memories are
  // capped.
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
