/*
 * Checks match, which decides whether a JSON metadata map satisfies a JSON filter. Two tables
 * drive the bulk of it, one of verdicts and one of error messages; each row holds JSON as text
 * that the test body parses just before the call. Separate tests cover what a table can't show
 * well: conditions that are skipped because the verdict is already known, and filters or fields
 * nested thousands of levels deep. Those deep values are built in loops and moved into place.
 */
#include "olmex_core/storage/where.hpp"

#include <ostream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "olmex_core/base/errors.hpp"

namespace olmex::vault::where {
namespace {

// One row of the verdict table. The name becomes part of the test's name, so it must be unique in
// its table and hold only ASCII letters, digits and underscores, or GoogleTest rejects it.
struct Case {
  const char* name;
  const char* metadata;
  const char* filter;
  bool expected;
};

// Test names and failures show the case, not its bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class WhereMatch : public ::testing::TestWithParam<Case> {};

TEST_P(WhereMatch, Evaluates) {
  const Case& c = GetParam();
  EXPECT_EQ(match(Json::parse(c.metadata), Json::parse(c.filter)), c.expected)
      << c.metadata << " against " << c.filter;
}

// The tags field is a string whose text is itself a JSON list, not an array. That is why a bare
// list doesn't equal it while $contains finds "rust" in it. $contains looks for a whole element:
// "python" is not found in ["pythonic"], nor "rust" in the plain text rust.
constexpr const char* kTags = R"({"tags": "[\"python\", \"rust\"]", "archived": false})";

// An absent field fails every test here but $ne, and differs from null. Numbers compare by exact
// value across integer and real: 9007199254740993 is not 9007199254740992.0, though a conversion
// to double would make them equal. Booleans are not numbers. Only the first operator of a map
// counts, so $eq "a" followed by $ne "a" holds for "a". A range with a number reads the field as a
// number even from text ("1_000" is 1000); with text it compares text, so
// "2026-04-03T00:00:00+00:00" comes after its prefix "2026-04-03", and true, read as "true", comes
// after "s".
INSTANTIATE_TEST_SUITE_P(
    Cases, WhereMatch,
    ::testing::Values(
        Case{"null_filter", R"({"a": 1})", "null", true},
        Case{"empty_filter", R"({})", "{}", true},
        Case{"bare_value", R"({"type": "fact"})", R"({"type": "fact"})", true},
        Case{"bare_value_other", R"({"type": "fact"})", R"({"type": "event"})", false},
        Case{"eq_absent_field", R"({})", R"({"archived": {"$eq": false}})", false},
        Case{"ne_absent_field", R"({})", R"({"archived": {"$ne": true}})", true},
        Case{"ne_same_value", R"({"archived": true})", R"({"archived": {"$ne": true}})", false},
        Case{"int_equals_real", R"({"n": 1.0})", R"({"n": 1})", true},
        Case{"int_not_true", R"({"n": true})", R"({"n": 1})", false},
        Case{"true_not_int", R"({"n": 1})", R"({"n": true})", false},
        Case{"text_not_number", R"({"n": "5"})", R"({"n": 5})", false},
        Case{"null_equals_null", R"({"n": null})", R"({"n": null})", true},
        Case{"null_not_absent", R"({})", R"({"n": null})", false},
        Case{"huge_int_not_near_real", R"({"n": 9007199254740993})", R"({"n": 9007199254740992.0})", false},
        Case{"bare_list_on_text", kTags, R"({"tags": ["python"]})", false},
        Case{"list_subset", R"({"l": [1, "a", 2]})", R"({"l": ["a", 1.0]})", true},
        Case{"list_not_subset", R"({"l": [1, "a"]})", R"({"l": ["b"]})", false},
        Case{"empty_list_on_list", R"({"l": [1]})", R"({"l": []})", true},
        Case{"scalar_on_list_field", R"({"l": [1]})", R"({"l": 1})", false},
        Case{"in_hit", R"({"p": "b"})", R"({"p": {"$in": ["a", "b"]}})", true},
        Case{"in_miss", R"({"p": "c"})", R"({"p": {"$in": ["a", "b"]}})", false},
        Case{"in_empty", R"({"p": "a"})", R"({"p": {"$in": []}})", false},
        Case{"first_operator_only", R"({"p": "a"})", R"({"p": {"$eq": "a", "$ne": "a"}})", true},
        Case{"gte_int", R"({"importance": 7})", R"({"importance": {"$gte": 7}})", true},
        Case{"gte_text_number", R"({"importance": "7"})", R"({"importance": {"$gte": 7}})", true},
        Case{"gte_text_not_number", R"({"importance": "haute"})", R"({"importance": {"$gte": 7}})", false},
        Case{"gt_equal", R"({"importance": 7})", R"({"importance": {"$gt": 7}})", false},
        Case{"lt_real_text", R"({"x": " 2.5e0 "})", R"({"x": {"$lt": 3}})", true},
        Case{"lte_underscored", R"({"x": "1_000"})", R"({"x": {"$lte": 1000}})", true},
        Case{"gt_nan_never", R"({"x": "nan"})", R"({"x": {"$gt": 0}})", false},
        Case{"range_absent", R"({})", R"({"x": {"$lt": 3}})", false},
        Case{"range_null", R"({"x": null})", R"({"x": {"$lt": "b"}})", false},
        Case{"range_bool_field_text", R"({"x": true})", R"({"x": {"$gt": "s"}})", true},
        Case{"date_same_day", R"({"created_at": "2026-04-03T00:00:00+00:00"})",
             R"({"created_at": {"$gte": "2026-04-03"}})", true},
        Case{"date_day_before", R"({"created_at": "2026-04-02T23:59:59.999999+00:00"})",
             R"({"created_at": {"$gte": "2026-04-03"}})", false},
        Case{"text_order_by_code_point", R"({"w": "é"})", R"({"w": {"$gt": "z"}})", true},
        Case{"contains_tag", kTags, R"({"tags": {"$contains": "rust"}})", true},
        Case{"contains_not_prefix", R"({"tags": "[\"pythonic\"]"})", R"({"tags": {"$contains": "python"}})", false},
        Case{"contains_plain_text", R"({"t": "rust"})", R"({"t": {"$contains": "rust"}})", false},
        Case{"contains_absent", R"({})", R"({"t": {"$contains": "rust"}})", false},
        Case{"contains_real_list", R"({"t": ["a", "b"]})", R"({"t": {"$contains": "b"}})", true},
        Case{"and_empty", R"({})", R"({"$and": []})", true},
        Case{"or_empty", R"({})", R"({"$or": []})", false},
        Case{"and_all", kTags, R"({"$and": [{"archived": false}, {"tags": {"$contains": "python"}}]})", true},
        Case{"and_one_fails", kTags, R"({"$and": [{"archived": false}, {"tags": {"$contains": "go"}}]})", false},
        Case{"or_one_holds", kTags, R"({"$or": [{"archived": true}, {"tags": {"$contains": "rust"}}]})", true},
        Case{"entries_all_hold", R"({"a": 1, "b": 2})", R"({"a": 1, "b": 2})", true},
        Case{"entries_one_fails", R"({"a": 1, "b": 2})", R"({"a": 1, "b": 3})", false},
        Case{"unicode_field_name", R"({"priorité_2": 3})", R"({"priorité_2": {"$gt": 2}})", true},
        Case{"hyphen_in_equality", R"({"a-b": 1})", R"({"a-b": {"$eq": 1}})", true}),
    [](const auto& info) { return std::string(info.param.name); });

// One row of the error table. The message is compared in full, so rewording an error means editing
// its row.
struct ErrorCase {
  const char* name;
  const char* filter;
  const char* message;
};

// Test names and failures show the case, not its bytes.
void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.name; }

class WhereError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(WhereError, RaisesFrenchValueError) {
  const ErrorCase& c = GetParam();
  // The field a-b is present, so its rows show that the name itself is refused and not that the
  // field is missing.
  const Json metadata = Json::parse(R"({"importance": 7, "a-b": 1})");
  try {
    match(metadata, Json::parse(c.filter));
    // FAIL returns from the test without throwing, so the handler below can't swallow it. An
    // exception of another type is not caught and fails the test too.
    FAIL() << "no error for " << c.filter;
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), c.message);
  }
}

// Range operators and $contains restrict the field name, while the verdict table accepts a-b with
// $eq. The name is checked before the operand: "a b" with a boolean reports the name. Messages
// that quote a faulty value print it as JSON with a space after the colon, and that spacing is
// part of the comparison.
INSTANTIATE_TEST_SUITE_P(
    Cases, WhereError,
    ::testing::Values(
        ErrorCase{"bool_range_operand", R"({"importance": {"$gte": true}})",
                  "Opérande de plage booléen non supporté"},
        ErrorCase{"hyphen_in_range", R"({"a-b": {"$gt": 0}})", "Clé metadata invalide: a-b"},
        ErrorCase{"hyphen_in_contains", R"({"a-b": {"$contains": "x"}})", "Clé metadata invalide: a-b"},
        ErrorCase{"only_underscores", R"({"__": {"$lt": 1}})", "Clé metadata invalide: __"},
        ErrorCase{"bad_name_before_bool", R"({"a b": {"$gt": false}})", "Clé metadata invalide: a b"},
        ErrorCase{"unknown_operator", R"({"importance": {"$regex": "7"}})", "Opérateur where non supporté: $regex"},
        ErrorCase{"empty_operator_map", R"({"importance": {}})", "Filtre where vide pour la clé: importance"},
        ErrorCase{"in_not_list", R"({"importance": {"$in": 7}})", "Opérande $in invalide (liste attendue): 7"},
        ErrorCase{"filter_not_object", R"(["importance"])", "Filtre where invalide: [\"importance\"]"},
        ErrorCase{"or_not_list", R"({"$or": {"importance": 7}})",
                  "Filtre where invalide (liste attendue pour $or): {\"importance\": 7}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WhereLaziness, ConditionsNotReachedRaiseNothing) {
  const Json metadata = Json::parse(R"({"archived": true, "importance": 7})");
  // Raises whenever it is evaluated, so a plain verdict below proves it was skipped. The same
  // filter can therefore raise for one metadata map and give a verdict for another.
  const Json faulty = Json::parse(R"({"importance": {"$gte": true}})");
  // An earlier entry that fails stops the evaluation.
  EXPECT_FALSE(match(metadata, Json::parse(R"({"archived": false, "importance": {"$gte": true}})")));
  EXPECT_FALSE(match(metadata, Json{{"$and", Json::array({Json{{"archived", false}}, faulty})}}));
  EXPECT_TRUE(match(metadata, Json{{"$or", Json::array({Json{{"archived", true}}, faulty})}}));
  // Reached, it raises.
  EXPECT_THROW(match(metadata, Json{{"$or", Json::array({Json{{"archived", false}}, faulty})}}), ValueError);
}

// A list nested `levels` deep around 1, and `levels` $and wrappers around {"v": 1}, both built
// without recursion.
Json nested_list(int levels) {
  // nested_list(2) is [[1]]. Each turn moves the previous value into a new list, so nothing built
  // so far is walked again.
  Json value = 1;
  for (int i = 0; i < levels; ++i) value = Json::array({std::move(value)});
  return value;
}

// Each wrapper adds two levels, an object and a list, around the one level of {"v": 1}: 31
// wrappers give 2 * 31 + 1 = 63. For metadata {"v": 1} the filter holds at any depth, so only the
// limit can stop it.
Json nested_and(int levels) {
  Json filter = {{"v", 1}};
  for (int i = 0; i < levels; ++i) filter = Json{{"$and", Json::array({std::move(filter)})}};
  return filter;
}

// {"v": value} and {"v": {op: operand}}, moving the values in: a deep value is never copied,
// since copying one recurses once per level.
Json with_v(Json value) {
  Json out = Json::object();
  out["v"] = std::move(value);
  return out;
}

// The operand sits inside two objects, so a list of 62 levels brings the whole filter to 64.
Json condition_on_v(const char* op, Json operand) {
  Json test = Json::object();
  test[op] = std::move(operand);
  return with_v(std::move(test));
}

// Nesting is followed as far as the engine's JSON limit and refused past it, before the stack
// can run out, whether it comes from the filter's own structure or from an operand.
TEST(WhereDepth, NestingPastTheJsonLimitIsRefused) {
  // The counts 31, 32, 62 and 63 below are worked out for the 64 levels named here; another limit
  // means redoing them along with this text.
  const std::string refusal = "Filtre where trop imbriqué : plus de 64 niveaux";
  // True only for a ValueError with exactly this text. A verdict, whether true or false, or
  // another ValueError message gives false.
  const auto refused = [&](const Json& metadata, const Json& filter) {
    try {
      match(metadata, filter);
    } catch (const ValueError& e) {
      return std::string(e.what()) == refusal;
    }
    return false;
  };
  const Json plain = {{"v", 1}};
  // 31 wrappers put the innermost filter at level 63, 32 at 65.
  ASSERT_FALSE(nests_deeper_than(nested_and(31), JSON_MAX_DEPTH));
  EXPECT_TRUE(match(plain, nested_and(31)));
  EXPECT_TRUE(refused(plain, nested_and(32)));
  EXPECT_TRUE(refused(plain, nested_and(25000)));
  Json or_chain = plain;
  for (int i = 0; i < 25000; ++i) {
    // {"v": 2} fails on the metadata, so $or has to go on to the second, deeper choice. A first
    // choice that held would end the evaluation at the top level.
    Json choices = Json::array({Json{{"v", 2}}});
    choices.push_back(std::move(or_chain));
    or_chain = Json::object();
    or_chain["$or"] = std::move(choices);
  }
  EXPECT_TRUE(refused(plain, or_chain));
  // An operand list of 62 levels sits at the limit; one more goes past it.
  EXPECT_TRUE(match(with_v(nested_list(62)), condition_on_v("$eq", nested_list(62))));
  EXPECT_TRUE(refused(with_v(nested_list(63)), condition_on_v("$eq", nested_list(63))));
  // Field and operands have the same shape and depth, so a comparison finds no early difference to
  // stop at. The field is passed by reference to each check and never copied.
  const Json deep_field = with_v(nested_list(25000));
  EXPECT_TRUE(refused(deep_field, condition_on_v("$eq", nested_list(25000))));
  EXPECT_TRUE(refused(deep_field, condition_on_v("$ne", nested_list(25000))));
  EXPECT_TRUE(refused(deep_field, condition_on_v("$in", Json::array({nested_list(25000)}))));
  // Deep maps compared inside lists, and a range on a deep field, whose text form is needed.
  const auto deep_map = [] {
    // Builds {"k": {"k": ... 1}}, the map counterpart of nested_list, to take the comparison
    // through objects as well as lists.
    Json value = 1;
    for (int i = 0; i < 25000; ++i) {
      Json outer = Json::object();
      outer["k"] = std::move(value);
      value = std::move(outer);
    }
    return value;
  };
  EXPECT_TRUE(refused(with_v(Json::array({deep_map()})), condition_on_v("$eq", Json::array({deep_map()}))));
  // Here the filter is shallow and only the field is deep. The failure comes as JsonTooDeep rather
  // than with the refusal text, so the helper above isn't used.
  EXPECT_THROW(match(deep_field, condition_on_v("$gt", "a")), JsonTooDeep);
}

}  // namespace
}  // namespace olmex::vault::where
