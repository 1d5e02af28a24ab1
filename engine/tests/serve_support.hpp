#pragma once
// A real `olmex-core serve` on 127.0.0.1 with a temporary data folder, for tests that speak HTTP
// to it, and the tiny embedding model installed where the engine looks for it.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "core_process.hpp"
#include "olmex_core/base/json_text.hpp"
#include "test_support.hpp"

namespace olmex::testing {

// Copies the build's tiny model into `home` as the engine's default model.
void install_test_model(const std::filesystem::path& home);

class Serve {
 public:
  // Starts serve with `args` after "serve" and waits (up to 30 s) for its port file.
  explicit Serve(const std::filesystem::path& home, std::vector<std::string> args = {"--port", "0"},
                 EnvChanges env = {});
  ~Serve();

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  CoreProcess& process() { return *process_; }
  // What the engine wrote on standard error so far.
  std::string log() const { return slurp(log_); }

  // A client with the bearer token (or none).
  std::unique_ptr<httplib::Client> client(bool with_token = true) const;

  // Requests with the token; the body parsed as JSON (null when empty or not JSON).
  struct Answer {
    int status = 0;
    Json body;
    std::string text;
    httplib::Headers headers;
  };
  Answer get(const std::string& path) const;
  Answer post(const std::string& path, const std::string& body) const;
  Answer post(const std::string& path, const Json& body) const { return post(path, json_text(body)); }
  Answer del(const std::string& path) const;

 private:
  std::filesystem::path home_;
  std::filesystem::path log_;
  std::unique_ptr<CoreProcess> process_;
  int port_ = 0;
  std::string token_;
};

Serve::Answer answer_of(const httplib::Result& result);

// A bare TCP connection to 127.0.0.1:`port`, for requests no HTTP client would send: bytes as
// given, a head in pieces, a body after its reply.
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends `bytes` whole; false once the server has closed or reset the connection.
  bool send(std::string_view bytes);
  // The bytes received until one whole reply (head and Content-Length body) has arrived, the
  // server closed, or `timeout` passed.
  std::string reply(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Whether the server closes the connection within `timeout` with nothing more sent; bytes it
  // sends meanwhile land in `received` when given.
  bool closed_within(std::chrono::milliseconds timeout, std::string* received = nullptr);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string pending_;  // received beyond the last whole reply
};

}  // namespace olmex::testing
