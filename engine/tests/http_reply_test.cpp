// Replies that the handler's own worker thread sends: a large one to a client that reads slowly
// (the rest goes out from the event loop, the worker is free at once), one to a client that has
// gone, and the same connection going on after each of them.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core_process.hpp"
#include "olmex_core/server/http_transport.hpp"
#include "serve_support.hpp"

namespace olmex::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::size_t kLarge = 24u << 20;  // far beyond what a socket buffers

// A body whose every byte depends on its place, so that a lost or repeated piece shows.
std::string patterned(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return body;
}

// Holds the requests to /held until released.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  std::atomic<int> waiting = 0;

  void wait() {
    ++waiting;
    std::unique_lock lock(mutex);
    opened.wait(lock, [this] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    opened.notify_all();
  }
};

// A server in this process with one handler thread: /small answers "ok", /large kLarge
// patterned bytes, and /held the same once the gate opens.
class WorkerReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    http::App app;
    app.screen = [](const api::Request&) { return std::optional<api::Reply>(); };
    app.is_probe = [](const api::Request&) { return false; };
    app.serve = [this](api::Request& request) {
      api::Reply reply;
      reply.content_type = "text/plain";
      if (request.path == "/held") gate_.wait();
      reply.body = request.path == "/small" ? "ok" : large_;
      return reply;
    };
    app.finish = [](const api::Request&, api::Reply&) {};
    http::Limits limits;
    limits.handler_threads = 1;
    server_ = std::make_unique<http::Server>(std::move(app), limits);
    port_ = server_->bind(0);
    runner_ = std::thread([this] { server_->run(); });
    ASSERT_TRUE(eventually([&] { return server_->is_running(); }, 5s));
  }
  void TearDown() override {
    gate_.release();
    server_->stop();
    runner_.join();
  }

  static std::string get(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  }
  static std::string body_of(const std::string& reply) {
    const auto end = reply.find("\r\n\r\n");
    return end == std::string::npos ? "" : reply.substr(end + 4);
  }

  const std::string large_ = patterned(kLarge);
  Gate gate_;
  std::unique_ptr<http::Server> server_;
  int port_ = 0;
  std::thread runner_;
};

TEST_F(WorkerReplies, ALargeReplyToASlowReaderLeavesTheWorkerFreeAndArrivesWhole) {
  RawConnection slow(port_);
  const int small = 16 << 10;
  ::setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(slow.send(get("/large")));
  pollfd arriving{slow.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&arriving, 1, 5000), 1);  // the reply has begun
  // The only handler thread is free while the large reply waits for its reader.
  RawConnection other(port_);
  ASSERT_TRUE(other.send(get("/small")));
  const std::string quick = other.reply(5s);
  EXPECT_THAT(quick, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_EQ(body_of(quick), "ok");

  const std::string reply = slow.reply(30s);
  EXPECT_THAT(reply, HasSubstr("Content-Length: " + std::to_string(kLarge)));
  EXPECT_TRUE(body_of(reply) == large_) << body_of(reply).size() << " bytes of " << kLarge;
  // Kept alive after a reply finished by the event loop.
  ASSERT_TRUE(slow.send(get("/small")));
  EXPECT_EQ(body_of(slow.reply(5s)), "ok");
}

TEST_F(WorkerReplies, ARepeatedRequestOnOneConnectionIsAnsweredEachTime) {
  RawConnection connection(port_);
  for (const std::string path : {"/small", "/large", "/small", "/large", "/small"}) {
    ASSERT_TRUE(connection.send(get(path))) << path;
    const std::string body = body_of(connection.reply(30s));
    EXPECT_TRUE(body == (path == "/large" ? large_ : "ok")) << path << ": " << body.size() << " bytes";
  }
}

TEST_F(WorkerReplies, AReplyToAClientThatHasGoneEndsItsConnectionOnly) {
  {
    RawConnection gone(port_);
    ASSERT_TRUE(gone.send(get("/held")));
    ASSERT_TRUE(eventually([&] { return gate_.waiting == 1; }, 5s));
  }  // closed while its request is in the handler
  gate_.release();
  EXPECT_TRUE(eventually([&] { return server_->connections() == 0; }, 5s)) << server_->connections();
  RawConnection next(port_);
  ASSERT_TRUE(next.send(get("/small")));
  EXPECT_EQ(body_of(next.reply(5s)), "ok");
}

}  // namespace
}  // namespace olmex::testing
