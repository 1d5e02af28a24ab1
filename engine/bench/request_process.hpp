#pragma once
// Another process that does something on request, for the benchmarks that measure what a write
// from elsewhere costs us: each request is a byte that ask() sends and the handler receives.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <thread>

namespace olmex::bench {

class RequestProcess {
 public:
  // Forks now: start it before the measured process loads anything, so that the two do not
  // share memory (no copy-on-write faults in the timings). `handle` runs in the child, on a
  // fresh thread (which inherits no connection of the parent's threads); an exception from it
  // ends the child, and the waiting ask() throws.
  explicit RequestProcess(const std::function<void(char)>& handle) {
    int requests[2], replies[2];
    if (::pipe(requests) != 0 || ::pipe(replies) != 0) throw std::runtime_error("pipe failed");
    child_ = ::fork();
    if (child_ < 0) throw std::runtime_error("fork failed");
    if (child_ == 0) {
      ::close(requests[1]);
      ::close(replies[0]);
      std::thread([&] {
        try {
          char byte = 0;
          while (::read(requests[0], &byte, 1) == 1) {
            handle(byte);
            byte = 'k';
            if (::write(replies[1], &byte, 1) != 1) return;
          }
        } catch (...) {
        }
      }).join();
      ::_exit(0);
    }
    ::close(requests[0]);
    ::close(replies[1]);
    request_ = requests[1];
    reply_ = replies[0];
  }
  ~RequestProcess() {
    ::close(request_);
    ::close(reply_);
    ::waitpid(child_, nullptr, 0);
  }
  RequestProcess(const RequestProcess&) = delete;
  RequestProcess& operator=(const RequestProcess&) = delete;

  // Sends `request` and waits until the handler has run it.
  void ask(char request) {
    char byte = request;
    if (::write(request_, &byte, 1) != 1 || ::read(reply_, &byte, 1) != 1 || byte != 'k') {
      throw std::runtime_error("the other process failed");
    }
  }

 private:
  pid_t child_ = -1;
  int request_ = -1;
  int reply_ = -1;
};

}  // namespace olmex::bench
