#include "olmex_core/base/settings.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "olmex_core/base/errors.hpp"
#include "olmex_core/storage/db.hpp"
#include "test_support.hpp"

namespace olmex::settings {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return tmp.path() / "config.json"; }
  void write_file(const std::string& text) const { std::ofstream(file()) << text; }
  std::string read_file() const {
    std::ostringstream out;
    out << std::ifstream(file()).rdbuf();
    return out.str();
  }
  testing::TempDir tmp;
  Settings settings{tmp.path()};
};

TEST_F(SettingsTest, DefaultsWithoutFileAndNothingLogged) {
  testing::LogCapture log;
  EXPECT_EQ(settings.all(), DEFAULTS);
  EXPECT_TRUE(log.messages().empty());
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(SettingsTest, SetWritesOnlyThatKeyIndentedWithFinalNewline) {
  settings.set("retrieval", "low");
  EXPECT_EQ(read_file(), "{\n  \"retrieval\": \"low\"\n}\n");
  EXPECT_EQ(settings.get("retrieval"), "low");
}

TEST_F(SettingsTest, RefusedValues) {
  const std::vector<std::tuple<std::string, Json, std::string>> cases = {
      {"retrieval", "huge", "niveau inconnu : huge"},
      {"save_mode", "never", "mode inconnu : never"},
      {"ui_lang", "de", "langue inconnue : de"},
      {"mode", "remote", "mode d'application inconnu : remote"},
      {"memory_upkeep", 1, "memory_upkeep attend vrai ou faux"},
      {"night_shift", "true", "night_shift attend vrai ou faux"},
  };
  for (const auto& [key, value, message] : cases) {
    try {
      settings.set(key, value);
      ADD_FAILURE() << key << " accepted " << value;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(SettingsTest, UnknownKeyIsALookupErrorAndWritesNothing) {
  EXPECT_THROW(settings.set("colour", "blue"), LookupError);
  EXPECT_THROW(settings.get("colour"), LookupError);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(SettingsTest, NullLanguageIsStoredAsJsonNull) {
  settings.set("ui_lang", nullptr);
  EXPECT_EQ(Json::parse(read_file()), Json({{"ui_lang", nullptr}}));
  EXPECT_TRUE(settings.get("ui_lang").is_null());
}

TEST_F(SettingsTest, InvalidStoredValueReadsAsDefaultWithWarning) {
  write_file(R"({"retrieval": "huge", "save_mode": "ask"})");
  testing::LogCapture log;
  EXPECT_EQ(settings.get("retrieval"), "max");
  EXPECT_EQ(settings.get("save_mode"), "ask");
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0], "config.json: valeur invalide pour retrieval, retour au défaut");
}

TEST_F(SettingsTest, DamagedFilesReadAsDefaults) {
  for (const std::string content : {"[1, 2]", "{broken", "\"text\"", "\xff\xfe"}) {
    write_file(content);
    testing::LogCapture log;
    EXPECT_EQ(settings.all(), DEFAULTS) << content;
  }
  write_file("{broken");
  settings.set("night_shift", true);
  EXPECT_EQ(Json::parse(read_file()), Json({{"night_shift", true}}));
}

// The map read last is served again while the file looks unchanged, so every kind of change must
// show at the next read: in place with the same size (within one tick of the file system's
// clock), replaced by another file, removed, damaged.
TEST_F(SettingsTest, EveryChangeOfTheFileShowsAtTheNextRead) {
  const auto set_by_rename = [&](const std::string& text) {
    const auto temp = tmp.path() / "elsewhere.json";
    std::ofstream(temp) << text;
    std::filesystem::rename(temp, file());
  };
  write_file(R"({"retrieval": "low"})");
  EXPECT_EQ(settings.get("retrieval"), "low");
  write_file(R"({"retrieval": "mid"})");
  EXPECT_EQ(settings.get("retrieval"), "mid");
  set_by_rename(R"({"retrieval": "max"})");
  EXPECT_EQ(settings.get("retrieval"), "max");
  settings.set("retrieval", "high");
  EXPECT_EQ(settings.get("retrieval"), "high");
  std::filesystem::remove(file());
  EXPECT_EQ(settings.get("retrieval"), "max");
  write_file(R"({"save_mode": "ask"})");
  EXPECT_EQ(settings.get("save_mode"), "ask");
  write_file("{broken");
  EXPECT_EQ(settings.get("save_mode"), "auto");
}

// A file left alone for a while is served from the kept map: it must be this folder's map, and
// a change after it was kept must still show.
TEST_F(SettingsTest, SettledFileIsServedAsWrittenAndItsChangesShow) {
  testing::TempDir other_folder;
  const Settings other(other_folder.path());
  write_file(R"({"retrieval": "low", "ui_lang": "fr"})");
  std::ofstream(other_folder.path() / "config.json") << R"({"retrieval": "mid"})";
  // The file's last change, on the clock its times come from, is let pass the settling time.
  struct stat seen {};
  ASSERT_EQ(::stat(file().c_str(), &seen), 0);
  const auto changed = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(seen.st_ctim.tv_sec) + std::chrono::nanoseconds(seen.st_ctim.tv_nsec)));
  while (std::chrono::system_clock::now() < changed + 2 * kSettled) std::this_thread::yield();
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(settings.get("retrieval"), "low");
    EXPECT_EQ(settings.get("ui_lang"), "fr");
    EXPECT_EQ(other.get("retrieval"), "mid");
  }
  EXPECT_EQ(settings.get("retrieval"), "low");  // this folder's map is the one kept now
  write_file(R"({"retrieval": "high", "ui_lang": "fr"})");
  EXPECT_EQ(settings.get("retrieval"), "high");
}

TEST_F(SettingsTest, UnknownKeysAreCarriedOver) {
  write_file(R"({"theme": {"dark": true}, "retrieval": "mid"})");
  settings.set("save_mode", "ask");
  EXPECT_EQ(Json::parse(read_file()),
            Json({{"theme", {{"dark", true}}}, {"retrieval", "mid"}, {"save_mode", "ask"}}));
}

TEST_F(SettingsTest, ConcurrentWritersInOneProcessLoseNothing) {
  const std::vector<std::pair<std::string, Json>> writes = {
      {"retrieval", "mid"}, {"save_mode", "ask"}, {"memory_upkeep", false},
      {"night_shift", true}, {"mode", "local"}, {"ui_lang", "fr"}};
  std::vector<std::thread> threads;
  for (const auto& [key, value] : writes) {
    threads.emplace_back([this, key, value] {
      for (int i = 0; i < 20; ++i) settings.set(key, value);
    });
  }
  for (auto& t : threads) t.join();
  const Json stored = Json::parse(read_file());
  for (const auto& [key, value] : writes) EXPECT_EQ(stored.at(key), value) << key;
  // No temporary file is left beside the settings.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(RetrievalConfig, FollowsTheSettingAndFallsBackToMax) {
  testing::TempHome tmp;
  EXPECT_EQ(db::resolve_retrieval_config(),
            Json({{"snippet", nullptr}, {"limit", 8}, {"graph", true}, {"level", "max"}}));
  set("retrieval", "low");
  EXPECT_EQ(db::resolve_retrieval_config(),
            Json({{"snippet", 160}, {"limit", 3}, {"graph", false}, {"level", "low"}}));
  std::ofstream(tmp.path() / "config.json") << R"({"retrieval": "everything"})";
  testing::LogCapture log;
  EXPECT_EQ(db::resolve_retrieval_config()["level"], "max");
}

}  // namespace
}  // namespace olmex::settings
