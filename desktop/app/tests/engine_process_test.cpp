/*
 * Starts, probes, logs and stops an engine through real child processes, pipes and loopback
 * sockets, and checks the text parsing and error messages around them. The fixture runs a fake
 * engine in a data folder of its own, with a behaviour chosen through the environment, and the
 * tests compare the returned record or error with what that process wrote to its logs. Checks of
 * engine.log after a stop poll, because the copy of standard error can end later than the process.
 * Other tests drive the health probe, the log file and the pipe pump without an engine.
 */
#include "engine_process.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <atomic>
#include <map>
#include <sstream>
#include <vector>

#include "test_helpers.hpp"

namespace olmex::desktop {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::read_all;
using testing::ScopedVariable;
using testing::TempFolder;
using testing::write_all;

const fs::path kFakeEngine = OLMEX_FAKE_ENGINE;

// Short waits so the failing starts end quickly.
EngineTiming quick() {
  EngineTiming t;
  t.start_budget = 1500ms;
  t.start_pause = 50ms;
  // EngineIgnoringTerminationIsKilled measures this same 400 ms, so the two values must change
  // together.
  t.stop_grace = 400ms;
  t.stop_pause = 20ms;
  return t;
}

// Signal 0 delivers nothing and only tests that the process exists. A child that has ended but has
// not been waited for still counts as existing, so false for a child also shows that it was
// reaped.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// The process ids the fake engine logged in complete lines ("<pid> <args>\n"), oldest first. A
// line still being written has no line break yet and is left out.
std::vector<pid_t> fake_pids(const fs::path& home) {
  const std::string log = read_all(home / "pids.log");
  std::vector<pid_t> pids;
  // The condition sets `end` before the body runs, and the search fails on an unfinished tail: "12
  // serve\n34 se" gives only 12. strtol stops at the space after the number.
  for (std::size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    pids.push_back(static_cast<pid_t>(std::strtol(log.c_str() + start, nullptr, 10)));
  }
  return pids;
}

// The id of the `nth` fake engine started in `home` (from 1), once its line is complete.
pid_t nth_fake_pid(const fs::path& home, std::size_t nth) {
  std::vector<pid_t> pids;
  const bool logged = eventually([&] {
    pids = fake_pids(home);
    return pids.size() >= nth;
  });
  // A fatal assertion cannot be used in a function that returns a value, so the failure is
  // recorded and 0 returned. Callers must test for 0 before alive(), since kill(0, 0) addresses
  // the caller's own process group and would succeed.
  if (!logged) ADD_FAILURE() << "fake engine " << nth << " never logged its pid";
  return logged ? pids[nth - 1] : 0;
}

TEST(ParsePort, ReadsOnlyValidNonZeroPorts) {
  // One plus sign and a final line break are accepted. 70000 is above the 16-bit limit of 65535,
  // and "000080" is refused although its value would fit.
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"8080", 8080},  {" +42\n", 42},   {"65535", 65535},      {"0", std::nullopt},
      {"abc", std::nullopt}, {"70000", std::nullopt}, {"", std::nullopt}, {"-1", std::nullopt},
      {"1 2", std::nullopt}, {"++1", std::nullopt}, {"000080", std::nullopt}};
  for (const auto& [text, port] : cases) EXPECT_EQ(parse_port(text), port) << "text: " << text;
}

TEST(EarlyExitMessage, NewestThreeLinesFirst) {
  EXPECT_EQ(early_exit_message("a\nb\nc\nd"), "le moteur s'est arrêté au démarrage : d / c / b");
  EXPECT_EQ(early_exit_message("only\r"), "le moteur s'est arrêté au démarrage : only");
  EXPECT_EQ(early_exit_message(""), "le moteur s'est arrêté au démarrage : ");
}

TEST(Utf8Lossy, ReplacesEveryBadSequence) {
  EXPECT_EQ(utf8_lossy("é ok"), "é ok");
  // The literal is split because a hex escape takes every hex digit that follows, and "b" is one.
  EXPECT_EQ(utf8_lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  // UTF-8 never allows A0 after ED, so the three bytes do not form one bad character: each is
  // replaced by its own U+FFFD.
  EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
  EXPECT_EQ(utf8_lossy("\xc3"), "\xEF\xBF\xBD");
}

class SpawnTest : public ::testing::Test {
 protected:
  Outcome<EngineRecord> spawn(const char* mode, const EngineTiming& timing = quick()) {
    // The child reads the mode from its inherited environment as it starts, so the variable has to
    // be set before the spawn and is not needed after it.
    ScopedVariable variable("FAKE_ENGINE_MODE", mode);
    return spawn_engine(kFakeEngine, home_.path(), timing);
  }
  TempFolder home_;
};

TEST_F(SpawnTest, HealthyEngineGivesPortTokenAndItsLog) {
  auto started = spawn("ok");
  ASSERT_TRUE(started.ok()) << started.error();
  EngineRecord& record = started.value();
  EXPECT_NE(record.port, 0);
  // The fake writes its token with two leading spaces and a line break, so this equality also
  // proves that the token is trimmed.
  EXPECT_EQ(record.token, "fake-token-" + std::to_string(record.child.pid));
  EXPECT_TRUE(engine_healthy(record.port));
  EXPECT_NE(read_all(home_.path() / "pids.log").find("serve --port 0 --parent-pid " + std::to_string(::getpid())),
            std::string::npos);
  EXPECT_FALSE(stop_engine(record.child));
  ASSERT_TRUE(record.child.exit_status);
  EXPECT_TRUE(WIFEXITED(*record.child.exit_status));  // it stopped on the termination signal
  // The engine's lines reach the log, without anything added.
  EXPECT_TRUE(eventually([&] {
    return read_all(home_.path() / "logs" / "engine.log").find("fake engine stopped\n") != std::string::npos;
  }));
  EXPECT_EQ(read_all(home_.path() / "logs" / "engine.log").rfind("fake engine listening on ", 0), 0u);
}

TEST_F(SpawnTest, EngineInheritsOnlyItsThreeStandardStreams) {
  // A descriptor this process left inheritable (as a lock file opened without close-on-exec
  // would be) never reaches the engine, nor does the read end of its standard-error pipe.
  const int leaked = ::open((home_.path() / "app.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(leaked, 0);
  // The descriptor must stay open across the spawn; closed any earlier, it could not be inherited
  // and the test would prove nothing.
  auto started = spawn("ok");
  ::close(leaked);
  ASSERT_TRUE(started.ok()) << started.error();
  stop_engine(started.value().child, quick());
  const std::string line = read_all(home_.path() / "fds.log");
  std::istringstream fields(line);
  std::string pid;
  fields >> pid;
  EXPECT_EQ(pid, std::to_string(started.value().child.pid));
  std::vector<std::string> descriptors;
  for (std::string field; fields >> field;) descriptors.push_back(field);
  ASSERT_EQ(descriptors.size(), 3u) << line;
  EXPECT_EQ(descriptors[0], "0=/dev/null");
  EXPECT_EQ(descriptors[1], "1=/dev/null");
  EXPECT_EQ(descriptors[2].rfind("2=pipe:[", 0), 0u) << line;
}

TEST_F(SpawnTest, EngineWritingMuchWhileStartingIsNotBlocked) {
  // The fake writes 1024 lines of 1024 bytes before it announces its port, more than a pipe holds
  // by default on Linux. If nobody read the pipe during the start, the engine would block in a
  // write and the budget would run out.
  auto started = spawn("chatty", [] { auto t = quick(); t.start_budget = 10s; return t; }());
  ASSERT_TRUE(started.ok()) << started.error();
  stop_engine(started.value().child, quick());
  EXPECT_TRUE(eventually([&] {
    return read_all(home_.path() / "logs" / "engine.log").find("fake engine stopped") != std::string::npos;
  }));
  // What it wrote while starting is held in a bounded buffer: the newest lines reach the log.
  const auto size = fs::file_size(home_.path() / "logs" / "engine.log");
  // Of the 1,048,576 bytes written, the upper bound shows that old lines were dropped and the
  // lower one that a large tail was kept.
  EXPECT_GT(size, 200000u);
  EXPECT_LT(size, 400000u);
}

TEST_F(SpawnTest, StartFailuresLeaveNoEngine) {
  struct Case {
    const char* mode;
    std::string message;  // a prefix of the error text
  };
  const std::vector<Case> cases = {
      {"exit_lines", "le moteur s'est arrêté au démarrage : d / c / b"},
      {"exit_silent", "le moteur s'est arrêté au démarrage : "},
      {"no_port", "le moteur " + kFakeEngine.string() + " n'a pas annoncé son port en 20 s"},
      {"bad_port", "le moteur " + kFakeEngine.string() + " n'a pas annoncé son port en 20 s"},
      {"no_token", "le moteur n'a pas écrit son jeton local"},
      {"health_401", "le moteur Olmex n'a pas répondu sur le port "},
      {"silent", "le moteur Olmex n'a pas répondu sur le port "},
  };
  // The cases share one data folder, so pids.log grows by one line per case and this count finds
  // the line of the latest engine.
  std::size_t started_engines = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // A port left by an earlier engine is never taken for the new one's.
    write_all(home_.path() / "port", "1");
    // If the old "1" were read in the no_port case, the start would go on to the health check and
    // fail with a different message.
    auto started = spawn(c.mode);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().substr(0, c.message.size()), c.message);
    if (std::string(c.mode) == "exit_lines" || std::string(c.mode) == "exit_silent") {
      // The message for exit_silent is itself the beginning of the one for exit_lines, so a prefix
      // match could not tell them apart.
      EXPECT_EQ(started.error(), c.message);
    }
    const pid_t pid = nth_fake_pid(home_.path(), ++started_engines);
    EXPECT_TRUE(pid > 0 && !alive(pid)) << pid;
  }
}

TEST_F(SpawnTest, HealthBudgetIsWhatRemainsOfTheStartBudget) {
  EngineTiming timing = quick();
  // The half second makes the rounding visible: 5.5 s reads 6, while a port that arrives after 100
  // ms leaves 5.4 s, which reads 5.
  timing.start_budget = 5500ms;  // room for a slow start on a busy machine
  auto started = spawn("health_401", timing);
  ASSERT_FALSE(started.ok());
  const std::string& error = started.error();
  const std::string refused = "le moteur Olmex n'a pas répondu sur le port ";
  ASSERT_EQ(error.substr(0, refused.size()), refused) << error;
  // The health wait's budget, rounded to whole seconds: the whole start budget would read 6 s;
  // what remained once the port came reads less.
  const auto budget_at = error.rfind(" en ");
  ASSERT_TRUE(budget_at != std::string::npos && error.ends_with(" s")) << error;
  // Skips the four characters of " en "; stoi then stops at the space before "s".
  EXPECT_LT(std::stoi(error.substr(budget_at + 4)), 6) << error;
}

TEST_F(SpawnTest, MissingEngineFileCannotStart) {
  const auto started = spawn_engine(home_.path() / "absent", home_.path(), quick());
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "le moteur " + (home_.path() / "absent").string() +
                                 " n'a pas pu démarrer : No such file or directory");
}

TEST_F(SpawnTest, EngineIgnoringTerminationIsKilled) {
  auto started = spawn("ignore_term");
  ASSERT_TRUE(started.ok()) << started.error();
  EngineChild& child = started.value().child;
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_FALSE(stop_engine(child, quick()));
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 400ms);
  ASSERT_TRUE(child.exit_status);
  EXPECT_TRUE(WIFSIGNALED(*child.exit_status));
  EXPECT_EQ(WTERMSIG(*child.exit_status), SIGKILL);
}

TEST(StopEngine, ChildAlreadyWaitedForGetsNoSignal) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  // The process is running, but the record already holds an exit status. Once a child has been
  // waited for, the system may give its id to another process, so stop_engine must go by the
  // status and not signal the id.
  EngineChild child{pid, 0};
  EXPECT_FALSE(stop_engine(child));
  EXPECT_TRUE(alive(pid));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// A listener on 127.0.0.1 that answers each connection with `reply` (nothing when empty).
class OneLineServer {
 public:
  explicit OneLineServer(std::string reply) : reply_(std::move(reply)) {
    // Listening starts before the thread does, so port() is valid and clients can connect as soon
    // as the constructor returns.
    fd_ = testing::listen_on_loopback(&port_);
    thread_ = std::thread([this] {
      // One connection is accepted, then the thread ends. If none came, the shutdown in the
      // destructor makes accept fail and the thread returns.
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char request[256];
      request_size_ = ::recv(client, request, sizeof request, 0);
      if (!reply_.empty()) ::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      else std::this_thread::sleep_for(1200ms);
      ::close(client);
    });
  }
  ~OneLineServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The thread must be finished before the descriptor is closed, as it may still be using it in
    // accept.
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  ssize_t request_size() const { return request_size_; }

 private:
  std::string reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<ssize_t> request_size_ = 0;
  std::thread thread_;
};

TEST(EngineHealthy, OnlyAStatus200FirstLineIsHealthy) {
  {
    OneLineServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(engine_healthy(server.port()));
    EXPECT_EQ(server.request_size(), 60);
  }
  {
    OneLineServer server("HTTP/1.1 401 Unauthorized\r\n\r\n");
    EXPECT_FALSE(engine_healthy(server.port()));
  }
  {
    // The line contains 200 and is still refused, so finding that number somewhere in it is not
    // enough.
    OneLineServer server("HTTP/1.1 2\xff 200\r\n\r\n");
    EXPECT_FALSE(engine_healthy(server.port()));
  }
  {
    OneLineServer server("");  // accepts and never answers
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_FALSE(engine_healthy(server.port()));
    // The server holds the connection for 1200 ms, so returning before 1100 ms means the probe
    // gave up by its own timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 1100ms);
  }
  std::uint16_t closed_port = 0;
  { OneLineServer server("x"); closed_port = server.port(); engine_healthy(closed_port); }
  EXPECT_FALSE(engine_healthy(closed_port));
}

TEST(EngineLog, EmptiesTheFileOnceTheCapIsReached) {
  TempFolder folder;
  const fs::path path = folder.path() / "logs" / "engine.log";
  fs::create_directories(path.parent_path());
  // The first write starts below the cap and is appended whole: 2,097,000 + 200 + 1 line break =
  // 2,097,201. The size is then past the cap, so the next write empties the file first. The count
  // includes what the file held when it was opened.
  write_all(path, std::string(2097000, 'o'));
  EngineLog log(path);
  ASSERT_TRUE(log.is_open());
  log.write_line(std::string(200, 'n'));
  EXPECT_EQ(log.count(), 2097201u);
  EXPECT_EQ(fs::file_size(path), 2097201u);
  log.write_line("next");
  EXPECT_EQ(read_all(path), "next\n");
  EXPECT_EQ(log.count(), 5u);
}

TEST(EngineLog, TwoCopiesAppendWithoutOverwritingEachOther) {
  // After a restart the old engine's copy and the new one's may write at the same time, each
  // through its own handle.
  TempFolder folder;
  const fs::path path = folder.path() / "logs" / "engine.log";
  EngineLog old_engine(path);
  EngineLog new_engine(path);
  // Both threads together write 4000 lines of 51 bytes, 204,000 in all, too little to reach the
  // cap and empty the file.
  auto write = [](EngineLog& log, char mark) {
    for (int i = 0; i < 2000; ++i) log.write_line(std::string(50, mark));
  };
  std::thread a(write, std::ref(old_engine), 'a');
  std::thread b(write, std::ref(new_engine), 'b');
  a.join();
  b.join();
  std::istringstream lines(read_all(path));
  std::map<std::string, int> seen;
  // A torn or mixed line would appear as an extra key in the map, and a lost one as a count below
  // 2000.
  for (std::string line; std::getline(lines, line);) ++seen[line];
  EXPECT_EQ(seen, (std::map<std::string, int>{{std::string(50, 'a'), 2000}, {std::string(50, 'b'), 2000}}));
}

TEST(PumpEngineLog, CopiesEveryLineAndRepairsBadBytes) {
  TempFolder folder;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string input = "a\r\nb\xff\nlast without end";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  const fs::path path = folder.path() / "logs" / "engine.log";
  // The write end is already closed, so the pump meets the end of the input and returns; otherwise
  // this call would wait forever.
  pump_engine_log(path, fds[0]);
  EXPECT_EQ(read_all(path), "a\nb\xEF\xBF\xBD\nlast without end\n");
  pump_engine_log(path, [] { int p[2]; ::pipe(p); ::write(p[1], "more\n", 5); ::close(p[1]); return p[0]; }());
  EXPECT_EQ(read_all(path), "a\nb\xEF\xBF\xBD\nlast without end\nmore\n");
}

}  // namespace
}  // namespace olmex::desktop
