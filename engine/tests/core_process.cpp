/*
 * Starts a program as a child process with posix_spawn, with a changed copy of the test's
 * environment. One-shot runs go through run_with_stderr, which feeds the input, gathers both
 * outputs until they close and only then reaps the child; the two public functions differ in what
 * they pass as standard error, a pipe or a pseudo-terminal. CoreProcess instead leaves the child
 * running and keeps its pid, and once wait() has reaped it, its status, which tells the destructor
 * that nothing is left to kill.
 */
#include "core_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace olmex::testing {

namespace {

std::vector<std::string> child_environment(const EnvChanges& changes) {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text(*entry);
    // Split at the first "=", so a value may hold more of them: "A=b=c" gives the name "A" and the
    // value "b=c".
    const auto eq = text.find('=');
    if (eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) env[name] = *value; else env.erase(name);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// Builds the null-terminated array posix_spawn expects for arguments and environment. The pointers
// lead into `texts`, which must stay alive and unchanged until the spawn is done.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// A death by signal gives -1, which no normal exit can give, as those lie in 0 to 255.
int decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// run_core with standard error on `err_write`, read back from `err_read` (both closed here).
CoreRun run_with_stderr(const std::vector<std::string>& args, const EnvChanges& env, const std::string& input,
                        const std::optional<std::filesystem::path>& cwd, const std::string& program,
                        int err_read, int err_write) {
  int in_pipe[2], out_pipe[2];
  const int err_pipe[2] = {err_read, err_write};
  // O_CLOEXEC closes the pipe ends in the child at exec, while the copies made by dup2 on 0, 1 and
  // 2 stay open. Without it the child would hold the write end of its own input and never see that
  // input end.
  if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // The actions run in the child before the program is started, so a relative `program` path is
  // looked up from `cwd`.
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
  std::vector<std::string> argv_texts{program};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  auto env_texts = child_environment(env);
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // posix_spawn returns the error number itself, so errno is not consulted. The child's ends were
  // closed above because a copy left open here would keep the outputs from ever reaching their
  // end.
  if (spawned != 0) throw std::runtime_error(std::string("spawn: ") + std::strerror(spawned));

  // Feed the input, then read both outputs until they close.
  ::signal(SIGPIPE, SIG_IGN);
  std::size_t fed = 0;
  while (fed < input.size()) {
    const ssize_t n = ::write(in_pipe[1], input.data() + fed, input.size() - fed);
    // A child that ends without reading all its input makes write fail with EPIPE, as SIGPIPE is
    // ignored; the rest of the input is dropped and the outputs are still collected.
    if (n <= 0) break;
    fed += static_cast<std::size_t>(n);
  }
  ::close(in_pipe[1]);
  CoreRun run;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  // Both outputs are served in one loop, so a child that fills one pipe is not left blocked while
  // the other is being read.
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up can come without POLLIN, so it leads to a read too; that read then reports the
      // end.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      // Zero is the end of a pipe, but a pseudo-terminal's master reports a closed slave as an
      // error (EIO), so both count as the end.
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll skips negative descriptors, which retires this slot while the other is still read.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = decode(status);
  return run;
}

}  // namespace

CoreRun run_core(const std::vector<std::string>& args, const EnvChanges& env, const std::string& input,
                 const std::optional<std::filesystem::path>& cwd, const std::string& program) {
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC)) throw std::runtime_error("pipe");
  // Both ends now belong to run_with_stderr, which closes them; they must not be used here
  // afterwards.
  return run_with_stderr(args, env, input, cwd, program, err_pipe[0], err_pipe[1]);
}

CoreRun run_core_on_terminal(const std::vector<std::string>& args, const EnvChanges& env,
                             const std::string& program) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
  // Raw: the bytes the engine writes arrive as they are, "\n" not turned into "\r\n".
  termios mode{};
  ::tcgetattr(slave, &mode);
  ::cfmakeraw(&mode);
  ::tcsetattr(slave, TCSANOW, &mode);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  // The master takes the place of the pipe's read end and the slave that of its write end. The
  // empty input makes the child see the end of its standard input at once.
  return run_with_stderr(args, env, "", std::nullopt, program, master, slave);
}

CoreProcess::CoreProcess(const std::vector<std::string>& args, const EnvChanges& env,
                         const std::filesystem::path& stderr_file, const std::string& program) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With no pipe to the test, a long-running child can neither wait for input nor block on output
  // nobody reads.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv_texts{program};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  auto env_texts = child_environment(env);
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);
  const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error(std::string("spawn: ") + std::strerror(spawned));
}

CoreProcess::~CoreProcess() {
  // A stored status means wait() has already reaped the child; its pid may then belong to another
  // process and must not be killed.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void CoreProcess::signal(int sig) const { ::kill(pid_, sig); }

std::optional<int> CoreProcess::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  eventually([&] {
    int status = 0;
    // WNOHANG returns 0 while the child still runs. The condition is tried before the deadline is
    // looked at, so even a timeout of 0 checks once.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = decode(status);
    return status_.has_value();
  }, timeout);
  return status_;
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace olmex::testing
