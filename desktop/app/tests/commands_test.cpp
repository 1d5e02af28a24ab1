#include "commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_helpers.hpp"

namespace olmex::desktop {
namespace {

using testing::read_all;
using testing::TempFolder;
using testing::write_all;

class CommandsTest : public ::testing::Test {
 protected:
  // The callbacks read the fixture's members when they are called, not when they are set, so a
  // test can change open_error_ or executable_ halfway and the next command sees it. HOME points
  // into the temporary folder, which keeps the real home untouched.
  CommandsTest() {
    host_.env = {{"HOME", home_.path().string()}};
    host_.open_url = [this](const std::string& url) -> std::optional<std::string> {
      opened_.push_back(url);
      return open_error_;
    };
    host_.executable = [this](std::string*) -> std::optional<fs::path> { return executable_; };
    host_.retry_engine = [this] { ++retries_; };
  }
  CommandReply call(const std::string& name, const Json& args = Json::object()) {
    return dispatch_command(host_, name, args);
  }
  fs::path downloads() const { return home_.path() / "Downloads"; }

  TempFolder home_;
  CommandHost host_;
  std::vector<std::string> opened_;
  std::optional<std::string> open_error_;
  std::optional<fs::path> executable_ = fs::path("/usr/bin/olmex");
  int retries_ = 0;
};

TEST(CheckExternalUrl, OnlyPlainHttpAndHttpsAddresses) {
  const std::string scheme = "adresse refusée : seuls http et https sont ouverts";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://olmex.app/aide", std::nullopt},
      {"http://127.0.0.1:3400/", std::nullopt},
      {"HTTPS://olmex.app", scheme},
      {"ftp://x", scheme},
      {"javascript:alert(1)", scheme},
      {"file:///etc/passwd", scheme},
      {"https://a/\nb", "adresse refusée"},
      {"https://a/\rb", "adresse refusée"},
      {std::string("https://a/\0b", 12), "adresse refusée"},
      {"https://" + std::string(1992, 'a'), std::nullopt},  // 2000 bytes
      {"https://" + std::string(1993, 'a'), "adresse refusée"},
  };
  for (const auto& [url, refusal] : cases) EXPECT_EQ(check_external_url(url), refusal) << url.substr(0, 40);
}

TEST_F(CommandsTest, OpenExternalStartsTheBrowserOnAcceptedAddressesOnly) {
  EXPECT_TRUE(call("open_external", {{"url", "https://olmex.app"}}).value.is_null());
  EXPECT_EQ(call("open_external", {{"url", "ftp://x"}}).error, "adresse refusée : seuls http et https sont ouverts");
  // Checked before the failure below is set up, since the callback records an address even when it
  // then reports an error.
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://olmex.app"}));
  open_error_ = "No such file or directory";
  EXPECT_EQ(call("open_external", {{"url", "https://olmex.app"}}).error,
            "le navigateur n'a pas pu être ouvert : No such file or directory");
}

TEST_F(CommandsTest, UnknownCommandsAndBadArgumentsAreRefusedBeforeRunning) {
  EXPECT_EQ(call("rm_rf").error, "commande inconnue : rm_rf");
  EXPECT_EQ(call("open_external", {{"url", 3}}).error, "argument manquant ou invalide : url");
  EXPECT_EQ(call("autostart_set", {{"enabled", "yes"}}).error, "argument manquant ou invalide : enabled");
  EXPECT_EQ(call("save_download", {{"name", "a.json"}}).error, "argument manquant ou invalide : content");
  // The refused calls must leave no trace: no address opened and no download folder created.
  EXPECT_TRUE(opened_.empty());
  EXPECT_FALSE(fs::exists(downloads()));
}

TEST_F(CommandsTest, RetryEngineStartsABootAndAnswersNull) {
  const auto reply = call("retry_engine");
  EXPECT_TRUE(reply.ok);
  EXPECT_TRUE(reply.value.is_null());
  EXPECT_EQ(retries_, 1);
}

TEST_F(CommandsTest, AutostartRoundTrip) {
  host_.env["XDG_CONFIG_HOME"] = (home_.path() / "cfg").string();
  executable_ = "/opt/Mes Apps/olmex&co";
  // Neither the entry nor its folder exists yet; that reads as disabled, not as an error.
  EXPECT_EQ(call("autostart_get").value, false);
  EXPECT_EQ(call("autostart_set", {{"enabled", true}}).value, true);
  const fs::path entry = home_.path() / "cfg" / "autostart" / "com.olmex.memory.desktop";
  const std::string text = read_all(entry);
  // The newlines on both sides make this match the whole line. The space forces quotes around the
  // path, while '&' stays as it is.
  EXPECT_NE(text.find("\nExec=\"/opt/Mes Apps/olmex&co\"\n"), std::string::npos) << text;
  // rfind from position 0 can only match at the very start, so this is a prefix test.
  EXPECT_EQ(text.rfind("[Desktop Entry]\nType=Application\nName=Olmex\n", 0), 0u);
  EXPECT_EQ(call("autostart_get").value, true);
  // Nothing but the entry is left in the folder (the temporary file was renamed).
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);
  EXPECT_EQ(call("autostart_set", {{"enabled", false}}).value, false);
  EXPECT_FALSE(fs::exists(entry));
  // Disabling again with no entry left succeeds too, so the call can be repeated.
  EXPECT_EQ(call("autostart_set", {{"enabled", false}}).value, false);
}

TEST_F(CommandsTest, AutostartFolderAndApplicationPath) {
  // A relative XDG_CONFIG_HOME is ignored for the home folder's .config.
  host_.env["XDG_CONFIG_HOME"] = "relative/cfg";
  EXPECT_EQ(autostart_dir(host_.env), home_.path() / ".config" / "autostart");
  // A regular file named by APPIMAGE is the program started at login.
  write_all(home_.path() / "Olmex.AppImage", "");
  host_.env["APPIMAGE"] = (home_.path() / "Olmex.AppImage").string();
  EXPECT_EQ(call("autostart_set", {{"enabled", true}}).value, true);
  // The path is expected without quotes, which holds as long as the temporary folder's name has no
  // character that needs them.
  EXPECT_NE(read_all(home_.path() / ".config/autostart/com.olmex.memory.desktop")
                .find("Exec=" + (home_.path() / "Olmex.AppImage").string() + "\n"),
            std::string::npos);
  // With neither XDG_CONFIG_HOME nor HOME there is no place for the entry, and the command reports
  // that instead of guessing a folder.
  EXPECT_EQ(autostart_dir({}), std::nullopt);
  CommandHost homeless = host_;
  homeless.env = {};
  EXPECT_EQ(dispatch_command(homeless, "autostart_set", {{"enabled", true}}).error,
            "dossier de démarrage introuvable");
  executable_.reset();
  // APPIMAGE has to go first, because while it names a regular file the executable callback is not
  // what decides the path.
  host_.env.erase("APPIMAGE");
  EXPECT_EQ(call("autostart_set", {{"enabled", true}}).error.rfind("chemin de l'application illisible : ", 0), 0u);
}

TEST(DesktopExecArgument, QuotesAndEscapesByTheDesktopEntryRules) {
  // Two layers of escaping add up. Quoting puts a backslash before a dollar, quote, backtick or
  // backslash, then the entry's string format doubles each backslash: '$' ends up behind two
  // backslashes, and a single backslash becomes four. A percent sign is doubled as well, since it
  // starts a field code, but needs no quotes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/olmex", "/usr/bin/olmex"},
      {"/opt/My App/olmex", "\"/opt/My App/olmex\""},
      {"/a$b", "\"/a\\\\$b\""},
      {"/a\"b", "\"/a\\\\\"b\""},
      {"/a\\b", "\"/a\\\\\\\\b\""},
      {"/a%b", "/a%%b"},
      {"/a`b", "\"/a\\\\`b\""},
  };
  for (const auto& [argument, written] : cases) EXPECT_EQ(desktop_exec_argument(argument), written) << argument;
}

TEST_F(CommandsTest, SaveDownloadTrimsAndNumbersFreeNames) {
  fs::create_directories(downloads());
  // The surrounding spaces are trimmed before the name is used, so the next save of "export.json"
  // meets this file and gets number 2.
  const auto first = call("save_download", {{"name", "  export.json "}, {"content", "{}"}});
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.value, (downloads() / "export.json").string());
  EXPECT_EQ(call("save_download", {{"name", "export.json"}, {"content", "2"}}).value,
            (downloads() / "export (2).json").string());
  EXPECT_EQ(call("save_download", {{"name", "export.json"}, {"content", "3"}}).value,
            (downloads() / "export (3).json").string());
  // A name without an extension gets its number at the end.
  EXPECT_EQ(call("save_download", {{"name", "notes"}, {"content", "x"}}).value, (downloads() / "notes").string());
  EXPECT_EQ(call("save_download", {{"name", "notes"}, {"content", "x"}}).value,
            (downloads() / "notes (2)").string());
  EXPECT_EQ(read_all(downloads() / "export (2).json"), "2");
  struct stat st{};
  ASSERT_EQ(::stat((downloads() / "export.json").c_str(), &st), 0);
  // Saved files are readable and writable by their owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(NumberedName, SplitsAtTheLastDot) {
  // Number 1 is the plain name, so a loop from 1 tries the unnumbered name first.
  EXPECT_EQ(numbered_name("a.tar.gz", 1), "a.tar.gz");
  EXPECT_EQ(numbered_name("a.tar.gz", 2), "a.tar (2).gz");
  EXPECT_EQ(numbered_name("notes", 3), "notes (3)");
}

TEST_F(CommandsTest, SaveDownloadNeverWritesThroughALinkPlantedUnderTheName) {
  fs::create_directories(downloads());
  write_all(home_.path() / "victim", "keep");
  fs::create_symlink(home_.path() / "victim", downloads() / "export.json");
  // This link's target does not exist. A check that follows links would take the name for free and
  // create the target, so the name must count as used because the link itself is there.
  fs::create_symlink(home_.path() / "nowhere", downloads() / "export (2).json");
  EXPECT_EQ(call("save_download", {{"name", "export.json"}, {"content", "new"}}).value,
            (downloads() / "export (3).json").string());
  EXPECT_EQ(read_all(home_.path() / "victim"), "keep");
  // The dangling link's target must not have been created either.
  EXPECT_FALSE(fs::exists(home_.path() / "nowhere"));
}

TEST_F(CommandsTest, SaveDownloadRefusesUnsafeNames) {
  // Covers hidden names, both kinds of separator, a double dot, names that are blank after
  // trimming, one byte over the limit of 180, and an embedded zero byte, kept by giving the length
  // 3.
  const std::vector<std::string> refused = {".hidden", "a/b", "a\\b", "a..b", "", "   ",
                                            std::string(181, 'n'), std::string("a\0b", 3)};
  for (const auto& name : refused) {
    EXPECT_EQ(call("save_download", {{"name", name}, {"content", "x"}}).error, "nom de fichier refusé") << name;
  }
  // The refusal comes before any folder is made. The same limit is then tested from its accepted
  // side with 180 bytes.
  EXPECT_FALSE(fs::exists(downloads()));
  EXPECT_TRUE(call("save_download", {{"name", std::string(180, 'n')}, {"content", "x"}}).ok);
}

TEST_F(CommandsTest, SaveDownloadGivesUpAfterNineHundredNinetyNineNames) {
  fs::create_directories(downloads());
  // Takes x.txt, then "x (2).txt" up to "x (999).txt", so no candidate is left and the command
  // must stop with an error rather than overwrite.
  for (int n = 1; n <= 999; ++n) write_all(downloads() / numbered_name("x.txt", n), "");
  EXPECT_EQ(call("save_download", {{"name", "x.txt"}, {"content", "x"}}).error, "trop de fichiers du même nom");
}

// The folders are created from the lowest priority to the highest, and each new one takes over
// from the last: the home folder, Downloads, Téléchargements, then XDG_DOWNLOAD_DIR. The
// environment stays the same throughout, so only what exists on disk changes the answer, and a
// configured folder that is missing is passed over.
TEST(DownloadDir, FirstExistingFolderOfTheRules) {
  TempFolder home;
  Environment env = {{"HOME", home.path().string()}, {"XDG_DOWNLOAD_DIR", (home.path() / "nope").string()}};
  EXPECT_EQ(download_dir(env), home.path());
  fs::create_directories(home.path() / "Downloads");
  EXPECT_EQ(download_dir(env), home.path() / "Downloads");
  fs::create_directories(home.path() / "Téléchargements");
  EXPECT_EQ(download_dir(env), home.path() / "Téléchargements");
  fs::create_directories(home.path() / "nope");
  EXPECT_EQ(download_dir(env), home.path() / "nope");
}

}  // namespace
}  // namespace olmex::desktop

namespace olmex::desktop {
namespace {

// Each case pairs an address and whether it asks for a new window with the expected verdict. Web
// addresses go to the browser either way, while the application's own pages load only in the
// window that is already open.
TEST(NavigationVerdict, OnlyTheApplicationsPagesLoadInItsWindows) {
  struct Case {
    std::string uri;
    bool new_window;
    Navigation verdict;
  };
  const std::vector<Case> cases = {
      {"olmex://app/index.html", false, Navigation::kLoad},
      {"olmex://app/splash.html#x", false, Navigation::kLoad},
      {"about:blank", false, Navigation::kLoad},
      // Another host of the scheme, or one that only begins like the app's, is not the app.
      {"olmex://app.example/index.html", false, Navigation::kRefuse},
      {"olmex://app@evil/index.html", false, Navigation::kRefuse},
      {"olmex://other/index.html", false, Navigation::kRefuse},
      // The engine itself, or any web address: the browser, never the window that holds the token.
      {"http://127.0.0.1:4000/api/memories", false, Navigation::kBrowser},
      {"https://olmex.app/aide", false, Navigation::kBrowser},
      {"file:///etc/passwd", false, Navigation::kRefuse},
      {"data:text/html,<script>alert(1)</script>", false, Navigation::kRefuse},
      {"javascript:alert(1)", false, Navigation::kRefuse},
      {"blob:olmex://app/1234", false, Navigation::kRefuse},
      // No new window opens, not even on the app's own pages.
      {"olmex://app/index.html", true, Navigation::kRefuse},
      {"about:blank", true, Navigation::kRefuse},
      {"https://olmex.app/aide", true, Navigation::kBrowser},
  };
  for (const auto& c : cases) {
    // The address and the flag are printed on failure, because some addresses appear twice with
    // different verdicts.
    EXPECT_EQ(navigation_verdict(c.uri, c.new_window), c.verdict) << c.uri << " new window: " << c.new_window;
  }
  EXPECT_TRUE(is_app_address("olmex://app/"));
  // The slash after the host is required: it marks where the host ends, which is what tells "app"
  // from "app.example" or "app@evil".
  EXPECT_FALSE(is_app_address("olmex://app"));
  EXPECT_FALSE(is_app_address("http://127.0.0.1:3400/index.html"));
}

}  // namespace
}  // namespace olmex::desktop
