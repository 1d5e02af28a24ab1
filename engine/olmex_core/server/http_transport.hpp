#pragma once
// The HTTP/1.1 transport of the local server: a few I/O threads serve every connection as an
// asynchronous state machine (wait for a request, read its head, screen it, read its body,
// answer, keep alive or close) with a limit on the head's size, on the time it takes to arrive,
// on the body's size and on the open connections. Handlers, which may block, run on a bounded
// worker pool, and the worker that ran one sends its reply as far as the socket takes it at once;
// a streamed reply (api::Reply::stream) that worker sends whole, in chunks as its producer writes
// them, the producer waiting while the client reads (no pause longer than io_pause). The health
// probe has a lane of its own so that no slow handler or slow client ever holds it. The
// transport knows no routes: the App it is given decides every answer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "olmex_core/server/api.hpp"

namespace olmex::http {

// Largest request head (request line and header lines): beyond it, 431 and the connection closes.
inline constexpr std::size_t MAX_HEAD_BYTES = 64u << 10;
// Largest request body, declared or chunked: an import of a large store with its vectors.
inline constexpr std::uint64_t MAX_BODY_BYTES = 256u << 20;
// Open connections at most; a further one is closed as soon as it is accepted.
inline constexpr std::size_t MAX_CONNECTIONS = 1024;
// Threads that run the connections' state machines, each its own event loop with its share of
// the connections; none of them ever blocks.
inline constexpr std::size_t IO_THREADS = 2;
// Threads that run handlers at most: every REST handler and MCP call but the health probe. Each
// connection has at most one request in a handler, so the jobs waiting for one of these threads
// are bounded by MAX_CONNECTIONS.
inline constexpr std::size_t HANDLER_THREADS = 64;
// Threads of the health probe's lane at most: as many as a busy client keeps probes in flight.
inline constexpr std::size_t PROBE_THREADS = 8;

// The limits and times of one server; the defaults are the engine's.
struct Limits {
  std::size_t head_bytes = MAX_HEAD_BYTES;
  // From the first byte of a request to the end of its head.
  std::chrono::milliseconds head_time{10'000};
  std::uint64_t body_bytes = MAX_BODY_BYTES;
  // Longest pause while a body arrives, or while a reply leaves.
  std::chrono::milliseconds io_pause{10'000};
  // How long a kept-alive connection waits for its next request; also told to the client.
  std::chrono::milliseconds keep_alive{2'000};
  std::size_t keep_alive_requests = 1000;
  std::size_t connections = MAX_CONNECTIONS;
  std::size_t io_threads = IO_THREADS;
  std::size_t handler_threads = HANDLER_THREADS;
  std::size_t probe_threads = PROBE_THREADS;
  // A handler thread without work for this long ends.
  std::chrono::milliseconds worker_idle{5'000};
};

// What the server does with each request. Every member must be set.
struct App {
  // Called on an I/O thread once a request's head is read, before any of its body; must not
  // block. A reply answers the request at once: when it is an error (status 400 or above) or the
  // request carries a body, the connection closes after it, so that no unread body is ever taken
  // for a request of its own. None lets the request go on.
  std::function<std::optional<api::Reply>(const api::Request& head)> screen;
  // Whether the request runs on the probe lane rather than on the handler pool.
  std::function<bool(const api::Request& head)> is_probe;
  // Called on a worker thread with the whole request, which it may fill in (its path
  // parameters); may block. An exception is logged by its kind and answered 500
  // {"error": "internal server error"}: its text never reaches the client.
  std::function<api::Reply(api::Request& request)> serve;
  // Called for every reply to a request whose head was read (screen's, the body limit's and
  // serve's), to add the headers every reply carries.
  std::function<void(const api::Request& head, api::Reply& reply)> finish;
};

// One server on 127.0.0.1. bind, then run on one thread; stop from any thread.
class Server {
 public:
  explicit Server(App app, Limits limits = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Binds 127.0.0.1:`port` (0: the system chooses) with SO_REUSEADDR and listens with the
  // system's largest backlog; the socket accepts connections from here on. Returns the bound
  // port. Throws std::system_error when the port cannot be bound.
  int bind(int port);

  // Serves until stop: returns once the listening socket is closed and every connection has
  // ended. Returns at once when stop came first.
  void run();

  // Stops accepting, closes the connections that wait for a request or are reading one, and
  // lets the requests in handlers end and their replies leave. Safe from any thread, idempotent.
  void stop();

  // True from the start of run until it returns.
  bool is_running() const;

  // Connections open at this moment.
  std::size_t connections() const;

  // What the connections share; defined with them.
  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace olmex::http
