#pragma once
// The dashboard's REST API: the ordered route table that `serve` mounts in front of the MCP
// endpoint, the request and reply types every handler speaks, the handler wrapper with its error
// mapping, the argument readers, and the handlers of memories, projects and settings. Handlers
// are plain functions run on the HTTP server's worker threads, several at once; the module keeps
// no state of its own.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/json_text.hpp"
#include "olmex_core/storage/index.hpp"

namespace olmex::api {

inline constexpr std::size_t MAX_STORE_CHARS = 20000;
inline constexpr long long MAX_LIMIT = 500;
inline constexpr long long GRAPH_MAX_LIMIT = 2000;
inline constexpr long long FULL_SNIPPET = 600;
// Deepest nesting of a JSON body; deeper bodies are refused as not JSON.
inline constexpr int MAX_JSON_DEPTH = JSON_MAX_DEPTH;

// Names and values in arrival order.
using Pairs = std::vector<std::pair<std::string, std::string>>;

// One request as a handler sees it.
struct Request {
  std::string method;
  std::string path;
  std::map<std::string, std::string, std::less<>> params;  // path parameters of the route
  Pairs query;    // decoded query pairs
  std::string raw_query;  // the query text as received, without "?"
  Pairs headers;  // names as sent
  std::string body;
  std::string peer;  // the peer's address, "" when unknown

  // The last value of query key `name`, or none.
  std::optional<std::string> query_value(std::string_view name) const;
  // The last value of header `name` (compared without case), or none.
  std::optional<std::string> header(std::string_view name) const;
};

// Takes a reply's body piece after piece, each valid during its call only. Throws when the body
// can go no further (the client has gone or stopped reading): the producer lets it through.
using BodyWrite = std::function<void(std::string_view piece)>;
// Produces a reply's body into `write`, in order, while it is sent.
using BodyStream = std::function<void(const BodyWrite& write)>;

// One reply: status, content type, body bytes and further headers.
struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  Pairs headers = {};
  // When set, the body is what `stream` writes instead of `body`, produced on the handler's
  // thread as it leaves, so that a large body is never held whole. An error before its first
  // bytes have left is answered as an error of the handler; after, the connection closes
  // without the body's end, and the client sees a failed transfer.
  BodyStream stream = {};

  // `value` as compact JSON (the engine's one writer) with `status`.
  static Reply json(const Json& value, int status = 200);
  // {"error": message} with `status`.
  static Reply error(int status, std::string_view message);
};

using Handler = std::function<Reply(const Request&)>;

// One route: the methods it answers, its path pattern ("{name}" stands for one segment,
// "{name:path}" for the rest of the path, several segments included, possibly empty) and its
// handler. Parameters hold the decoded path's bytes as they are: the handler checks them.
struct Route {
  std::vector<std::string> methods;
  std::string path;
  Handler handler;
};

// The routes in their matching order.
std::vector<Route> routes();

// Whether `path` matches `pattern`; fills `params` when it does.
bool match_path(std::string_view pattern, std::string_view path,
                std::map<std::string, std::string, std::less<>>& params);

// A bad request: a ready-to-show English message, answered 400 by the wrapper.
class BadRequest : public ValueError {
 public:
  using ValueError::ValueError;
};

// The handler wrapper: BadRequest → 400 {"error"}; a missing embedding model → 503 {"error"}
// with its French message; anything else goes on to the server's generic 500.
Handler wrap(Handler handler);

// Integer query argument `name`: absent or empty gives `fallback`; not a decimal integer →
// BadRequest "<name> must be an integer"; outside [lo, hi] → BadRequest "<name> must be between
// <lo> and <hi>".
long long int_arg(const Request& request, std::string_view name, long long fallback, long long lo,
                  long long hi);

// A trimmed query text; none when absent or empty once trimmed.
std::optional<std::string> query_text(const Request& request, std::string_view name);

// JSON text parsed with the depth limit; throws BadRequest "body must be JSON" when it does not
// parse, is not UTF-8 or nests too deep. An empty text is null.
Json parse_json(std::string_view text);
// The request body as any JSON value.
Json json_any(const Request& request);
// The request body as a JSON object (BadRequest "body must be a JSON object" otherwise).
Json json_body(const Request& request);

// A body value as text: "" when not truthy, a string as itself, anything else as its JSON text.
std::string text_of(const Json& value);

// A JSON value as an integer clamped to [lo, hi]: integers, reals (truncated toward zero), texts
// that spell an integer (white space and a sign allowed) and booleans; none for anything else
// (NaN, infinities, other texts, lists, objects, null). Never overflows.
std::optional<long long> clamped_int(const Json& value, long long lo, long long hi);

// Appends the dashboard's memory item {id, content, type, project, tags, created_at, importance}
// as JSON text, from a copied row: missing tags give [], other missing keys "", a stored list text
// is decoded as the metadata reader decodes it. Written straight as text, with the bytes
// json_text would write for that item; only those five keys of the metadata are decoded.
void append_ui_memory(std::string& out, const vault::index::RowCopies::Copy& row);

// {"memories": [the items], "total": total} as JSON text, from rows copied out of the collection.
std::string ui_memory_list(const vault::index::RowCopies& rows, long long total);

// ---- Handlers of memories, projects and settings

Reply list_memories(const Request& request);
Reply search(const Request& request);
Reply create_memory(const Request& request);
Reply stats(const Request& request);
Reply export_(const Request& request);
Reply import_(const Request& request);
Reply delete_memory(const Request& request);
Reply projects(const Request& request);
Reply create_project(const Request& request);
Reply get_retrieval(const Request& request);
Reply set_retrieval(const Request& request);
Reply set_ui_lang(const Request& request);
Reply get_save_mode(const Request& request);
Reply set_save_mode(const Request& request);
Reply get_memory_upkeep(const Request& request);
Reply set_memory_upkeep(const Request& request);
Reply get_night_shift(const Request& request);
Reply set_night_shift(const Request& request);

}  // namespace olmex::api
