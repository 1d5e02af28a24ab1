#include "olmex_core/server/http.hpp"

#include <pthread.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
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

api::Pairs pairs_of(const httplib::Headers& headers) {
  return api::Pairs(headers.begin(), headers.end());
}

// The last value of a header, "" when absent.
std::string last_header(const httplib::Request& request, const char* name) {
  const auto count = request.get_header_value_count(name);
  return count ? request.get_header_value(name, count - 1) : std::string();
}

void send(httplib::Response& res, const api::Reply& reply) {
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  res.set_content(reply.body, reply.content_type.c_str());
}

// Whether a reply to this request carries the allow-origin header.
class Cors {
 public:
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
  while (start <= requested.size()) {
    auto end = requested.find(',', start);
    if (end == std::string_view::npos) end = requested.size();
    const std::string name = text::ascii_lower(text::trim(requested.substr(start, end - start)));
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

// The server's workers: a thread is added whenever a connection arrives and none is idle, up to
// POOL_THREADS, so requests that wait (for a search slot, an MCP tool slot) never leave a quick
// request such as the health probe queued behind them. Threads stay once started.
class ElasticPool final : public httplib::TaskQueue {
 public:
  ElasticPool(std::size_t first, std::size_t most) : most_(most) {
    std::lock_guard lock(mutex_);
    while (threads_.size() < first) add_thread();
  }
  ~ElasticPool() override { shutdown(); }

  void enqueue(std::function<void()> job) override {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      if (idle_ < jobs_.size() && threads_.size() < most_) add_thread();
    }
    ready_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

 private:
  // Called with mutex_ held.
  void add_thread() {
    threads_.emplace_back([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mutex_);
          ++idle_;
          ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
          --idle_;
          if (jobs_.empty()) return;  // stopping, nothing left to serve
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    });
  }

  const std::size_t most_;
  std::mutex mutex_;  // guards jobs_, idle_, stopping_ and threads_
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// Removes the port file when it still names `port`; another engine's port stays.
void forget_port(int port) {
  const fs::path path = port_path();
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  if (text::trim(content) == std::to_string(port)) {
    std::error_code error;
    fs::remove(path, error);
    if (error && error != std::errc::no_such_file_or_directory)
      throw std::system_error(error, "suppression de " + path.string());
  }
}

void dispatch(const std::vector<api::Route>& table, const httplib::Request& req, httplib::Response& res) {
  api::Request request;
  request.method = req.method == "HEAD" ? "GET" : req.method;
  request.path = req.path;
  request.query.assign(req.params.begin(), req.params.end());
  if (const auto mark = req.target.find('?'); mark != std::string::npos) request.raw_query = req.target.substr(mark + 1);
  request.headers = pairs_of(req.headers);
  request.body = req.body;
  request.peer = req.remote_addr;
  bool path_known = false;
  std::vector<std::string> allow;
  for (const auto& route : table) {
    std::map<std::string, std::string, std::less<>> params;
    if (!api::match_path(route.path, request.path, params)) continue;
    path_known = true;
    if (std::find(route.methods.begin(), route.methods.end(), request.method) == route.methods.end()) {
      allow.insert(allow.end(), route.methods.begin(), route.methods.end());
      continue;
    }
    request.params = std::move(params);
    send(res, route.handler(request));
    return;
  }
  if (path_known) {
    std::string methods;
    for (const auto& m : allow)
      if (methods.find(m) == std::string::npos) methods += (methods.empty() ? "" : ", ") + m;
    api::Reply reply = api::Reply::error(405, "method not allowed");
    reply.headers.emplace_back("Allow", methods);
    send(res, reply);
    return;
  }
  send(res, api::Reply::error(404, "not found"));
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
    name = host.substr(0, close + 1);
    host.remove_prefix(close + 1);
  } else {
    name = host.substr(0, host.find(':'));
    host.remove_prefix(name.size());
  }
  if (!host.empty() && !host.starts_with(':')) return false;
  const std::string lowered = text::ascii_lower(name);
  return lowered == "127.0.0.1" || lowered == "localhost" || lowered == "[::1]";
}

fs::path port_path() { return config::home() / "port"; }

api::Reply health(const api::Request&) {
  std::string model = "ready";
  try {
    models::ensure(config::current().LOCAL_EMBED_MODEL);
  } catch (const std::exception&) {
    model = "missing";  // a missing file, or a manifest that cannot be read
  }
  long long memories = -1;
  try {
    // Counted in the database: a write by another process must not make this probe reload
    // every vector of the index.
    auto& statement = store::connect(config::db_path()).cached("SELECT COUNT(*) FROM memories");
    if (statement.step()) memories = statement.integer(0);
    statement.reset();
  } catch (const std::exception&) {
    memories = -1;
  }
  return api::Reply::json({{"status", "ok"}, {"ok", true}, {"model", model}, {"memories", memories}});
}

std::vector<api::Route> app_routes() {
  std::vector<api::Route> table;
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

std::unique_ptr<httplib::Server> build_http_app(const std::string& token) {
  auto server = std::make_unique<httplib::Server>();
  auto cors = std::make_shared<const Cors>();
  auto filter = std::make_shared<const auth::BearerAuth>(token);
  auto table = std::make_shared<const std::vector<api::Route>>(app_routes());

  // The listening socket, seen when the toolkit sets its options before binding it.
  auto listening = std::make_shared<std::atomic<int>>(-1);
  server->new_task_queue = [listening] {
    // Called once the socket listens, before the first accept. The toolkit listens with a
    // backlog of 5: a burst of connections (the dashboard opening, a client's parallel MCP
    // calls) would have the kernel drop the others' SYNs, retried a second later, past the
    // health probe's time-out. Listening again on the socket only widens the backlog.
    if (const int fd = listening->load(); fd >= 0) ::listen(fd, SOMAXCONN);
    return new ElasticPool(POOL_FIRST_THREADS, POOL_THREADS);
  };
  server->set_keep_alive_max_count(1000);
  server->set_keep_alive_timeout(2);
  server->set_read_timeout(10);
  server->set_write_timeout(10);
  server->set_payload_max_length(MAX_BODY_BYTES);
  // Headers and body leave in separate writes: without this every small reply would wait for
  // the client's delayed acknowledgement (tens of milliseconds) on a kept-alive connection.
  server->set_tcp_nodelay(true);
  // The toolkit's default asks for SO_REUSEPORT, with which a second engine would bind a port
  // that one already serves and share its connections. Only SO_REUSEADDR here.
  server->set_socket_options([listening](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listening->store(sock);
  });

  // Checks run before the body is read: a refused request is never read further.
  server->set_pre_routing_handler([cors, filter](const httplib::Request& req, httplib::Response& res) {
    if (!is_local_host_header(last_header(req, "Host"))) {
      send(res, api::Reply::error(421, "unknown host: only 127.0.0.1, localhost and [::1] are served"));
      return httplib::Server::HandlerResponse::Handled;
    }
    const std::string origin = last_header(req, "Origin");
    if (req.method == "OPTIONS" && !origin.empty() && req.has_header("Access-Control-Request-Method")) {
      const std::string method = last_header(req, "Access-Control-Request-Method");
      const std::string headers = last_header(req, "Access-Control-Request-Headers");
      if (!cors->allowed(origin) || !is_allowed_method(method) || !lists_only_allowed_headers(headers)) {
        send(res, api::Reply::error(400, "CORS preflight refused"));
        return httplib::Server::HandlerResponse::Handled;
      }
      res.status = 200;
      res.set_header("Access-Control-Allow-Methods", ALLOWED_METHODS);
      res.set_header("Access-Control-Allow-Headers", ALLOWED_HEADERS);
      res.set_header("Access-Control-Max-Age", "600");
      res.set_content("OK", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.path == "/mcp" && !origin.empty() && !cors->allowed(origin)) {
      send(res, api::Reply::error(403, "origin not allowed"));
      return httplib::Server::HandlerResponse::Handled;
    }
    if (const auto denial = filter->check(req.remote_addr, req.path, pairs_of(req.headers))) {
      api::Reply reply = api::Reply::error(denial->status, denial->message);
      reply.headers.emplace_back("WWW-Authenticate", "Bearer");
      send(res, reply);
      return httplib::Server::HandlerResponse::Handled;
    }
    // A body announced over the cap is refused at once, before a byte of it is read.
    if (req.has_header("Content-Length")) {
      const std::string length = last_header(req, "Content-Length");
      const bool digits = !length.empty() && length.find_first_not_of("0123456789") == std::string::npos;
      if (digits && (length.size() > 18 || std::stoull(length) > MAX_BODY_BYTES)) {
        send(res, api::Reply::error(413, "request body too large"));
        res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  const auto route = [table](const httplib::Request& req, httplib::Response& res) { dispatch(*table, req, res); };
  server->Get(".*", route);
  server->Post(".*", route);
  server->Put(".*", route);
  server->Patch(".*", route);
  server->Delete(".*", route);
  server->Options(".*", route);

  // Errors the toolkit answers itself (a body too large, a request it cannot parse) get a JSON
  // body like every other reply.
  server->set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    const std::string message = res.status == 413 ? "request body too large" : fmt::format("HTTP {}", res.status);
    res.set_content(json_text(Json{{"error", message}}), "application/json");
    return httplib::Server::HandlerResponse::Handled;
  }));

  // No exception text ever reaches a reply: it may quote a memory. The log names its kind.
  server->set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
    std::string kind = "unknown";
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
      kind = error_kind(e);
    } catch (...) {
    }
    spdlog::error("Erreur interne sur {} {} ({})", req.method, req.path, kind);
    res.status = 500;
    res.headers.clear();
    res.set_content(json_text(Json{{"error", "internal server error"}}), "application/json");
  });

  server->set_post_routing_handler([cors](const httplib::Request& req, httplib::Response& res) {
    const std::string origin = last_header(req, "Origin");
    if (cors->allowed(origin) && !res.has_header("Access-Control-Allow-Origin")) {
      res.set_header("Access-Control-Allow-Origin", origin);
      res.set_header("Vary", "Origin");
    }
  });
  return server;
}

void run_http(std::string_view host, int port, std::function<void(int)> on_started, long long parent_pid) {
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
  const int bound = port == 0 ? server->bind_to_any_port("127.0.0.1")
                              : (server->bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound < 0)
    throw std::system_error(errno ? errno : EADDRINUSE, std::generic_category(),
                            fmt::format("impossible d'écouter sur 127.0.0.1:{}", port));

  std::atomic<bool> finished = false;
  std::atomic<bool> signalled = false;
  std::exception_ptr hook_error;
  std::thread hook([&] {
    ::pthread_setname_np(::pthread_self(), "olmex-serve-sig");
    try {
      // The port file appears only once the server accepts connections.
      while (!server->is_running() && !finished) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (server->is_running()) {
        const fs::path path = port_path();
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
    sigwait(&signals, &sig);
    if (sig == SIGUSR1) return;
    signalled = true;
    try {
      forget_port(bound);
    } catch (...) {
      hook_error = std::current_exception();
    }
    server->stop();
  });

  server->listen_after_bind();
  finished = true;
  if (!signalled) pthread_kill(hook.native_handle(), SIGUSR1);
  hook.join();
  forget_port(bound);
  if (hook_error) std::rethrow_exception(hook_error);
}

}  // namespace olmex::http
