/*
 * Checks how the engine registers itself in the configuration files of AI clients: where each file
 * lives, what entry it receives, and what is refused. The tests share a fixture that points HOME
 * and XDG_CONFIG_HOME into a temporary folder, and paths follow these variables at the time of
 * each call. connect() joins the pieces: it finds the client's file, reads it leniently, keeps a
 * backup beside it and writes the entry under the key that client uses. detect() then reads the
 * same files back and reports whether each client points at the local engine or at a hosted
 * address.
 */
#include "olmex_core/server/clients.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/json_text.hpp"
#include "test_support.hpp"

namespace olmex::clients {
namespace {

namespace fs = std::filesystem;

// A missing file reads as an empty string, so a comparison with "" would not tell the two apart.
// Binary mode keeps the bytes exact for the backup comparisons.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces any former content. The temporary stream is closed at the end of the statement, so the
// text is on file before the caller goes on.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Keeps the setuid, setgid and sticky bits along with the permissions and drops the file type. It
// follows links, and gives 0 when the file cannot be examined.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Each test gets a home folder of its own, with the configuration folder inside it.
class ClientsTest : public ::testing::Test {
 protected:
  // The order of these members matters: home_ is built from dir_ and the two variables from home_,
  // and destruction runs backwards, so the variables are released before their folder. home_ is
  // only a path at this point; the tests create it when they write into it.
  testing::TempDir dir_;
  fs::path home_ = dir_.path() / "home";
  testing::ScopedEnv home_env_{"HOME", home_.string()};
  testing::ScopedEnv config_env_{"XDG_CONFIG_HOME", (home_ / ".config").string()};
  // Holds the engine's own data, apart from the client files; stable_command puts its copy under
  // bin in this folder.
  testing::TempHome data_;

  fs::path path_of(const std::string& id) { return config_path(id); }
};

TEST_F(ClientsTest, EachClientHasItsPathUnderItsBaseFolder) {
  EXPECT_EQ(path_of("claude-desktop"), home_ / ".config/Claude/claude_desktop_config.json");
  EXPECT_EQ(path_of("claude-code"), home_ / ".claude.json");
  EXPECT_EQ(path_of("cursor"), home_ / ".cursor/mcp.json");
  EXPECT_EQ(path_of("vscode"), home_ / ".config/Code/User/mcp.json");
  EXPECT_THROW(config_path("nope"), LookupError);
  {
    // An empty XDG_CONFIG_HOME counts as unset, and the path falls back to .config under HOME.
    testing::ScopedEnv unset_config("XDG_CONFIG_HOME", "");
    EXPECT_EQ(path_of("vscode"), home_ / ".config/Code/User/mcp.json");
  }
  testing::ScopedEnv no_home("HOME", "");
  // USERPROFILE takes over when HOME is empty. The check uses cursor because its file sits
  // directly under the home folder, whereas XDG_CONFIG_HOME still points at the fixture's folder.
  testing::ScopedEnv profile("USERPROFILE", (dir_.path() / "profile").string());
  EXPECT_EQ(path_of("cursor"), dir_.path() / "profile/.cursor/mcp.json");
}

// The key chooses the shape: "servers" adds a "type" field that "mcpServers" does without. Once an
// address is given it replaces the command altogether, so the "x" passed as command appears
// nowhere.
TEST_F(ClientsTest, EntriesAndSnippetsFollowTheShapeAndTarget) {
  EXPECT_EQ(entry("/opt/olmex-core", "mcpServers"), (Json{{"command", "/opt/olmex-core"}, {"args", {"mcp"}}}));
  EXPECT_EQ(entry("/opt/olmex-core", "servers"),
            (Json{{"type", "stdio"}, {"command", "/opt/olmex-core"}, {"args", {"mcp"}}}));
  EXPECT_EQ(entry("x", "mcpServers", "https://h/mcp"), (Json{{"url", "https://h/mcp"}}));
  EXPECT_EQ(entry("x", "servers", "https://h/mcp"), (Json{{"type", "http"}, {"url", "https://h/mcp"}}));
  // Indented by two spaces with no final newline, whereas the file written by connect() has one.
  EXPECT_EQ(snippet("cursor", "/opt/olmex-core"),
            "{\n  \"mcpServers\": {\n    \"olmex\": {\n      \"command\": \"/opt/olmex-core\",\n      "
            "\"args\": [\n        \"mcp\"\n      ]\n    }\n  }\n}");
}

TEST_F(ClientsTest, TheReaderIgnoresCommentsAndTrailingCommasOutsideStrings) {
  const fs::path file = dir_.path() / "c.json";
  // The last case puts comment marks, a comma before a bracket and escaped quotes inside strings:
  // a reader that removed them by plain text search would damage the values.
  const struct {
    std::string name, text;
    Json expected;
  } cases[] = {
      {"empty", "", Json::object()},
      {"blank", "  \n ", Json::object()},
      {"comments only", "// rien\n/* non\nplus */\n", Json::object()},
      {"line and block comments, trailing commas",
       "{\n  // un serveur\n  \"a\": [1, 2,],\n  /* bloc\n */ \"b\": {\"c\": 3,},\n}\n",
       {{"a", {1, 2}}, {"b", {{"c", 3}}}}},
      {"markers inside strings", R"({"u": "http://x/*y*/", "v": "a,]", "w": "say \"//\", ok"})",
       {{"u", "http://x/*y*/"}, {"v", "a,]"}, {"w", "say \"//\", ok"}}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    write_file(file, test.text);
    EXPECT_EQ(read_config(file), test.expected);
  }
  // An absent file reads like an empty one, which lets a first connection start from nothing.
  EXPECT_EQ(read_config(dir_.path() / "absent.json"), Json::object());

  // The messages are compared whole, so they cannot quote the file, which may hold keys: the text
  // sk-secret must not come back. Octets are counted from 1: in {"key": sk-secret} the brace is 1,
  // the colon 7, the space 8 and the unexpected s 9.
  const struct {
    std::string name, text, message;
  } refused[] = {
      {"a list", "[1]", "le fichier de configuration ne contient pas un objet JSON"},
      {"not json", "{\"key\": sk-secret}", "configuration JSON invalide (" + file.string() +
                                              ") : erreur de syntaxe à l'octet 9"},
      {"not utf-8", "{\"a\": \"\xff\"}", "configuration illisible (" + file.string() +
                                          ") : texte qui n'est pas de l'UTF-8"},
  };
  for (const auto& test : refused) {
    SCOPED_TRACE(test.name);
    write_file(file, test.text);
    try {
      read_config(file);
      ADD_FAILURE() << "read";
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()), test.message);
    }
  }
}

TEST_F(ClientsTest, TargetsOfEntries) {
  const fs::path file = dir_.path() / "t.json";
  // A non-empty "url" wins over "command", an empty one is ignored, and an entry with neither has
  // no target. Broken JSON gives no target either, where read_config would throw.
  const struct {
    std::string text;
    std::optional<std::string> target;
  } cases[] = {
      {R"({"mcpServers": {"olmex": {"command": "c"}}})", "local"},
      {R"({"mcpServers": {"olmex": {"url": "u", "command": "c"}}})", "cloud"},
      {R"({"mcpServers": {"olmex": {"url": "", "command": "c"}}})", "local"},
      {R"({"mcpServers": {"olmex": {"args": []}}})", std::nullopt},
      {R"({"mcpServers": {"olmex": "c"}})", std::nullopt},
      {R"({"mcpServers": null})", std::nullopt},
      {R"({"mcpServers": []})", std::nullopt},
      {"{", std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.text);
    write_file(file, test.text);
    EXPECT_EQ(target_of(file, "mcpServers"), test.target);
  }
}

TEST_F(ClientsTest, ConnectingCreatesAPrivateFileInPrivateFolders) {
  const Json result = connect("cursor", "/opt/olmex-core");
  const fs::path file = path_of("cursor");
  // The backup is empty because there was no earlier file to save.
  EXPECT_EQ(result, (Json{{"ok", true}, {"path", file.string()}, {"backup", ""}}));
  EXPECT_EQ(read_file(file),
            "{\n  \"mcpServers\": {\n    \"olmex\": {\n      \"command\": \"/opt/olmex-core\",\n      "
            "\"args\": [\n        \"mcp\"\n      ]\n    }\n  }\n}\n");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(file.string() + ".avant-olmex"));
}

TEST_F(ClientsTest, ConnectingKeepsEveryOtherServerAndTheFilesMode) {
  const fs::path file = path_of("claude-desktop");
  // Holds a comment and a trailing comma, which strict JSON forbids. The backup must keep them
  // byte for byte, while the rewritten file has to pass Json::parse further down, so it carries
  // neither.
  const std::string original =
      "{\n  // mes serveurs\n  \"theme\": \"dark\",\n  \"mcpServers\": {\n    \"autre\": {\"command\": "
      "\"x\", \"env\": {\"KEY\": \"s3cret\"}},\n  },\n  \"zeta\": 1\n}\n";
  write_file(file, original);
  // Differs from the 0600 given to a new file, so finding 0644 afterwards shows that the mode was
  // taken from the existing one.
  fs::permissions(file, static_cast<fs::perms>(0644));

  const Json first = connect("claude-desktop", "/opt/olmex-core");
  const std::string backup = file.string() + ".avant-olmex";
  EXPECT_EQ(first["backup"], backup);
  EXPECT_EQ(read_file(backup), original);  // bytes unchanged, comments kept
  EXPECT_EQ(mode_of(file), 0644u);
  EXPECT_EQ(mode_of(backup), 0644u);
  const Json written = Json::parse(read_file(file));
  std::vector<std::string> top, servers;
  for (const auto& item : written.items()) top.push_back(item.key());
  for (const auto& item : written["mcpServers"].items()) servers.push_back(item.key());
  // Key order survives the rewrite, and a new entry goes after the servers already there.
  EXPECT_EQ(top, (std::vector<std::string>{"theme", "mcpServers", "zeta"}));
  EXPECT_EQ(servers, (std::vector<std::string>{"autre", "olmex"}));
  EXPECT_EQ(written["mcpServers"]["autre"], (Json{{"command", "x"}, {"env", {{"KEY", "s3cret"}}}}));

  // Again: the entry is replaced in place and a new backup holds the file just written.
  const std::string before_second = read_file(file);
  // "olmex" is placed before "autre" on purpose: if connecting removed the entry and added it
  // again, it would end up last and the check on the first key would fail.
  write_file(file, R"({"mcpServers": {"olmex": {"command": "old"}, "autre": {}}})");
  connect("claude-desktop", "/new/olmex-core");
  const Json again = Json::parse(read_file(file));
  EXPECT_EQ(again["mcpServers"].begin().key(), "olmex");
  EXPECT_EQ(again["mcpServers"]["olmex"]["command"], "/new/olmex-core");
  // The backup path is reused, so it now holds the state before the second connection and no
  // longer the original text.
  EXPECT_EQ(read_file(backup), R"({"mcpServers": {"olmex": {"command": "old"}, "autre": {}}})");
  (void)before_second;
}

TEST_F(ClientsTest, ConnectionRefusals) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  write_file(home_ / "real.json", "{}");

  // Turns a ValueError into its message, and a call that goes through into "(none)", so an
  // unexpected success shows up as a mismatch. Another exception type passes on and fails the
  // test.
  const auto refusal = [](const std::function<void()>& call) -> std::string {
    try {
      call();
    } catch (const ValueError& error) {
      return error.what();
    }
    return "(none)";
  };
  // These two clients accept a local command but no hosted address, and the refusal comes before
  // any file is in place.
  EXPECT_EQ(refusal([] { connect("claude-code", "c", std::nullopt, "https://h/mcp"); }),
            "Claude Code se branche au compte depuis ses propres réglages");
  EXPECT_EQ(refusal([] { connect("claude-desktop", "c", std::nullopt, "https://h/mcp"); }),
            "Claude Desktop se branche au compte depuis ses propres réglages");

  // A configuration file that is a link, even to a file in the home folder.
  fs::create_symlink(home_ / "real.json", home_ / ".claude.json");
  EXPECT_EQ(refusal([] { connect("claude-code", "c"); }),
            "la configuration est un lien symbolique, Olmex n'y écrit pas : " + path_of("claude-code").string());

  // A configuration folder that links outside the home folder.
  fs::create_symlink(outside, home_ / ".cursor");
  // The path looks as if it were inside the home folder; only resolving the link shows that it
  // leads out. The message gives the path as computed, not the place it leads to.
  EXPECT_EQ(refusal([] { connect("cursor", "c"); }),
            "refus d'écrire en dehors du dossier personnel : " + path_of("cursor").string());
  EXPECT_TRUE(fs::is_empty(outside));

  // A configuration folder outside the home folder.
  {
    // The expected message calls path_of inside this block as well, because the path depends on
    // the variable while it is set. Afterwards vscode's file is back under the home folder.
    testing::ScopedEnv config("XDG_CONFIG_HOME", outside.string());
    EXPECT_EQ(refusal([] { connect("vscode", "c"); }),
              "refus d'écrire en dehors du dossier personnel : " + path_of("vscode").string());
  }

  write_file(path_of("vscode"), R"({"servers": []})");
  EXPECT_EQ(refusal([] { connect("vscode", "c"); }),
            "« servers » n'est pas un objet dans " + path_of("vscode").string());
  write_file(path_of("vscode"), "[]");
  EXPECT_EQ(refusal([] { connect("vscode", "c"); }), "le fichier de configuration ne contient pas un objet JSON");
  EXPECT_EQ(read_file(path_of("vscode")), "[]");
  EXPECT_THROW(connect("nope", "c"), LookupError);
}

TEST_F(ClientsTest, HostedTargetForVsCodeAndTheClientList) {
  // One client is connected to the hosted address and another to the local engine, so the two
  // listings below must give opposite answers for them.
  connect("vscode", "/opt/olmex-core", std::nullopt, "https://h/mcp");
  EXPECT_EQ(Json::parse(read_file(path_of("vscode")))["servers"]["olmex"],
            (Json{{"type", "http"}, {"url", "https://h/mcp"}}));
  connect("claude-code", "/opt/olmex-core");

  const Json local = detect("/opt/olmex-core");
  ASSERT_EQ(local.size(), 4u);
  std::vector<std::string> ids;
  for (const Json& client : local) ids.push_back(client["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"claude-desktop", "claude-code", "cursor", "vscode"}));
  std::vector<std::string> keys;
  for (const auto& item : local[0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "config_path", "present", "connected", "target",
                                            "writable", "snippet"}));
  EXPECT_EQ(local[0]["present"], false);
  EXPECT_TRUE(local[0]["target"].is_null());
  EXPECT_EQ(local[1]["connected"], true);
  EXPECT_EQ(local[3]["target"], "cloud");
  // "connected" means that the entry matches the target asked for. Without an address detect()
  // looks for a local entry, so vscode, set to "cloud", is not connected; with the address, vscode
  // is and claude-code no longer is.
  EXPECT_EQ(local[3]["connected"], false);
  for (const Json& client : local) EXPECT_EQ(client["writable"], true);

  const Json hosted = detect("/opt/olmex-core", "https://h/mcp");
  EXPECT_EQ(hosted[1]["connected"], false);
  EXPECT_EQ(hosted[3]["connected"], true);
  EXPECT_EQ(hosted[0]["writable"], false);
  EXPECT_EQ(hosted[2]["writable"], true);
  // As the hosted entry cannot be written for this client, its snippet stays the local one, while
  // cursor's carries the address.
  EXPECT_EQ(hosted[0]["snippet"], snippet("claude-desktop", "/opt/olmex-core"));
  EXPECT_EQ(hosted[2]["snippet"], snippet("cursor", "/opt/olmex-core", "https://h/mcp"));
}

TEST_F(ClientsTest, AnEngineInAnEphemeralPlaceIsCopiedOnceAndRefreshedWhenItChanges) {
  // A permanent location comes back unchanged.
  EXPECT_EQ(stable_command("/Applications/Olmex.app/Contents/MacOS/olmex-core"),
            "/Applications/Olmex.app/Contents/MacOS/olmex-core");
  const fs::path mount = dir_.path() / "tmp/.mount_Olmex1";
  write_file(mount / "olmex-core", "ENGINE-1");
  const fs::path copy = data_.path() / "bin/olmex-core";
  EXPECT_EQ(stable_command((mount / "olmex-core").string()), copy.string());
  EXPECT_EQ(read_file(copy), "ENGINE-1");
  // The source was written as plain text without execute permission, so 0755 has to be set on the
  // copy itself.
  EXPECT_EQ(mode_of(copy), 0755u);

  // Same size and content: the copy is kept as it is.
  const auto stamp = fs::last_write_time(copy);
  // Moved back by an hour so that any rewrite would show as a newer time; a rewrite within the
  // clock's resolution could otherwise go unnoticed.
  fs::last_write_time(copy, stamp - std::chrono::hours(1));
  EXPECT_EQ(stable_command((mount / "olmex-core").string()), copy.string());
  EXPECT_EQ(fs::last_write_time(copy), stamp - std::chrono::hours(1));

  // Same size, other bytes: the stale copy is replaced.
  write_file(mount / "olmex-core", "ENGINE-2");
  stable_command((mount / "olmex-core").string());
  // ENGINE-1 and ENGINE-2 are both 8 bytes long, so comparing sizes would not be enough to notice
  // the change.
  EXPECT_EQ(read_file(copy), "ENGINE-2");

  // Judged on the path alone as far as this test goes: it creates no file at these places.
  EXPECT_TRUE(is_ephemeral("/private/var/AppTranslocation/x/olmex-core"));
  EXPECT_TRUE(is_ephemeral("/Volumes/Olmex/olmex-core"));
  EXPECT_FALSE(is_ephemeral("/usr/local/bin/olmex-core"));
}

}  // namespace
}  // namespace olmex::clients
