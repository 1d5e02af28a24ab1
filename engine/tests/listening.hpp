#pragma once
// A test's own HTTP server, listening on a thread of its own.

#include <httplib.h>

#include <chrono>
#include <thread>

namespace olmex::testing {

// Runs `server` (already bound) on a new thread and returns that thread once the server
// accepts. A stop that came before its loop runs would be lost, and the thread would never end.
inline std::thread listen_in_background(httplib::Server& server) {
  std::thread listener([&server] { server.listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server.is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  return listener;
}

}  // namespace olmex::testing
