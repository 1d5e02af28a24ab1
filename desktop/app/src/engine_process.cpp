/*
 * Starts the engine as a child process, waits until it is ready, and later stops it. spawn_engine
 * goes through fixed stages: launch, port file, health check, token file; a stage that fails ends
 * the attempt with a message. Meanwhile a detached thread reads the child's standard error into an
 * EngineOutput, which spawn_engine switches to logging on success or to dropping on failure.
 * EngineChild::exit_status tells whether the child has been reaped, and its pid must not be
 * signalled after that.
 */
#include "engine_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace olmex::desktop {

namespace {

using Clock = std::chrono::steady_clock;

std::string system_error(int code) { return std::strerror(code); }

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// An empty file gives an empty text, not none; the callers treat both as not usable.
std::optional<std::string> read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// Splits a byte stream into lines ("\n" or "\r\n" endings removed). A line longer than
// kMaxLine is cut there, so one endless line never holds unbounded memory.
class LineSplitter {
 public:
  static constexpr std::size_t kMaxLine = 1 << 20;

  template <typename Emit>
  void feed(std::string_view bytes, Emit&& emit) {
    for (const char c : bytes) {
      if (c == '\n') {
        // An empty line is emitted too, so blank lines in the engine's output are kept.
        flush(emit);
      } else {
        pending_.push_back(c);
        // The cut comes at exactly kMaxLine bytes, and the rest of the line goes out as a further
        // line.
        if (pending_.size() >= kMaxLine) flush(emit);
      }
    }
  }

  template <typename Emit>
  void finish(Emit&& emit) {
    // Emits a last line that had no line ending; after a final "\n" nothing is pending and nothing
    // is added.
    if (!pending_.empty()) flush(emit);
  }

 private:
  template <typename Emit>
  void flush(Emit& emit) {
    if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    // Converted per line and not per read, since a multi-byte character can be split between two
    // reads and is whole again in pending_.
    emit(utf8_lossy(pending_));
    pending_.clear();
  }
  std::string pending_;
};

// Calls `emit` with every line read from `fd` until the end of the stream or a read error.
template <typename Emit>
void for_each_line(int fd, Emit&& emit) {
  LineSplitter splitter;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    splitter.feed(std::string_view(buffer, static_cast<std::size_t>(n)), emit);
  }
  splitter.finish(emit);
}

// What the engine writes on standard error, read from the moment it starts so that a chatty
// engine never blocks on a full pipe. While the start runs the lines are held (the newest
// kHeldBytes); once it has succeeded they and every later line go to the engine log; after a
// failed start they are dropped.
class EngineOutput : public std::enable_shared_from_this<EngineOutput> {
 public:
  static constexpr std::size_t kHeldBytes = 256 * 1024;

  explicit EngineOutput(fs::path log_path) : log_path_(std::move(log_path)) {}

  // Starts the reader thread on `fd`; false (and `fd` closed) when the thread cannot start.
  bool start(int fd) {
    try {
      // The thread is detached and owns a reference to this object, which therefore lives until
      // the stream ends, even after spawn_engine has returned. shared_from_this needs the object
      // to be held by a shared_ptr already.
      std::thread([self = shared_from_this(), fd] { self->run(fd); }).detach();
      return true;
    } catch (const std::system_error&) {
      ::close(fd);
      std::lock_guard lock(mutex_);
      // Without a reader no end of stream will be seen; setting the flag here spares held_at_end
      // its full wait.
      ended_ = true;
      return false;
    }
  }

  // The start succeeded: held lines and later ones go to the log.
  void keep() {
    // The lock is held for the whole flush, so the reader cannot log a newer line ahead of the
    // held ones.
    std::lock_guard lock(mutex_);
    mode_ = Mode::kLogging;
    for (const auto& line : held_) write_locked(line);
    held_.clear();
    held_bytes_ = 0;
  }

  // The start failed: everything is dropped.
  void drop() {
    std::lock_guard lock(mutex_);
    mode_ = Mode::kDropping;
    held_.clear();
    held_bytes_ = 0;
  }

  // The held lines once the stream has ended (or at `deadline`), oldest first.
  std::deque<std::string> held_at_end(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // The deadline is needed because a process started by the engine can inherit the pipe and keep
    // it open after the engine itself has ended.
    ended_cv_.wait_until(lock, deadline, [&] { return ended_; });
    return held_;
  }

 private:
  enum class Mode { kHolding, kLogging, kDropping };

  // Needs mutex_ held by the caller. The log is opened with the first line written, so a failed
  // start does not touch the log file.
  void write_locked(const std::string& line) {
    if (!log_) log_ = std::make_unique<EngineLog>(log_path_);
    log_->write_line(line);
  }

  void run(int fd) {
    pthread_setname_np(pthread_self(), "olmex-engine-lo");  // the kernel keeps 15 bytes
    for_each_line(fd, [&](std::string line) {
      std::lock_guard lock(mutex_);
      if (mode_ == Mode::kLogging) {
        write_locked(line);
      } else if (mode_ == Mode::kHolding) {
        held_bytes_ += line.size() + 1;
        held_.push_back(std::move(line));
        // The newest line stays even if it alone is over the limit. A line of 300000 bytes is
        // kept; when one of 10 bytes follows, the total is 300012, the long line goes and 11
        // remain.
        while (held_bytes_ > kHeldBytes && held_.size() > 1) {
          held_bytes_ -= held_.front().size() + 1;
          held_.pop_front();
        }
      }
    });
    ::close(fd);
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex and before the notification, so a waiter in held_at_end cannot miss
      // it.
      ended_ = true;
      log_.reset();
    }
    ended_cv_.notify_all();
  }

  const fs::path log_path_;
  std::mutex mutex_;  // guards every member below
  std::condition_variable ended_cv_;
  std::unique_ptr<EngineLog> log_;
  Mode mode_ = Mode::kHolding;
  std::deque<std::string> held_;
  std::size_t held_bytes_ = 0;
  bool ended_ = false;
};

// Exit status of the child without waiting: set in `child` when it has ended. False when the
// check itself failed.
bool poll_child(EngineChild& child, int* error) {
  // Success with exit_status still unset means that the child is running.
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(child.pid, &status, WNOHANG);
    if (r == child.pid) {
      // This is the raw wait status, not the exit code. From here on the child is reaped and the
      // kernel may give its pid to another process.
      child.exit_status = status;
      return true;
    }
    if (r == 0) return true;
    if (errno == EINTR) continue;
    *error = errno;
    return false;
  }
}

// Ties the spawn action list to a scope, so each return of spawn_engine frees it.
class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

// Accepts "+8080\n" as 8080. Five characters at most keep the value under 100000, so it cannot
// overflow before the range check; "00080" is 80, while "000080" is refused.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::string_view s = trim(text);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Joins the last three lines, newest first: "a\nb\nc\nd" ends the message with "d / c / b".
// Without any output the message ends after the colon.
std::string early_exit_message(std::string_view stderr_text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < stderr_text.size()) {
    auto end = stderr_text.find('\n', start);
    if (end == std::string_view::npos) end = stderr_text.size();
    std::string_view line = stderr_text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // After a final "\n" `start` equals the size and the loop ends, so no empty last line is
    // counted.
    start = end + 1;
  }
  std::string joined;
  for (std::size_t i = 0; i < 3 && i < lines.size(); ++i) {
    if (i) joined += " / ";
    joined += lines[lines.size() - 1 - i];
  }
  return "le moteur s'est arrêté au démarrage : " + joined;
}

// Returns the input unchanged exactly when it is valid UTF-8, which callers also use as a test by
// comparing the two.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // C0 and C1 could only begin overlong forms, and bytes above F4 lie beyond Unicode; they keep
    // len 0, as does a stray continuation byte.
    if (b >= 0xC2 && b <= 0xDF) len = 2, cp = b & 0x1F;
    else if (b >= 0xE0 && b <= 0xEF) len = 3, cp = b & 0x0F;
    else if (b >= 0xF0 && b <= 0xF4) len = 4, cp = b & 0x07;
    bool valid = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) valid = false;
      // Each continuation byte adds six bits: E2 82 AC goes from 2 to 130 to 8364, which is
      // U+20AC.
      cp = (cp << 6) | (c & 0x3F);
    }
    // Refuses overlong forms, surrogates and values above U+10FFFF. Two-byte forms need no such
    // test, because C2 as the lowest lead byte already gives 0x80.
    if (valid && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
                  (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
      valid = false;
    }
    if (valid) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // Replaces one byte and moves on by one, so a valid character right after a broken sequence
      // survives. The output can be three times as long as the input.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

Outcome<EngineRecord> spawn_engine(const fs::path& engine_file, const fs::path& data_dir,
                                   const EngineTiming& timing) {
  std::error_code ignored;
  // A port file left by an earlier run would otherwise be taken for this engine's answer in the
  // wait loop below.
  fs::remove(data_dir / "port", ignored);

  int pipe_fds[2];
  // Close-on-exec keeps the pipe out of other programs this process may start; one holding the
  // write end would delay the end of the stream.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return Outcome<EngineRecord>::failure("le moteur " + engine_file.string() +
                                          " n'a pas pu démarrer : " + system_error(errno));
  }

  const std::string engine = engine_file.string();
  const std::string parent_pid = std::to_string(::getpid());
  // Port 0 leaves the choice to the engine, which reports the real one in the port file.
  std::vector<std::string> args = {engine, "serve", "--port", "0", "--parent-pid", parent_pid};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  for (char** e = environ; e && *e; ++e) {
    // The inherited OLMEX_HOME is left out so that the child sees one value, the one added after
    // the loop. 11 is the length of the name with its '='.
    if (std::strncmp(*e, "OLMEX_HOME=", 11) != 0) env_storage.emplace_back(*e);
  }
  env_storage.push_back("OLMEX_HOME=" + data_dir.string());
  std::vector<char*> envp;
  // Pointers are taken once env_storage is complete; adding a string later could move the others
  // and leave these dangling.
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The actions run in the child in the order added. The pipe must become descriptor 2 before
  // everything from 3 up is closed, and the copy made by dup2 does not carry close-on-exec.
  FileActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), pipe_fds[1], 2);
  // The engine gets its three standard streams and nothing else, whatever a library of this
  // process left open without close-on-exec.
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

  pid_t pid = -1;
  const int spawn_error =
      ::posix_spawn(&pid, engine.c_str(), actions.get(), nullptr, argv.data(), envp.data());
  ::close(pipe_fds[1]);
  // posix_spawn returns its error number instead of setting errno. This process's write end is
  // already closed on both paths; if it stayed open, the reader would wait for an end that never
  // comes.
  if (spawn_error != 0) {
    ::close(pipe_fds[0]);
    return Outcome<EngineRecord>::failure("le moteur " + engine + " n'a pas pu démarrer : " +
                                          system_error(spawn_error));
  }

  EngineRecord record;
  record.child.pid = pid;
  auto output = std::make_shared<EngineOutput>(data_dir / "logs" / "engine.log");
  output->start(pipe_fds[0]);

  // For failures while the engine may still run: it is stopped first, and the message reports the
  // original cause, not a problem met while stopping.
  auto fail = [&](std::string message) {
    stop_engine(record.child, timing);
    output->drop();
    return Outcome<EngineRecord>::failure(std::move(message));
  };

  // A single deadline covers both the wait for the port and the health check, so a slow first
  // stage leaves less time for the second.
  const auto deadline = Clock::now() + timing.start_budget;
  for (;;) {
    if (const auto text = read_text_file(data_dir / "port")) {
      // Text that is no valid port counts as not written yet, and the loop reads again.
      if (const auto port = parse_port(*text)) {
        record.port = *port;
        break;
      }
    }
    int error = 0;
    if (!poll_child(record.child, &error) || record.child.exit_status) {
      // The engine has ended: its standard error closes; take what it said last.
      std::string text;
      for (const auto& line : output->held_at_end(Clock::now() + std::chrono::seconds(2))) {
        text += line;
        text += '\n';
      }
      if (!text.empty()) text.pop_back();
      output->drop();
      return Outcome<EngineRecord>::failure(early_exit_message(text));
    }
    if (Clock::now() >= deadline) {
      return fail("le moteur " + engine + " n'a pas annoncé son port en 20 s");
    }
    std::this_thread::sleep_for(timing.start_pause);
  }

  // The time left for the health check, used in its message: with a 20 s budget and a port found
  // after 3 s, the text says 17 s. It is zero when the deadline has passed.
  const auto left = deadline - Clock::now();
  const double budget_seconds =
      left > Clock::duration::zero() ? std::chrono::duration<double>(left).count() : 0.0;
  for (;;) {
    // Probed before the deadline is looked at, so there is at least one attempt even with no time
    // left.
    if (engine_healthy(record.port)) break;
    if (Clock::now() >= deadline) {
      return fail("le moteur Olmex n'a pas répondu sur le port " + std::to_string(record.port) +
                  " en " + std::to_string(std::llround(budget_seconds)) + " s");
    }
    std::this_thread::sleep_for(timing.start_pause);
  }

  // Read after the engine has answered. A missing file and one holding just white space fail in
  // the same way.
  const auto token_text = read_text_file(data_dir / "token");
  const std::string_view token = token_text ? trim(*token_text) : std::string_view();
  if (token.empty()) return fail("le moteur n'a pas écrit son jeton local");
  record.token = std::string(token);

  // Comes last, because until here a failure still has to drop the held lines.
  output->keep();
  return record;
}

// One probe: connect to the loopback address, ask for /health and look at the status line. Any
// error or timeout is just false, and spawn_engine tries again.
bool engine_healthy(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket starts non-blocking so that connecting can be limited to 200 ms by poll.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 200) != 1) return false;
    // poll also reports a socket as writable when the connection failed; SO_ERROR tells the two
    // apart.
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return false;
  }
  // Back to blocking mode, in which the 800 ms send and receive timeouts below take effect.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
  timeval timeout{0, 800000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

  static constexpr std::string_view kRequest =
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::size_t sent = 0;
  while (sent < kRequest.size()) {
    // Without MSG_NOSIGNAL, an engine that closes the connection early could end this whole
    // process with SIGPIPE.
    const ssize_t n = ::send(fd, kRequest.data() + sent, kRequest.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  std::string line;
  char c = 0;
  // Reads up to the first line break, as the status line is all that is needed; 4096 bytes bound a
  // reply without one.
  while (line.size() < 4096) {
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0) return false;
    if (n == 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  return utf8_lossy(line) == line && line.find(" 200") != std::string::npos;
}

// Asks with SIGTERM, polls during the grace period, then uses SIGKILL. None means that the child
// has been reaped and exit_status is set; a text means that this could not be confirmed.
std::optional<std::string> stop_engine(EngineChild& child, const EngineTiming& timing) {
  // A reaped child's pid may belong to another process by now, so no signal is sent.
  if (child.exit_status) return std::nullopt;
  ::kill(child.pid, SIGTERM);
  const auto deadline = Clock::now() + timing.stop_grace;
  while (Clock::now() < deadline) {
    int error = 0;
    if (!poll_child(child, &error)) return "état du moteur illisible : " + system_error(error);
    if (child.exit_status) return std::nullopt;
    std::this_thread::sleep_for(timing.stop_pause);
  }
  // The child is not reaped yet, so the pid is still its own even if it ended after the last poll.
  // SIGKILL cannot be caught, which is why the wait below may block.
  if (::kill(child.pid, SIGKILL) != 0) {
    return "le moteur n'a pas pu être arrêté : " + system_error(errno);
  }
  int status = 0;
  for (;;) {
    if (::waitpid(child.pid, &status, 0) == child.pid) break;
    if (errno != EINTR) return "le moteur ne s'est pas arrêté : " + system_error(errno);
  }
  child.exit_status = status;
  return std::nullopt;
}

EngineLog::EngineLog(fs::path path, std::size_t cap) : path_(std::move(path)), cap_(cap) {
  std::error_code ignored;
  fs::create_directories(path_.parent_path(), ignored);
  struct stat st{};
  // Counting starts at the size the file already has, so the cap also holds across restarts of the
  // application.
  count_ = ::stat(path_.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  // If opening fails, fd_ is negative and write_line does nothing; a missing log does not disturb
  // the engine.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

EngineLog::~EngineLog() {
  if (fd_ >= 0) ::close(fd_);
}

void EngineLog::write_line(std::string_view line) {
  if (fd_ < 0) return;
  // Checked before writing, so the file can pass the cap by one line before it is emptied and
  // started again.
  if (count_ >= cap_) {
    const int fresh = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_TRUNC | O_CLOEXEC);
    // If reopening fails, the old descriptor stays in use and lines are still appended there.
    if (fresh >= 0) {
      ::close(fd_);
      fd_ = fresh;
      count_ = 0;
    }
  }
  // Text and line break share one buffer, so they normally reach the file in a single write.
  std::string bytes(line);
  bytes.push_back('\n');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
  count_ += bytes.size();
}

// Blocks until the stream ends and takes over `fd`, which it closes; the caller must not use it
// afterwards.
void pump_engine_log(const fs::path& log_path, int fd, std::size_t cap) {
  EngineLog log(log_path, cap);
  for_each_line(fd, [&](const std::string& line) { log.write_line(line); });
  ::close(fd);
}

}  // namespace olmex::desktop
