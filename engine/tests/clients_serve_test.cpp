// AI client configurations that are no ordinary file, seen through a real `serve`: the listing
// and the connection answer at once instead of reading a folder or waiting on a pipe.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "serve_support.hpp"
#include "test_support.hpp"

namespace olmex::testing {
namespace {

namespace fs = std::filesystem;

// Leaves a bound Unix socket at `path` (closed again: the file stays).
void plant_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a fixed array, so the strict comparison keeps one byte for the final zero that
  // strcpy writes. A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_LT(path.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  // bind() is what creates the file, and it fails if the path already exists or its folder does
  // not.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

TEST(ClientsThroughServe, AConfigurationThatIsNoOrdinaryFileIsUnreadableNotOpened) {
  TempDir dir;
  const fs::path home = dir.path() / "h";
  const fs::path config = home / ".config";
  // Listed in the order in which the server returns its clients, since the loop below compares
  // entry i with entry i.
  const struct {
    std::string id;
    fs::path path;
    std::string kind;
  } cases[] = {
      {"claude-desktop", config / "Claude/claude_desktop_config.json", "socket"},
      {"claude-code", home / ".claude.json", "named pipe"},
      {"cursor", home / ".cursor/mcp.json", "folder"},
      {"vscode", config / "Code/User/mcp.json", "named pipe"},
  };
  for (const auto& test : cases) {
    fs::create_directories(test.path.parent_path());
    if (test.kind == "folder") {
      fs::create_directory(test.path);
    } else if (test.kind == "named pipe") {
      // Opening a pipe to read it normally blocks until a writer comes, and here none does: a
      // server that opened it that way would hang the request.
      ASSERT_EQ(::mkfifo(test.path.c_str(), 0600), 0);
    } else {
      plant_socket(test.path);
    }
  }
  TempDir data;
  // Port 0 lets the system pick a free port, and the two variables point the server at the planted
  // files instead of the user's own.
  const Serve serve(data.path(), {"--port", "0"},
                    {{"HOME", home.string()}, {"XDG_CONFIG_HOME", config.string()}});

  const Serve::Answer listing = serve.get("/api/clients");
  ASSERT_EQ(listing.status, 200) << listing.text;
  ASSERT_EQ(listing.body["clients"].size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& test = cases[i];
    SCOPED_TRACE(test.id + " (" + test.kind + ")");
    const Json& client = listing.body["clients"][i];
    EXPECT_EQ(client["id"], test.id);
    EXPECT_EQ(client["config_path"], test.path.string());
    // The path exists, but a folder, pipe or socket does not count as present.
    EXPECT_EQ(client["present"], false);
    EXPECT_EQ(client["target"], nullptr);
    EXPECT_EQ(client["connected"], false);

    const Serve::Answer connected = serve.post("/api/clients/" + test.id + "/connect", std::string());
    EXPECT_EQ(connected.status, 400) << connected.text;
    EXPECT_THAT(connected.body["error"].get<std::string>(),
                ::testing::StartsWith("configuration illisible (" + test.path.string() + ") : "));
    // symlink_status looks at the path itself without following a link; a regular file here would
    // mean that the refused connection had replaced it.
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(test.path)));  // left as it was
    EXPECT_FALSE(fs::exists(test.path.string() + ".avant-olmex"));
  }
}

}  // namespace
}  // namespace olmex::testing
