#pragma once
// The engine's MCP protocol core: JSON-RPC 2.0 messages, the catalogue of tools and prompts one
// server offers, argument checks against each tool's input schema, and the dispatch of every
// request the server understands (initialize, ping, tools/list, tools/call, prompts/list,
// prompts/get). Transports (standard input and output, HTTP) live in mcp_server.hpp and only
// move frames; everything a frame means is decided here.
//
// A Server is filled once (add_tool, add_prompt) and then only read: `handle` is safe to call
// from several threads at once. A Session is one client's state over a connection; it is safe to
// share between the threads that serve that connection.

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "olmex_core/base/json_text.hpp"

namespace olmex::mcp {

// Protocol versions the server speaks, newest first; an initialize asking for another one is
// answered with the first.
inline constexpr std::string_view LATEST_PROTOCOL_VERSION = "2025-11-25";
bool is_supported_version(std::string_view version);

// The version answered to a client that asked for `requested` (none: it did not say).
std::string negotiate_version(const Json& requested);

// Deepest nesting of arrays and objects that a frame may hold: deeper frames are refused before
// they are parsed, so no later walk of the value can exhaust the stack.
inline constexpr int MAX_JSON_DEPTH = JSON_MAX_DEPTH;

// Largest frame accepted, in bytes. Well above what the largest legal call carries (a memory of
// 20,000 characters, a plan of 200 steps), so that a larger frame is refused, not buffered.
inline constexpr std::size_t MAX_FRAME_BYTES = 8 * 1024 * 1024;

// JSON-RPC error codes.
inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int INTERNAL_ERROR = -32603;

// One parsed frame: the message, or the error response to send when the frame is unusable.
struct Parsed {
  std::optional<Json> message;
  std::optional<Json> error_response;
};

// Reads one frame: invalid UTF-8 is repaired to U+FFFD first; a frame nested deeper than
// MAX_JSON_DEPTH, or one that is not JSON, gives a PARSE_ERROR response with id null.
Parsed parse_frame(std::string_view frame);

// {"jsonrpc": "2.0", "id": id, "error": {"code", "message"}}.
Json error_response(const Json& id, int code, std::string_view message);

// The one-line text of a frame as written on a transport: compact, invalid UTF-8 written as
// U+FFFD, never a line break (strings escape theirs).
std::string frame_text(const Json& message);

// ---- Input schemas

// Checks `value` against `schema` (the subset that tool schemas use: type, anyOf, enum,
// properties, required, items) and fills absent properties that have a default. A number of
// integral value is accepted for an integer and stored as one. Returns the first fault as
// "<path>: <what is wrong>", or none when the value conforms.
std::optional<std::string> check_against_schema(const Json& schema, Json& value);

// A copy of `schema` in which every "title" key holding a text is dropped from every object at
// any depth; a "title" holding an object (a property called title) stays, and is walked.
Json strip_titles(const Json& schema);

// ---- Catalogue

// What a tool body knows of the call it serves.
struct CallContext {
  // The client's own name as it introduced itself (initialize, or the request's _meta over
  // stateless HTTP); empty when it did not.
  std::string client_name;
};

// A tool body: receives the checked arguments (defaults filled in) and returns its result
// value, which `convert` turns into the call's content. Throwing answers a failed call that
// carries the exception's message.
using ToolBody = std::function<Json(const Json& arguments, const CallContext& call)>;

struct Tool {
  std::string name;
  std::string title;
  std::string description;
  Json annotations;
  Json input_schema;
  ToolBody body;
};

struct PromptArgument {
  std::string name;
  std::string description;
};

// A prompt renders one text from its arguments (every argument optional; absent ones are
// missing from the map) that is sent as one user message.
struct Prompt {
  std::string name;
  std::string title;
  std::string description;
  std::vector<PromptArgument> arguments;
  std::function<std::string(const Json& arguments)> render;
};

// Turns a tool body's return value into the result of tools/call ({"content": [...],
// "isError": false}).
using ResultConversion = std::function<Json(const Json& value)>;

// Runs a tool body; the default runs it on the calling thread. The server's own runner (the
// worker limiter) is installed by the server assembly.
using ToolRunner = std::function<Json(const std::function<Json()>& body)>;

// One client's state over a connection.
class Session {
 public:
  void set_client_name(std::string name);
  std::string client_name() const;

 private:
  mutable std::mutex mutex_;  // guards client_name_
  std::string client_name_;
};

class Server {
 public:
  Server(std::string name, std::string version, std::string instructions);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registration, before any request is handled. Tools and prompts are listed in the order
  // they were added.
  void add_tool(Tool tool);
  void add_prompt(Prompt prompt);
  void set_conversion(ResultConversion conversion);
  void set_runner(ToolRunner runner);

  // Applies `change` to every registered tool's input schema.
  void rewrite_input_schemas(const std::function<Json(const Json&)>& change);

  const std::string& name() const { return name_; }
  const std::string& instructions() const { return instructions_; }
  const std::vector<Tool>& tools() const { return tools_; }
  const std::vector<Prompt>& prompts() const { return prompts_; }

  // Answers one message: the response of a request, or none for a notification or a response.
  // Never throws: a failing tool is an error result, a protocol fault an error response.
  std::optional<Json> handle(const Json& message, Session& session) const;

  // True when `message` is a request whose work may take long (a tool call); transports hand
  // those to worker threads and answer the others at once.
  static bool is_slow(const Json& message);

 private:
  Json initialize(const Json& params, Session& session) const;
  Json list_tools() const;
  Json call_tool(const Json& id, const Json& params, const CallContext& call) const;
  Json list_prompts() const;
  Json get_prompt(const Json& id, const Json& params) const;

  std::string name_;
  std::string version_;
  std::string instructions_;
  std::vector<Tool> tools_;
  std::vector<Prompt> prompts_;
  ResultConversion conversion_;
  ToolRunner runner_;
};

// The client name a request carries in params._meta (its "clientInfo" object's "name"), for
// transports without a session; empty when absent.
std::string client_name_in_meta(const Json& message);

}  // namespace olmex::mcp
