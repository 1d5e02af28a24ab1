#pragma once
// A scripted stand-in for the hosted service's API on 127.0.0.1: every request is recorded and
// answered by the current script. For tests of the account routes and the relay, in process or
// through a real `serve` pointed at it with OLMEX_CLOUD_API.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "listening.hpp"
#include "olmex_core/base/json_text.hpp"

namespace olmex::testing {

// What the hosted service received.
struct Seen {
  std::string method, path, target, body;
  httplib::Headers headers;

  std::string header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? "" : found->second;
  }
  bool has(const std::string& name) const { return headers.find(name) != headers.end(); }
};

// A scripted stand-in for the hosted API on 127.0.0.1: every request is recorded and answered
// by the current script.
class FakeHosted {
 public:
  using Script = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakeHosted() {
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
      Script script;
      {
        std::lock_guard lock(mutex_);
        seen_.push_back({request.method, request.path, request.target, request.body, request.headers});
        script = script_;
      }
      if (script) script(request, response);
    };
    server_.set_payload_max_length(64 * 1024 * 1024);
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    server_.Patch(".*", handler);
    server_.Delete(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = listen_in_background(server_);
  }
  ~FakeHosted() {
    server_.stop();
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }

  void answer(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  // Answers every request with `status` and the JSON `body`.
  void answer(int status, const Json& body) {
    answer([status, text = json_text(body)](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      response.set_content(text, "application/json");
    });
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  Seen last() const {
    const auto all = seen();
    return all.empty() ? Seen{} : all.back();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;  // guards seen_ and script_
  std::vector<Seen> seen_;
  Script script_;
};

}  // namespace olmex::testing
