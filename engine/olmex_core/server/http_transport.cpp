#include "olmex_core/server/http_transport.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <list>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/text.hpp"
#include "olmex_core/server/http_target.hpp"
#include "olmex_core/server/worker_pool.hpp"

namespace olmex::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// After a reply that closes the connection, what the client still sends is read and dropped
// for this long (or up to this much), so that closing never resets the connection before the
// client has read the reply.
constexpr std::chrono::milliseconds kDrainTime{2'000};
constexpr std::size_t kDrainBytes = 1u << 20;
// How long the accept loop rests when the process is out of file descriptors.
constexpr std::chrono::milliseconds kAcceptRest{50};
// Reply bytes handed to the socket per write on an I/O thread, so that a slow reader is timed
// per pause.
constexpr std::size_t kWriteChunk = 1u << 20;
// A streamed body goes out in chunks of about this size: what a reply holds at once while its
// producer runs.
constexpr std::size_t kStreamChunk = 64u << 10;

// Thrown through a body's producer when the client has gone or has not read for io_pause.
class ClientGone : public std::runtime_error {
 public:
  ClientGone() : std::runtime_error("the client stopped reading the reply") {}
};

class Connection;

// A header name or value as it may be written: no line breaks from a handler ever split a reply.
std::string header_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text)
    if (c != '\r' && c != '\n') out.push_back(c);
  return out;
}

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

api::Reply error_reply(int status, std::string_view message) { return api::Reply::error(status, message); }

}  // namespace

struct Server::State {
  State(App a, Limits l)
      : app(std::move(a)),
        limits(l),
        loops(event_loops(l.io_threads)),
        acceptor(loops.front()->get_executor()),
        accept_rest(acceptor.get_executor()),
        handlers(l.handler_threads, l.worker_idle, "olmex-http-work"),
        probes(l.probe_threads, l.worker_idle, "olmex-http-probe") {
    for (std::size_t i = 1; i < loops.size(); ++i) idle_loops.push_back(asio::make_work_guard(*loops[i]));
  }

  // One event loop per I/O thread, each run by that thread alone: a connection stays on one
  // loop, so its steps need no lock and never wake another I/O thread.
  static std::vector<std::unique_ptr<asio::io_context>> event_loops(std::size_t count) {
    std::vector<std::unique_ptr<asio::io_context>> made;
    for (std::size_t i = 0; i < std::max<std::size_t>(1, count); ++i)
      made.push_back(std::make_unique<asio::io_context>(1));
    return made;
  }

  // The loop of the next connection, in turn.
  asio::io_context& next_loop() { return *loops[accepted++ % loops.size()]; }

  void accept();
  void forget(std::list<std::weak_ptr<Connection>>::iterator entry);

  const App app;
  const Limits limits;
  // Declared before the loops, so that they outlive them: a loop destroyed with handlers still
  // queued (a stop before run drained it) destroys the connections those handlers hold, and a
  // connection's destructor takes itself out of this list and count.
  std::atomic<std::size_t> open{0};
  std::mutex connections_mutex;  // guards connections
  std::list<std::weak_ptr<Connection>> connections;
  std::vector<std::unique_ptr<asio::io_context>> loops;  // the first also runs the acceptor
  // Keep the loops that have no connection yet running until stop.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> idle_loops;
  std::size_t accepted = 0;  // on the acceptor's loop
  tcp::acceptor acceptor;
  asio::steady_timer accept_rest;
  WorkerPool handlers;
  WorkerPool probes;
  std::atomic<bool> stopping{false};
  std::atomic<bool> running{false};
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `state` outlives every connection: run returns only once all have ended.
  Connection(Server::State* state, tcp::socket socket)
      : state_(state), socket_(std::move(socket)), timer_(socket_.get_executor()) {}
  ~Connection() {
    state_->forget(entry_);
    --state_->open;
  }

  void start(std::list<std::weak_ptr<Connection>>::iterator entry) {
    entry_ = entry;
    error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    const auto endpoint = socket_.remote_endpoint(ignored);
    if (!ignored) peer_ = endpoint.address().to_string();
    wait_request();
  }

  asio::any_io_executor executor() { return socket_.get_executor(); }

  // From stop: a connection between requests or reading a head closes now; one whose request
  // is being read or served finishes it and closes after its reply.
  void close_if_idle() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (self->step_ == Step::waiting || self->step_ == Step::head) self->close();
    });
  }

 private:
  enum class Step { waiting, head, body, handling, writing, draining, closed };

  // ---- one deadline at a time. The timer wakes at or before it and is started again only when a
  // deadline comes earlier than the wake already set, so that a request on a busy connection
  // changes no timer; a late wake finds the deadline moved on and sleeps again.
  using Clock = std::chrono::steady_clock;

  void arm(std::chrono::milliseconds after) {
    timed_out_ = false;
    deadline_ = Clock::now() + after;
    if (!timer_waiting_ || timer_.expiry() > deadline_) wake_at(deadline_);
  }
  void disarm() { deadline_ = Clock::time_point::max(); }

  void wake_at(Clock::time_point at) {
    const unsigned wait = ++timer_wait_;
    timer_waiting_ = true;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), wait](const error_code& ec) {
      if (wait != self->timer_wait_) return;  // replaced by an earlier wake
      self->timer_waiting_ = false;
      if (ec || self->deadline_ == Clock::time_point::max()) return;
      if (Clock::now() < self->deadline_) return self->wake_at(self->deadline_);
      self->timed_out_ = true;
      error_code ignored;
      self->socket_.cancel(ignored);
    });
  }

  // ---- between requests
  void wait_request() {
    step_ = Step::waiting;
    if (state_->stopping) return close();
    if (buffer_.size() > 0) return read_head();  // the next request has already arrived
    arm(state_->limits.keep_alive);
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
      self->disarm();
      if (ec || self->step_ != Step::waiting) return self->close();
      self->read_head();
    });
  }

  // ---- the head: complete within head_time of its first byte, at most head_bytes
  void read_head() {
    step_ = Step::head;
    arm(state_->limits.head_time);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(state_->limits.head_bytes));
    parser_->body_limit(boost::none);  // a declared length is judged after the screen
    bhttp::async_read_header(socket_, buffer_, *parser_,
                             [self = shared_from_this()](const error_code& ec, std::size_t) { self->on_head(ec); });
  }

  void on_head(const error_code& ec) {
    disarm();
    if (step_ != Step::head) return close();
    if (ec == bhttp::error::header_limit) return refuse(error_reply(431, "request head too large"));
    if (timed_out_) return refuse(error_reply(408, "request head not received in time"));
    if (ec == bhttp::error::end_of_stream || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset || ec == asio::error::eof)
      return close();
    if (ec) return refuse(error_reply(400, "malformed request"));

    const auto& message = parser_->get();
    head_ = api::Request{};
    const std::string_view method = view(message.method_string());
    is_head_method_ = method == "HEAD";
    head_.method = is_head_method_ ? "GET" : std::string(method);
    const std::string_view target = view(message.target());
    const auto mark = target.find('?');
    head_.path = percent_decode(target.substr(0, mark));
    if (mark != std::string_view::npos) {
      head_.raw_query = std::string(target.substr(mark + 1));
      head_.query = parse_query(head_.raw_query);
    }
    for (const auto& field : message)
      head_.headers.emplace_back(view(field.name_string()), view(field.value()));
    head_.peer = peer_;
    keep_alive_ = message.keep_alive();
    chunked_ok_ = message.version() >= 11;

    std::optional<api::Reply> answer;
    try {
      answer = state_->app.screen(head_);
    } catch (const std::exception& e) {
      answer = internal_error(e);
    }
    if (answer) {
      state_->app.finish(head_, *answer);
      const bool close_after = answer->status >= 400 || !parser_->is_done();
      return respond(std::move(*answer), close_after);
    }
    if (const auto length = parser_->content_length(); length && *length > state_->limits.body_bytes)
      return refuse_with_head(error_reply(413, "request body too large"));
    parser_->body_limit(state_->limits.body_bytes);  // counts a chunked body as it arrives
    if (!parser_->is_done() && text::ascii_lower(view(message[bhttp::field::expect])) == "100-continue") {
      step_ = Step::body;
      arm(state_->limits.io_pause);
      asio::async_write(socket_, asio::buffer(kContinue),
                        [self = shared_from_this()](const error_code& e, std::size_t) {
                          self->disarm();
                          if (e) return self->close();
                          self->read_body();
                        });
      return;
    }
    read_body();
  }

  // ---- the body: at most body_bytes, no pause longer than io_pause
  void read_body() {
    step_ = Step::body;
    if (parser_->is_done()) return hand_over();
    arm(state_->limits.io_pause);
    bhttp::async_read_some(socket_, buffer_, *parser_, [self = shared_from_this()](const error_code& ec, std::size_t) {
      self->disarm();
      if (ec == bhttp::error::body_limit) return self->refuse_with_head(error_reply(413, "request body too large"));
      if (self->timed_out_) return self->refuse_with_head(error_reply(408, "request body not received in time"));
      if (ec) return self->close();
      self->read_body();
    });
  }

  // ---- the handler, on a worker, which also sends its reply: the client is answered without a
  // hop back to an I/O thread. The worker only writes what the socket takes at once; the rest of
  // a large reply, and whatever comes next on the connection, goes on on its I/O thread.
  void hand_over() {
    step_ = Step::handling;
    head_.body = std::move(parser_->get().body());
    parser_.reset();
    const bool probe = state_->app.is_probe(head_);
    auto job = [self = shared_from_this(), request = std::move(head_),
                guard = asio::make_work_guard(socket_.get_executor())]() mutable {
      api::Reply reply;
      try {
        reply = self->state_->app.serve(request);
        if (reply.stream && !self->chunked_ok_) gather(reply);
      } catch (const std::exception& e) {
        spdlog::error("Erreur interne sur {} {} ({})", request.method, request.path, error_kind(e));
        reply = error_reply(500, "internal server error");
      } catch (...) {
        spdlog::error("Erreur interne sur {} {} (unknown)", request.method, request.path);
        reply = error_reply(500, "internal server error");
      }
      self->state_->app.finish(request, reply);
      // While the request is in a handler nothing on the I/O thread touches the socket or the
      // reply, so this thread may write them; the post hands them back.
      const bool close_after = !self->keep_alive_ || self->state_->stopping ||
                               self->served_ + 1 >= self->state_->limits.keep_alive_requests;
      bool sent;
      if (reply.stream && !self->is_head_method_) {
        sent = self->send_streamed(request, std::move(reply), close_after);
      } else {
        self->compose(std::move(reply), close_after);
        sent = self->send_now();
      }
      if (self->written_ == self->reply_size()) self->release_reply();  // freed where it was made
      asio::post(guard.get_executor(), [self, sent] {
        if (!sent) return self->close();
        self->step_ = Step::writing;
        self->write_some();
      });
      // The connection goes before the guard: once the guard is gone the server may end, and
      // with it the state that a connection's end still touches.
      self.reset();
      guard.reset();
    };
    (probe ? state_->probes : state_->handlers).post(std::move(job));
  }

  api::Reply internal_error(const std::exception& e) {
    spdlog::error("Erreur interne sur {} {} ({})", head_.method, head_.path, error_kind(e));
    return error_reply(500, "internal server error");
  }

  // A refusal before the head could be read: no headers of the app, the connection closes.
  void refuse(api::Reply reply) {
    is_head_method_ = false;
    respond(std::move(reply), true);
  }
  // A refusal once the head is known: the app's headers, the connection closes.
  void refuse_with_head(api::Reply reply) {
    state_->app.finish(head_, reply);
    respond(std::move(reply), true);
  }

  // ---- the reply
  void respond(api::Reply reply, bool close_after) {
    step_ = Step::writing;
    compose(std::move(reply), close_after);
    write_some();
  }

  // The reply's head as it goes out, and its body beside it, never copied into one text.
  void compose(api::Reply reply, bool close_after) {
    close_after_ = close_after;
    const auto status = static_cast<unsigned>(reply.status);
    head_out_ = fmt::format("HTTP/1.1 {} {}\r\n", status, view(bhttp::obsolete_reason(bhttp::int_to_status(status))));
    for (const auto& [name, value] : reply.headers) head_out_ += header_safe(name) + ": " + header_safe(value) + "\r\n";
    if (!reply.content_type.empty()) head_out_ += "Content-Type: " + header_safe(reply.content_type) + "\r\n";
    if (reply.stream)
      head_out_ += "Transfer-Encoding: chunked\r\n";
    else
      head_out_ += fmt::format("Content-Length: {}\r\n", reply.body.size());
    if (close_after)
      head_out_ += "Connection: close\r\n";
    else
      head_out_ += fmt::format("Keep-Alive: timeout={}, max={}\r\n", state_->limits.keep_alive.count() / 1000,
                               state_->limits.keep_alive_requests);
    head_out_ += "\r\n";
    body_out_ = is_head_method_ ? std::string() : std::move(reply.body);
    written_ = 0;
  }

  std::size_t reply_size() const { return head_out_.size() + body_out_.size(); }

  // Once the reply is sent: nothing is left to write.
  void release_reply() {
    head_out_ = std::string();
    body_out_ = std::string();
    written_ = 0;
  }

  // The reply's bytes not yet sent, head first, at most `most` of them.
  std::array<asio::const_buffer, 2> unsent(std::size_t most) const {
    std::array<asio::const_buffer, 2> parts;
    std::size_t skip = written_;
    std::size_t filled = 0;
    for (const std::string* part : {&head_out_, &body_out_}) {
      if (skip >= part->size()) {
        skip -= part->size();
        continue;
      }
      const std::size_t size = std::min(part->size() - skip, most);
      parts[filled++] = asio::buffer(part->data() + skip, size);
      most -= size;
      skip = 0;
    }
    return parts;
  }

  // Writes what the socket takes without waiting; false when the client has gone.
  bool send_now() {
    while (written_ < reply_size()) {
      std::array<iovec, 2> vectors{};
      const auto parts = unsent(reply_size());
      for (std::size_t i = 0; i < parts.size(); ++i)
        vectors[i] = {const_cast<void*>(parts[i].data()), parts[i].size()};
      msghdr message{};
      message.msg_iov = vectors.data();
      message.msg_iovlen = vectors.size();
      const ssize_t n = ::sendmsg(socket_.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;  // the rest waits for the socket
      }
      written_ += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Waits for the socket, at most io_pause at a time, until the whole reply has left; false when
  // the client has gone or stopped reading. On the handler's thread only.
  bool send_waiting() {
    for (;;) {
      if (!send_now()) return false;
      if (written_ == reply_size()) return true;
      pollfd ready{socket_.native_handle(), POLLOUT, 0};
      int n;
      do n = ::poll(&ready, 1, static_cast<int>(state_->limits.io_pause.count()));
      while (n < 0 && errno == EINTR);
      if (n <= 0 || (ready.revents & (POLLERR | POLLHUP)) != 0) return false;
    }
  }

  // A streamed body for a client that cannot take chunks (HTTP/1.0): produced whole first.
  static void gather(api::Reply& reply) {
    std::string body;
    reply.stream([&body](std::string_view piece) { body += piece; });
    reply.body = std::move(body);
    reply.stream = {};
  }

  // Sends a streamed reply from the handler's thread while its producer runs: the head goes
  // with the first chunk, each chunk once about kStreamChunk has gathered, so that the
  // producer waits while the client reads. True when the whole reply has left. A producer that
  // fails before the first chunk is answered 500; after it, false, and the connection closes
  // without the body's last chunk, so that no client takes a cut body for a whole one.
  bool send_streamed(const api::Request& request, api::Reply reply, bool close_after) {
    const api::BodyStream stream = reply.stream;
    compose(std::move(reply), close_after);
    bool started = false;
    // The chunk's size line goes after what is left of the head; the data and its line end
    // are the body part.
    const auto send_chunk = [&](bool last) {
      if (!body_out_.empty()) {
        head_out_ += fmt::format("{:x}\r\n", body_out_.size());
        body_out_ += "\r\n";
      }
      if (last) body_out_ += "0\r\n\r\n";
      started = true;
      if (!send_waiting()) throw ClientGone();
      head_out_.clear();
      body_out_.clear();
      written_ = 0;
    };
    try {
      stream([&](std::string_view piece) {
        body_out_ += piece;
        if (body_out_.size() >= kStreamChunk) send_chunk(false);
      });
      send_chunk(true);
      return true;
    } catch (const ClientGone&) {
      return false;
    } catch (const std::exception& e) {
      return fail_stream(request, error_kind(e), started, close_after);
    } catch (...) {
      return fail_stream(request, "unknown", started, close_after);
    }
  }

  // After a producer's error: the 500 reply when nothing has left yet (false when the client
  // has gone), else false.
  bool fail_stream(const api::Request& request, std::string_view kind, bool started, bool close_after) {
    spdlog::error("Erreur interne sur {} {} ({})", request.method, request.path, kind);
    if (started) return false;
    api::Reply failed = error_reply(500, "internal server error");
    state_->app.finish(request, failed);
    compose(std::move(failed), close_after);
    return send_now();
  }

  void write_some() {
    if (written_ == reply_size()) return on_written();
    arm(state_->limits.io_pause);
    asio::async_write(socket_, unsent(kWriteChunk), [self = shared_from_this()](const error_code& ec, std::size_t n) {
      self->disarm();
      if (ec) return self->close();
      self->written_ += n;
      self->write_some();
    });
  }

  void on_written() {
    release_reply();
    ++served_;
    if (close_after_ || state_->stopping) return drain();
    wait_request();
  }

  // ---- closing: send nothing more, drop what still comes for a moment, then close
  void drain() {
    step_ = Step::draining;
    buffer_.clear();
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    arm(kDrainTime);
    drain_some();
  }
  void drain_some() {
    socket_.async_read_some(asio::buffer(drop_), [self = shared_from_this()](const error_code& ec, std::size_t n) {
      self->dropped_ += n;
      if (ec || self->dropped_ >= kDrainBytes) return self->close();
      self->drain_some();
    });
  }

  void close() {
    step_ = Step::closed;
    disarm();
    timer_.cancel();  // a pending wake would keep the connection for its time
    error_code ignored;
    socket_.close(ignored);
  }

  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

  Server::State* const state_;
  tcp::socket socket_;  // on this connection's event loop, as the timer
  asio::steady_timer timer_;
  std::list<std::weak_ptr<Connection>>::iterator entry_;
  std::string peer_;
  Step step_ = Step::waiting;
  Clock::time_point deadline_ = Clock::time_point::max();  // none
  unsigned timer_wait_ = 0;  // the latest wait started on timer_
  bool timer_waiting_ = false;
  bool timed_out_ = false;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  api::Request head_;
  bool is_head_method_ = false;
  bool keep_alive_ = true;
  bool chunked_ok_ = true;  // the client speaks HTTP/1.1 or later
  std::size_t served_ = 0;
  bool close_after_ = false;
  std::string head_out_;
  std::string body_out_;
  std::size_t written_ = 0;  // of head_out_ then body_out_
  std::array<char, 4096> drop_{};
  std::size_t dropped_ = 0;
};

}  // namespace

void Server::State::accept() {
  acceptor.async_accept(next_loop(), [this](const error_code& ec, tcp::socket socket) {
    if (stopping || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or memory: rest a moment rather than spin; other errors concern one
      // connection only.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_memory || ec == asio::error::no_buffer_space) {
        accept_rest.expires_after(kAcceptRest);
        accept_rest.async_wait([this](const error_code&) { accept(); });
        return;
      }
      return accept();
    }
    if (open.load() >= limits.connections) {
      error_code ignored;
      socket.close(ignored);  // over the limit: closed at once
      return accept();
    }
    ++open;
    auto connection = std::make_shared<Connection>(this, std::move(socket));
    std::list<std::weak_ptr<Connection>>::iterator entry;
    {
      std::lock_guard lock(connections_mutex);
      entry = connections.insert(connections.end(), connection);
    }
    asio::post(connection->executor(), [connection, entry] { connection->start(entry); });
    accept();
  });
}

void Server::State::forget(std::list<std::weak_ptr<Connection>>::iterator entry) {
  std::lock_guard lock(connections_mutex);
  connections.erase(entry);
}

Server::Server(App app, Limits limits) : state_(std::make_unique<State>(std::move(app), limits)) {}

Server::~Server() { stop(); }

int Server::bind(int port) {
  // Every connection holds a descriptor: the soft limit goes up to what the connection limit
  // needs, within the hard limit.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    const rlim_t wanted = static_cast<rlim_t>(state_->limits.connections) + 1024;
    if (files.rlim_cur < wanted) {
      files.rlim_cur = files.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, files.rlim_max);
      ::setrlimit(RLIMIT_NOFILE, &files);
    }
  }
  try {
    auto& acceptor = state_->acceptor;
    acceptor.open(tcp::v4());
    // SO_REUSEADDR only: with SO_REUSEPORT a second engine could bind a port that one already
    // serves and share its connections.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
    // The largest backlog: a burst of connections (the dashboard opening, a client's parallel MCP
    // calls) must never have the kernel drop SYNs, retried a second later, past the probe's time.
    acceptor.listen(asio::socket_base::max_listen_connections);
    return acceptor.local_endpoint().port();
  } catch (const boost::system::system_error& e) {
    error_code ignored;
    state_->acceptor.close(ignored);
    throw std::system_error(e.code().value(), std::generic_category(),
                            fmt::format("impossible d'écouter sur 127.0.0.1:{}", port));
  }
}

void Server::run() {
  auto& state = *state_;
  if (state.stopping) return;
  state.running = true;
  asio::post(state.acceptor.get_executor(), [&state] { state.accept(); });
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < state.loops.size(); ++i)
    threads.emplace_back([loop = state.loops[i].get()] {
      ::pthread_setname_np(::pthread_self(), "olmex-http-io");
      loop->run();
    });
  state.loops.front()->run();
  for (auto& thread : threads) thread.join();
  state.running = false;
}

void Server::stop() {
  auto& state = *state_;
  if (state.stopping.exchange(true)) return;
  // Run on the acceptor's loop once run is serving; dropped with the loop otherwise.
  asio::post(state.acceptor.get_executor(), [state = state_.get()] {
    error_code ignored;
    state->acceptor.close(ignored);
    state->accept_rest.cancel();
    state->idle_loops.clear();  // each loop now ends with its last connection
    std::vector<std::shared_ptr<Connection>> live;
    {
      std::lock_guard lock(state->connections_mutex);
      for (const auto& weak : state->connections)
        if (auto connection = weak.lock()) live.push_back(std::move(connection));
    }
    for (const auto& connection : live) connection->close_if_idle();
  });
}

bool Server::is_running() const { return state_->running; }

std::size_t Server::connections() const { return state_->open; }

}  // namespace olmex::http
