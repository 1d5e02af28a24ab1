// The index's typed columns: each cell says what the packed metadata holds, through rewrites,
// removals and reused slots; and the filters answered on the columns let through exactly the
// rows that the general evaluation does.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "olmex_core/base/json_text.hpp"
#include "olmex_core/storage/index.hpp"
#include "olmex_core/storage/where.hpp"

namespace olmex::vault::index {
namespace {

// Longer than the room a date keeps in its column.
const std::string kLongText = "2026-12-17T06:00:11.123456789+00:00 (relevé)";
const std::vector<Json> kValues = {"alpha", "", "beta", nullptr, true, false, 0, 1, 7, -3, 2.5,
                                   18446744073709551615ull, "[\"alpha\"]", Json::array({"alpha"}),
                                   Json::object({{"a", 1}}), kLongText};
const std::vector<Column> kAll = {Column::project, Column::type, Column::archived,
                                  Column::importance, Column::updated_at, Column::created_at};

Json random_meta(std::mt19937& rng) {
  Json meta = Json::object();
  // Keys in a random order, some absent, one that is no column.
  std::vector<std::string> keys = {"project", "type", "archived", "importance", "updated_at",
                                   "created_at", "tags"};
  std::shuffle(keys.begin(), keys.end(), rng);
  for (const auto& key : keys) {
    if (rng() % 4 == 0) continue;
    meta[key] = kValues[rng() % kValues.size()];
  }
  return meta;
}

// The cell as the row's decoded metadata says it should read.
void expect_cell_matches(RowRef row, Column column) {
  const Cell cell = row.cell(column);
  const std::optional<Json> value = row.field(std::string(column_key(column)));
  const std::string where = std::string(row.id()) + " " + std::string(column_key(column));
  if (!value) {
    EXPECT_EQ(cell.kind, Cell::Kind::absent) << where;
  } else if (value->is_null()) {
    EXPECT_EQ(cell.kind, Cell::Kind::null) << where;
  } else if (value->is_boolean()) {
    EXPECT_EQ(cell.kind, Cell::Kind::boolean) << where;
    EXPECT_EQ(cell.flag, value->get<bool>()) << where;
  } else if (value->is_number()) {
    EXPECT_EQ(cell.kind, Cell::Kind::number) << where;
    EXPECT_EQ(cell.number, value->get<double>()) << where;
  } else if (value->is_string()) {
    EXPECT_EQ(cell.kind, Cell::Kind::text) << where;
    EXPECT_EQ(cell.text, value->get<std::string>()) << where;
  } else {
    EXPECT_EQ(cell.kind, Cell::Kind::other) << where;
  }
}

std::vector<std::string> ids(const std::vector<RowRef>& rows) {
  std::vector<std::string> out;
  for (const RowRef row : rows) out.emplace_back(row.id());
  return out;
}

TEST(IndexColumnsTest, CellsAndColumnFiltersAgreeWithTheStoredMetadata) {
  std::mt19937 rng(32);
  TableIndex index;
  std::vector<std::string> live;
  // Adds, rewrites, metadata updates and removals, so that slots are reused.
  for (int round = 0; round < 6; ++round) {
    std::vector<Row> rows;
    for (int i = 0; i < 80; ++i) rows.push_back({"r" + std::to_string(rng() % 300), "texte", random_meta(rng), std::nullopt});
    index.upsert_all(std::move(rows));
    for (int i = 0; i < 30; ++i) index.set_meta("r" + std::to_string(rng() % 300), random_meta(rng));
    for (int i = 0; i < 25; ++i) index.remove("r" + std::to_string(rng() % 300));
  }
  const std::vector<RowRef> all = index.matching(nullptr);
  ASSERT_GT(all.size(), 100u);
  // Numbered texts: one number per distinct text of a column, in range, for every text of the
  // project and type columns.
  std::map<std::pair<Column, std::uint32_t>, std::string> text_of;
  std::map<std::pair<Column, std::string>, std::uint32_t> number_of;
  for (const RowRef row : all) {
    for (const Column column : kAll) {
      expect_cell_matches(row, column);
      expect_cell_matches(index.find(row.id()), column);  // the row read by its slot
      const Cell cell = row.cell(column);
      const bool numbered = column == Column::project || column == Column::type;
      EXPECT_EQ(cell.code != Cell::kNoCode, numbered && cell.kind == Cell::Kind::text);
      if (cell.code == Cell::kNoCode) continue;
      EXPECT_LT(cell.code, index.text_codes(column));
      EXPECT_EQ(text_of.try_emplace({column, cell.code}, cell.text).first->second, cell.text);
      EXPECT_EQ(number_of.try_emplace({column, std::string(cell.text)}, cell.code).first->second, cell.code);
    }
  }

  const std::vector<Json> filters = {
      {{"project", "alpha"}},
      {{"project", {{"$eq", ""}}}},
      {{"archived", {{"$ne", true}}}},
      {{"archived", {{"$eq", false}}}},
      {{"type", nullptr}},
      {{"type", {{"$ne", nullptr}}}},
      {{"$and", Json::array({{{"project", {{"$eq", "alpha"}}}}, {{"archived", {{"$eq", false}}}}})}},
      {{"$and", Json::array()}},
      {{"project", {{"$eq", "beta"}, {"$ne", "beta"}}}},  // only the first operator counts
      {{"type", {{"$in", Json::array({"alpha", nullptr, false})}}}},
      {{"type", {{"$in", Json::array()}}}},
      // Ranges on the text form: numbers and lists met there go to the general evaluation.
      {{"updated_at", {{"$gte", "alpha"}}}},
      {{"created_at", {{"$lt", "b"}}}},
      {{"importance", {{"$lte", "7"}}}},
      {{"archived", {{"$gt", "f"}}}},
      {{"$and", Json::array({{{"archived", {{"$ne", true}}}},
                             {{"$or", Json::array({{{"type", {{"$in", {"alpha"}}}}},
                                                   {{"updated_at", {{"$gte", "beta"}}}},
                                                   {{"created_at", {{"$gte", "alpha"}}}}})}}})}},
      {{"$or", Json::array()}},
      {{"project", "nowhere"}},
      {{"type", {{"$in", Json::array({"nowhere", "beta"})}}}},
      {{"updated_at", kLongText}},
      {{"created_at", {{"$gt", "2026-12-17T06:00:11.123456789+00:00"}}}},
      {{"project", {{"$gte", "b"}}}},
      // An unsure test (a number against a range) beside tests that settle the row, before and
      // after it, and groups inside groups whose first tests settled some rows already.
      {{"$or", Json::array({{{"importance", {{"$lte", "7"}}}}, {{"archived", {{"$eq", true}}}}})}},
      {{"$and", Json::array({{{"project", {{"$ne", "alpha"}}}}, {{"type", {{"$gte", "a"}}}}})}},
      {{"$and", Json::array({{{"importance", {{"$gt", "5"}}}},
                             {{"$or", Json::array({{{"project", "alpha"}}, {{"created_at", {{"$lt", "b"}}}}})}}})}},
      {{"$or", Json::array({{{"type", {{"$eq", "beta"}}}},
                            {{"$and", Json::array({{{"updated_at", {{"$gte", "a"}}}},
                                                   {{"importance", {{"$gte", "1"}}}},
                                                   {{"archived", {{"$ne", false}}}}})}}})}},
      // Forms left to the general evaluation, for the comparison to cover them too.
      {{"importance", 7}},
      {{"importance", {{"$gte", 1}}}},
      {{"$or", Json::array({{{"project", "beta"}}, {{"tags", "alpha"}}})}},
      {{"tags", "alpha"}},
  };
  for (const Json& where : filters) {
    std::vector<std::string> general;
    for (const RowRef row : all) {
      if (where::match(row.meta(), where)) general.emplace_back(row.id());
    }
    EXPECT_EQ(ids(index.matching(where)), general) << json_text(where);
  }
}

// One member set on its own leaves every row as the whole map set would: metadata in its key
// order, cells of the columns (whose bytes move when an earlier member grows or shrinks), the
// filters on them, the text; through blocks moved for growing rows and packed together again.
TEST(IndexColumnsTest, OneMemberSetLeavesTheRowsAsTheWholeMapSet) {
  std::mt19937 rng(51);
  TableIndex by_member, by_map;
  std::vector<Row> rows;
  for (int i = 0; i < 60; ++i) {
    Json meta = random_meta(rng);
    if (rng() % 2 == 0) meta["last_accessed_at"] = "";  // before the columns that follow
    rows.push_back({"r" + std::to_string(i), "texte " + std::to_string(i), meta, std::nullopt});
  }
  by_member.upsert_all(rows);
  by_map.upsert_all(std::move(rows));
  const std::vector<std::string> keys = {"last_accessed_at", "tags", "fresh", "project", "importance"};
  for (int round = 0; round < 600; ++round) {
    const std::string id = "r" + std::to_string(rng() % 64);  // some are absent
    const std::string& key = keys[rng() % keys.size()];
    const Json value = rng() % 3 == 0 ? kValues[rng() % kValues.size()]
                                      : Json(std::string(rng() % 40, 'x'));
    by_member.set_member(id, key, value);
    if (const RowRef row = by_map.find(id)) {
      Json meta = row.meta();
      meta[key] = value;
      by_map.set_meta(id, meta);
    }
  }
  const std::vector<RowRef> all = by_member.matching(nullptr);
  ASSERT_EQ(ids(all), ids(by_map.matching(nullptr)));
  for (const RowRef row : all) {
    const RowRef expected = by_map.find(row.id());
    EXPECT_EQ(row.meta(), expected.meta()) << row.id();
    EXPECT_EQ(row.document(), expected.document()) << row.id();
    for (const Column column : kAll) expect_cell_matches(row, column);
  }
  for (const Json& where : {Json{{"project", "alpha"}}, Json{{"archived", {{"$ne", true}}}},
                            Json{{"updated_at", {{"$gte", "alpha"}}}}, Json{{"last_accessed_at", ""}}}) {
    EXPECT_EQ(ids(by_member.matching(where)), ids(by_map.matching(where))) << json_text(where);
  }
}

// A value group as counted from the rows themselves: the key of a value (numbers share one,
// lists and maps share one) and its figures.
struct Counted {
  std::size_t rows = 0, archived = 0, dated = 0;
  std::string latest;
  std::size_t first = TableIndex::ValueGroup::kNone, first_live = TableIndex::ValueGroup::kNone,
              first_dated = TableIndex::ValueGroup::kNone;
  bool operator==(const Counted&) const = default;
};

std::string group_key(const Cell& value) {
  switch (value.kind) {
    case Cell::Kind::text: return "text " + std::string(value.text);
    case Cell::Kind::boolean: return value.flag ? "true" : "false";
    default: return "kind " + std::to_string(static_cast<int>(value.kind));
  }
}

void expect_groups_as_counted(const TableIndex& index, Column column, const std::string& when) {
  std::map<std::string, Counted> counted;
  const std::vector<RowRef> all = index.matching(nullptr);
  for (std::size_t p = 0; p < all.size(); ++p) {
    Counted& c = counted[group_key(all[p].cell(column))];
    const bool archived = all[p].cell(Column::archived).is_true();
    const Cell updated = all[p].cell(Column::updated_at);
    const bool dated = updated.kind == Cell::Kind::text && !updated.text.empty();
    ++c.rows;
    c.archived += archived;
    c.first = std::min(c.first, p);
    if (!archived) c.first_live = std::min(c.first_live, p);
    if (!dated) continue;
    ++c.dated;
    c.latest = std::max(c.latest, std::string(updated.text));
    c.first_dated = std::min(c.first_dated, p);
  }
  std::map<std::string, Counted> kept;
  for (const auto& group : index.value_groups(column)) {
    EXPECT_TRUE(kept.emplace(group_key(group.value),
                             Counted{group.rows, group.archived, group.dated, std::string(group.latest),
                                     group.first, group.first_live, group.first_dated})
                    .second)
        << when;
  }
  EXPECT_EQ(kept, counted) << json_text(std::string(column_key(column))) << " " << when;
}

// Metadata whose dates are seldom equal, so that a group's latest date is often held by one row
// alone; some dates are too long to be held inline.
Json dated_meta(std::mt19937& rng) {
  Json meta = random_meta(rng);
  if (rng() % 4 == 0) return meta;
  const std::string day = "2026-" + std::to_string(100 + rng() % 900);
  meta["updated_at"] = rng() % 5 == 0 ? day + kLongText : day;
  return meta;
}

// The groups the writes keep, checked after every kind of write against the rows: the latest
// date must be found again when the row that held it changes or leaves (a long one included).
TEST(IndexColumnsTest, ValueGroupsCountWhatTheRowsHold) {
  std::mt19937 rng(1104);
  TableIndex index;
  const auto id = [&] { return "r" + std::to_string(rng() % 200); };
  const auto check = [&](const std::string& when) {
    for (const Column column : {Column::project, Column::type}) expect_groups_as_counted(index, column, when);
  };
  // A whole table at once, then each of its rows rewritten in one batch (the loading path).
  for (const char* when : {"after loading", "after rewriting the loaded rows"}) {
    std::vector<Row> rows;
    for (int i = 0; i < 9000; ++i) rows.push_back({"b" + std::to_string(i), "texte", dated_meta(rng), std::nullopt});
    index.upsert_all(std::move(rows));
    check(when);
  }
  // Then a small table, whose groups' latest rows change often.
  for (int i = 0; i < 9000; ++i) index.remove("b" + std::to_string(i));
  check("after emptying");
  for (int round = 0; round < 8; ++round) {
    std::vector<Row> rows;
    for (int i = 0; i < (round % 2 ? 300 : 40); ++i) rows.push_back({id(), "texte", dated_meta(rng), std::nullopt});
    index.upsert_all(std::move(rows));
    check("after a batch, round " + std::to_string(round));
    for (int i = 0; i < 20; ++i) index.upsert({id(), "texte", dated_meta(rng), std::nullopt});
    check("after single writes, round " + std::to_string(round));
    for (int i = 0; i < 30; ++i) index.set_meta(id(), dated_meta(rng));
    check("after metadata updates, round " + std::to_string(round));
    for (int i = 0; i < 25; ++i) index.remove(id());
    check("after removals, round " + std::to_string(round));
  }
  EXPECT_TRUE(index.value_groups(Column::archived).empty());
}

// Metadata whose dates the live groups order: texts held inline, null, created_at not after
// updated_at.
Json orderable_meta(std::mt19937& rng) {
  const std::vector<Json> dates = {"2026-01-01", "2026-02-03T10:00", "2026-02-03T10:00", "", nullptr, "hier"};
  const std::vector<Json> importances = {1, 5, 7, 7.5, "8", nullptr};
  Json meta = {{"project", kValues[rng() % 6]}, {"type", kValues[rng() % 4]},
               {"importance", importances[rng() % importances.size()]}, {"archived", rng() % 5 == 0}};
  if (rng() % 4) meta["created_at"] = dates[rng() % dates.size()];
  if (rng() % 4) meta["updated_at"] = dates[rng() % dates.size()];
  if (meta.contains("created_at") && meta.contains("updated_at") && meta["created_at"].is_string() &&
      meta["updated_at"].is_string() && meta["updated_at"] != "" && meta["created_at"] > meta["updated_at"]) {
    std::swap(meta["created_at"], meta["updated_at"]);
  }
  return meta;
}

std::string text_or_empty(const Cell& cell) { return cell.kind == Cell::Kind::text ? std::string(cell.text) : ""; }

// The live groups, when the index gives them, against the rows sorted as the groups promise.
void expect_live_groups_in_order(const TableIndex& index, Column column, const std::string& when) {
  std::map<std::string, std::vector<std::tuple<double, std::string, std::string>>> expected;
  bool orderable = true;
  for (const RowRef row : index.matching(nullptr)) {
    const Cell updated = row.cell(Column::updated_at), created = row.cell(Column::created_at);
    for (const Cell& date : {updated, created}) {
      orderable = orderable && (date.kind == Cell::Kind::absent || date.kind == Cell::Kind::null ||
                                date.kind == Cell::Kind::text);
    }
    if (row.cell(Column::archived).is_true()) continue;
    const Cell importance = row.cell(Column::importance);
    const double rank = column == Column::type && importance.kind == Cell::Kind::number ? importance.number
                        : column == Column::type                                     ? 5
                                                                                     : 0;
    const std::string freshness = text_or_empty(updated).empty() ? text_or_empty(created) : text_or_empty(updated);
    expected[group_key(row.cell(column))].emplace_back(-rank, freshness, std::string(row.id()));
  }
  const auto groups = index.live_groups(column);
  ASSERT_EQ(groups.has_value(), orderable) << when;
  if (!groups) return;
  std::map<std::string, std::vector<std::string>> kept, sorted;
  for (auto& [key, rows] : expected) {
    // Largest rank first, then latest freshness first, then ascending id.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
      if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) < std::get<0>(b);
      if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) > std::get<1>(b);
      return std::get<2>(a) < std::get<2>(b);
    });
    for (const auto& row : rows) sorted[key].push_back(std::get<2>(row));
  }
  for (const auto& group : *groups) {
    auto& ids = kept[group_key(group.value)];
    EXPECT_TRUE(ids.empty()) << "one group per value " << when;
    for (std::size_t i = 0; i < group.size(); ++i) ids.emplace_back(group[i].id());
  }
  EXPECT_EQ(kept, sorted) << json_text(std::string(column_key(column))) << " " << when;
}

// The live groups' orders through every kind of write once they are sorted: single and small
// batches placed row by row, large batches that drop them, rewrites that move a row to another
// group or place, archive it or give it a date they cannot order, and removals.
TEST(IndexColumnsTest, LiveGroupsKeepTheirOrderThroughTheWrites) {
  std::mt19937 rng(1105);
  TableIndex index;
  const auto id = [&] { return "r" + std::to_string(rng() % 400); };
  const auto check = [&](const std::string& when) {
    for (const Column column : {Column::project, Column::type}) expect_live_groups_in_order(index, column, when);
  };
  for (int round = 0; round < 10; ++round) {
    const std::string at = ", round " + std::to_string(round);
    std::vector<Row> rows;
    for (int i = 0; i < (round % 3 ? 30 : 500); ++i) rows.push_back({id(), "texte", orderable_meta(rng), std::nullopt});
    index.upsert_all(std::move(rows));
    check("after a batch" + at);
    for (int i = 0; i < 20; ++i) index.upsert({id(), "texte", orderable_meta(rng), std::nullopt});
    check("after single writes" + at);
    for (int i = 0; i < 30; ++i) index.set_meta(id(), orderable_meta(rng));
    check("after metadata updates" + at);
    for (int i = 0; i < 25; ++i) index.remove(id());
    check("after removals" + at);
    // A row dated by a number leaves the groups to the rows until it goes.
    index.upsert({"odd", "texte", {{"updated_at", 20260101}}, std::nullopt});
    check("with a number for a date" + at);
    index.remove("odd");
  }
  EXPECT_TRUE(index.live_groups(Column::archived)->empty());
}

// Metadata for the date orders: dates from a few texts (ties among them), a date given as a
// list text or too long for the column now and then, and with `missing` an absent or null one.
Json timeline_meta(std::mt19937& rng, bool missing) {
  const std::vector<Json> dates = {"2026-01-01", "2026-01-01", "2026-02-03T10:00", "2026-02-03T10:00:01",
                                   "2025-12-31", "", "2026-03"};
  Json meta = {{"project", rng() % 3 ? "alpha" : "beta"}, {"type", rng() % 2 ? "note" : "todo"},
               {"archived", rng() % 5 == 0}};
  for (const char* key : {"created_at", "updated_at"}) {
    meta[key] = dates[rng() % dates.size()];
    if (missing && rng() % 6 == 0) {
      if (rng() % 2) meta[key] = nullptr;
      else meta.erase(key);
    }
  }
  return meta;
}

// The earliest and the newest rows against the rows of `matching` sorted stably on the same
// keys, for filters with and without bounds on the date column, and pages of none, one, some and
// all.
void expect_date_rankings_as_sorted(const TableIndex& index, const std::string& when) {
  for (const Column column : {Column::created_at, Column::updated_at}) {
    const std::string key(column_key(column));
    // As a caller keys the rows the column does not: a text too long for the column is its own
    // key, a list's text is spelled otherwise, and a row without a text date takes its project.
    const auto fallback = [column](RowRef row) -> std::string_view {
      const Cell date = row.cell(column), project = row.cell(Column::project);
      if (date.kind == Cell::Kind::text) return date.text.starts_with('[') ? "0 (a list)" : date.text;
      return project.kind == Cell::Kind::text ? project.text : "";
    };
    const auto key_of = [&](RowRef row) {
      const Cell cell = row.cell(column);
      return std::string(cell.kind == Cell::Kind::text && !cell.text.starts_with('[') ? cell.text : fallback(row));
    };
    const Json no_archived = {{"archived", {{"$eq", false}}}};
    const std::vector<Json> filters = {
        nullptr,
        no_archived,
        {{key, {{"$gte", "2026-01-01"}}}},
        {{"$and", {no_archived, {{key, {{"$gt", "2026-01-01"}}}}, {{key, {{"$lte", "2026-02-03T10:00"}}}}}}},
        {{"$and", {{{"project", {{"$eq", "alpha"}}}}, {{key, {{"$lt", "2026-02"}}}}}}},
        {{"$and", {{{"type", {{"$in", {"todo", "bug"}}}}}, {{key, {{"$gte", "2027"}}}}}}},
        {{"$or", {{{key, {{"$gte", "2026-03"}}}}, {{"project", {{"$eq", "beta"}}}}}}}};
    for (const Json& where : filters) {
      std::vector<RowRef> sorted = index.matching(where);
      std::stable_sort(sorted.begin(), sorted.end(), [&](RowRef a, RowRef b) { return key_of(a) < key_of(b); });
      // Newest first: any text the column holds, else "", largest first, ties later id first.
      std::vector<RowRef> newest = index.matching(where);
      std::reverse(newest.begin(), newest.end());
      const auto held = [column](RowRef row) {
        const Cell cell = row.cell(column);
        return std::string(cell.kind == Cell::Kind::text ? cell.text : "");
      };
      std::stable_sort(newest.begin(), newest.end(), [&](RowRef a, RowRef b) { return held(a) > held(b); });
      for (const std::size_t n : {0, 1, 7, 100000}) {
        const auto head_of = [n](const std::vector<RowRef>& rows) {
          return std::vector<RowRef>(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(std::min(n, rows.size())));
        };
        EXPECT_EQ(ids(index.earliest(where, column, n, fallback)), ids(head_of(sorted)))
            << key << " " << json_text(where) << " n=" << n << " " << when;
        EXPECT_EQ(ids(index.newest(where, column, n)), ids(head_of(newest)))
            << "newest " << key << " " << json_text(where) << " n=" << n << " " << when;
      }
    }
  }
}

// The date orders through every kind of write once they are sorted: rows added before the
// bounds and among equal dates, dates rewritten, large batches that drop the orders, removals,
// and dates the orders cannot hold coming and going.
TEST(IndexColumnsTest, EarliestAndNewestKeepTheirDateOrdersThroughTheWrites) {
  std::mt19937 rng(1106);
  TableIndex index;
  const auto id = [&] { return "r" + std::to_string(rng() % 400); };
  for (int round = 0; round < 8; ++round) {
    const bool missing = round % 2 == 1;
    const std::string at = ", round " + std::to_string(round);
    std::vector<Row> rows;
    for (int i = 0; i < (round % 3 ? 30 : 500); ++i) rows.push_back({id(), "texte", timeline_meta(rng, missing), std::nullopt});
    index.upsert_all(std::move(rows));
    expect_date_rankings_as_sorted(index, "after a batch" + at);
    for (int i = 0; i < 20; ++i) index.upsert({id(), "texte", timeline_meta(rng, missing), std::nullopt});
    expect_date_rankings_as_sorted(index, "after single writes" + at);
    for (int i = 0; i < 30; ++i) index.set_meta(id(), timeline_meta(rng, missing));
    expect_date_rankings_as_sorted(index, "after metadata updates" + at);
    for (int i = 0; i < 25; ++i) index.remove(id());
    expect_date_rankings_as_sorted(index, "after removals" + at);
    // Dates the orders cannot hold leave the ranking to every row until they go.
    for (const Json& odd : {Json(20260101), Json("[\"2026-01-01\"]"), Json(kLongText)}) {
      index.upsert({"odd", "texte", {{"created_at", odd}, {"updated_at", odd}, {"project", "alpha"}}, std::nullopt});
      expect_date_rankings_as_sorted(index, "with " + json_text(odd) + " for a date" + at);
      index.set_meta("odd", {{"created_at", "2026-01-01"}, {"updated_at", "2026-01-01"}});
      expect_date_rankings_as_sorted(index, "once that date is rewritten" + at);
    }
    index.remove("odd");
  }
}

TEST(IndexColumnsTest, BatchesOfNewIdsKeepTheIdOrder) {
  std::mt19937 rng(7);
  TableIndex index;
  std::vector<std::string> expected;
  for (int batch = 0; batch < 20; ++batch) {
    std::vector<Row> rows;
    for (int i = 0; i < 1 + batch % 7; ++i) {
      std::string id = "id" + std::to_string(rng() % 1000);
      rows.push_back({id, "", Json::object(), std::nullopt});
      expected.push_back(std::move(id));
    }
    index.upsert_all(std::move(rows));
  }
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  EXPECT_EQ(ids(index.matching(nullptr)), expected);
}

// A text that no row holds any more gives its number to the next text: the filters and the cells
// must then know only the new one.
TEST(IndexColumnsTest, ANumberGivenUpServesTheNextText) {
  TableIndex index;
  index.upsert({"a", "", {{"project", "alpha"}}, std::nullopt});
  index.upsert({"b", "", {{"project", "alpha"}}, std::nullopt});
  index.set_meta("a", {{"project", "gamma"}});
  index.remove("b");
  index.upsert({"c", "", {{"project", "beta"}}, std::nullopt});
  for (const auto& [project, expected] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"alpha", {}}, {"beta", {"c"}}, {"gamma", {"a"}}}) {
    EXPECT_EQ(ids(index.matching({{"project", project}})), expected) << project;
  }
  const std::vector<RowRef> all = index.matching(nullptr);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].cell(Column::project).text, "gamma");
  EXPECT_EQ(all[1].cell(Column::project).text, "beta");
  EXPECT_NE(all[0].cell(Column::project).code, all[1].cell(Column::project).code);
  EXPECT_EQ(index.text_codes(Column::project), 2u);
}

}  // namespace
}  // namespace olmex::vault::index
