#pragma once
// Small functions shared by every memory operation: clocks, metadata encoding entry points,
// scores, the memory output map, where-filter builders, period words, the private marker and
// the guess of a project from a working folder. No state, no storage; safe from any thread.
//
// Every function that reads the clock has a twin taking the time (`now` or `at`), so that a
// caller or a test can pin it.

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "olmex_core/base/json_text.hpp"

namespace olmex::helpers {

using Clock = std::chrono::system_clock;
// An instant to the microsecond, over every year that a timestamp can name.
using Instant = std::chrono::time_point<Clock, std::chrono::microseconds>;

// ---- Clocks

// `at` as an ISO 8601 UTC timestamp with microseconds and "+00:00", for example
// 2026-04-03T07:05:09.250000+00:00; the fraction is left out when the microseconds are zero.
std::string iso_utc(Clock::time_point at);

// The current UTC time in that form.
std::string now_iso();

// French day names, Monday first, and month names, January first.
inline constexpr std::array<std::string_view, 7> DAYS_FR = {
    "lundi", "mardi", "mercredi", "jeudi", "vendredi", "samedi", "dimanche"};
inline constexpr std::array<std::string_view, 12> MONTHS_FR = {
    "janvier", "février", "mars",      "avril",   "mai",      "juin",
    "juillet", "août",    "septembre", "octobre", "novembre", "décembre"};

// `at` as a French phrase in Paris time, for example "vendredi 3 avril 2026 à 09h05".
std::string local_readable(Clock::time_point at);

// The current time in that form (stored as `spoken_at`).
std::string now_local_readable();

// Reads an ISO 8601 time: YYYY-MM-DD, optionally followed by "T" or " " and HH:MM[:SS[.f]]
// (fraction cut to microseconds), optionally followed by "Z", ±HH:MM, ±HHMM or ±HH. Returns the
// UTC instant; none for any other text, an impossible date or time, or a text without an offset
// (unless `naive_as_utc`, which reads such a text, a bare date included, as UTC).
std::optional<Instant> parse_timestamp(std::string_view text, bool naive_as_utc = false);

// ---- Metadata encoding

// A metadata map ready to store: text, integer, real and boolean values unchanged, lists as
// their JSON text, any other value (a map, null) as its JSON text. A value that is not a map
// gives an empty map.
Json serialize_meta(const Json& metadata);

// A stored metadata map with every text value that parses as a JSON list replaced by that list;
// everything else unchanged, a text nested more than 32 levels deep included. A value that is
// not a map gives an empty map.
Json deserialize_meta(const Json& stored);
// One stored value as deserialize_meta gives it.
Json deserialize_value(const Json& stored);

// ---- Scores

// 0.5 + (importance − 1) / 6, unbounded. A value that is not a number weighs as importance 5.
double importance_weight(const Json& importance);

// exp(−ln 2 × age in days / half-life of `type`), age counted from `timestamp` to `now` and not
// clamped (a future timestamp weighs more than 1). Gives 1.0 for a value that is not text, a
// text that does not parse, a time without offset, and when the weight would not be finite.
double recency_weight(const Json& timestamp, std::string_view type, Clock::time_point now);
double recency_weight(const Json& timestamp, std::string_view type);

// `x` rounded to 4 decimals: the decimal nearest its exact binary value, ties to even, as every
// score the engine shows. Values that are not finite pass unchanged.
double round4(double x);

// similarity × importance weight × recency weight, unrounded.
double hybrid_score(double similarity, const Json& importance, const Json& timestamp,
                    std::string_view type, Clock::time_point now);
double hybrid_score(double similarity, const Json& importance, const Json& timestamp,
                    std::string_view type);

// When the fact a memory holds was last said or rewritten: `content_updated_at` when it is a
// non-empty text, else `created_at` when it is, else "". Takes stored metadata or a memory
// output map. Never `updated_at`, which also moves on tag, importance or project changes.
std::string fact_timestamp(const Json& metadata);

// ---- Memory output map

// The map the memory operations return for one stored memory, keys in this order: id, content,
// type, project, tags, importance, created_at, spoken_at, updated_at, content_updated_at,
// last_accessed_at, related_ids, archived (each as stored once decoded, or its default when
// absent), then fact_status and superseded_by when stored non-empty, then, when a distance is
// given, semantic_score (1 − distance) and hybrid_score, both rounded to 4 decimals. Without the
// recency boost hybrid_score equals semantic_score.
Json format_memory(std::string_view document, const Json& metadata, std::string_view id,
                   std::optional<double> distance = std::nullopt, bool recency_boost = true);
Json format_memory(std::string_view document, const Json& metadata, std::string_view id,
                   std::optional<double> distance, bool recency_boost, Clock::time_point now);

// ---- Where filters
//
// The builders return a where filter, or null for no filter: no condition gives null, one is
// returned bare, several as {"$and": [...]}, in the order described below.

// project $eq `project` (when not empty), type $eq `type` (when not empty), archived $eq false
// (when `exclude_archived`). A memory without `archived` does not pass the last condition.
Json build_where(std::string_view project, std::string_view type, bool exclude_archived = true);

// The choices of an advanced search; empty lists and texts choose nothing.
struct AdvancedWhere {
  std::vector<std::string> projects = {};
  std::vector<std::string> types = {};
  std::vector<std::string> tags_any = {};
  std::vector<std::string> tags_all = {};
  std::optional<long long> importance_min = {};
  std::string date_from = {};
  std::string date_to = {};
  std::string date_field = "created_at";
  bool exclude_archived = true;
};

// In order: archived $eq false (when excluded); project $eq the one project or $in the several;
// the same for type; tags $contains each tag of tags_all; one $or of tags $contains each tag of
// tags_any (each tag written as the stored list's JSON text escapes it, so that it matches
// exactly the memories carrying it); importance $gte importance_min (0 included); date_field $gte date_from; date_field
// $lte date_to.
Json build_where_advanced(const AdvancedWhere& choices);

// ---- Period words

// (start, end) UTC timestamps of a period word, trimmed and lower-cased: "today", "yesterday",
// "this_week" or "week", "last_week", "month", "year", "all", "<digits>d"; empty and any other
// word mean "7d". Weeks begin on Monday, days at 00:00 UTC; the end is `now` unless the period
// ends earlier. A start that would fall before 1970-01-01 is 1970-01-01, as for "all".
std::pair<std::string, std::string> parse_period_range(std::string_view period,
                                                       Clock::time_point now);
std::pair<std::string, std::string> parse_period_range(std::string_view period);

// ---- Log lines

// The first 8 characters of an id, as log lines show it.
std::string_view short_id(std::string_view id);

// ---- Private marker

// True when `text`, once its leading white space (any Unicode white space) is removed, begins
// with "##". Content so marked is never stored.
bool is_private_marker(std::string_view text);

// ---- Project from a working folder

using FolderProjects = std::vector<std::pair<std::string, std::string>>;

// The project of the first key of `folder_projects` that occurs, lower-cased, in the lower-cased
// `path`; otherwise the last component of `path` once trailing "/" are removed; none for "/" and
// "". The one-argument form consults the engine's fixed table.
std::optional<std::string> detect_project_from_cwd(std::string_view path,
                                                   const FolderProjects& folder_projects);
std::optional<std::string> detect_project_from_cwd(std::string_view path);

}  // namespace olmex::helpers
