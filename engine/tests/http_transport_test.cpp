// The transport of `olmex-core serve` as a real process: slow and oversized heads, bodies over
// the cap, refused requests whose body follows, requests without a length, header values as
// sent, the connection limit, threads and memory after a burst, and a streamed reply (the
// export) to a slow reader and with a failure on its way.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "olmex_core/base/config.hpp"
#include "olmex_core/storage/store.hpp"
#include "serve_support.hpp"

namespace olmex::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::size_t kBodyCap = 256u << 20;

std::string ping(int id) { return R"({"jsonrpc": "2.0", "id": )" + std::to_string(id) + R"(, "method": "ping"})"; }

// A figure of /proc/<pid>/status ("Threads", "VmRSS" in kB), -1 when absent.
long long proc_status(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1));
  return -1;
}

// The status line's code of a raw reply, 0 when there is none.
int status_of(const std::string& reply) {
  return reply.rfind("HTTP/1.1 ", 0) == 0 && reply.size() >= 12 ? std::stoi(reply.substr(9, 3)) : 0;
}

class Transport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new TempDir();
    serve_ = new Serve(home_->path());
  }
  static void TearDownTestSuite() {
    delete serve_;
    delete home_;
  }
  static std::string authorized_head(const std::string& request_line) {
    return request_line + "\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + serve_->token() + "\r\n";
  }
  static TempDir* home_;
  static Serve* serve_;
};
TempDir* Transport::home_ = nullptr;
Serve* Transport::serve_ = nullptr;

TEST_F(Transport, SlowHeadsNeitherHoldTheProbeNorOutlastTheirTime) {
  constexpr int kSlow = 300;
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawConnection>(serve_->port()));
    ASSERT_TRUE(slow.back()->send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  }
  const auto first_bytes = std::chrono::steady_clock::now();
  // Each connection goes on sending one header line at a time, never ending its head.
  std::atomic<bool> trickling = true;
  std::thread trickle([&] {
    while (trickling) {
      for (auto& connection : slow) connection->send("X-Slow: 1\r\n");
      std::this_thread::sleep_for(500ms);
    }
  });

  for (int i = 0; i < 5; ++i) {
    auto client = serve_->client(false);
    client->set_connection_timeout(0, 800'000);
    client->set_read_timeout(0, 800'000);
    const auto started = std::chrono::steady_clock::now();
    const auto health = answer_of(client->Get("/health"));
    EXPECT_EQ(health.status, 200) << "probe " << i;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 800ms) << "probe " << i;
  }
  for (int i = 0; i < 3; ++i) {
    auto client = serve_->client();
    client->set_read_timeout(0, 800'000);
    const auto started = std::chrono::steady_clock::now();
    const auto answer =
        answer_of(client->Post("/mcp", {{"Accept", "application/json, text/event-stream"}}, ping(i), "application/json"));
    EXPECT_EQ(answer.status, 200) << answer.text;
    EXPECT_EQ(answer.body["id"], i);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 800ms) << "ping " << i;
  }

  // Ten seconds after its first byte a head that has not ended is answered 408 and closed.
  int timed_out = 0;
  for (auto& connection : slow) {
    std::string received;
    if (connection->closed_within(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      first_bytes + 20s - std::chrono::steady_clock::now()),
                                  &received) &&
        status_of(received) == 408)
      ++timed_out;
  }
  trickling = false;
  trickle.join();
  EXPECT_EQ(timed_out, kSlow);
  EXPECT_GE(std::chrono::steady_clock::now() - first_bytes, 10s);
}

TEST_F(Transport, AHeadOverItsLimitIs431AndCloses) {
  struct Case {
    std::size_t fill;  // bytes of header lines after the request line and Host
    int status;
  };
  for (const Case& c : {Case{60u << 10, 200}, Case{70u << 10, 431}, Case{8u << 20, 431}}) {
    RawConnection connection(serve_->port());
    connection.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    const std::string line = "X-Fill: " + std::string(1014, 'a') + "\r\n";  // 1 KiB a line
    for (std::size_t sent = 0; sent + line.size() <= c.fill; sent += line.size())
      if (!connection.send(line)) break;  // the server stopped reading
    connection.send("\r\n");
    const std::string reply = connection.reply();
    EXPECT_EQ(status_of(reply), c.status) << c.fill;
    if (c.status == 431) {
      EXPECT_THAT(reply, HasSubstr(R"({"error": "request head too large"})"));
      EXPECT_THAT(reply, HasSubstr("Connection: close"));
      EXPECT_TRUE(connection.closed_within(5s)) << c.fill;
    }
  }
}

TEST_F(Transport, AChunkedBodyIsCountedAsItArrives) {
  RawConnection connection(serve_->port());
  ASSERT_TRUE(connection.send(authorized_head("POST /api/memory/import HTTP/1.1") +
                              "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk = "100000\r\n" + std::string(1u << 20, ' ') + "\r\n";
  constexpr std::size_t kOffered = kBodyCap + (32u << 20);
  std::atomic<std::size_t> sent = 0;
  std::thread writer([&] {
    while (sent < kOffered && connection.send(chunk)) sent += 1u << 20;
  });
  const std::string reply = connection.reply(60s);
  writer.join();
  EXPECT_EQ(status_of(reply), 413) << reply.substr(0, 200);
  EXPECT_THAT(reply, HasSubstr(R"({"error": "request body too large"})"));
  // Refused at the cap: the rest of the body was never taken.
  EXPECT_LT(sent.load(), kOffered);
  EXPECT_GE(sent.load(), kBodyCap - (8u << 20));
}

TEST_F(Transport, ABodyAfterARefusedHeadIsNeverServed) {
  // What the refused request's body holds: a whole request of its own.
  const std::string smuggled = authorized_head("GET /api/settings/retrieval HTTP/1.1") + "\r\n";
  const std::string length = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
  struct Case {
    const char* name;
    std::string head;
    int status;
  };
  const std::vector<Case> cases = {
      {"foreign Host", "POST /api/memory/search HTTP/1.1\r\nHost: evil.example\r\nAuthorization: Bearer " +
                           serve_->token() + "\r\n" + length, 421},
      {"no token", "POST /api/memory/search HTTP/1.1\r\nHost: 127.0.0.1\r\n" + length, 401},
      {"foreign Origin on /mcp", authorized_head("POST /mcp HTTP/1.1") + "Origin: https://evil.example\r\n" + length, 403},
      {"refused preflight", "OPTIONS /api/memory/search HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\n"
                            "Access-Control-Request-Method: POST\r\n" + length, 400},
      {"declared over the cap", authorized_head("POST /api/memory/import HTTP/1.1") + "Content-Length: " +
                                    std::to_string(kBodyCap + 1) + "\r\n", 413},
  };
  for (const auto& c : cases) {
    RawConnection connection(serve_->port());
    ASSERT_TRUE(connection.send(c.head + "\r\n"));
    const std::string reply = connection.reply();
    EXPECT_EQ(status_of(reply), c.status) << c.name;
    EXPECT_THAT(reply, HasSubstr("Connection: close")) << c.name;
    connection.send(smuggled);  // a later packet
    std::string after;
    EXPECT_TRUE(connection.closed_within(5s, &after)) << c.name;
    EXPECT_THAT(after, Not(HasSubstr("HTTP/1.1"))) << c.name;
  }
}

TEST_F(Transport, ARequestWithoutLengthHasAnEmptyBodyAndTheConnectionGoesOn) {
  RawConnection connection(serve_->port());
  ASSERT_TRUE(connection.send(authorized_head("POST /api/settings/save-mode HTTP/1.1") + "\r\n"));
  // Answered at once, not after a read time-out.
  const std::string reply = connection.reply(3s);
  EXPECT_EQ(status_of(reply), 400) << reply;
  EXPECT_THAT(reply, HasSubstr(R"({"error": "body must be a JSON object"})"));
  ASSERT_TRUE(connection.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(status_of(connection.reply(3s)), 200);
}

TEST_F(Transport, HeaderValuesAreUsedAsSent) {
  const auto host = answer_of(serve_->client(false)->Get("/health", {{"Host", "%6cocalhost"}}));
  EXPECT_EQ(host.status, 421);
  const auto token = answer_of(serve_->client(false)->Get("/api/settings/retrieval",
                                                          {{"Authorization", "Bearer%20" + serve_->token()}}));
  EXPECT_EQ(token.status, 401);
  // Decoded, this version would be a supported one.
  const auto version = answer_of(serve_->client()->Post(
      "/mcp", {{"Accept", "application/json"}, {"MCP-Protocol-Version", "2025%2D06%2D18"}}, ping(1), "application/json"));
  EXPECT_EQ(version.status, 400) << version.text;
  EXPECT_THAT(version.text, HasSubstr("2025%2D06%2D18"));
}

TEST_F(Transport, RelayedPathsReachTheRelaysOwnChecks) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/cloud/", "chemin vide ou trop long"},
      {"/cloud/a%0Ab", "caractère interdit dans le chemin"},
      {"/cloud/a%0db", "caractère interdit dans le chemin"},
  };
  for (const auto& [path, message] : cases) {
    const auto answer = serve_->get(path);
    EXPECT_EQ(answer.status, 400) << path << answer.text;
    EXPECT_EQ(answer.body, Json({{"error", message}})) << path;
  }
}

TEST(TransportLimits, AConnectionOverTheLimitIsClosedAtOnce) {
  TempDir home;
  Serve serve(home.path());
  constexpr int kLimit = 1024;
  std::vector<std::unique_ptr<RawConnection>> open;
  for (int i = 0; i < kLimit; ++i) {
    open.push_back(std::make_unique<RawConnection>(serve.port()));
    open.back()->send("G");  // a head begun: the connection is kept for the head's time
  }
  RawConnection extra(serve.port());
  std::string received;
  EXPECT_TRUE(extra.closed_within(3s, &received));
  EXPECT_EQ(received, "");
  EXPECT_TRUE(open.front()->send("ET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(status_of(open.front()->reply()), 200);  // the connections within the limit are served
  open.clear();
  EXPECT_TRUE(eventually([&] { return answer_of(serve.client(false)->Get("/health")).status == 200; }, 5s));
}

TEST(TransportLimits, ThreadsAndMemoryComeBackAfterABurst) {
  TempDir home;
  install_test_model(home.path());
  // Every search waits a second for a slot that never frees, holding a handler thread. Under the
  // address sanitizer freed memory would wait in its quarantine: none here, so that what the
  // engine frees is seen going.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  Serve serve(home.path(), {"--port", "0"},
              {{"SEARCH_CONCURRENCY", "0"},
               {"SEARCH_QUEUE_TIMEOUT", "1"},
               {"ASAN_OPTIONS", std::string(sanitizer ? sanitizer : "") + ":quarantine_size_mb=0"}});
  ASSERT_EQ(serve.post("/api/memory/smart-store", Json{{"content", "Le jardin est au fond de la cour."}}).status, 201);
  ASSERT_EQ(serve.post("/api/memory/search", Json{{"query", "jardin"}}).status, 503);
  const pid_t pid = serve.process().pid();
  const long long idle_threads = proc_status(pid, "Threads");
  const long long idle_rss = proc_status(pid, "VmRSS");
  ASSERT_GT(idle_threads, 0);

  constexpr int kSearches = 40;
  std::atomic<long long> peak = 0;
  std::vector<std::thread> searches;
  for (int i = 0; i < kSearches; ++i)
    searches.emplace_back([&] { serve.post("/api/memory/search", Json{{"query", "jardin"}}); });
  // Slow heads of nearly the whole limit each, then dropped.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 300; ++i) {
    slow.push_back(std::make_unique<RawConnection>(serve.port()));
    slow.back()->send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Fill: " + std::string(60u << 10, 'a'));
  }
  eventually([&] {
    peak = std::max(peak.load(), proc_status(pid, "Threads"));
    return peak >= idle_threads + kSearches / 2;
  }, 5s);
  for (auto& thread : searches) thread.join();
  slow.clear();
  EXPECT_GE(peak.load(), idle_threads + kSearches / 2);  // the burst did take threads

  EXPECT_TRUE(eventually([&] { return proc_status(pid, "Threads") <= idle_threads + 2; }, 30s))
      << proc_status(pid, "Threads") << " threads, " << idle_threads << " when idle";
  EXPECT_LE(proc_status(pid, "VmRSS"), idle_rss + 64 * 1024)
      << proc_status(pid, "VmRSS") << " kB, " << idle_rss << " kB when idle";
}

// ---- a streamed reply: the export

// `count` memories of about `size` bytes of text, written into the data folder's file as another
// writer would; "row-00000" is created first. `deep_created`, when given, adds "deep" with that
// creation text and a list nested past what a document may hold, which no export can write.
void write_rows(int count, std::size_t size, std::optional<std::string> deep_created = std::nullopt) {
  store::Write write(store::connect(config::db_path()), "memories");
  auto insert = write.connection().prepare("INSERT INTO memories (id, document, metadata) VALUES (?1, ?2, ?3)");
  const auto add = [&](const std::string& id, const std::string& document, const std::string& metadata) {
    insert.bind(1, id).bind(2, document).bind(3, metadata);
    insert.run();
    insert.reset();
  };
  for (int i = 0; i < count; ++i) {
    const std::string number = fmt::format("{:05d}", i);
    add("row-" + number, number + " " + std::string(size, 'a' + i % 26),
        R"({"project": "p", "created_at": "2026-01-01 )" + number + R"("})");
  }
  if (deep_created) {
    add("deep", "profond",
        R"({"created_at": ")" + *deep_created + R"(", "list": )" + std::string(JSON_MAX_DEPTH, '[') + "1" +
            std::string(JSON_MAX_DEPTH, ']') + "}");
  }
  write.commit();
}

// The body of a chunked reply's bytes after its head, and whether it ended with its last chunk.
std::pair<std::string, bool> dechunked(const std::string& reply) {
  std::string body;
  std::size_t at = reply.find("\r\n\r\n");
  if (at == std::string::npos) return {body, false};
  at += 4;
  for (;;) {
    const std::size_t line_end = reply.find("\r\n", at);
    if (line_end == std::string::npos) return {body, false};
    const std::size_t size = std::stoul(reply.substr(at, line_end - at), nullptr, 16);
    if (size == 0) return {body, reply.compare(line_end, 4, "\r\n\r\n") == 0};
    if (reply.size() < line_end + 2 + size + 2) return {body, false};
    body.append(reply, line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
}

// At least `bytes` bytes from `fd` (fewer when the peer closes or 30 s pass), and no more than
// one read beyond.
std::string receive_at_least(int fd, std::size_t bytes) {
  std::string received;
  char buffer[16384];
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (received.size() < bytes && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 1000) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  return received;
}

std::string export_request(const Serve& serve) {
  return "GET /api/memory/export HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + serve.token() +
         "\r\n\r\n";
}

// A reader that stops for a while: the export waits for it, holding neither the memories' text
// nor the collection, so that reads and writes go on meanwhile; what it receives in the end is
// the table as it was when the export began, in the very bytes of an export read at once.
TEST(StreamedExport, ASlowReaderGetsTheTableOfOneMomentWholeWhileOthersGoOn) {
  TempHome home;
  constexpr int kRows = 6000;
  constexpr std::size_t kText = 3000;  // some 18 MB of export, far beyond the sockets' buffers
  write_rows(kRows, kText);
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  Serve serve(home.path(), {"--port", "0"},
              {{"ASAN_OPTIONS", std::string(sanitizer ? sanitizer : "") + ":quarantine_size_mb=0"}});
  const Serve::Answer at_once = serve.get("/api/memory/export");
  ASSERT_EQ(at_once.status, 200);
  ASSERT_EQ(at_once.body["count"], kRows);
  // Once the first export has made what every request makes at its first run; anonymous memory
  // only, as the file's pages that the database reads are not the export's.
  const long long idle_rss = proc_status(serve.process().pid(), "RssAnon");

  RawConnection slow(serve.port());
  ASSERT_TRUE(slow.send(export_request(serve)));
  const std::string received = receive_at_least(slow.fd(), 256u << 10);  // then it stops reading
  ASSERT_THAT(received, StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(received, HasSubstr("Transfer-Encoding: chunked\r\n"));
  // The export that waits is not held whole (half its size leaves room for what the handler's
  // thread costs under the sanitizer).
  EXPECT_LT(proc_status(serve.process().pid(), "RssAnon"), idle_rss + static_cast<long long>(kRows * kText / 1024 / 2))
      << "kB: the export is held whole";

  EXPECT_EQ(serve.get("/api/memory/list?limit=5").status, 200);
  EXPECT_EQ(serve.del("/api/memory/row-05999").body["deleted"], 1);

  std::string rest;
  EXPECT_TRUE(slow.closed_within(60s, &rest));  // a kept-alive connection closes when idle
  const auto [body, complete] = dechunked(received + rest);
  EXPECT_TRUE(complete);
  const auto without_time = [](const std::string& text) { return text.substr(text.find("\"project_filter\"")); };
  EXPECT_TRUE(without_time(body) == without_time(at_once.text)) << "the slow export differs from the one read at once";
  EXPECT_EQ(serve.get("/api/memory/export").body["count"], kRows - 1);

  // A client of HTTP/1.0 knows no chunks: it gets the body whole, with its length.
  RawConnection old_client(serve.port());
  std::string request = export_request(serve);
  request.replace(request.find("HTTP/1.1"), 8, "HTTP/1.0");
  ASSERT_TRUE(old_client.send(request));
  const std::string reply = old_client.reply(60s);
  ASSERT_THAT(reply, HasSubstr("Content-Length: "));
  const Json document = Json::parse(reply.substr(reply.find("\r\n\r\n") + 4));
  EXPECT_EQ(document["count"], kRows - 1);
}

// A failure while the export is written: before its first bytes have left, a 500 reply; after,
// the connection closes without the body's last chunk, so that the client sees a failed
// transfer and never a cut body that looks whole.
TEST(StreamedExport, AFailureOnTheWayIsNeverAWholeReply) {
  struct Case {
    const char* name;
    const char* deep_created;  // sorts before every row, or after
    bool before_first_bytes;
  };
  for (const Case c : {Case{"first", "2000", true}, Case{"last", "9999", false}}) {
    SCOPED_TRACE(c.name);
    TempHome home;
    write_rows(200, 1000, c.deep_created);  // some 200 kB before "deep", or after
    Serve serve(home.path());

    RawConnection raw(serve.port());
    ASSERT_TRUE(raw.send(export_request(serve)));
    std::string reply;
    EXPECT_TRUE(raw.closed_within(30s, &reply));
    if (c.before_first_bytes) {
      EXPECT_THAT(reply, StartsWith("HTTP/1.1 500 "));
      EXPECT_THAT(reply, HasSubstr(R"({"error": "internal server error"})"));
    } else {
      EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 "));
      const auto [body, complete] = dechunked(reply);
      EXPECT_FALSE(complete);
      EXPECT_GT(body.size(), 64u << 10);
    }
    const httplib::Result client = serve.client()->Get("/api/memory/export");
    EXPECT_TRUE(!client || client->status == 500) << "a failed export was taken for a whole one";
  }
}

}  // namespace
}  // namespace olmex::testing
