// The relay and the sign-in seen from outside: a real `serve` pointed at a stand-in of the hosted
// service, spoken to over raw sockets so that every byte of the request is the test's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_hosted.hpp"
#include "olmex_core/base/json_text.hpp"
#include "olmex_core/server/cloud.hpp"
#include "serve_support.hpp"
#include "test_support.hpp"

namespace olmex::testing {
namespace {

using ::testing::StartsWith;

// Status stays 0 when the connection or the write fails, or when no HTTP/1.1 status line comes
// back, so a failed exchange matches neither the 200 nor the 400 the tests look for.
struct RawReply {
  int status = 0;
  std::string body;
};

// Sends `request` as it is to 127.0.0.1:`port` and reads the reply until the server closes.
RawReply exchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  RawReply out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return out;
  }
  // A server that keeps the connection open cannot hang the test: after 20 seconds without data
  // the read fails, the loop ends, and whatever had arrived is still parsed.
  timeval wait{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // A short write counts as a failure, since a truncated request would test something other than
  // the bytes the case spelled out.
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return out;
  }
  std::string reply;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  // In "HTTP/1.1 200 OK" the code sits at characters 9 to 11, hence the minimum length of 12
  // before it is cut out.
  if (reply.starts_with("HTTP/1.1 ") && reply.size() >= 12) out.status = std::stoi(reply.substr(9, 3));
  if (const auto end = reply.find("\r\n\r\n"); end != std::string::npos) out.body = reply.substr(end + 4);
  return out;
}

class RelayThroughServe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    hosted_ = new FakeHosted();
    hosted_->answer(200, Json::object());
    home_ = new TempHome();
    // The session has to be on disk before the server starts, and the temporary home must exist
    // before the session is saved. Its token differs from the server's local one, which lets the
    // last test tell which of the two was forwarded.
    cloud::save_session("tok-account", "alice", "pro", nullptr);
    serve_ = new Serve(home_->path(), {"--port", "0"}, {{"OLMEX_CLOUD_API", hosted_->base()}});
  }
  static void TearDownTestSuite() {
    delete serve_;
    delete home_;
    delete hosted_;
  }

  // A request head with the local token, `lines` added as they are, and the connection closed
  // after the reply.
  static std::string head(const std::string& method, const std::string& target, const std::string& lines) {
    // The blank line that ends the headers is left out, so callers append "\r\n" and then the
    // body. Whatever is passed in `lines` must end with its own CR LF, or "Connection: close"
    // would be glued to it.
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + serve_->token() +
           "\r\n" + lines + "Connection: close\r\n";
  }

  static FakeHosted* hosted_;
  static TempHome* home_;
  static Serve* serve_;
};
FakeHosted* RelayThroughServe::hosted_ = nullptr;
TempHome* RelayThroughServe::home_ = nullptr;
Serve* RelayThroughServe::serve_ = nullptr;

TEST_F(RelayThroughServe, ALineBreakInAForwardedHeaderNeverReachesTheHostedService) {
  const struct {
    std::string name, method, target, header, body;
  } cases[] = {
      {"relay, encoded CR LF", "GET", "/cloud/memory/list", "Accept: a%0d%0aX-Injected: 1", ""},
      {"relay, encoded second request", "POST", "/cloud/memory/list",
       "Content-Type: a%0D%0A%0D%0AGET /api/auth/login HTTP/1.1%0D%0AX-Injected: 1", "{}"},
      {"relay, encoded LF", "GET", "/cloud/memory/list", "Accept-Language: fr%0aX-Injected: 1", ""},
      {"relay, encoded NUL", "GET", "/cloud/memory/list", "Accept: a%00b", ""},
      {"relay, raw CR", "GET", "/cloud/memory/list", "Accept: a\rX-Injected: 1", ""},
      {"relay, raw control", "GET", "/cloud/memory/list", "Accept: a\x01X-Injected: 1", ""},
      {"sign-in, encoded CR LF", "POST", "/api/account/login", "Accept-Language: fr%0d%0aX-Injected: 1",
       R"({"username": "a", "password": "p"})"},
      {"sign-in, raw CR", "POST", "/api/account/login", "Accept-Language: fr\rX-Injected: 1",
       R"({"username": "a", "password": "p"})"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Taken before the exchange so that the slice below holds only what this case caused to
    // arrive.
    const std::size_t before = hosted_->seen().size();
    const RawReply reply = exchange(
        serve_->port(), head(test.method, test.target,
                             test.header + "\r\nContent-Length: " + std::to_string(test.body.size()) + "\r\n") +
                            "\r\n" + test.body);
    const std::vector<Seen> all = hosted_->seen();
    const std::vector<Seen> arrived(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    if (reply.status == 400) {
      // Refused by the engine (whether the transport or the relay saw the control character).
      EXPECT_TRUE(arrived.empty());
    } else {
      // A transport that keeps "%0d%0a" as three plain characters may let the value through
      // as text: still one request, and no header of the value's own.
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(arrived.size(), 1u);
    }
    for (const Seen& seen : arrived) {
      EXPECT_FALSE(seen.has("X-Injected"));
      // Targets the case that hides a second request in a header value: had it been split off, it
      // would show up here under the account path.
      if (test.target.starts_with("/cloud/")) EXPECT_THAT(seen.path, ::testing::Not(StartsWith("/api/auth")));
    }
  }
}

TEST_F(RelayThroughServe, PathParametersCannotReachTheAccountRoutes) {
  // Three spellings of the same detour: a plain path parameter, an encoded semicolon with a change
  // of case, and a parent segment carrying an empty parameter.
  for (const std::string target : {"/cloud/auth;x/login", "/cloud/AUTH%3Bx/login", "/cloud/memory/..;/auth/login"}) {
    SCOPED_TRACE(target);
    const std::size_t before = hosted_->seen().size();
    const RawReply reply = exchange(serve_->port(), head("GET", target, "") + "\r\n");
    EXPECT_EQ(reply.status, 400);
    // Two checks can turn these paths down, and which one speaks first depends on the spelling, so
    // either message will do.
    EXPECT_THAT(reply.body, ::testing::AnyOf(::testing::HasSubstr("route réservée au moteur"),
                                             ::testing::HasSubstr("chemin non normalisé")));
    EXPECT_EQ(hosted_->seen().size(), before);
  }
}

TEST_F(RelayThroughServe, AGetStaysABodilessGetAndOtherMethodsDeclareTheirLength) {
  const struct {
    // The first two fields are what the client sends, the last two what must arrive. A GET sent
    // with "hello" arrives with neither body nor length, an empty POST must still declare "0", and
    // a DELETE with "xy" declares "2".
    std::string method, body, sent_body, content_length;
  } cases[] = {
      {"GET", "", "", ""},
      {"GET", "hello", "", ""},
      {"POST", "", "", "0"},
      {"PUT", "", "", "0"},
      {"PATCH", "", "", "0"},
      {"DELETE", "", "", "0"},
      {"DELETE", "xy", "xy", "2"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.method + " " + test.body);
    const RawReply reply = exchange(
        serve_->port(),
        head(test.method, "/cloud/memory/x", "Content-Length: " + std::to_string(test.body.size()) + "\r\n") +
            "\r\n" + test.body);
    EXPECT_EQ(reply.status, 200);
    const Seen seen = hosted_->last();
    EXPECT_EQ(seen.method, test.method);
    EXPECT_EQ(seen.path, "/api/memory/x");
    EXPECT_EQ(seen.body, test.sent_body);
    EXPECT_EQ(seen.header("Content-Length"), test.content_length);
    // The client authenticated with the local token; the relay must swap it for the account's.
    EXPECT_EQ(seen.header("Authorization"), "Bearer tok-account");
    // The client sent no type, so the relay must not make one up, not even for the DELETE that
    // carries a body.
    EXPECT_FALSE(seen.has("Content-Type"));
  }
}

}  // namespace
}  // namespace olmex::testing
