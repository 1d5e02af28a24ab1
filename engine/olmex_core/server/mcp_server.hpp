#pragma once
// The MCP server "Olmex Memory" assembled with its tools and prompts, and its two transports:
// standard input and output (`olmex-core mcp`) and the stateless streamable-HTTP endpoint that
// the local HTTP server mounts at /mcp.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "olmex_core/server/mcp_protocol.hpp"

namespace olmex::mcp {

// A new server with every tool and prompt, the result conversion, the tool runner and the
// input schemas without their generated titles.
std::unique_ptr<Server> build_server();

// Serves MCP over standard input and output until the input ends, then returns 0 once every
// call in flight has been answered. Frames are one JSON-RPC message a line ("\r\n", "\r" and
// "\n" all end a line; invalid UTF-8 is read as U+FFFD); each frame written ends with "\n" and
// is flushed at once. Tool calls run on worker threads and may be answered out of order.
// `after_initialize` (when given) runs once, right after the first answer to "initialize" has
// been written.
int run_stdio(const std::function<void()>& after_initialize = {});

// The same over any pair of file descriptors, with `server` (tests drive it through pipes).
int serve_stream(const Server& server, int in_fd, int out_fd, const std::function<void()>& after_initialize = {});

// A tool worker that has had no call for this long closes its database connections until its
// next call, so that a quiet session holds no file handles or page caches.
inline constexpr std::chrono::seconds WORKER_IDLE{5};

// ---- HTTP

// Request headers, names in any letter case.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 200;
  std::string content_type;  // empty with an empty body
  std::string body;
};

// Answers one request to /mcp. The caller has already checked the peer, Host, Origin and the
// bearer token. Stateless: no session is kept; each POST carries one JSON-RPC message and is
// answered with a JSON body (200), or 202 with an empty body for a notification or a response;
// a message that is no valid JSON-RPC request gets its error response with 400.
// GET and DELETE (no event stream, no session) and any other method get 405; a body that is not
// JSON 400 with a parse error; a body larger than MAX_FRAME_BYTES 413. Safe from any thread.
HttpReply handle_http(std::string_view method, std::string_view body, const HttpHeaders& headers);

}  // namespace olmex::mcp
