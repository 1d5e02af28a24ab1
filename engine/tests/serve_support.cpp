#include "serve_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

namespace olmex::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void install_test_model(const fs::path& home) {
  const fs::path source = build_dir() / "test-model";
  const fs::path target = home / "models" / "e5-small";
  fs::create_directories(target);
  for (const char* file : {"model.onnx", "sentencepiece.bpe.model"})
    fs::copy_file(source / file, target / file, fs::copy_options::overwrite_existing);
}

Serve::Serve(const fs::path& home, std::vector<std::string> args, EnvChanges env) : home_(home) {
  log_ = home / "serve.log";
  env["OLMEX_HOME"] = home.string();
  args.insert(args.begin(), "serve");
  process_ = std::make_unique<CoreProcess>(args, env, log_);
  const bool up = eventually([&] {
    const std::string text = slurp(home / "port");
    if (text.empty() || text.back() != '\n') return false;
    port_ = std::stoi(text);
    return true;
  }, 30s);
  if (!up) throw std::runtime_error("serve did not start: " + slurp(log_));
  std::string token = slurp(home / "token");
  while (!token.empty() && (token.back() == '\n' || token.back() == ' ')) token.pop_back();
  token_ = token;
}

Serve::~Serve() {
  if (process_ && !process_->wait(0ms)) {
    process_->signal(SIGTERM);
    process_->wait(10s);
  }
}

std::unique_ptr<httplib::Client> Serve::client(bool with_token) const {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", port_);
  client->set_connection_timeout(5);
  client->set_read_timeout(30);
  if (with_token) client->set_bearer_token_auth(token_.c_str());
  return client;
}

Serve::Answer answer_of(const httplib::Result& result) {
  Serve::Answer answer;
  if (!result) return answer;
  answer.status = result->status;
  answer.text = result->body;
  answer.headers = result->headers;
  answer.body = Json::parse(result->body, nullptr, false);
  if (answer.body.is_discarded()) answer.body = nullptr;
  return answer;
}

Serve::Answer Serve::get(const std::string& path) const { return answer_of(client()->Get(path.c_str())); }

Serve::Answer Serve::post(const std::string& path, const std::string& body) const {
  return answer_of(client()->Post(path.c_str(), body, "application/json"));
}

Serve::Answer Serve::del(const std::string& path) const { return answer_of(client()->Delete(path.c_str())); }

RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "connect");
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

namespace {

// The length of the first whole reply in `bytes`, or 0 while it is incomplete.
std::size_t whole_reply(const std::string& bytes) {
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  std::size_t length = 0;
  const std::string head = bytes.substr(0, end);
  for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    const std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
    if (line.size() > 15 && ::strncasecmp(line.c_str(), "Content-Length:", 15) == 0)
      length = std::stoul(line.substr(15));
  }
  return bytes.size() >= end + 4 + length ? end + 4 + length : 0;
}

// Waits for bytes on `fd` until `deadline`; false when none came (the time passed or the peer
// closed), and `closed` tells which.
bool receive(int fd, std::string& into, std::chrono::steady_clock::time_point deadline, bool& closed) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  pollfd ready{fd, POLLIN, 0};
  if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
  char buffer[16384];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  if (n <= 0) {
    closed = true;
    return false;
  }
  into.append(buffer, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

std::string RawConnection::reply(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool closed = false;
  while (whole_reply(pending_) == 0 && receive(fd_, pending_, deadline, closed)) {
  }
  const std::size_t length = whole_reply(pending_);
  std::string out = length ? pending_.substr(0, length) : pending_;
  pending_.erase(0, length ? length : pending_.size());
  return out;
}

bool RawConnection::closed_within(std::chrono::milliseconds timeout, std::string* received) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool closed = false;
  std::string bytes = pending_;
  pending_.clear();
  while (receive(fd_, bytes, deadline, closed)) {
  }
  if (received) *received = bytes;
  return closed;
}

}  // namespace olmex::testing
