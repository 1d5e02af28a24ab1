// The local access token, the listen-address check and the request filter.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core_process.hpp"
#include "olmex_core/base/errors.hpp"
#include "olmex_core/server/auth.hpp"
#include "test_support.hpp"

namespace olmex::testing {
namespace {

namespace fs = std::filesystem;

// Returns only the permission bits, without the file type. stat follows links, so for a link this
// is the target's mode. The struct starts zeroed, so a failed stat gives 0, which matches none of
// the modes expected here.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// regex_match must cover the whole string, so a trailing newline or an extra character makes the
// token ill-formed.
bool well_formed(const std::string& token) {
  return std::regex_match(token, std::regex("[A-Za-z0-9_-]{43}"));
}

TEST(Token, ExistingTokenIsReusedTrimmed) {
  const std::vector<std::string> contents = {"tok-en_1\n", "  tok-en_1  ", "\ttok-en_1\r\n"};
  for (const auto& content : contents) {
    TempHome home;
    // The unnamed stream closes at the end of the statement, so the content is on disk before
    // ensure_token reads it.
    std::ofstream(home.path() / "token") << content;
    // Set explicitly so that the 0600 check below proves a change, whatever umask the test runs
    // under.
    fs::permissions(home.path() / "token", fs::perms(0644));
    EXPECT_EQ(auth::ensure_token(), "tok-en_1");
    EXPECT_EQ(mode_of(home.path() / "token"), 0600u);  // a reused file is made private again
  }
}

TEST(Token, MissingOrBlankFileGetsANewPrivateToken) {
  // The three cases are no file at all, an empty file and one holding only blanks; each must lead
  // to a new token.
  for (const std::optional<std::string>& content : {std::optional<std::string>{}, {""}, {"   \n"}}) {
    TempHome home;
    if (content) std::ofstream(home.path() / "token") << *content;
    const std::string token = auth::ensure_token();
    EXPECT_TRUE(well_formed(token)) << token;
    // The file ends with a newline that the returned token lacks; trimming on the next read makes
    // the two agree again.
    EXPECT_EQ(slurp(home.path() / "token"), token + "\n");
    EXPECT_EQ(mode_of(home.path() / "token"), 0600u);
    EXPECT_EQ(auth::ensure_token(), token);  // the next start reuses it
  }
}

TEST(Token, TwoNewTokensDiffer) { EXPECT_NE(auth::new_token(), auth::new_token()); }

TEST(Token, BytesThatAreNotUtf8AreAnInvalidValue) {
  TempHome home;
  // The byte 0xff never occurs in valid UTF-8. The file is not blank either, so it must raise an
  // error and stay as it was instead of being replaced by a new token.
  std::ofstream(home.path() / "token") << "\xff\xfe token";
  EXPECT_THROW(auth::ensure_token(), ValueError);
  EXPECT_EQ(slurp(home.path() / "token"), "\xff\xfe token");  // not replaced
}

TEST(Token, APlantedLinkAtTheTemporaryNameReceivesNothing) {
  TempHome home;
  const fs::path victim = home.path() / "victim";
  std::ofstream(victim) << "keep";
  // ensure_token runs in this same process, so getpid gives the number used in its temporary name.
  // Opening that name in the ordinary way would follow the link and overwrite the victim.
  fs::create_symlink(victim, home.path() / (".token-" + std::to_string(::getpid())));
  const std::string token = auth::ensure_token();
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_EQ(slurp(home.path() / "token"), token + "\n");
  // Had the planted link itself been moved into place, reading the token would still work, so the
  // entry's type is checked separately.
  EXPECT_FALSE(fs::is_symlink(home.path() / "token"));
}

// What can stand at the token's path instead of an ordinary file.
void plant(const fs::path& token, const std::string& kind, const fs::path& elsewhere) {
  if (kind == "link") {
    std::ofstream(elsewhere) << "tok-elsewhere\n";
    fs::permissions(elsewhere, fs::perms(0644));
    fs::create_symlink(elsewhere, token);
  } else if (kind == "dangling link") {
    // The target is never created here, so a check that follows links would report that no token
    // file exists.
    fs::create_symlink(elsewhere, token);
  } else if (kind == "folder") {
    fs::create_directory(token);
  } else {
    // A failed ASSERT returns from this helper only; the calling test is marked failed but carries
    // on.
    ASSERT_EQ(::mkfifo(token.c_str(), 0600), 0);
  }
}

TEST(Token, APathThatIsNoOrdinaryFileIsRefusedNotReadThrough) {
  for (const std::string kind : {"link", "dangling link", "folder", "named pipe"}) {
    SCOPED_TRACE(kind);
    TempHome home;
    const fs::path token = home.path() / "token";
    const fs::path elsewhere = home.path() / "elsewhere";
    plant(token, kind, elsewhere);
    // A named pipe would block an ordinary read until a writer came.
    EXPECT_THROW(auth::ensure_token(), std::runtime_error);
    // symlink_status looks at the entry itself. Plain status would follow the link and report the
    // ordinary file behind it.
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(token)));  // not replaced either
    if (kind == "link") {
      EXPECT_EQ(slurp(elsewhere), "tok-elsewhere\n");
      EXPECT_EQ(mode_of(elsewhere), 0644u);  // the target's mode is left alone
    }
  }
}

TEST(Token, ServeEndsWithOneBeforeStartingWhenTheTokenIsNoOrdinaryFile) {
  for (const std::string kind : {"link", "folder", "named pipe"}) {
    SCOPED_TRACE(kind);
    TempDir home;
    const fs::path token = home.path() / "token";
    plant(token, kind, home.path() / "elsewhere");
    // The home goes to the child process through its environment. The absent port file, checked
    // below, shows that the refusal came before the server announced itself.
    const CoreRun run = run_core({"serve", "--port", "0"}, {{"OLMEX_HOME", home.path().string()}});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, ::testing::HasSubstr(token.string()));
    EXPECT_FALSE(fs::exists(home.path() / "port"));
  }
}

TEST(ListenAddress, OnlyTheLoopbackNamesAreAccepted) {
  EXPECT_EQ(auth::check_local_host("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(auth::check_local_host("localhost"), "localhost");
  for (const char* host : {"0.0.0.0", "::1", "", "127.0.0.2", "LOCALHOST"}) {
    try {
      auth::check_local_host(host);
      ADD_FAILURE() << host;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("Olmex Local n'écoute que sur 127.0.0.1 (adresse refusée : '") + host + "').");
    }
  }
}

TEST(Loopback, Addresses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1", true},   {"127.0.0.2", true},   {"127.255.255.254", true}, {"::1", true},
      {"::ffff:127.0.0.1", true}, {"localhost", true}, {"192.168.1.10", false}, {"10.0.0.1", false},
      {"::", false},         {"0.0.0.0", false},    {"128.0.0.1", false},      {"example.com", false},
      {"", false},
  };
  for (const auto& [peer, local] : cases) EXPECT_EQ(auth::is_loopback(peer), local) << peer;
}

TEST(BearerAuth, DecisionTable) {
  const std::string token = "abcdefghijklmnopqrstuvwxyz0123456789-_ABCDE";
  const auth::BearerAuth filter(token);
  struct Case {
    const char* name;
    std::string peer;
    std::string path;
    auth::Headers headers;
    // Empty means the request passes; otherwise it is the HTTP status of the refusal.
    std::optional<int> status;
  };
  const std::string good = "Bearer " + token;
  // The peer is judged first: a network address gets 403 even with the right token or on /health.
  // Next, the exact path /health passes without a token, but /health/ does not. Last comes the
  // header, whose name ignores case while the "Bearer " prefix and the token must match exactly.
  // When the header is repeated, the last one decides, whether that helps or harms the request.
  const std::vector<Case> cases = {
      {"right token", "127.0.0.1", "/api/me", {{"Authorization", good}}, {}},
      {"lower-case header name", "127.0.0.1", "/api/me", {{"authorization", good}}, {}},
      {"lower-case scheme", "127.0.0.1", "/api/me", {{"Authorization", "bearer " + token}}, 401},
      {"two spaces", "127.0.0.1", "/api/me", {{"Authorization", "Bearer  " + token}}, 401},
      {"other scheme", "127.0.0.1", "/api/me", {{"Authorization", "Token " + token}}, 401},
      {"token cut short", "127.0.0.1", "/api/me", {{"Authorization", good.substr(0, good.size() - 1)}}, 401},
      {"token with more", "127.0.0.1", "/api/me", {{"Authorization", good + "x"}}, 401},
      {"no header", "127.0.0.1", "/api/me", {}, 401},
      {"last header counts", "127.0.0.1", "/api/me", {{"Authorization", good}, {"AUTHORIZATION", "x"}}, 401},
      {"last header counts, good", "127.0.0.1", "/api/me", {{"Authorization", "x"}, {"authorization", good}}, {}},
      {"health without token", "127.0.0.1", "/health", {}, {}},
      {"health with a slash", "127.0.0.1", "/health/", {}, 401},
      {"other loopback", "127.0.0.2", "/api/me", {{"Authorization", good}}, {}},
      {"ipv6 loopback", "::1", "/api/me", {{"Authorization", good}}, {}},
      {"unknown peer", "", "/api/me", {{"Authorization", good}}, {}},
      {"network peer with token", "192.168.1.10", "/api/me", {{"Authorization", good}}, 403},
      {"network peer on health", "192.168.1.10", "/health", {}, 403},
  };
  for (const auto& c : cases) {
    const auto denial = filter.check(c.peer, c.path, c.headers);
    if (!c.status) {
      EXPECT_FALSE(denial) << c.name;
      continue;
    }
    // ASSERT, not EXPECT, because the lines below dereference denial and must not run when it is
    // empty.
    ASSERT_TRUE(denial) << c.name;
    EXPECT_EQ(denial->status, *c.status) << c.name;
    EXPECT_EQ(auth::denial_body(*denial), *c.status == 401 ? R"({"error": "missing or invalid token"})"
                                                           : R"({"error": "local connections only"})")
        << c.name;
  }
}

}  // namespace
}  // namespace olmex::testing
