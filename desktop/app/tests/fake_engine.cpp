// A stand-in for olmex-core serve in the shell's tests. FAKE_ENGINE_MODE picks its behaviour:
//   ok           serve /health and the control page's calls; stop on SIGTERM
//   exit_lines   write "a".."d" on four lines of standard error and exit at once
//   exit_lines_once  as exit_lines the first time in a data folder, then as ok
//   exit_silent  exit at once without output
//   no_port      run without ever writing the port file
//   bad_port     write "0", "abc" and "70000" into the port file, never a valid port
//   no_token     serve /health but never write the token file
//   ignore_term  as ok, but ignore SIGTERM
//   health_401   answer /health with 401
//   silent       accept connections and never answer
//   chatty       write 1 MiB on standard error before announcing the port, then as ok
// Every request of the page is appended to calls.log in OLMEX_HOME; the process id to pids.log;
// the descriptors it was started with (number and target) to fds.log.

#include <httplib.h>

#include "test_helpers.hpp"
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::string home;
std::mutex calls_mutex;
httplib::Server* running = nullptr;

void append(const std::string& file, const std::string& line) {
  std::lock_guard lock(calls_mutex);
  std::ofstream(home + "/" + file, std::ios::app) << line << "\n";
}

void write_file(const std::string& file, const std::string& content) {
  const std::string temp = home + "/" + file + ".tmp";
  std::ofstream(temp) << content;
  std::rename(temp.c_str(), (home + "/" + file).c_str());
}

// "<pid> <fd>=<target> ..." for every descriptor open at start, but the listing's own.
std::string open_descriptors() {
  std::string line = std::to_string(::getpid());
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return line + " unreadable";
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.' || std::stoi(entry->d_name) == own) continue;
    char target[4096] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    line += std::string(" ") + entry->d_name + "=" + (n > 0 ? std::string(target, n) : "?");
  }
  ::closedir(dir);
  return line;
}

void sleep_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

void cors(const httplib::Request& req, httplib::Response& res) {
  res.set_header("Access-Control-Allow-Origin", req.get_header_value("Origin").empty() ? "*" : req.get_header_value("Origin"));
  res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type");
  res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
}

}  // namespace

int main(int argc, char** argv) {
  const char* home_env = std::getenv("OLMEX_HOME");
  if (!home_env) {
    std::cerr << "OLMEX_HOME manquant\n";
    return 1;
  }
  home = home_env;
  const std::string descriptors = open_descriptors();
  append("fds.log", descriptors);
  const char* mode_env = std::getenv("FAKE_ENGINE_MODE");
  std::string mode = mode_env ? mode_env : "ok";
  std::string args;
  for (int i = 1; i < argc; ++i) args += std::string(i > 1 ? " " : "") + argv[i];
  append("pids.log", std::to_string(::getpid()) + " " + args);

  if (mode == "exit_lines_once") {
    const std::string marker = home + "/failed-once";
    if (std::ifstream(marker)) {
      mode = "ok";
    } else {
      std::ofstream(marker) << "1\n";
      mode = "exit_lines";
    }
  }
  if (mode == "exit_lines") {
    std::cerr << "a\nb\nc\nd\n";
    return 3;
  }
  if (mode == "exit_silent") return 1;
  if (mode == "no_port") sleep_forever();
  if (mode == "bad_port") {
    for (;;) {
      for (const char* text : {"0", "abc", "70000"}) {
        write_file("port", text);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  if (mode == "silent") {
    std::uint16_t port = 0;
    [[maybe_unused]] const int fd = olmex::desktop::testing::listen_on_loopback(&port);
    write_file("token", "fake-token\n");
    write_file("port", std::to_string(port));
    sleep_forever();
  }

  if (mode == "ignore_term") ::signal(SIGTERM, SIG_IGN);
  else ::signal(SIGTERM, +[](int) {
    if (running) running->stop();
  });
  if (mode == "chatty") {
    const std::string line(1023, 'x');
    for (int i = 0; i < 1024; ++i) std::cerr << line << "\n";
  }

  httplib::Server server;
  running = &server;
  server.Options(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) { cors(req, res); });
  server.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    res.status = mode == "health_401" ? 401 : 200;
    res.set_content(R"({"status": "ok"})", "application/json");
  });
  server.Get(R"(/api/.*)", [](const httplib::Request& req, httplib::Response& res) {
    cors(req, res);
    append("calls.log", "GET " + req.path + " auth=" + req.get_header_value("Authorization") +
                            " origin=" + req.get_header_value("Origin"));
    res.set_content("{}", "application/json");
  });
  server.Post(R"(/api/.*)", [](const httplib::Request& req, httplib::Response& res) {
    cors(req, res);
    append("calls.log", "POST " + req.path + " auth=" + req.get_header_value("Authorization") +
                            " body=" + req.body);
    res.set_content("{}", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "bind impossible\n";
    return 1;
  }
  if (mode != "no_token") write_file("token", "  fake-token-" + std::to_string(::getpid()) + "\n");
  write_file("port", std::to_string(port) + "\n");
  std::cerr << "fake engine listening on " << port << std::endl;
  server.listen_after_bind();
  std::cerr << "fake engine stopped" << std::endl;
  std::remove((home + "/port").c_str());
  return 0;
}
