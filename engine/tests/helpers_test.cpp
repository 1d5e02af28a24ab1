/*
 * Pins down the engine's helper functions with tables of inputs and exact expected results: time
 * texts, metadata encoding, scores, the output map of a memory, query filters, period words,
 * private markers and project names. Helpers that depend on the time are given a fixed instant
 * built by utc(), so their results don't change from day to day; a few short tests read the real
 * clock and check what holds at any moment. The later groups lean on the earlier ones:
 * format_memory decodes stored lists, picks the timestamp of the fact and applies the weights that
 * have tests of their own above it. Maps are compared as written text, so key order and spacing
 * are part of what is checked.
 */
#include <cmath>
#include <string>
#include <vector>

#include <date/date.h>
#include <gtest/gtest.h>

#include "olmex_core/base/helpers.hpp"

namespace olmex::helpers {
namespace {

using namespace std::chrono;

// A UTC instant from its calendar fields.
Instant utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0,
                      int us = 0) {
  // The microseconds term sets the precision of the whole sum, so a lone microsecond as in
  // utc(2026, 1, 1, 0, 0, 0, 1) survives. Fields left out give midnight.
  return date::sys_days{date::year{y} / date::month{mo} / date::day{d}} + hours{h} +
         minutes{mi} + seconds{s} + microseconds{us};
}

// ---- Clocks

TEST(NowIso, MicrosecondsAndOffset) {
  // 250000 microseconds are written as .250000 and 1 as .000001, padded to six digits; a whole
  // second has no fraction at all, so the length of the text varies.
  EXPECT_EQ(iso_utc(utc(2026, 4, 3, 7, 5, 9, 250000)), "2026-04-03T07:05:09.250000+00:00");
  EXPECT_EQ(iso_utc(utc(2026, 4, 3, 7)), "2026-04-03T07:00:00+00:00");
  EXPECT_EQ(iso_utc(utc(2026, 1, 1, 0, 0, 0, 1)), "2026-01-01T00:00:00.000001+00:00");
}

TEST(NowIso, ReadsTheClock) {
  const std::string before = iso_utc(Clock::now());
  const std::string now = now_iso();
  // The first 19 characters run from the year to the seconds in fixed-width fields, largest first,
  // so text order is time order. Both readings often fall in the same second, hence less than or
  // equal.
  EXPECT_LE(before.substr(0, 19), now.substr(0, 19));
  EXPECT_EQ(now.substr(now.size() - 6), "+00:00");
}

// The weekday and the date must be taken after the shift to Paris time, since the shift can change
// the day, the month and the year. Seconds are dropped, not rounded: 07:05:59 UTC reads 09h05.
// Hours and minutes take two digits, the day takes no padding.
TEST(LocalReadable, FollowsParisTime) {
  struct Case {
    Instant at;
    const char* spoken;
  };
  // In March, 00:59 UTC plus one hour is 01h59 and a minute later 01:00 plus two hours is 03h00,
  // so no text in between exists. In October, 01:00 UTC plus one hour reads 02h00, the same text
  // that 00:00 UTC gave an hour earlier, so this form can't be turned back into an instant.
  const std::vector<Case> cases = {
      {utc(2026, 1, 5, 8, 5), "lundi 5 janvier 2026 à 09h05"},           // winter, +01:00
      {utc(2026, 4, 3, 7, 5, 59), "vendredi 3 avril 2026 à 09h05"},      // summer, +02:00
      {utc(2026, 7, 14, 21, 30), "mardi 14 juillet 2026 à 23h30"},
      {utc(2026, 8, 15, 22, 0), "dimanche 16 août 2026 à 00h00"},        // next day in Paris
      {utc(2026, 12, 31, 23, 30), "vendredi 1 janvier 2027 à 00h30"},    // next year in Paris
      {utc(2026, 3, 29, 0, 59), "dimanche 29 mars 2026 à 01h59"},        // just before the change
      {utc(2026, 3, 29, 1, 0), "dimanche 29 mars 2026 à 03h00"},         // just after it
      {utc(2026, 10, 25, 1, 0), "dimanche 25 octobre 2026 à 02h00"},     // back to winter
      {utc(2026, 2, 3, 10, 0), "mardi 3 février 2026 à 11h00"},
      {utc(2026, 12, 9, 16, 45), "mercredi 9 décembre 2026 à 17h45"},
  };
  for (const auto& c : cases) EXPECT_EQ(local_readable(c.at), c.spoken) << iso_utc(c.at);
}

TEST(LocalReadable, ReadsTheClock) {
  // The text changes with the clock, so the check is limited to the separator between date and
  // time.
  EXPECT_NE(now_local_readable().find(" à "), std::string::npos);
}

// The offset is subtracted to reach UTC: 09:05:09+02:00 and 06:35:09-00:30 are both 07:05:09. A
// text without an offset is refused by default and taken as UTC on request, a bare date then
// meaning midnight.
TEST(ParseTimestamp, Forms) {
  struct Case {
    const char* text;
    std::optional<Instant> with_offset;  // as read by default
    std::optional<Instant> naive;        // as read with naive_as_utc
  };
  const auto t = utc(2026, 4, 3, 7, 5, 9);
  // Digits past the sixth are cut, so .1234567 gives 123456 microseconds, and missing seconds
  // count as zero, which is 9 seconds before t. The whole text must match: a space at either end,
  // an hour of 24, a 30 February, a point without digits or a lowercase z gives no value, with or
  // without the flag.
  const std::vector<Case> cases = {
      {"2026-04-03T07:05:09+00:00", t, t},
      {"2026-04-03T07:05:09.250000+00:00", t + 250ms, t + 250ms},
      {"2026-04-03T07:05:09.1234567+00:00", t + 123456us, t + 123456us},
      {"2026-04-03T07:05:09.5Z", t + 500ms, t + 500ms},
      {"2026-04-03 07:05:09+00:00", t, t},
      {"2026-04-03T09:05:09+02:00", t, t},
      {"2026-04-03T06:35:09-00:30", t, t},
      {"2026-04-03T08:05:09+0100", t, t},
      {"2026-04-03T08:05:09+01", t, t},
      {"2026-04-03T07:05+00:00", t - 9s, t - 9s},
      {"2026-04-03T07:05:09", std::nullopt, t},
      {"2026-04-03", std::nullopt, utc(2026, 4, 3)},
      {"9999-12-31T23:59:59+00:00", utc(9999, 12, 31, 23, 59, 59), utc(9999, 12, 31, 23, 59, 59)},
      {"2026-02-30T00:00:00+00:00", std::nullopt, std::nullopt},
      {"2026-04-03T24:00:00+00:00", std::nullopt, std::nullopt},
      {"2026-04-03T07:05:09.+00:00", std::nullopt, std::nullopt},
      {"2026-04-03T07:05:09+00:00 ", std::nullopt, std::nullopt},
      {" 2026-04-03T07:05:09+00:00", std::nullopt, std::nullopt},
      {"2026-4-3T7:05:09+00:00", std::nullopt, std::nullopt},
      {"2026-04-03T07:05:09+25:00", std::nullopt, std::nullopt},
      {"2026-04-03T07:05:09z", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"hier", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Both readings are made for each text, because the flag may change the result just where the
    // offset is missing and must not rescue a malformed text.
    const auto read = parse_timestamp(c.text);
    const auto naive = parse_timestamp(c.text, /*naive_as_utc=*/true);
    EXPECT_EQ(read, c.with_offset) << c.text;
    EXPECT_EQ(naive, c.naive) << c.text;
  }
}

// ---- Metadata encoding

TEST(MetadataEncoding, ListsBecomeTextAndComeBack) {
  // One key for each kind of value, since the kinds are treated differently: texts, numbers and
  // booleans are stored as they are, while lists, objects and null become JSON text.
  const Json metadata = Json::parse(R"({"type": "note", "importance": 7, "score": 0.5,
      "archived": false, "tags": ["café", "b"], "related_ids": [], "extra": {"a": 1},
      "nothing": null})");
  const Json stored = serialize_meta(metadata);
  EXPECT_EQ(json_text(stored),
            R"({"type": "note", "importance": 7, "score": 0.5, "archived": false, )"
            R"("tags": "[\"café\", \"b\"]", "related_ids": "[]", "extra": "{\"a\": 1}", )"
            R"("nothing": "null"})");
  // The way back is not a full inverse. Lists return as lists, but the object and the null stay
  // texts, so code reading decoded metadata must expect "null" as a string.
  const Json decoded = deserialize_meta(stored);
  EXPECT_EQ(json_text(decoded),
            R"({"type": "note", "importance": 7, "score": 0.5, "archived": false, )"
            R"("tags": ["café", "b"], "related_ids": [], "extra": "{\"a\": 1}", )"
            R"("nothing": "null"})");
}

TEST(MetadataEncoding, OnlyTextsThatParseAsListsAreDecoded) {
  struct Case {
    Json stored;
    Json decoded;
  };
  // A text has to parse completely and yield a list. "5" and "true" are valid JSON but stay texts,
  // as does an object that holds a list, so a user's plain text is not turned into another type.
  // Spaces around the list are allowed, and a value that is not a text, such as 3, passes through.
  const std::vector<Case> cases = {
      {" [1, \"a\"] ", Json::parse(R"([1, "a"])")},
      {"[1, 2", "[1, 2"},
      {"[1, 2] x", "[1, 2] x"},
      {"5", "5"},
      {"true", "true"},
      {"{\"a\": [1]}", "{\"a\": [1]}"},
      {"[ok]", "[ok]"},
      {"", ""},
      {3, 3},
  };
  for (const auto& c : cases) {
    Json stored = Json::object();
    stored["k"] = c.stored;
    EXPECT_EQ(deserialize_meta(stored)["k"], c.decoded) << c.stored.dump();
  }
  // Anything but an object counts as empty metadata, in both directions, so callers can index the
  // result without checking its type first.
  EXPECT_EQ(deserialize_meta(nullptr), Json::object());
  EXPECT_EQ(serialize_meta(Json::array()), Json::object());
}

// A stored text can nest far deeper than any list the engine writes (an import brings any text);
// decoded, it would make every copy or writing of the memory recurse once per level. What is
// decoded stays well inside the writer's nesting limit, so the memory's output map still writes.
TEST(MetadataEncoding, DeeplyNestedTextStaysText) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // 32 levels is the deepest text that is decoded; with 33 it stays a text. The two strings pin
  // both sides of that limit.
  const std::string shallow = std::string(32, '[') + std::string(32, ']');
  const std::string past_decoding = std::string(33, '[') + std::string(33, ']');
  // Brackets inside a quoted string are not nesting. This is a list one level deep holding a text
  // of 1000 brackets, so a count of bare brackets would wrongly refuse it.
  const std::string quoted = "[\"" + std::string(1000, '[') + "\"]";
  Json stored = Json::object();
  stored["tags"] = deep;
  stored["related_ids"] = shallow;
  stored["x"] = quoted;
  stored["y"] = past_decoding;
  const Json decoded = deserialize_meta(stored);
  EXPECT_TRUE(decoded["tags"].is_string());
  EXPECT_TRUE(decoded["related_ids"].is_array());
  EXPECT_TRUE(decoded["y"].is_string());
  // The wrapping puts the decoded metadata a few levels down, as in a real answer, so those levels
  // add to the 32 of the list.
  EXPECT_NO_THROW(json_text(Json{{"memories", {{{"metadata", decoded}}}}}));
  EXPECT_EQ(decoded["x"], Json::array({std::string(1000, '[')}));
  // A list that was too deep reaches the output map as its stored text, so "tags" there can be a
  // string instead of a list.
  EXPECT_EQ(format_memory("", stored, "m")["tags"], deep);
}

// ---- Scores

TEST(Scores, ImportanceWeight) {
  struct Case {
    Json importance;
    double weight;
  };
  // The weight is 0.5 + (importance - 1) / 6, so 1 gives 0.5 and 10 gives 0.5 + 9 / 6 = 2.0. It is
  // not clamped: 0 falls below 0.5 and 13 rises to 2.5. A boolean is not a number here, so true
  // weighs as 5 and not as 1.
  const std::vector<Case> cases = {
      {1, 0.5},  {5, 0.5 + 4.0 / 6}, {10, 2.0},  {7.5, 0.5 + 6.5 / 6}, {0, 0.5 - 1.0 / 6},
      {13, 2.5},
      // Not a number (possible after an import): weighs as the default importance 5.
      {"7", 0.5 + 4.0 / 6}, {nullptr, 0.5 + 4.0 / 6}, {true, 0.5 + 4.0 / 6},
      {Json::array({7}), 0.5 + 4.0 / 6},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(importance_weight(c.importance), c.weight) << c.importance.dump();
  }
}

// The weight halves with each half-life, and the type sets that half-life: 180 days for a
// preference, 30 for a note, 14 for a context. An unknown or empty type uses 60 days.
TEST(Scores, RecencyWeight) {
  const auto now = utc(2026, 4, 8, 10, 20, 30);
  struct Case {
    Json timestamp;
    const char* type;
    double weight;
  };
  // Parts of a day count: 12 hours of a note's 30 days is 0.5 / 30 of a half-life. A date alone or
  // a time without an offset gives the neutral 1.0 instead of being guessed as UTC. The year 9999
  // is roughly 208,000 half-lives ahead for a context, far past what a double can hold, and falls
  // back to 1.0 too.
  const std::vector<Case> cases = {
      {"2026-04-08T10:20:30+00:00", "note", 1.0},
      {"2025-10-10T10:20:30+00:00", "preference", 0.5},  // 180 days, its half-life
      {"2025-10-10T10:20:30Z", "user", 0.5},
      {"2025-10-10T12:20:30+02:00", "feedback", 0.5},
      {"2026-03-09T10:20:30+00:00", "note", 0.5},        // 30 days
      {"2026-02-07T10:20:30+00:00", "bug", 0.5},         // 60 days
      {"2026-02-07T10:20:30+00:00", "unknown", 0.5},     // the default half-life
      {"2026-02-07T10:20:30+00:00", "", 0.5},
      {"2025-04-08T10:20:30+00:00", "architecture", 0.5},
      {"2026-03-25T10:20:30+00:00", "context", 0.5},     // 14 days
      {"2026-03-11T10:20:30+00:00", "intention", 0.25},  // two half-lives
      {"2026-04-22T10:20:30+00:00", "context", 2.0},     // 14 days ahead: not clamped
      {"2026-04-07T22:20:30+00:00", "note", std::exp(-std::log(2.0) * 0.5 / 30)},
      // No age can be computed.
      {"2026-04-08", "note", 1.0},
      {"2026-01-01T00:00:00", "note", 1.0},
      {"", "note", 1.0},
      {"hier", "note", 1.0},
      {20260101, "note", 1.0},
      {nullptr, "note", 1.0},
      // Far enough ahead that the weight overflows: it must stay usable.
      {"9999-12-31T00:00:00+00:00", "context", 1.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(recency_weight(c.timestamp, c.type, now), c.weight)
        << c.timestamp.dump() << " " << c.type;
  }
}

TEST(Scores, FiniteFarFutureWeightsStayAsComputed) {
  const auto now = utc(2026, 4, 8);
  // 14 × 1000 days ahead of a 14-day half-life: 2^1000, large but finite.
  const std::string ahead = iso_utc(now + date::days{14000});
  // Dividing by 2^1000 makes the tolerance relative. The weight is about 1e301, where a fixed
  // tolerance would mean nothing, and the rounding of the exponent is magnified too much for an
  // equality within a few units of the last place.
  EXPECT_NEAR(recency_weight(ahead, "context", now) / std::ldexp(1.0, 1000), 1.0, 1e-9);
}

TEST(Scores, HybridScore) {
  const auto now = utc(2026, 4, 8, 10, 20, 30);
  // The score is the product of similarity, importance weight and recency weight: 0.8 * 2.0 * 0.5
  // = 0.8. In the next line a date without a time leaves recency at 1.0, so 0.9 * 0.5 = 0.45.
  EXPECT_DOUBLE_EQ(hybrid_score(0.8, 10, "2025-10-10T10:20:30+00:00", "preference", now), 0.8);
  EXPECT_DOUBLE_EQ(hybrid_score(0.9, 1, "2026-04-08", "note", now), 0.45);
  EXPECT_DOUBLE_EQ(hybrid_score(0.6, "dix", "2026-03-09T10:20:30+00:00", "note", now),
                   0.6 * (0.5 + 4.0 / 6) * 0.5);
}

TEST(FactTimestamp, ContentRewriteThenCreation) {
  struct Case {
    const char* metadata;
    const char* expected;
  };
  // The rewrite of the content wins over the creation, and an empty text counts as absent.
  // "updated_at" is ignored even when it stands alone, so changing a tag doesn't make an old fact
  // look fresh. A number is not accepted as a timestamp and gives an empty text.
  const std::vector<Case> cases = {
      {R"({"created_at": "a", "content_updated_at": "b", "updated_at": "c"})", "b"},
      {R"({"created_at": "a", "updated_at": "c"})", "a"},
      {R"({"created_at": "a", "content_updated_at": ""})", "a"},
      {R"({"updated_at": "c"})", ""},
      {R"({"created_at": 5})", ""},
      {R"({})", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fact_timestamp(Json::parse(c.metadata)), c.expected) << c.metadata;
  }
}

// ---- Memory output map

TEST(FormatMemory, FixedKeysInOrderWithDefaults) {
  // None of these three stored keys belongs to the output map. They must vanish, while the missing
  // ones get defaults: an importance of 5, empty lists, empty texts and archived as false.
  const Json stored = Json::parse(R"({"confirmations": 2, "source": "mcp", "due": "x"})");
  EXPECT_EQ(json_text(format_memory("texte", stored, "id-1")),
            R"({"id": "id-1", "content": "texte", "type": "", "project": "", "tags": [], )"
            R"("importance": 5, "created_at": "", "spoken_at": "", "updated_at": "", )"
            R"("content_updated_at": "", "last_accessed_at": "", "related_ids": [], )"
            R"("archived": false})");
}

TEST(FormatMemory, StoredValuesDecodedAndPassedOnAsStored) {
  // The stored order differs from the expected one on purpose, to show that the map sets its own
  // order. An importance of 0 must stay 0 and not be taken for a missing value, and the two lists
  // arrive as JSON text and leave as lists.
  const Json stored = Json::parse(R"({
      "archived": false, "superseded_by": "m-9", "fact_status": "decision",
      "related_ids": "[\"m-2\", \"m-3\"]", "last_accessed_at": "t5",
      "content_updated_at": "t4", "updated_at": "t3", "spoken_at": "vendredi",
      "created_at": "t1", "importance": 0, "tags": "[\"été\"]", "project": "olmex",
      "type": "note", "status": "open"})");
  EXPECT_EQ(json_text(format_memory("texte", stored, "m-1")),
            R"({"id": "m-1", "content": "texte", "type": "note", "project": "olmex", )"
            R"("tags": ["été"], "importance": 0, "created_at": "t1", "spoken_at": "vendredi", )"
            R"("updated_at": "t3", "content_updated_at": "t4", "last_accessed_at": "t5", )"
            R"("related_ids": ["m-2", "m-3"], "archived": false, "fact_status": "decision", )"
            R"("superseded_by": "m-9"})");
}

TEST(FormatMemory, OptionalKeysOnlyWhenSet) {
  struct Case {
    const char* metadata;
    bool fact_status;
    bool superseded_by;
  };
  // Empty text and null both count as not set, and the two keys are independent of each other.
  const std::vector<Case> cases = {
      {R"({"fact_status": "", "superseded_by": ""})", false, false},
      {R"({"fact_status": null})", false, false},
      {R"({"fact_status": "proposal"})", true, false},
      {R"({"superseded_by": "m-2"})", false, true},
  };
  for (const auto& c : cases) {
    const Json out = format_memory("", Json::parse(c.metadata), "m");
    EXPECT_EQ(out.contains("fact_status"), c.fact_status) << c.metadata;
    EXPECT_EQ(out.contains("superseded_by"), c.superseded_by) << c.metadata;
  }
  const Json empty_type = format_memory("", Json::parse(R"({"type": "", "archived": true})"), "m");
  EXPECT_EQ(empty_type["type"], "");
  EXPECT_EQ(empty_type["archived"], true);
}

TEST(FormatMemory, Scores) {
  const auto now = utc(2026, 4, 8, 10, 20, 30);
  struct Case {
    const char* metadata;
    double distance;
    bool boost;
    double semantic;
    double hybrid;
  };
  // The semantic score is 1 - distance, and without the boost the hybrid score equals it, whatever
  // the age or importance. With the boost and no usable date, 0.7 * (0.5 + 4 / 6) rounds to
  // 0.8167. A distance above 1 gives a negative score that is kept: -0.2 becomes -0.2333.
  const std::vector<Case> cases = {
      {R"({"importance": 1, "created_at": "2000-01-01T00:00:00+00:00"})", 0.25, false, 0.75,
       0.75},
      {R"({"importance": 10, "type": "preference",
           "content_updated_at": "2025-10-10T10:20:30+00:00"})", 0.2, true, 0.8, 0.8},
      // The rewrite of the content counts, not the much older creation.
      {R"({"importance": 10, "type": "preference", "created_at": "2016-01-01T00:00:00+00:00",
           "content_updated_at": "2025-10-10T10:20:30+00:00"})", 0.2, true, 0.8, 0.8},
      // Nor a later change of tags.
      {R"({"importance": 10, "type": "preference", "created_at": "2025-10-10T10:20:30+00:00",
           "updated_at": "2026-04-08T10:20:30+00:00"})", 0.2, true, 0.8, 0.8},
      {R"({"created_at": "2026-04-08"})", 0.3, true, 0.7, 0.8167},
      {R"({"created_at": 20260408})", 0.3, true, 0.7, 0.8167},
      {R"({"created_at": ""})", 0.3, true, 0.7, 0.8167},
      {R"({"importance": "haute"})", 0.3, true, 0.7, 0.8167},
      {R"({"importance": 10, "created_at": "9999-01-01T00:00:00+00:00"})", 0.1234, true,
       0.8766, 1.7532},
      {R"({})", 1.2, true, -0.2, -0.2333},
  };
  for (const auto& c : cases) {
    const Json out = format_memory("", Json::parse(c.metadata), "m", c.distance, c.boost, now);
    EXPECT_DOUBLE_EQ(out["semantic_score"].get<double>(), c.semantic) << c.metadata;
    EXPECT_DOUBLE_EQ(out["hybrid_score"].get<double>(), c.hybrid) << c.metadata;
  }
}

TEST(FormatMemory, ScoresFollowTheFixedKeys) {
  // A distance of 0.0 is a perfect match and still counts as given, so the scores appear; leaving
  // the argument out drops both keys.
  const Json out = format_memory("", Json::parse(R"({"fact_status": "proposal"})"), "m", 0.0);
  std::vector<std::string> keys;
  for (const auto& [key, value] : out.items()) keys.push_back(key);
  // 13 fixed keys, fact_status and the two scores make 16. The assertion stops the test here if
  // one is missing, before the indexes below could run past the end.
  ASSERT_EQ(keys.size(), 16u);
  EXPECT_EQ(keys[13], "fact_status");
  EXPECT_EQ(keys[14], "semantic_score");
  EXPECT_EQ(keys[15], "hybrid_score");
  EXPECT_FALSE(format_memory("", Json::object(), "m").contains("semantic_score"));
  EXPECT_FALSE(format_memory("", Json::object(), "m").contains("hybrid_score"));
}

TEST(FormatMemory, RoundsHalfToEvenOnTheExactValue) {
  // 1 − 0.96875 is exactly 0.03125, a true tie at 4 decimals.
  const Json out = format_memory("", Json::object(), "m", 0.96875, false);
  // Half to even keeps the even last digit, 0.0312; rounding half up would give 0.0313.
  EXPECT_DOUBLE_EQ(out["semantic_score"].get<double>(), 0.0312);
  // 1 - 0.00004999 is 0.99995001, just above the midpoint 0.99995, so it rounds up to 1.0.
  const Json near = format_memory("", Json::object(), "m", 0.00004999, false);
  EXPECT_DOUBLE_EQ(near["semantic_score"].get<double>(), 1.0);
}

// ---- Where filters

TEST(BuildWhere, Conditions) {
  struct Case {
    const char* project;
    const char* type;
    bool exclude_archived;
    const char* filter;
  };
  // An empty project or type adds no condition. No condition at all gives null, a single one
  // stands bare, and $and appears from two upward, in the order project, type, archived.
  const std::vector<Case> cases = {
      {"", "", false, "null"},
      {"", "", true, R"({"archived": {"$eq": false}})"},
      {"olmex", "", false, R"({"project": {"$eq": "olmex"}})"},
      {"olmex", "", true,
       R"({"$and": [{"project": {"$eq": "olmex"}}, {"archived": {"$eq": false}}]})"},
      {"", "bug", false, R"({"type": {"$eq": "bug"}})"},
      {"olmex", "bug", true,
       R"({"$and": [{"project": {"$eq": "olmex"}}, {"type": {"$eq": "bug"}}, )"
       R"({"archived": {"$eq": false}}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_text(build_where(c.project, c.type, c.exclude_archived)), c.filter)
        << c.project << "/" << c.type << "/" << c.exclude_archived;
  }
  // With the third argument left out, archived memories are excluded.
  EXPECT_EQ(json_text(build_where("", "")), R"({"archived": {"$eq": false}})");
}

TEST(BuildWhereAdvanced, Conditions) {
  struct Case {
    // The designated initialisers below must follow the order in which AdvancedWhere declares its
    // fields, so reordering them there stops this table from compiling. Fields not named keep
    // their defaults, among them the exclusion of archived memories.
    AdvancedWhere choices;
    const char* filter;
  };
  // Here the archived condition comes first, unlike in build_where. One project or type gives $eq
  // and several give $in, but tags_any keeps its $or even for a single tag. The tags of tags_all
  // join the outer $and one by one. A minimum importance of 0 still counts as set, and the dates
  // apply to created_at unless date_field names another key.
  const std::vector<Case> cases = {
      {{}, R"({"archived": {"$eq": false}})"},
      {{.exclude_archived = false}, "null"},
      {{.projects = {}, .types = {}, .tags_any = {}, .tags_all = {}, .date_from = "",
        .exclude_archived = false},
       "null"},
      {{.projects = {"a"}, .exclude_archived = false}, R"({"project": {"$eq": "a"}})"},
      {{.projects = {"a", "b"}, .exclude_archived = false},
       R"({"project": {"$in": ["a", "b"]}})"},
      {{.projects = {"a"}},
       R"({"$and": [{"archived": {"$eq": false}}, {"project": {"$eq": "a"}}]})"},
      {{.types = {"bug", "note"}, .exclude_archived = false},
       R"({"type": {"$in": ["bug", "note"]}})"},
      {{.importance_min = 0, .exclude_archived = false}, R"({"importance": {"$gte": 0}})"},
      {{.tags_any = {"x"}, .exclude_archived = false},
       R"({"$or": [{"tags": {"$contains": "x"}}]})"},
      {{.date_to = "2026-04-01", .date_field = "updated_at", .exclude_archived = false},
       R"({"updated_at": {"$lte": "2026-04-01"}})"},
      {{.projects = {"a"},
        .types = {"bug"},
        .tags_any = {"x", "y"},
        .tags_all = {"p", "q"},
        .importance_min = 7,
        .date_from = "2026-01-01",
        .date_to = "2026-02-01"},
       R"({"$and": [{"archived": {"$eq": false}}, {"project": {"$eq": "a"}}, )"
       R"({"type": {"$eq": "bug"}}, {"tags": {"$contains": "p"}}, )"
       R"({"tags": {"$contains": "q"}}, )"
       R"({"$or": [{"tags": {"$contains": "x"}}, {"tags": {"$contains": "y"}}]}, )"
       R"({"importance": {"$gte": 7}}, {"created_at": {"$gte": "2026-01-01"}}, )"
       R"({"created_at": {"$lte": "2026-02-01"}}]})"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(json_text(build_where_advanced(cases[i].choices)), cases[i].filter) << "case " << i;
  }
}

// ---- Period words

TEST(PeriodRange, Words) {
  // The half second shows which bounds keep the time of day and which are cut to midnight.
  const auto now = utc(2026, 4, 8, 10, 20, 30, 500000);  // a Wednesday
  const std::string end = "2026-04-08T10:20:30.500000+00:00";
  struct Case {
    const char* period;
    std::string start;
    std::string end;
  };
  // Calendar words start at a UTC midnight and run up to now, except yesterday and last_week,
  // which end where today and this week begin. A count of days slides back from now with its time
  // of day, and zero days gives an empty range. Unknown words and malformed counts mean 7 days.
  // 2026-04-08 is day 20551 after the start of 1970, so one more day would pass it and the start
  // is held at midnight, as it is for a count too large for an integer.
  const std::vector<Case> cases = {
      {"today", "2026-04-08T00:00:00+00:00", end},
      {"  Today ", "2026-04-08T00:00:00+00:00", end},
      {"yesterday", "2026-04-07T00:00:00+00:00", "2026-04-08T00:00:00+00:00"},
      {"this_week", "2026-04-06T00:00:00+00:00", end},
      {"WEEK", "2026-04-06T00:00:00+00:00", end},
      {"last_week", "2026-03-30T00:00:00+00:00", "2026-04-06T00:00:00+00:00"},
      {"month", "2026-04-01T00:00:00+00:00", end},
      {"year", "2026-01-01T00:00:00+00:00", end},
      {"all", "1970-01-01T00:00:00+00:00", end},
      {"7d", "2026-04-01T10:20:30.500000+00:00", end},
      {"90d", "2026-01-08T10:20:30.500000+00:00", end},
      {"0d", end, end},
      {"", "2026-04-01T10:20:30.500000+00:00", end},
      {"d", "2026-04-01T10:20:30.500000+00:00", end},
      {"7 d", "2026-04-01T10:20:30.500000+00:00", end},
      {"-3d", "2026-04-01T10:20:30.500000+00:00", end},
      {"fortnight", "2026-04-01T10:20:30.500000+00:00", end},
      // Down to 1970 exactly, then no further back however many days are asked.
      {"20551d", "1970-01-01T10:20:30.500000+00:00", end},
      {"20552d", "1970-01-01T00:00:00+00:00", end},
      {"99999999999999999999999d", "1970-01-01T00:00:00+00:00", end},
  };
  for (const auto& c : cases) {
    const auto [start, stop] = parse_period_range(c.period, now);
    EXPECT_EQ(start, c.start) << c.period;
    EXPECT_EQ(stop, c.end) << c.period;
  }
}

TEST(PeriodRange, WeeksOnMondayAndSunday) {
  // One microsecond into Monday already belongs to the new week, so the week starts that same day
  // and last_week seven days before.
  const auto monday = utc(2026, 1, 5, 0, 0, 0, 1);
  EXPECT_EQ(parse_period_range("week", monday).first, "2026-01-05T00:00:00+00:00");
  EXPECT_EQ(parse_period_range("last_week", monday).first, "2025-12-29T00:00:00+00:00");
  // Sunday closes the week instead of opening one: six days back from 4 January is 29 December of
  // the year before.
  const auto sunday = utc(2026, 1, 4, 23, 59);
  EXPECT_EQ(parse_period_range("this_week", sunday).first, "2025-12-29T00:00:00+00:00");
}

// Midnight of a new year (a Friday) and the day after a leap day.
TEST(PeriodRange, MonthYearAndLeapBoundaries) {
  struct Case {
    Instant now;
    const char* period;
    const char* start;
    const char* end;
  };
  const auto new_year = utc(2027, 1, 1);
  const auto leap = utc(2024, 3, 1, 12);
  // At midnight exactly, today, month and year are empty ranges, start equal to end, while
  // yesterday and the weeks cross into the old year. From 1 March 2024, 30 days back is 31
  // January, because that February has 29 days.
  const std::vector<Case> cases = {
      {new_year, "today", "2027-01-01T00:00:00+00:00", "2027-01-01T00:00:00+00:00"},
      {new_year, "yesterday", "2026-12-31T00:00:00+00:00", "2027-01-01T00:00:00+00:00"},
      {new_year, "month", "2027-01-01T00:00:00+00:00", "2027-01-01T00:00:00+00:00"},
      {new_year, "year", "2027-01-01T00:00:00+00:00", "2027-01-01T00:00:00+00:00"},
      {new_year, "week", "2026-12-28T00:00:00+00:00", "2027-01-01T00:00:00+00:00"},
      {new_year, "last_week", "2026-12-21T00:00:00+00:00", "2026-12-28T00:00:00+00:00"},
      {new_year, "1d", "2026-12-31T00:00:00+00:00", "2027-01-01T00:00:00+00:00"},
      {leap, "yesterday", "2024-02-29T00:00:00+00:00", "2024-03-01T00:00:00+00:00"},
      {leap, "month", "2024-03-01T00:00:00+00:00", "2024-03-01T12:00:00+00:00"},
      {leap, "30d", "2024-01-31T12:00:00+00:00", "2024-03-01T12:00:00+00:00"},
  };
  for (const auto& c : cases) {
    const auto [start, end] = parse_period_range(c.period, c.now);
    EXPECT_EQ(start, c.start) << c.period << " at " << iso_utc(c.now);
    EXPECT_EQ(end, c.end) << c.period << " at " << iso_utc(c.now);
  }
}

TEST(PeriodRange, ReadsTheClock) {
  const auto [start, end] = parse_period_range("0d");
  // Equality to the microsecond needs both bounds to come from a single reading of the clock.
  EXPECT_EQ(start, end);
  EXPECT_EQ(end.substr(end.size() - 6), "+00:00");
}

// ---- Private marker

TEST(PrivateMarker, LeadingHashes) {
  struct Case {
    const char* text;
    bool marked;
  };
  // Leading white space is skipped, Unicode spaces such as U+00A0 and U+3000 included, and the
  // next two characters must be hashes; what follows them doesn't matter. The byte 0xFF is not
  // valid UTF-8 and is not skipped as a space, so that text is not marked.
  const std::vector<Case> cases = {
      {"## secret", true},      {"##", true},          {"   ## secret", true},
      {"\t\n##x", true},        {"\u00a0\u3000## x", true}, {"### x", true},
      {"#", false},             {"# ## x", false},     {"", false},
      {"   ", false},           {"a ## b", false},     {"#x#", false},
      {"\xff##", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_private_marker(c.text), c.marked) << c.text;
}

// ---- Project from a working folder

struct FolderCase {
  const char* path;
  // No value means that the path has no component to name a project after.
  std::optional<std::string> project;
};

TEST(ProjectFromFolder, LastComponent) {
  // Trailing slashes are ignored and the case of the name is kept. A path made of slashes alone
  // has no last component.
  const std::vector<FolderCase> cases = {
      {"/home/user/code/app", "app"},
      {"/home/user/code/app/", "app"},
      {"/home/user/code/App//", "App"},
      {"app", "app"},
      {"/", std::nullopt},
      {"///", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_project_from_cwd(c.path), c.project) << c.path;
}

TEST(ProjectFromFolder, TableKeysFirstInOrder) {
  // Keys are compared without regard to case, accented letters included, so "Work/ÉTÉ" is found in
  // "WORK/été". That path also contains "work", and the earlier entry wins. When no key is found,
  // the last component is used as without a table.
  const FolderProjects table = {{"Work/ÉTÉ", "summer"}, {"work", "job"}};
  const std::vector<FolderCase> cases = {
      {"/home/u/WORK/été/site", "summer"},
      {"/home/u/work/other", "job"},
      {"/home/u/homework", "job"},  // a fragment anywhere in the path
      {"/home/u/play/site", "site"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_project_from_cwd(c.path, table), c.project) << c.path;
  }
}

}  // namespace
}  // namespace olmex::helpers
