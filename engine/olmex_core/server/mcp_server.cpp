/*
 * Carries MCP frames between clients and a Server, over a pair of descriptors or one HTTP request
 * at a time. In the stream form one thread reads and splits lines, answers quick requests itself
 * and queues tool calls for the workers; all replies meet in one FrameWriter, which keeps frames
 * whole. Replies can therefore leave in a different order from the requests, and clients match
 * them by id. The HTTP form keeps no session and answers on the calling thread, using one server
 * shared by the whole process.
 */
#include "olmex_core/server/mcp_server.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <spdlog/spdlog.h>

#include "olmex_core/base/config.hpp"
#include "olmex_core/base/text.hpp"
#include "olmex_core/base/version.hpp"
#include "olmex_core/server/mcp_plan_tools.hpp"
#include "olmex_core/server/mcp_prompts.hpp"
#include "olmex_core/server/mcp_tools.hpp"
#include "olmex_core/storage/store.hpp"

namespace olmex::mcp {

namespace {

// Writes whole frames to one descriptor, one writer at a time. Once the reader of the other end
// has gone, later frames are dropped.
class FrameWriter {
 public:
  explicit FrameWriter(int fd) : fd_(fd) {}

  // The text is built before the lock is taken, and the lock is then held until the whole line is
  // out, so frames from the workers and the reader never mix.
  void write(const Json& message) {
    std::string line = frame_text(message);
    line += '\n';
    std::lock_guard lock(mutex_);
    if (broken_) return;
    std::size_t done = 0;
    while (done < line.size()) {
      // A pipe may take only part of the line, so the loop goes on from where the last write
      // stopped. A closed pipe shows up as an error here only if SIGPIPE is ignored, which
      // run_stdio sees to.
      const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        spdlog::warn("MCP : sortie standard fermée, réponses abandonnées");
        broken_ = true;
        return;
      }
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  const int fd_;
  std::mutex mutex_;  // guards the descriptor's writes and broken_
  bool broken_ = false;
};

// Worker threads that run queued jobs; `finish` runs every queued job, then joins. A worker idle
// for WORKER_IDLE gives its database connections back until its next job.
class Workers {
 public:
  // A configured count of zero or less still gives one thread; otherwise queued jobs would never
  // run.
  explicit Workers(long long count) {
    for (long long i = 0; i < std::max(1LL, count); ++i) threads_.emplace_back([this] { work(); });
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() { finish(); }

  void submit(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

  // Can be called twice, as happens when serve_stream calls it and the destructor follows: joined
  // threads are skipped. Nothing may be submitted afterwards, since no worker is left to run it.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        const auto has_work = [&] { return closing_ || !jobs_.empty(); };
        // False means that the idle time passed with no job and no closing. The connections are
        // given back with the mutex released so that submit is not held up, and the second wait
        // tests the condition again, so a job queued meanwhile is not missed.
        if (!ready_.wait_for(lock, WORKER_IDLE, has_work)) {
          lock.unlock();
          store::release_thread_connections();
          lock.lock();
          ready_.wait(lock, has_work);
        }
        // Reached with an empty queue only when closing, so jobs still queued at that point are
        // run before the threads leave.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs outside the lock so that other workers can take jobs. An exception leaving a job
      // would end the process.
      job();
    }
  }

  std::mutex mutex_;  // guards jobs_ and closing_
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

Json too_large_error() {
  return error_response(nullptr, INVALID_REQUEST,
                        "Invalid request: frame larger than " + std::to_string(MAX_FRAME_BYTES) +
                            " bytes refused");
}

// Header names are compared in lower case, so the name asked for must be given in lower case. The
// first match wins.
std::optional<std::string> header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (text::ascii_lower(key) == name) return value;
  }
  return std::nullopt;
}

HttpReply json_reply(int status, const Json& message) {
  return HttpReply{status, "application/json", frame_text(message)};
}

bool accepts_json(const std::optional<std::string>& accept) {
  if (!accept || text::trim(*accept).empty()) return true;
  const std::string wanted = text::ascii_lower(*accept);
  return wanted.find("application/json") != std::string::npos ||
         wanted.find("application/*") != std::string::npos ||
         wanted.find("*/*") != std::string::npos;
}

// Built on the first request; the language guarantees that concurrent first callers wait for a
// single construction.
const Server& http_server() {
  static const std::unique_ptr<Server> server = build_server();
  return *server;
}

}  // namespace

std::unique_ptr<Server> build_server() {
  auto server = std::make_unique<Server>(std::string(SERVER_NAME), kVersion, INSTRUCTIONS);
  server->set_conversion(convert_result);
  server->set_runner(run_tool);
  add_memory_tools(*server);
  add_plan_tools(*server);
  add_prompts(*server);
  // Must follow the tool registrations, as it changes only the tools already present.
  server->rewrite_input_schemas(strip_titles);
  return server;
}

// The session and the writer are declared before the workers, so they are destroyed after the
// worker threads have been joined; queued jobs hold references to both.
int serve_stream(const Server& server, int in_fd, int out_fd, const std::function<void()>& after_initialize) {
  Session session;
  bool initialized = false;
  FrameWriter writer(out_fd);
  Workers workers(config::current().MCP_TOOL_THREADS);

  std::string line;
  bool oversize = false;
  const auto finish_line = [&] {
    // An oversize line is answered once, when its end arrives; its content was already thrown
    // away.
    if (oversize) {
      writer.write(too_large_error());
      oversize = false;
      line.clear();
      return;
    }
    if (text::trim(line).empty()) {
      line.clear();
      return;
    }
    Parsed parsed = parse_frame(line);
    line.clear();
    if (parsed.error_response) {
      writer.write(*parsed.error_response);
      return;
    }
    if (Server::is_slow(*parsed.message)) {
      workers.submit([&server, &session, &writer, message = std::move(*parsed.message)] {
        if (auto reply = server.handle(message, session)) writer.write(*reply);
      });
      return;
    }
    // Compared as JSON: a frame's method may be of any type.
    const bool initialize = parsed.message->is_object() && parsed.message->contains("method") &&
                            parsed.message->at("method") == "initialize";
    if (auto reply = server.handle(*parsed.message, session)) writer.write(*reply);
    // Runs once at most, after the reply has been written, so the client does not wait for this
    // work; further input does, as it runs on the reading thread.
    if (initialize && !initialized && after_initialize) {
      initialized = true;
      after_initialize();
    }
  };

  std::vector<char> chunk(64 * 1024);
  // Kept across reads: with "a\r" at the end of one chunk and "\nb" at the start of the next, the
  // "\n" is still skipped and "a" is handled once.
  bool after_cr = false;  // a "\n" right after a "\r" ends nothing more
  for (;;) {
    const ssize_t n = ::read(in_fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      spdlog::error("MCP : lecture de l'entrée standard impossible ({})", std::strerror(errno));
      workers.finish();
      return 1;
    }
    if (n == 0) break;
    std::size_t start = 0;
    const auto size = static_cast<std::size_t>(n);
    while (start < size) {
      if (after_cr && chunk[start] == '\n') {
        ++start;
        after_cr = false;
        continue;
      }
      after_cr = false;
      const auto end = std::find_if(chunk.begin() + static_cast<std::ptrdiff_t>(start),
                                    chunk.begin() + n, [](char c) { return c == '\n' || c == '\r'; });
      const auto stop = static_cast<std::size_t>(end - chunk.begin());
      if (!oversize) {
        line.append(chunk.data() + start, stop - start);
        // Tested after each piece, so memory passes the limit by at most one chunk. A line of
        // exactly MAX_FRAME_BYTES is accepted. Once over, the rest of the line is skipped up to
        // its end.
        if (line.size() > MAX_FRAME_BYTES) {
          oversize = true;
          line.clear();
          line.shrink_to_fit();
        }
      }
      // No line end in what is left: the piece stays in the buffer and the next read continues it.
      if (stop == size) break;
      after_cr = chunk[stop] == '\r';
      finish_line();
      start = stop + 1;
    }
  }
  // The last line counts even when the input closes without a line break. The workers then finish
  // the queued calls, so their replies are still written.
  if (oversize || !line.empty()) finish_line();
  workers.finish();
  return 0;
}

int run_stdio(const std::function<void()>& after_initialize) {
  // Without this, writing to a client that has gone would kill the process before FrameWriter
  // could see the error.
  std::signal(SIGPIPE, SIG_IGN);
  const auto server = build_server();
  return serve_stream(*server, STDIN_FILENO, STDOUT_FILENO, after_initialize);
}

// Headers are tested before the body is parsed, and the size before parse_frame copies it. A
// missing MCP-Protocol-Version header is accepted; only an unsupported one is refused.
HttpReply handle_http(std::string_view method, std::string_view body, const HttpHeaders& headers) {
  if (method != "POST") {
    return json_reply(405, error_response(nullptr, -32000,
                                          "Method not allowed: this endpoint takes POST only "
                                          "(stateless, no event stream)"));
  }
  if (!accepts_json(header(headers, "accept"))) {
    return json_reply(406, error_response(nullptr, -32000,
                                          "Not acceptable: the client must accept application/json"));
  }
  const auto content_type = header(headers, "content-type");
  if (!content_type || text::ascii_lower(*content_type).find("application/json") == std::string::npos) {
    return json_reply(415, error_response(nullptr, -32000,
                                          "Unsupported media type: the body must be application/json"));
  }
  if (const auto version = header(headers, "mcp-protocol-version");
      version && !is_supported_version(text::trim(*version))) {
    return json_reply(400, error_response(nullptr, INVALID_REQUEST,
                                          "Bad request: unsupported MCP-Protocol-Version " + *version));
  }
  if (body.size() > MAX_FRAME_BYTES) return json_reply(413, too_large_error());
  Parsed parsed = parse_frame(body);
  if (parsed.error_response) return json_reply(400, *parsed.error_response);
  const Json& message = *parsed.message;
  if (!message.is_object()) {
    return json_reply(400, error_response(nullptr, INVALID_REQUEST,
                                          "Invalid request: one JSON-RPC message per request"));
  }
  Session session;  // stateless: the request's _meta alone may name the client
  const auto reply = http_server().handle(message, session);
  // A notification or a response has no reply, so only the status is sent back, with an empty
  // body.
  if (!reply) return HttpReply{202, "", ""};
  // A message that is no valid request is refused as a bad request; a request's own errors
  // (unknown method, bad params) are ordinary JSON-RPC answers.
  const bool refused = reply->contains("error") && reply->at("error").at("code") == INVALID_REQUEST;
  return json_reply(refused ? 400 : 200, *reply);
}

}  // namespace olmex::mcp
