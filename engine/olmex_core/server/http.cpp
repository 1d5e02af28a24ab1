/*
 * Builds the HTTP application of the local engine and runs it until a signal or its own end.
 * build_http_app hands the Server four hooks: screen judges a request from its head, is_probe
 * marks the public path, serve dispatches through the route table, and finish adds the CORS
 * headers to a reply. The hooks share one immutable allow-list, token filter and table. run_http
 * binds first and then starts a helper thread, which publishes the port file once the server is
 * running and afterwards waits for a termination signal. The main thread stays in the server's
 * loop, then wakes and joins the helper before removing the port file.
 */
#include "olmex_core/server/http.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "olmex_core/base/config.hpp"
#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/text.hpp"
#include "olmex_core/model/models.hpp"
#include "olmex_core/server/auth.hpp"
#include "olmex_core/server/mcp_server.hpp"
#include "olmex_core/server/private_file.hpp"
#include "olmex_core/server/watchdog.hpp"
#include "olmex_core/storage/store.hpp"

namespace olmex::http {

namespace {

constexpr const char* kLocalHosts[] = {"127.0.0.1", "localhost", "::1", "[::1]"};

// The host name of an origin text ("scheme://host[:port][/…]"), lower case, without brackets.
std::string origin_host(std::string_view origin) {
  const auto scheme = origin.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = origin.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    return close == std::string_view::npos ? "" : text::ascii_lower(rest.substr(1, close - 1));
  }
  return text::ascii_lower(rest.substr(0, rest.find(':')));
}

// The last value of a header, "" when absent.
std::string last_header(const api::Request& request, std::string_view name) {
  return request.header(name).value_or("");
}

// Whether a reply to this request carries the allow-origin header.
class Cors {
 public:
  // The environment is read once, here, so a change to the extra origins takes effect only in a
  // newly built Cors.
  Cors() : origins_(APP_ORIGINS) {
    for (auto& origin : extra_origins()) origins_.push_back(std::move(origin));
  }
  bool allowed(const std::string& origin) const {
    return !origin.empty() && std::find(origins_.begin(), origins_.end(), origin) != origins_.end();
  }

 private:
  std::vector<std::string> origins_;
};

bool lists_only_allowed_headers(std::string_view requested) {
  static const std::vector<std::string> allowed = {"authorization", "content-type", "mcp-protocol-version",
                                                   "mcp-session-id", "accept"};
  std::size_t start = 0;
  // With <= the piece after a trailing comma is still visited, and start = end + 1 passes the size
  // after the last piece. "Content-Type, Accept" is cut at 12 and 20, then start becomes 21 and
  // the loop ends.
  while (start <= requested.size()) {
    auto end = requested.find(',', start);
    if (end == std::string_view::npos) end = requested.size();
    const std::string name = text::ascii_lower(text::trim(requested.substr(start, end - start)));
    // Empty pieces are skipped, so a preflight that asks for no headers passes.
    if (!name.empty() && std::find(allowed.begin(), allowed.end(), name) == allowed.end()) return false;
    start = end + 1;
  }
  return true;
}

bool is_allowed_method(std::string_view method) {
  for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"})
    if (method == m) return true;
  return false;
}

// Removes the port file when it still names `port`; another engine's port stays.
void forget_port(int port) {
  const fs::path path = port_path();
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  // The file holds the port followed by a newline, hence the trim. The comparison is on text, so
  // anything other than this exact number leaves the file alone.
  if (text::trim(content) == std::to_string(port)) {
    std::error_code error;
    fs::remove(path, error);
    if (error && error != std::errc::no_such_file_or_directory)
      throw std::system_error(error, "suppression de " + path.string());
  }
}

// The reply of the first route whose path and method match; 405 with the methods of the
// routes whose path matches, or 404 when none does.
api::Reply dispatch(const std::vector<api::Route>& table, api::Request& request) {
  bool path_known = false;
  std::vector<std::string> allow;
  for (const auto& route : table) {
    // A fresh map for each route keeps values captured by a failed or rejected match out of the
    // request; only the chosen route's values are moved into it.
    std::map<std::string, std::string, std::less<>> params;
    if (!api::match_path(route.path, request.path, params)) continue;
    path_known = true;
    // A path match with the wrong method does not end the search, because a later route may serve
    // the same path with that method.
    if (std::find(route.methods.begin(), route.methods.end(), request.method) == route.methods.end()) {
      allow.insert(allow.end(), route.methods.begin(), route.methods.end());
      continue;
    }
    request.params = std::move(params);
    return route.handler(request);
  }
  if (!path_known) return api::Reply::error(404, "not found");
  std::string methods;
  // Methods are gathered without repeats: routes offering GET and then GET, POST give "GET, POST".
  // The test is a substring search, so it relies on no method name being contained in another.
  for (const auto& m : allow)
    if (methods.find(m) == std::string::npos) methods += (methods.empty() ? "" : ", ") + m;
  api::Reply reply = api::Reply::error(405, "method not allowed");
  reply.headers.emplace_back("Allow", methods);
  return reply;
}

// The answer to a request before any of its body is read: the Host check, CORS preflights,
// /mcp's Origin, then the peer and the token. None lets the request reach its route.
std::optional<api::Reply> screen(const Cors& cors, const auth::BearerAuth& filter, const api::Request& req) {
  if (!is_local_host_header(last_header(req, "Host")))
    return api::Reply::error(421, "unknown host: only 127.0.0.1, localhost and [::1] are served");
  const std::string origin = last_header(req, "Origin");
  // Browsers send preflights without the Authorization header, so they must be answered before the
  // token check. An OPTIONS request lacking either Origin or Access-Control-Request-Method is not
  // a preflight and goes on to the checks below.
  if (req.method == "OPTIONS" && !origin.empty() && req.header("Access-Control-Request-Method")) {
    const std::string method = last_header(req, "Access-Control-Request-Method");
    const std::string headers = last_header(req, "Access-Control-Request-Headers");
    if (!cors.allowed(origin) || !is_allowed_method(method) || !lists_only_allowed_headers(headers))
      return api::Reply::error(400, "CORS preflight refused");
    // The allow-origin header is not set here; the finish hook in build_http_app is what adds it.
    api::Reply reply;
    reply.content_type = "text/plain; charset=utf-8";
    reply.body = "OK";
    reply.headers = {{"Access-Control-Allow-Methods", ALLOWED_METHODS},
                     {"Access-Control-Allow-Headers", ALLOWED_HEADERS},
                     {"Access-Control-Max-Age", "600"}};
    return reply;
  }
  // A request without Origin, as clients other than browsers usually send, passes this test and
  // still faces the token filter. On other paths a foreign origin is not refused here; its reply
  // just gets no allow-origin header.
  if (req.path == "/mcp" && !origin.empty() && !cors.allowed(origin))
    return api::Reply::error(403, "origin not allowed");
  if (const auto denial = filter.check(req.peer, req.path, req.headers)) {
    api::Reply reply = api::Reply::error(denial->status, denial->message);
    reply.headers.emplace_back("WWW-Authenticate", "Bearer");
    return reply;
  }
  return std::nullopt;
}

}  // namespace

const std::vector<std::string> APP_ORIGINS = {
    "olmex://app", "http://olmex.localhost", "https://olmex.localhost",
    "http://127.0.0.1:3400", "http://localhost:3400"};

std::vector<std::string> extra_origins() {
  std::vector<std::string> kept;
  const char* raw = std::getenv("OLMEX_CORS_ORIGINS");
  const std::string_view value = raw ? raw : "";
  std::size_t start = 0;
  while (start <= value.size()) {
    auto end = value.find(',', start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view piece = text::trim(value.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    const std::string host = origin_host(piece);
    // origin_host strips the brackets, so an IPv6 loopback origin matches the "::1" entry. What is
    // kept is the piece as written, not the host, because Cors compares full origins.
    if (std::find(std::begin(kLocalHosts), std::end(kLocalHosts), host) != std::end(kLocalHosts))
      kept.emplace_back(piece);
    else
      spdlog::warn("OLMEX_CORS_ORIGINS: origine non locale ignorée ({})", piece);
  }
  return kept;
}

bool is_local_host_header(std::string_view host) {
  std::string_view name;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets stay in the name, unlike in origin_host, so that only the bracketed IPv6 form
    // is accepted below. A bare "::1" yields an empty name and is refused.
    name = host.substr(0, close + 1);
    host.remove_prefix(close + 1);
  } else {
    name = host.substr(0, host.find(':'));
    host.remove_prefix(name.size());
  }
  // Whatever follows the name must be a port part: "[::1]:3400" leaves ":3400" and passes, while
  // "[::1]x" leaves "x" and fails. The port itself is not compared.
  if (!host.empty() && !host.starts_with(':')) return false;
  const std::string lowered = text::ascii_lower(name);
  return lowered == "127.0.0.1" || lowered == "localhost" || lowered == "[::1]";
}

fs::path port_path() { return config::home() / "port"; }

api::Reply health(const api::Request&) {
  // The model and the count are probed separately, so a failure in one still lets the other be
  // reported. "ok" stays true in both cases: it says that the engine answers, not that everything
  // is ready.
  std::string model = "ready";
  try {
    models::ensure(config::current().LOCAL_EMBED_MODEL);
  } catch (const std::exception&) {
    model = "missing";  // a missing file, or a manifest that cannot be read
  }
  // -1 means the count is unknown, which keeps it distinct from 0, an empty collection.
  long long memories = -1;
  try {
    // Counted in the database: a write by another process must not make this probe reload
    // every vector of the index.
    auto& statement = store::connect(config::db_path()).cached("SELECT COUNT(*) FROM memories");
    if (statement.step()) memories = statement.integer(0);
    // The statement is cached for reuse, so it is reset once its single row has been read.
    statement.reset();
  } catch (const std::exception&) {
    memories = -1;
  }
  return api::Reply::json({{"status", "ok"}, {"ok", true}, {"model", model}, {"memories", memories}});
}

std::vector<api::Route> app_routes() {
  std::vector<api::Route> table;
  // dispatch takes the first match, so /health comes before whatever api::routes() supplies.
  table.push_back({{"GET"}, "/health", health});
  for (auto& route : api::routes()) table.push_back(std::move(route));
  // The MCP endpoint answers every method itself (405 for those it does not serve).
  table.push_back({{"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}, "/mcp", [](const api::Request& request) {
                     const mcp::HttpReply reply = mcp::handle_http(request.method, request.body, request.headers);
                     api::Reply out;
                     out.status = reply.status;
                     out.content_type = reply.content_type.empty() ? "application/json" : reply.content_type;
                     out.body = reply.body;
                     return out;
                   }});
  return table;
}

std::unique_ptr<Server> build_http_app(const std::string& token, Limits limits) {
  // The hooks outlive this function, so they hold shared ownership of these objects. All three are
  // const because the same instances serve every request.
  auto cors = std::make_shared<const Cors>();
  auto filter = std::make_shared<const auth::BearerAuth>(token);
  auto table = std::make_shared<const std::vector<api::Route>>(app_routes());
  App app;
  app.screen = [cors, filter](const api::Request& head) { return screen(*cors, *filter, head); };
  app.is_probe = [](const api::Request& head) { return head.path == auth::PUBLIC_PATH; };
  app.serve = [table](api::Request& request) { return dispatch(*table, request); };
  app.finish = [cors](const api::Request& head, api::Reply& reply) {
    const std::string origin = last_header(head, "Origin");
    const bool has_allow = std::any_of(reply.headers.begin(), reply.headers.end(), [](const auto& header) {
      return text::ascii_lower(header.first) == "access-control-allow-origin";
    });
    // The origin is echoed rather than answered with "*", and Vary tells caches that the reply
    // depends on it. A header already set by a handler is left as it is, since browsers reject a
    // reply carrying two allow-origin values.
    if (cors->allowed(origin) && !has_allow) {
      reply.headers.emplace_back("Access-Control-Allow-Origin", origin);
      reply.headers.emplace_back("Vary", "Origin");
    }
  };
  return std::make_unique<Server>(std::move(app), limits);
}

void run_http(std::string_view host, int port, std::function<void(int)> on_started, long long parent_pid) {
  // This comes before any side effect, so a refused host leaves no thread, token or port file
  // behind.
  auth::check_local_host(host);

  // Termination signals are taken by one thread only: blocked here, before any thread starts,
  // every later thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);  // wakes the signal thread when the server ends by itself
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  watchdog::watch(parent_pid);
  const std::string token = auth::ensure_token();
  spdlog::info("Jeton local : {}", auth::token_path().string());

  auto server = build_http_app(token);
  // The port file, the log and the callback use the returned port, not the requested one. Binding
  // before the helper thread starts means that `bound` is settled when the thread reads it.
  const int bound = server->bind(port);

  std::atomic<bool> finished = false;
  std::atomic<bool> signalled = false;
  // Written only by the helper thread and read only after the join, so it needs no lock.
  std::exception_ptr hook_error;
  std::thread hook([&] {
    ::pthread_setname_np(::pthread_self(), "olmex-serve-sig");
    try {
      // The port file appears only once the server accepts connections.
      while (!server->is_running() && !finished) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // The wait also ends when the server finishes without being seen running; then nothing is
      // published and the thread goes straight to sigwait for its wake-up.
      if (server->is_running()) {
        const fs::path path = port_path();
        // The last path lies in the same directory and carries the process id, so two engines
        // starting together do not name the same one.
        private_file::replace(path, fmt::format("{}\n", bound), 0600,
                              path.parent_path() / fmt::format(".port-{}", ::getpid()));
        spdlog::info("Olmex Local : http://127.0.0.1:{} (MCP sur /mcp)", bound);
        if (on_started) on_started(bound);
      }
    } catch (...) {
      hook_error = std::current_exception();
      server->stop();
      return;
    }
    int sig = 0;
    // The signals are blocked, so one that arrives before this point stays pending and is taken
    // here instead of being lost.
    sigwait(&signals, &sig);
    if (sig == SIGUSR1) return;
    // Set before stop(), so that the main thread, once run() returns, sees it and sends no
    // needless wake-up.
    signalled = true;
    try {
      // The port file goes before the server stops, so clients cease to find the port while it
      // shuts down.
      forget_port(bound);
    } catch (...) {
      hook_error = std::current_exception();
    }
    server->stop();
  });

  server->run();
  finished = true;
  // Without this wake-up a server that ended by itself would leave the helper in sigwait and the
  // join would never return.
  if (!signalled) pthread_kill(hook.native_handle(), SIGUSR1);
  hook.join();
  // Covers an end without a signal and a failed start-up hook. After a signal the file is normally
  // gone already, and the call then does nothing.
  forget_port(bound);
  // Rethrown last, so the caller gets the helper's failure only after the thread has been joined
  // and the port file dealt with.
  if (hook_error) std::rethrow_exception(hook_error);
}

}  // namespace olmex::http
