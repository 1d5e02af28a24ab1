/*
 * Turns stored memory metadata into the maps, scores and filters the engine returns, and handles
 * the times these depend on. Timestamps go through one strict reader and one writer, so an instant
 * written here can be read back by the recency score and compared with period bounds. Metadata is
 * flattened to text on the way in and lists are restored on the way out. The output map decodes
 * its values first and then computes its scores from those decoded values. Apart from a cached
 * time zone and a constant key table nothing is kept between calls; the overloads without a time
 * read the clock once and pass it on.
 */
#include "olmex_core/base/helpers.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <utf8proc.h>

#include "olmex_core/base/brackets.hpp"
#include "olmex_core/base/config.hpp"
#include "olmex_core/base/text.hpp"

namespace olmex::helpers {

namespace {

using std::chrono::microseconds;

// Reads exactly `count` ASCII digits at `pos`.
bool read_digits(std::string_view s, std::size_t& pos, int count, int& value) {
  // `pos` moves only on success, so a caller may try something else at the same place after a
  // failure. `value` may by then hold the digits read before the bad character and must not be
  // used.
  if (pos + count > s.size()) return false;
  value = 0;
  for (int k = 0; k < count; ++k) {
    const char c = s[pos + k];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return true;
}

// Consumes `c` only when it is there, so calls can be chained as alternatives or used to test for
// an optional part; at the end of the text it is simply false.
bool eat(std::string_view s, std::size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

// Reads "Z", ±HH:MM, ±HHMM or ±HH at `pos`, as the offset to subtract from local time.
std::optional<std::chrono::minutes> read_offset(std::string_view s, std::size_t& pos) {
  if (eat(s, pos, 'Z')) return std::chrono::minutes{0};
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return std::nullopt;
  const int sign = s[pos++] == '-' ? -1 : 1;
  int hours = 0;
  int minutes = 0;
  if (!read_digits(s, pos, 2, hours)) return std::nullopt;
  // A colon commits to two minute digits, so "+02:" is refused. Without one, minutes may be
  // missing only if the text ends there: "+02" gives 120 minutes and "+0230" gives 150, while
  // "+02x" is refused.
  if (eat(s, pos, ':')) {
    if (!read_digits(s, pos, 2, minutes)) return std::nullopt;
  } else if (pos < s.size() && !read_digits(s, pos, 2, minutes)) {
    return std::nullopt;
  }
  if (hours > 23 || minutes > 59) return std::nullopt;
  // The sign covers hours and minutes together: "-05:30" gives -330, and subtracting that moves
  // the local time 330 minutes later, to UTC.
  return std::chrono::minutes{sign * (hours * 60 + minutes)};
}

// Reads YYYY-MM-DD[(T| )HH:MM[:SS[.f]][offset]] as a UTC instant; `naive` says whether no
// offset was given.
std::optional<Instant> read_iso(std::string_view s, bool& naive) {
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0;
  if (!read_digits(s, pos, 4, y) || !eat(s, pos, '-') || !read_digits(s, pos, 2, mo) ||
      !eat(s, pos, '-') || !read_digits(s, pos, 2, d)) {
    return std::nullopt;
  }
  const date::year_month_day day{date::year{y}, date::month(mo), date::day(d)};
  // This check has to come before the conversion to sys_days, which would carry surplus days into
  // the next month: 2023-02-30 would become 2 March instead of being refused.
  if (!day.ok()) return std::nullopt;
  Instant instant{date::sys_days{day}};
  // Set before the early returns, so a bare date and a time without offset both count as naive. It
  // turns false only once an offset has been read up to the end of the text.
  naive = true;
  if (pos == s.size()) return instant;
  if (!eat(s, pos, 'T') && !eat(s, pos, ' ')) return std::nullopt;

  int hours = 0, minutes = 0, seconds = 0;
  if (!read_digits(s, pos, 2, hours) || !eat(s, pos, ':') || !read_digits(s, pos, 2, minutes)) {
    return std::nullopt;
  }
  long long fraction = 0;
  if (eat(s, pos, ':')) {
    if (!read_digits(s, pos, 2, seconds)) return std::nullopt;
    if (eat(s, pos, '.') || eat(s, pos, ',')) {
      int digits = 0;
      for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++digits) {
        // Digits after the sixth are consumed but not added, which cuts the fraction instead of
        // rounding it and keeps the number from overflowing: ".1234567" gives 123456.
        if (digits < 6) fraction = fraction * 10 + (s[pos] - '0');
      }
      if (digits == 0) return std::nullopt;
      // Scales a short fraction to microseconds: ".5" is read as 5 with one digit, then multiplied
      // by ten five times to give 500000.
      for (; digits < 6; ++digits) fraction *= 10;
    }
  }
  // Checked before the parts are added, since the duration sum would silently carry 25 hours into
  // the next day. Hour 24 and a leap second written as 60 are refused too.
  if (hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;
  instant += std::chrono::hours{hours} + std::chrono::minutes{minutes} +
             std::chrono::seconds{seconds} + microseconds{fraction};
  if (pos == s.size()) return instant;

  const auto offset = read_offset(s, pos);
  // Anything left after the offset makes the whole text invalid, so a timestamp followed by other
  // words is not accepted as a time.
  if (!offset || pos != s.size()) return std::nullopt;
  naive = false;
  // For 09:05+02:00 the offset is 120 minutes and the result is 07:05 UTC.
  return instant - *offset;
}

// Lists the engine stores are flat, or hold flat maps; a text nested deeper than this stays
// text when decoded, since copying or writing the value would recurse once per level. Half the
// writer's limit, so that a decoded list still writes inside any reply that carries it.
constexpr int kMaxDecodedDepth = JSON_MAX_DEPTH / 2;

// Empty for the optional keys of the output map: absent values and their usual stand-ins.
bool is_blank(const Json& value) {
  // Numbers are never blank, not even 0; false, null and empty texts, lists and maps are.
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()) ||
         (value.is_boolean() && !value.get<bool>()) ||
         ((value.is_array() || value.is_object()) && value.empty());
}

// Builds one test in the filter's nested form: field "type", operator "$eq" and operand "x" give
// {"type": {"$eq": "x"}}.
Json condition(std::string_view field, std::string_view op, Json operand) {
  Json test = Json::object();
  test[std::string(op)] = std::move(operand);
  Json result = Json::object();
  result[std::string(field)] = std::move(test);
  return result;
}

// A tag as the stored list's JSON text writes it between its quotes: `$contains` looks for it
// quoted in that text, so a tag holding a quote, a backslash or a tab matches itself, and a
// text such as `a", "b` never matches the neighbouring tags a and b.
std::string stored_tag(const std::string& tag) {
  // The JSON text of a string begins and ends with a quote, so dropping one character at each end
  // leaves the escaped inside: the tag a"b becomes a\"b.
  const std::string quoted = json_text(Json(tag));
  return quoted.substr(1, quoted.size() - 2);
}

Json combine(Json conditions) {
  if (conditions.empty()) return nullptr;
  // A lone condition is unwrapped, so an $and built here holds at least two entries.
  if (conditions.size() == 1) return std::move(conditions[0]);
  Json all = Json::object();
  all["$and"] = std::move(conditions);
  return all;
}

// One value as field $eq it, several as field $in the list; nothing for none.
void add_one_or_many(Json& conditions, std::string_view field,
                     const std::vector<std::string>& values) {
  if (values.size() == 1) {
    conditions.push_back(condition(field, "$eq", values.front()));
  } else if (values.size() > 1) {
    conditions.push_back(condition(field, "$in", values));
  }
}

// Decodes the code point at `pos` (an invalid byte is decoded as -1 and counts one byte).
utf8proc_int32_t next_code_point(std::string_view s, std::size_t& pos) {
  utf8proc_int32_t cp = -1;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                                  static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
  // Moves at least one byte even on invalid input; without that, a loop over the text would never
  // end. `pos` must be inside the text on entry.
  pos += n > 0 ? static_cast<std::size_t>(n) : 1;
  return n > 0 ? cp : -1;
}

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t start = pos;
    const auto cp = next_code_point(s, pos);
    if (cp < 0) {
      // An invalid byte is copied as it stands, so a path that is not valid UTF-8 keeps its bytes
      // and can still be matched against a fragment holding the same ones.
      out += s[start];
      continue;
    }
    // Four bytes are enough for any code point in UTF-8. The lower-case form may take a different
    // number of bytes than the original, so positions in the result don't map back to the input.
    utf8proc_uint8_t encoded[4];
    const auto n = utf8proc_encode_char(utf8proc_tolower(cp), encoded);
    out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::string iso_utc(Clock::time_point at) {
  const auto micros = date::floor<std::chrono::microseconds>(at);
  // Flooring, unlike truncation, keeps the fraction non-negative before 1970: a quarter second
  // before the epoch splits into second -1 and 750000 microseconds, written
  // 1969-12-31T23:59:59.750000+00:00.
  const auto seconds = date::floor<std::chrono::seconds>(micros);
  const auto fraction = (micros - seconds).count();
  // The time passed here has whole-second precision, because %S would otherwise print decimals of
  // its own ahead of the fraction appended below.
  std::string out = date::format("%Y-%m-%dT%H:%M:%S", seconds);
  if (fraction != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, ".%06lld", static_cast<long long>(fraction));
    out += digits;
  }
  out += "+00:00";
  return out;
}

std::string now_iso() { return iso_utc(Clock::now()); }

std::string local_readable(Clock::time_point at) {
  // Looked up once, on the first call. If the time zone database lacks the zone, locate_zone
  // throws, the static stays uninitialised and the next call tries again.
  static const date::time_zone* const paris = date::locate_zone("Europe/Paris");
  const auto local =
      date::make_zoned(paris, date::floor<std::chrono::minutes>(at)).get_local_time();
  // The day is floored from local time, not from UTC, so the weekday and date change at midnight
  // in Paris.
  const auto day = date::floor<date::days>(local);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss clock{local - day};
  // iso_encoding runs from 1 for Monday to 7 for Sunday and months from 1 to 12, hence the two
  // subtractions to index tables that start at 0.
  return fmt::format("{} {} {} {} à {:02}h{:02}", DAYS_FR[date::weekday{day}.iso_encoding() - 1],
                     static_cast<unsigned>(ymd.day()),
                     MONTHS_FR[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), clock.hours().count(),
                     clock.minutes().count());
}

std::string now_local_readable() { return local_readable(Clock::now()); }

std::optional<Instant> parse_timestamp(std::string_view text, bool naive_as_utc) {
  bool naive = true;
  auto instant = read_iso(text, naive);
  // A text that could not be read also ends as none: either it is still marked naive here, or
  // `instant` is already empty.
  if (naive && !naive_as_utc) return std::nullopt;
  return instant;
}

Json serialize_meta(const Json& metadata) {
  Json out = Json::object();
  if (!metadata.is_object()) return out;
  for (const auto& [key, value] : metadata.items()) {
    // Other values are stored as text: ["a"] becomes the text of that list and null becomes the
    // text "null". Only lists are turned back when decoding; a map or a null stays text.
    const bool plain = value.is_string() || value.is_number() || value.is_boolean();
    out[key] = plain ? value : Json(json_text(value));
  }
  return out;
}

Json deserialize_value(const Json& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    const auto first = s.find_first_not_of(" \t\n\r");
    // Looking at the first character that isn't white space spares most texts a parse, and the
    // depth is measured before parsing. Any text that happens to be a valid JSON list is decoded,
    // even if it was stored as plain text.
    if (first != std::string::npos && s[first] == '[' && !text_nests_deeper_than(s, kMaxDecodedDepth)) {
      // With exceptions off, malformed input gives a discarded value that is not an array, so a
      // text such as "[draft] notes" falls through and is returned unchanged.
      Json parsed = Json::parse(s, nullptr, /*allow_exceptions=*/false);
      if (parsed.is_array()) return parsed;
    }
  }
  return value;
}

Json deserialize_meta(const Json& stored) {
  Json out = Json::object();
  if (!stored.is_object()) return out;
  for (const auto& [key, value] : stored.items()) out[key] = deserialize_value(value);
  return out;
}

double importance_weight(const Json& importance) {
  const double value = importance.is_number() ? importance.get<double>() : 5.0;
  // Importance 1 weighs 0.5, 4 weighs 1, 7 weighs 1.5 and 10 weighs 2.
  return 0.5 + (value - 1) / 6;
}

double recency_weight(const Json& timestamp, std::string_view type, Clock::time_point now) {
  if (!timestamp.is_string()) return 1.0;
  const auto at = parse_timestamp(timestamp.get_ref<const std::string&>());
  if (!at) return 1.0;
  const std::chrono::duration<double> age = date::floor<microseconds>(now) - *at;
  const double age_days = age.count() / 86400.0;
  const auto found = config::DECAY_HALF_LIFE.find(type);
  const double half_life =
      found != config::DECAY_HALF_LIFE.end() ? found->second : config::DEFAULT_HALF_LIFE;
  // With a half-life of 30 days, an age of 30 days gives 0.5, 60 days gives 0.25, and a timestamp
  // 30 days ahead gives 2.
  const double weight = std::exp(-std::log(2.0) * age_days / half_life);
  // A timestamp far in the future overflows; it must not turn every score it touches infinite.
  return std::isfinite(weight) ? weight : 1.0;
}

double recency_weight(const Json& timestamp, std::string_view type) {
  return recency_weight(timestamp, type, Clock::now());
}

double hybrid_score(double similarity, const Json& importance, const Json& timestamp,
                    std::string_view type, Clock::time_point now) {
  // The factors multiply: similarity 0.8, importance 7 and an age of one half-life give 0.8 × 1.5
  // × 0.5 = 0.6.
  return similarity * importance_weight(importance) * recency_weight(timestamp, type, now);
}

double hybrid_score(double similarity, const Json& importance, const Json& timestamp,
                    std::string_view type) {
  return hybrid_score(similarity, importance, timestamp, type, Clock::now());
}

std::string fact_timestamp(const Json& metadata) {
  for (const char* key : {"content_updated_at", "created_at"}) {
    const auto found = metadata.find(key);
    if (found != metadata.end() && found->is_string() &&
        !found->get_ref<const std::string&>().empty()) {
      return found->get<std::string>();
    }
  }
  return "";
}

Json format_memory(std::string_view document, const Json& metadata, std::string_view id,
                   std::optional<double> distance, bool recency_boost) {
  return format_memory(document, metadata, id, distance, recency_boost, Clock::now());
}

Json format_memory(std::string_view document, const Json& metadata, std::string_view id,
                   std::optional<double> distance, bool recency_boost, Clock::time_point now) {
  // The fixed keys after id and content, in order, with what stands for an absent one.
  static const std::vector<std::pair<std::string, Json>> fixed_keys = {
      {"type", ""},
      {"project", ""},
      {"tags", Json::array()},
      {"importance", 5},
      {"created_at", ""},
      {"spoken_at", ""},
      {"updated_at", ""},
      {"content_updated_at", ""},
      {"last_accessed_at", ""},
      {"related_ids", Json::array()},
      {"archived", false},
  };
  // Only the values shown are decoded, each copied once.
  const auto decoded = [&metadata](const std::string& key) -> std::optional<Json> {
    // None means the key is absent, and only then does the fallback apply; a key stored with a
    // null value is shown as null.
    if (!metadata.is_object()) return std::nullopt;
    const auto found = metadata.find(key);
    if (found == metadata.end()) return std::nullopt;
    return deserialize_value(*found);
  };
  Json out = Json::object();
  // Every key is new to the map, so each is appended without looking for it first.
  auto& fields = out.get_ref<Json::object_t&>();
  // The 6 are id, content, the two optional keys and the two scores. Raise it when adding a key,
  // so the map does not have to grow while it is filled.
  fields.reserve(fixed_keys.size() + 6);
  fields.emplace_back("id", id);
  fields.emplace_back("content", document);
  for (const auto& [key, fallback] : fixed_keys) {
    std::optional<Json> value = decoded(key);
    fields.emplace_back(key, value ? std::move(*value) : fallback);
  }
  for (const std::string key : {"fact_status", "superseded_by"}) {
    std::optional<Json> value = decoded(key);
    if (value && !is_blank(*value)) fields.emplace_back(key, std::move(*value));
  }
  if (distance) {
    // Rounded before it enters the hybrid score, so that score follows from the similarity shown:
    // distance 0.23456 gives 0.7654, and 0.7654 is what gets multiplied.
    const double semantic = round4(1 - *distance);
    out["semantic_score"] = semantic;
    if (recency_boost) {
      // Read from the output map, not from `metadata`, so defaults are already in place: a memory
      // without importance scores as 5. The view taken below points into this map and is used
      // before hybrid_score is added to it.
      const Json& type = out["type"];
      const std::string_view type_name =
          type.is_string() ? std::string_view(type.get_ref<const std::string&>()) : "";
      // The map holds both dates that the fact's time is read from, decoded, "" for none.
      out["hybrid_score"] =
          round4(hybrid_score(semantic, out["importance"], fact_timestamp(out), type_name, now));
    } else {
      // Without the boost the importance weight is left out as well as the recency weight.
      out["hybrid_score"] = semantic;
    }
  }
  return out;
}

Json build_where(std::string_view project, std::string_view type, bool exclude_archived) {
  Json conditions = Json::array();
  if (!project.empty()) conditions.push_back(condition("project", "$eq", project));
  if (!type.empty()) conditions.push_back(condition("type", "$eq", type));
  if (exclude_archived) conditions.push_back(condition("archived", "$eq", false));
  return combine(std::move(conditions));
}

Json build_where_advanced(const AdvancedWhere& choices) {
  Json conditions = Json::array();
  if (choices.exclude_archived) conditions.push_back(condition("archived", "$eq", false));
  add_one_or_many(conditions, "project", choices.projects);
  add_one_or_many(conditions, "type", choices.types);
  for (const auto& tag : choices.tags_all) {
    // One condition per tag, all joined by the final $and, so a memory must carry every one of
    // them.
    conditions.push_back(condition("tags", "$contains", stored_tag(tag)));
  }
  // The guard keeps an empty $or out of the filter. A single tag still gets its own $or, with one
  // entry.
  if (!choices.tags_any.empty()) {
    Json any = Json::array();
    for (const auto& tag : choices.tags_any) {
      any.push_back(condition("tags", "$contains", stored_tag(tag)));
    }
    Json either = Json::object();
    either["$or"] = std::move(any);
    conditions.push_back(std::move(either));
  }
  if (choices.importance_min) {
    conditions.push_back(condition("importance", "$gte", *choices.importance_min));
  }
  if (!choices.date_from.empty()) {
    // Both date bounds are passed on as text, neither parsed nor checked here, and both include
    // the bound itself.
    conditions.push_back(condition(choices.date_field, "$gte", choices.date_from));
  }
  if (!choices.date_to.empty()) {
    conditions.push_back(condition(choices.date_field, "$lte", choices.date_to));
  }
  return combine(std::move(conditions));
}

std::pair<std::string, std::string> parse_period_range(std::string_view period,
                                                       Clock::time_point now) {
  using date::days;
  // Every bound below derives from this one instant, so start and end stay consistent even when
  // the call happens around midnight.
  const Instant end = date::floor<microseconds>(now);
  const date::sys_days today = date::floor<days>(end);
  const date::sys_days epoch{date::year{1970} / 1 / 1};
  const auto stamp = [](Instant at) { return iso_utc(Clock::time_point{at}); };
  // On Friday 3 April 2026 the encoding is 5, so 4 days are taken off, giving Monday 30 March; on
  // a Monday nothing is taken off.
  const auto monday = today - days{date::weekday{today}.iso_encoding() - 1};
  const date::year_month_day ymd{today};

  std::string word = text::ascii_lower(text::trim(period));
  if (word.empty()) word = "7d";
  if (word == "today") return {stamp(today), stamp(end)};
  if (word == "yesterday") return {stamp(today - days{1}), stamp(today)};
  if (word == "this_week" || word == "week") return {stamp(monday), stamp(end)};
  if (word == "last_week") return {stamp(monday - days{7}), stamp(monday)};
  if (word == "month") return {stamp(date::sys_days{ymd.year() / ymd.month() / 1}), stamp(end)};
  if (word == "year") return {stamp(date::sys_days{ymd.year() / 1 / 1}), stamp(end)};
  if (word == "all") return {stamp(epoch), stamp(end)};

  long long count = 7;
  // True when the first character that is not a digit is the last one: "30d" qualifies, while "d",
  // "-5d" and "1d2d" do not and keep the count of 7.
  const bool is_days = word.size() > 1 && word.back() == 'd' &&
                       word.find_first_not_of("0123456789") == word.size() - 1;
  if (is_days) {
    // Saturates: any count beyond the days since 1970 is cut to 1970 below.
    constexpr long long kCap = 1'000'000'000;
    count = 0;
    for (std::size_t i = 0; i + 1 < word.size(); ++i) {
      // Capping at each step keeps the product far inside the range of long long, however many
      // digits the word has.
      count = std::min(kCap, count * 10 + (word[i] - '0'));
    }
  }
  const long long days_since_epoch = date::floor<days>(end - Instant{epoch}).count();
  // A count equal to the days since 1970 still starts on 1970-01-01, at the present time of day,
  // so only a larger one is cut.
  if (count > days_since_epoch) return {stamp(epoch), stamp(end)};
  // Goes back whole days from the present moment, not from midnight: at 07:05 on 3 April, "7d"
  // starts at 07:05 on 27 March, whereas "week" starts on Monday at 00:00.
  return {stamp(end - days{count}), stamp(end)};
}

std::pair<std::string, std::string> parse_period_range(std::string_view period) {
  return parse_period_range(period, Clock::now());
}

std::string_view short_id(std::string_view id) { return olmex::text::prefix(id, 8); }

bool is_private_marker(std::string_view text) {
  return olmex::text::trim_white_space(text).starts_with("##");
}

std::optional<std::string> detect_project_from_cwd(std::string_view path,
                                                   const FolderProjects& folder_projects) {
  const std::string lowered = lower(path);
  for (const auto& [fragment, project] : folder_projects) {
    // The first match in table order wins, so a specific fragment must come before a shorter one
    // it contains. An empty fragment would match every path.
    if (lowered.find(lower(fragment)) != std::string::npos) return project;
  }
  const auto last = path.find_last_not_of('/');
  if (last == std::string_view::npos) return std::nullopt;
  // Trailing slashes are cut because filename() is empty for a path that ends in one: "/srv/App//"
  // gives "App". The name keeps its original case, unlike the text used for matching.
  std::string name = std::filesystem::path(path.substr(0, last + 1)).filename().string();
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> detect_project_from_cwd(std::string_view path) {
  return detect_project_from_cwd(path, config::CWD_PROJECT_MAP);
}

double round4(double x) {
  if (!std::isfinite(x)) return x;
  // Large enough for any finite double in fixed notation: a sign, up to 309 digits, the point and
  // 4 decimals.
  char buffer[400];
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed, 4);
  double rounded = x;
  std::from_chars(buffer, written.ptr, rounded);
  return rounded;
}

}  // namespace olmex::helpers
