/*
 * Turns HTTP requests into calls on the memory, search, project, transfer and settings modules,
 * and their results into JSON replies. routes() builds the table, where route() puts a handler
 * inside wrap(): argument readers can simply throw BadRequest and the client gets a 400, while a
 * handler catches a module's ValueError itself and picks the status. Lists of memories go through
 * ui_memory_list(), which writes JSON text straight from copied rows instead of building a Json
 * tree. The state that requests share here is the cache of sorted ids in list_order(), guarded by
 * its own mutex.
 */
#include "olmex_core/server/api.hpp"
#include "olmex_core/server/api_clients.hpp"
#include "olmex_core/server/api_cloud.hpp"
#include "olmex_core/server/api_plans.hpp"
#include "olmex_core/server/api_transfer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "olmex_core/base/helpers.hpp"
#include "olmex_core/base/settings.hpp"
#include "olmex_core/base/text.hpp"
#include "olmex_core/model/models.hpp"
#include "olmex_core/server/transfer.hpp"
#include "olmex_core/storage/db.hpp"
#include "olmex_core/storage/store.hpp"
#include "olmex_core/tools/load_gate.hpp"
#include "olmex_core/tools/memory.hpp"
#include "olmex_core/tools/memory_reads.hpp"
#include "olmex_core/tools/projects.hpp"
#include "olmex_core/tools/search.hpp"
#include "olmex_core/tools/sensitive_content.hpp"

namespace olmex::api {

namespace {

constexpr std::size_t MAX_TAG_CHARS = 40;
constexpr std::size_t MAX_TAGS = 10;
// Applied by cutting: search() shortens a longer query and still runs it, unlike content over
// MAX_STORE_CHARS, which create_memory() refuses.
constexpr std::size_t MAX_QUERY_CHARS = 500;

// Display texts of a retrieval level, joined by name to db::RETRIEVAL_LEVELS in
// level_descriptions(). The counts in the texts are written by hand, so a change to a level's
// limit or snippet has to be repeated here.
struct LevelLabel {
  std::string_view level, label, desc;
};
constexpr LevelLabel LEVEL_LABELS[] = {
    {"low", "Essentiel", "Les 3 souvenirs les plus proches, en extraits courts."},
    {"mid", "Équilibré", "5 souvenirs, extraits moyens."},
    {"high", "Détaillé", "6 souvenirs, texte entier."},
    {"max", "Complet", "8 souvenirs, texte entier et voisins du graphe."},
};

// A decimal integer text (surrounding white space and a sign allowed) clamped to [lo, hi]; none
// for any other text. Digits beyond any bound clamp rather than overflow.
std::optional<long long> parse_clamped(std::string_view text, long long lo, long long hi) {
  text = text::trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Reached by an empty text and by a lone sign. White space is trimmed before the sign only, so
  // "- 5" fails on the space in the loop below.
  if (text.empty()) return std::nullopt;
  // Work on the magnitude with a ceiling far above any bound, so no step can overflow.
  constexpr long long kCeiling = std::numeric_limits<long long>::max() / 10 - 10;
  long long magnitude = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Once the ceiling is reached, further digits are still checked but no longer added, so a long
    // run of digits saturates while a stray letter at its end still gives none.
    if (magnitude < kCeiling) magnitude = magnitude * 10 + (c - '0');
  }
  // Comparing with -lo first settles values below the range. With [-5, 5], "-9" gives -5 and "-3"
  // stays -3; with [1, 10], -lo is -1, so a negative text gives 1. lo must be a value that can be
  // negated, which the smallest long long is not.
  if (negative) return magnitude > -lo ? lo : std::clamp(-magnitude, lo, hi);
  return std::clamp(magnitude, lo, hi);
}

Json level_descriptions() {
  Json levels = Json::object();
  for (const auto& level : db::RETRIEVAL_LEVELS) {
    const long long chars = level.snippet ? *level.snippet : FULL_SNIPPET;
    // A token is counted as four characters, and a level without a snippet length as FULL_SNIPPET
    // characters per memory. The next step rounds to the nearest hundred: 5 memories of 300
    // characters give 375, then 425 / 100 * 100 = 400.
    const long long raw = level.limit * chars / 4;
    const long long estimate = (raw + 50) / 100 * 100;
    // A level with no entry in LEVEL_LABELS is still listed, under its own name and with an empty
    // description.
    std::string_view label = level.name, desc;
    for (const auto& entry : LEVEL_LABELS)
      if (entry.level == level.name) {
        label = entry.label;
        desc = entry.desc;
      }
    levels[level.name] = {{"label", label}, {"tokens", fmt::format("~{} tokens", estimate)}, {"desc", desc}};
  }
  return levels;
}

// The tags of a store body: `tags` then `extra_tags`, each element as text cut to 40 characters,
// the first 10 kept. A text stands for a single tag.
std::vector<std::string> body_tags(const Json& body) {
  std::vector<std::string> tags;
  for (const char* key : {"tags", "extra_tags"}) {
    const auto found = body.find(key);
    if (found == body.end() || found->is_null()) continue;
    Json items = *found;
    // Wrapping a lone text in a list lets the loop below treat both forms alike. Numbers, booleans
    // and objects in place of the list are refused.
    if (items.is_string()) items = Json::array({items});
    if (!items.is_array()) throw BadRequest(fmt::format("{} must be a list", key));
    for (const auto& item : items) {
      const std::string tag = item.is_string() ? item.get<std::string>() : json_text(item);
      tags.emplace_back(text::prefix(tag, MAX_TAG_CHARS));
    }
  }
  // The cut comes after both keys are read, so `tags` wins over `extra_tags`: 8 tags and 5 extra
  // ones keep the 8 and the first 2 extras. Surplus tags are dropped without an error.
  if (tags.size() > MAX_TAGS) tags.resize(MAX_TAGS);
  return tags;
}

// Shared by the handlers that store text. The reply names the kind found and does not repeat the
// text that was refused.
Reply refused_sensitive(std::string_view kind) {
  return Reply::json({{"status", "refused_sensitive"},
                      {"reason", kind},
                      {"message", sensitive_content::refusal_message(kind)}},
                     422);
}

// A setter route: `key` of the object body stored as setting `setting`, read back under `key`.
Reply set_setting(const Request& request, std::string_view key, std::string_view setting) {
  // Read outside the try block, so a malformed body goes to wrap() as BadRequest; the catch below
  // is for values that settings::set rejects.
  const Json body = json_body(request);
  const auto found = body.find(key);
  if (found == body.end()) throw BadRequest(fmt::format("{} is required", key));
  try {
    settings::set(setting, *found);
  } catch (const ValueError& e) {
    return Reply::error(400, e.what());
  }
  Json reply = Json::object();
  // Read back from the settings rather than echoed from the body, so the client sees the value now
  // in force.
  reply[std::string(key)] = settings::get(setting);
  reply["ok"] = true;
  return Reply::json(reply);
}

// The ids of the live memories of one project ("" : every project), newest first, with the
// collection and the table version they describe. The dashboard pages through a memory that
// rarely changes between two calls; a change of project, archive flag or date is a counted
// write, which moves the version, and the next listing sorts afresh. The ids are kept back to
// back in one text: held while the server idles, one string each would cost several times more.
class ListOrder {
 public:
  // The ids of `keyed` in the order of its pairs.
  explicit ListOrder(const store::KeyedIds& keyed) {
    // Both buffers are sized beforehand from the pair count and the id sizes, so the appends below
    // neither reallocate nor leave spare room from growth in an object that stays cached.
    ends_.reserve(keyed.pairs().size());
    std::size_t bytes = 0;
    for (const auto& pair : keyed.pairs()) bytes += pair.id_size;
    ids_.reserve(bytes);
    for (const auto& pair : keyed.pairs()) ends_.push_back(ids_.append(keyed.id(pair)).size());
  }
  std::size_t size() const { return ends_.size(); }
  // ends_ holds the offset just past each id, so an id starts where the previous one ends. For
  // "ab" and "cde", ids_ is "abcde" and ends_ is {2, 5}: id(1) takes 3 characters from offset 2.
  // `at` must be below size(), and the view is valid only while this object lives.
  std::string_view id(std::size_t at) const {
    const std::size_t begin = at == 0 ? 0 : ends_[at - 1];
    return std::string_view(ids_).substr(begin, ends_[at] - begin);
  }

 private:
  std::string ids_;
  std::vector<std::size_t> ends_;
};

struct ListOrderCache {
  struct Entry {
    // Weak, so the cache does not keep a replaced collection alive. An expired pointer locks to
    // null and cannot match the current collection, even if a new one lands at the same address.
    std::weak_ptr<store::SqliteCollection> collection;
    std::int64_t version = -1;
    // Shared and const: a request can go on paging through an order after another thread has
    // replaced or cleared its entry.
    std::shared_ptr<const ListOrder> order;
  };
  static constexpr std::size_t MAX_ENTRIES = 32;
  std::mutex lock;  // guards entries
  std::map<std::string, Entry, std::less<>> entries;
};

// Gives the sorted ids of a project, from the cache when both collection and table version still
// match. The lock is released while rows are read and sorted, so a slow listing does not block the
// others; two threads may then sort the same project, and the last to finish fills the entry.
std::shared_ptr<const ListOrder> list_order(const std::string& project) {
  static ListOrderCache cache;
  const std::shared_ptr<store::SqliteCollection> memories = db::collection.get();
  // Read before the rows: rows newer than this version only make the next call sort again.
  const std::int64_t version = store::table_version(store::connect(memories->path()), memories->table());
  {
    std::lock_guard hold(cache.lock);
    const auto found = cache.entries.find(project);
    if (found != cache.entries.end() && found->second.version == version &&
        found->second.collection.lock() == memories)
      return found->second.order;
  }
  store::KeyedIds keyed = memories->keyed_ids(helpers::build_where(project, "", true), "created_at");
  std::sort(keyed.pairs().begin(), keyed.pairs().end(), [&keyed](const auto& a, const auto& b) {
    const std::string_view created_a = keyed.key(a), created_b = keyed.key(b);
    // Newest first, with the id deciding between equal dates. Without that tie-break, memories of
    // the same date could change places between two sorts and show up twice or not at all across
    // pages. Dates are compared as text.
    return created_a != created_b ? created_a > created_b : keyed.id(a) > keyed.id(b);
  });
  auto order = std::make_shared<const ListOrder>(keyed);
  std::lock_guard hold(cache.lock);
  // The whole cache is dropped when full rather than tracking which entry is oldest. The cost is
  // one new sort for each project asked for again.
  if (cache.entries.size() >= ListOrderCache::MAX_ENTRIES) cache.entries.clear();
  cache.entries[project] = {memories, version, order};
  return order;
}

// Builds a table entry whose handler is wrapped. A Route written without this helper, like the
// cloud relay's, gets no mapping of BadRequest or ModelMissing.
Route route(std::vector<std::string> methods, std::string path, Handler handler) {
  return Route{std::move(methods), std::move(path), wrap(std::move(handler))};
}

}  // namespace

std::optional<std::string> Request::query_value(std::string_view name) const {
  std::optional<std::string> value;
  for (const auto& [key, item] : query)
    if (key == name) value = item;
  return value;
}

std::optional<std::string> Request::header(std::string_view name) const {
  std::optional<std::string> value;
  // Both sides are lowered, as Request keeps header names the way they were sent. The loop runs to
  // the end so that a repeated header gives its last value.
  const std::string wanted = text::ascii_lower(name);
  for (const auto& [key, item] : headers)
    if (text::ascii_lower(key) == wanted) value = item;
  return value;
}

Reply Reply::json(const Json& value, int status) {
  Reply reply;
  reply.status = status;
  reply.body = json_text(value);
  return reply;
}

Reply Reply::error(int status, std::string_view message) {
  return json(Json{{"error", message}}, status);
}

// Walks pattern and path side by side, one character at a time outside braces. For
// "/api/plans/{plan_id}/decision" and "/api/plans/7/decision", both reach index 11, the parameter
// takes "7" up to the next slash, and the literal tail matches. Each "{" in a pattern needs its
// "}".
bool match_path(std::string_view pattern, std::string_view path,
                std::map<std::string, std::string, std::less<>>& params) {
  std::map<std::string, std::string, std::less<>> found;
  std::size_t p = 0, q = 0;
  while (p < pattern.size()) {
    if (pattern[p] == '{') {
      const auto close = pattern.find('}', p);
      std::string_view name = pattern.substr(p + 1, close - p - 1);
      const bool rest = name.ends_with(":path");
      if (rest) name.remove_suffix(5);
      // A ":path" parameter takes everything left, slashes included, so it has to come last in its
      // pattern: literal text after it would find no path left to match.
      std::size_t end = rest ? path.size() : path.find('/', q);
      if (end == std::string_view::npos) end = path.size();
      if (end == q && !rest) return false;  // a segment is never empty; the rest of a path may be
      found[std::string(name)] = std::string(path.substr(q, end - q));
      q = end;
      p = close + 1;
      continue;
    }
    if (q >= path.size() || pattern[p] != path[q]) return false;
    ++p;
    ++q;
  }
  if (q != path.size()) return false;
  // Filled only on success, so a pattern that fails halfway leaves the caller's map untouched.
  params = std::move(found);
  return true;
}

// Only BadRequest and ModelMissing are caught, not ValueError in general: a handler has to catch
// that one around its module call to answer 400 or 404. A reply's `stream` runs after the handler
// has returned, so what it throws does not pass through here.
Handler wrap(Handler handler) {
  return [handler = std::move(handler)](const Request& request) -> Reply {
    try {
      return handler(request);
    } catch (const BadRequest& e) {
      return Reply::error(400, e.what());
    } catch (const models::ModelMissing& e) {
      return Reply::error(503, e.what());
    }
  };
}

long long int_arg(const Request& request, std::string_view name, long long fallback, long long lo,
                  long long hi) {
  const auto raw = request.query_value(name);
  // Only a truly empty value gives the fallback. One made of white space goes on to the parser,
  // which finds no digits, and is answered as not an integer.
  if (!raw || raw->empty()) return fallback;
  const std::string_view trimmed = text::trim(*raw);
  // Parsed with a wide range first, so that a huge value is "out of range", not "not an integer".
  const auto value = parse_clamped(trimmed, std::numeric_limits<long long>::min() / 10,
                                   std::numeric_limits<long long>::max() / 10);
  if (!value) throw BadRequest(fmt::format("{} must be an integer", name));
  if (*value < lo || *value > hi) throw BadRequest(fmt::format("{} must be between {} and {}", name, lo, hi));
  return *value;
}

std::optional<std::string> query_text(const Request& request, std::string_view name) {
  const auto raw = request.query_value(name);
  if (!raw) return std::nullopt;
  const std::string trimmed(text::trim_white_space(*raw));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The depth is checked at each parser event, so a body nested too deep is dropped as soon as it
// crosses the limit instead of being built in full first.
Json parse_json(std::string_view text) {
  if (text.empty()) return nullptr;
  try {
    return Json::parse(text, [](int depth, Json::parse_event_t, Json&) {
      if (depth > MAX_JSON_DEPTH) throw BadRequest("body must be JSON");
      return true;
    });
  } catch (const Json::exception&) {
    throw BadRequest("body must be JSON");
  }
}

Json json_any(const Request& request) { return parse_json(request.body); }

Json json_body(const Request& request) {
  Json body = json_any(request);
  // An empty body ends here too, since parse_json() gives null for it.
  if (!body.is_object()) throw BadRequest("body must be a JSON object");
  return body;
}

std::string text_of(const Json& value) {
  if (!truthy(value)) return "";
  return display_text(value);
}

std::optional<long long> clamped_int(const Json& value, long long lo, long long hi) {
  switch (value.type()) {
    case Json::value_t::boolean: return std::clamp<long long>(value.get<bool>() ? 1 : 0, lo, hi);
    case Json::value_t::number_integer: return std::clamp(value.get<long long>(), lo, hi);
    case Json::value_t::number_unsigned: {
      const auto v = value.get<unsigned long long>();
      // Compared as unsigned before the cast, because a value above the signed range would turn
      // negative and clamp to lo instead of hi. The comparison needs hi to be zero or more.
      return v > static_cast<unsigned long long>(hi) ? hi : std::clamp(static_cast<long long>(v), lo, hi);
    }
    case Json::value_t::number_float: {
      const double v = value.get<double>();
      if (!std::isfinite(v)) return std::nullopt;
      // Clamped in double space before any conversion, so no value is out of range.
      const double t = std::trunc(v);
      // With [1, 10], 7.9 is truncated to 7, while 0.5 becomes 0 and gives 1. Both bounds are
      // tested before the cast since converting a double that does not fit in a long long is
      // undefined behaviour.
      if (t <= static_cast<double>(lo)) return lo;
      if (t >= static_cast<double>(hi)) return hi;
      return static_cast<long long>(t);
    }
    case Json::value_t::string: return parse_clamped(value.get_ref<const std::string&>(), lo, hi);
    default: return std::nullopt;
  }
}

// The keys are written in a fixed order, and the spaces after commas and colons are part of the
// format: they must stay in step with json_text for the two outputs to be the same bytes.
void append_ui_memory(std::string& out, const vault::index::RowCopies::Copy& row) {
  out += "{\"id\": ";
  append_json_string(out, row.id());
  out += ", \"content\": ";
  append_json_string(out, row.document());
  for (const std::string_view key : {"type", "project", "tags", "created_at", "importance"}) {
    out += ", \"";
    out += key;  // plain ASCII: nothing to escape
    out += "\": ";
    const std::optional<Json> value = row.field(key);
    if (!value) {
      out += key == "tags" ? "[]" : "\"\"";
    } else if (value->is_string() && value->get_ref<const std::string&>().find('[') != std::string::npos) {
      // A stored list text (tags, normally) is decoded as the metadata reader decodes it.
      append_json_text(out, helpers::deserialize_value(*value));
    } else {
      append_json_text(out, *value);
    }
  }
  out += '}';
}

// `total` is passed in because it may exceed the rows given: a page of the list carries the size
// of the whole listing, while search() passes the number of rows it returns.
std::string ui_memory_list(const vault::index::RowCopies& rows, long long total) {
  std::string out = "{\"memories\": [";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ", ";
    append_ui_memory(out, rows[i]);
  }
  out += "], \"total\": ";
  out += std::to_string(total);
  out += '}';
  return out;
}

// ---- Memories

Reply list_memories(const Request& request) {
  const long long limit = int_arg(request, "limit", 50, 1, MAX_LIMIT);
  const long long offset = int_arg(request, "offset", 0, 0, 1'000'000'000);
  const std::string project = query_text(request, "project").value_or("");

  // Ordered and paged on the ids and dates alone; texts and metadata are read for the page only.
  const std::shared_ptr<const ListOrder> order = list_order(project);
  const auto total = static_cast<long long>(order->size());
  store::GetArgs page;
  // The list must exist before ids are added. It stays present but empty when the offset lies past
  // the end, so such a page asks for no ids and still reports the total. With 120 memories, offset
  // 100 and limit 50, the loop takes positions 100 to 119.
  page.ids = std::vector<std::string>();
  for (long long i = offset; i < std::min(total, offset + limit); ++i)
    page.ids->emplace_back(order->id(static_cast<std::size_t>(i)));
  Reply reply;
  reply.body = ui_memory_list(db::collection->copies(page), total);
  return reply;
}

Reply create_memory(const Request& request) {
  const Json body = json_body(request);
  const Json content = body.value("content", Json());
  if (!content.is_string() || text::trim_white_space(content.get_ref<const std::string&>()).empty())
    throw BadRequest("content is required");
  // Trimming serves only the emptiness test above. The length check, the sensitive-content check
  // and the store all take the text as sent, outer white space included.
  const std::string& text = content.get_ref<const std::string&>();
  if (const auto length = text::length(text); length > MAX_STORE_CHARS)
    throw BadRequest(fmt::format("content is too long ({} characters, max {})", length, MAX_STORE_CHARS));
  if (const auto kind = sensitive_content::sensitive_kind(text)) return refused_sensitive(*kind);

  // The tags come back already cut in length and number, so the check below sees what is handed to
  // the store. One refused tag refuses the whole memory.
  const std::vector<std::string> tags = body_tags(body);
  // Tags are stored text too: a secret does not get in through them either.
  for (const auto& tag : tags)
    if (const auto kind = sensitive_content::sensitive_kind(tag)) return refused_sensitive(*kind);

  const Json force = body.value("force_project", Json());
  // A truthy force_project wins over project; an empty or null one falls back to it. With neither,
  // the project is an empty text.
  const std::string project = truthy(force) ? text_of(force) : text_of(body.value("project", Json()));
  const Json type_value = body.value("type", Json());
  const std::string type = truthy(type_value) ? text_of(type_value) : "note";

  Json arguments = {{"content", text}, {"type", type}, {"project", project}, {"tags", tags}};
  // An absent or null importance is left out of the arguments, so the store's own handling
  // applies. A number out of range is clamped, 15 becoming 10, whereas a text such as "high" is
  // refused.
  if (const auto importance = body.find("importance"); importance != body.end() && !importance->is_null()) {
    const auto value = clamped_int(*importance, 1, 10);
    if (!value) throw BadRequest("importance must be an integer");
    arguments["importance"] = *value;
  }
  Json result;
  try {
    result = memory::memory_store(arguments);
  } catch (const ValueError& e) {
    return Reply::error(400, e.what());
  }
  // 201 is kept for a memory actually stored; any other status the store reports is passed on with
  // 200, so clients should read `status`.
  return Reply::json(result, string_field(result, "status") == "stored" ? 201 : 200);
}

// Takes a JSON body on POST and query arguments on GET, then follows one path. The two forms treat
// the limit differently: 200 is clamped to 50 on POST but refused with a 400 on GET, and 0 means
// the default of 10 on POST but is refused on GET.
Reply search(const Request& request) {
  std::string query;
  long long limit = 10;
  std::string project;
  if (request.method == "POST") {
    const Json body = json_body(request);
    query = std::string(text::trim_white_space(text_of(body.value("query", Json()))));
    if (query.empty()) throw BadRequest("query is required");
    const Json wanted = body.value("limit", Json());
    if (truthy(wanted)) {
      const auto value = clamped_int(wanted, 1, 50);
      if (!value) throw BadRequest("limit must be an integer");
      limit = *value;
    }
    project = std::string(text::trim_white_space(text_of(body.value("project", Json()))));
  } else {
    const auto q = query_text(request, "q");
    if (!q) throw BadRequest("q is required");
    query = *q;
    limit = int_arg(request, "limit", 10, 1, 50);
    project = query_text(request, "project").value_or("");
  }

  Json arguments = {{"query", text::prefix(query, MAX_QUERY_CHARS)}, {"limit", limit}};
  if (!project.empty()) arguments["project"] = project;
  Json result;
  try {
    // Inside this function the bare name `search` is the handler, but a name before "::" is looked
    // up among namespaces and types only, so this still reaches the search module. projects()
    // relies on the same rule.
    result = search::memory_search(arguments);
  } catch (const load_gate::ServerBusy& busy) {
    return Reply::json({{"error", busy.what()}, {"retry_after_seconds", busy.retry_after_seconds()}}, 503);
  }

  std::vector<std::string> ids;
  for (const auto& item : result.value("results", Json::array())) {
    const std::string id = string_field(item, "id");
    // A result without an id cannot be read back, so it is skipped. The others keep the order of
    // the search results.
    if (!id.empty()) ids.push_back(id);
  }
  // The memories found, read back in one call, which keeps the order asked and skips a memory
  // deleted meanwhile.
  vault::index::RowCopies rows;
  // With no ids, the collection is not queried and the reply is an empty list.
  if (!ids.empty()) rows = db::collection->copies({.ids = std::move(ids)});
  Reply reply;
  reply.body = ui_memory_list(rows, static_cast<long long>(rows.size()));
  return reply;
}

Reply stats(const Request&) {
  Json result = memory::memory_stats();
  const auto groups = result.value("by_project", Json::object()).size();
  // The number of entries in by_project, added to the statistics as a ready-made count.
  result["projects"] = groups;
  return Reply::json(result);
}

// Streamed: the whole export is never held as one text.
Reply export_(const Request& request) {
  Reply reply;
  // The project is captured by value because the stream runs after this handler has returned, when
  // the request may no longer exist.
  reply.stream = [project = query_text(request, "project")](const BodyWrite& write) {
    transfer::write_export_line(project, write);
  };
  return reply;
}

Reply import_(const Request& request) {
  // Any JSON value is accepted at this point, a list as well as an object; import_all judges its
  // shape, and its ValueError becomes the 400 below.
  const Json data = json_any(request);
  const std::string overwrite = text::ascii_lower(request.query_value("overwrite").value_or(""));
  try {
    return Reply::json(transfer::import_all(data, overwrite == "1" || overwrite == "true" || overwrite == "yes"));
  } catch (const ValueError& e) {
    return Reply::error(400, e.what());
  }
}

Reply delete_memory(const Request& request) {
  // at() relies on the route's pattern naming the parameter memory_id. Renaming it in one place
  // only would throw std::out_of_range, which wrap() does not catch.
  const std::string id = request.params.at("memory_id");
  try {
    memory::memory_delete(Json{{"id", id}});
  } catch (const ValueError&) {
    return Reply::error(404, fmt::format("no memory with id {}", id));
  }
  return Reply::json({{"ok", true}, {"deleted", 1}, {"id", id}});
}

Reply graph(const Request& request) {
  const long long limit = int_arg(request, "limit", 500, 1, GRAPH_MAX_LIMIT);
  Reply reply;
  reply.body = api_transfer::memory_graph(query_text(request, "project").value_or(""), limit);
  return reply;
}

Reply graph_activity(const Request& request) {
  // `from=latest` is where a screen that opens starts; a cursor is read only without it.
  if (const auto from = query_text(request, "from")) {
    if (*from != "latest") throw BadRequest("from must be \"latest\"");
    return Reply::json(api_transfer::graph_activity_latest());
  }
  return Reply::json(api_transfer::graph_activity(int_arg(request, "after", 0, 0, 1'000'000'000'000)));
}

Reply projects(const Request&) {
  Json out = Json::array();
  // value() returns a copy, which the loop keeps alive, so it does not matter that the object
  // returned by project_list() is gone before the first pass.
  for (const auto& entry : projects::project_list().value("projects", Json::array())) {
    const auto count = entry.find("memory_count");
    out.push_back({{"name", string_field(entry, "name")},
                   {"description", string_field(entry, "description")},
                   {"count", count != entry.end() && count->is_number() ? *count : Json(0)},
                   {"created_at", string_field(entry, "created_at")},
                   {"parent", string_field(entry, "parent")}});
  }
  return Reply::json({{"projects", out}});
}

Reply create_project(const Request& request) {
  const Json body = json_body(request);
  const std::string name(text::trim_white_space(text_of(body.value("name", Json()))));
  if (name.empty()) throw BadRequest("name is required");
  const std::string description = text_of(body.value("description", Json()));
  // A description is stored text as well: no secret gets in through it.
  if (const auto kind = sensitive_content::sensitive_kind(description)) return refused_sensitive(*kind);
  Json result;
  try {
    result = projects::project_create(Json{{"name", name}, {"description", description}});
  } catch (const ValueError& e) {
    return Reply::error(400, e.what());
  }
  Json reply = {{"ok", true}, {"name", name}};
  // The module's fields are copied last, so a `name` or `ok` in its result replaces the one set
  // above.
  for (const auto& [key, value] : result.items()) reply[key] = value;
  return Reply::json(reply, 201);
}

// ---- Settings

Reply get_retrieval(const Request&) {
  // The level names are also sent as a list, in table order, so the client need not rely on the
  // key order of the `levels` object.
  Json order = Json::array();
  for (const auto& level : db::RETRIEVAL_LEVELS) order.push_back(level.name);
  return Reply::json({{"level", settings::get("retrieval")},
                      {"plan", "local"},
                      {"editable", true},
                      {"order", order},
                      {"levels", level_descriptions()}});
}

// The body key is the client's word and the last argument the stored setting's name; they often
// differ, as with `level` and `retrieval`. Each getter below must use the same pair as its setter,
// or the client would read back something else.
Reply set_retrieval(const Request& request) { return set_setting(request, "level", "retrieval"); }
Reply set_ui_lang(const Request& request) { return set_setting(request, "lang", "ui_lang"); }
Reply set_save_mode(const Request& request) { return set_setting(request, "mode", "save_mode"); }
Reply set_memory_upkeep(const Request& request) { return set_setting(request, "enabled", "memory_upkeep"); }
Reply set_night_shift(const Request& request) {
  return set_setting(request, "apply_destructive", "night_shift");
}

Reply get_save_mode(const Request&) {
  return Reply::json({{"mode", settings::get("save_mode")}, {"default", settings::DEFAULTS["save_mode"]}});
}
Reply get_memory_upkeep(const Request&) { return Reply::json({{"enabled", settings::get("memory_upkeep")}}); }
Reply get_night_shift(const Request&) {
  return Reply::json({{"apply_destructive", settings::get("night_shift")}});
}

// ---- The table

std::vector<Route> routes() {
  // Matching order: the first route whose path and method match handles the request.
  return {
      route({"GET"}, "/api/app/mode", get_mode),
      route({"POST"}, "/api/app/mode", set_mode),
      route({"POST"}, "/api/account/login", account_login),
      route({"POST"}, "/api/account/verify-otp", account_verify_otp),
      route({"POST"}, "/api/account/logout", account_logout),
      // The relay answers the hosted service's own statuses: it is not under the wrapper.
      Route{{"GET", "POST", "PUT", "PATCH", "DELETE"}, "/cloud/{path:path}", cloud_relay},
      route({"GET"}, "/api/me", me),
      route({"GET"}, "/api/memory/list", list_memories),
      route({"GET", "POST"}, "/api/memory/search", search),
      route({"GET"}, "/api/memory/stats", stats),
      route({"GET"}, "/api/memory/export", export_),
      route({"POST"}, "/api/memory/import", import_),
      route({"POST"}, "/api/memory/smart-store", create_memory),
      route({"GET"}, "/api/projects", projects),
      route({"POST"}, "/api/projects", create_project),
      route({"GET"}, "/api/settings/retrieval", get_retrieval),
      route({"POST"}, "/api/settings/retrieval", set_retrieval),
      route({"POST"}, "/api/settings/ui-lang", set_ui_lang),
      route({"GET"}, "/api/settings/save-mode", get_save_mode),
      route({"POST"}, "/api/settings/save-mode", set_save_mode),
      route({"GET"}, "/api/settings/memory-upkeep", get_memory_upkeep),
      route({"POST"}, "/api/settings/memory-upkeep", set_memory_upkeep),
      route({"GET"}, "/api/settings/night-shift", get_night_shift),
      route({"POST"}, "/api/settings/night-shift", set_night_shift),
      route({"GET"}, "/api/settings/ai-status", ai_status),
      route({"GET"}, "/api/memory/graph", graph),
      route({"DELETE"}, "/api/memory/{memory_id}", delete_memory),
      route({"GET"}, "/api/graph/activity", graph_activity),
      route({"GET"}, "/api/plans", plans_list),
      route({"GET"}, "/api/plans/{plan_id}", plan_detail),
      route({"POST"}, "/api/plans/{plan_id}/decision", plan_decision),
      route({"GET"}, "/api/clients", list_clients),
      route({"POST"}, "/api/clients/{client_id}/connect", connect_client),
      route({"GET"}, "/api/info", info),
      route({"GET"}, "/api/models/status", model_status),
      route({"POST"}, "/api/models/download", model_download),
  };
}

}  // namespace olmex::api
