/*
 * Checks how the settings are built from a map of environment variables, and how the data folder
 * is found, created and kept private. load() gets its variables as an argument, so those tests
 * don't depend on the process's environment; home() is tried both with such a map and without one,
 * where ScopedEnv sets the real variables. Bad values split into two kinds: MIN_SIMILARITY turns
 * into "none", while the numbers and the log level in UnparsableNumbersStopTheStart throw
 * ConfigError. The folder tests work below a TempDir and read the permission bits back with stat.
 */
#include "olmex_core/base/config.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace olmex::config {
namespace {

TEST(Config, DefaultsWithoutVariables) {
  const Config c = load({});
  EXPECT_EQ(c.MIN_SIMILARITY, 0.78);
  EXPECT_EQ(c.RRF_K, 60);
  EXPECT_TRUE(c.HYBRID_SEARCH);
  EXPECT_FALSE(c.GRAPH_RETRIEVAL);
  EXPECT_EQ(c.ABSTAIN_MAX_SIMILARITY, std::nullopt);
  EXPECT_TRUE(c.EMBED_PREFIXED);
  EXPECT_EQ(c.EMBED_QUERY_PREFIX, "query: ");
  EXPECT_EQ(c.LOCAL_EMBED_MODEL, "e5-small");
  EXPECT_EQ(c.ONNX_THREADS, 2);
  EXPECT_EQ(c.LOG_LEVEL, "INFO");
}

struct MinSimilarityCase {
  std::optional<std::string> value;
  std::optional<double> expected;
};

// Blank text counts as unset and gives 0.78, but text that is no finite number gives no value at
// all instead of an error. "0" must stay 0.0 and not be taken for unset.
TEST(Config, MinSimilarityReading) {
  const std::vector<MinSimilarityCase> cases = {
      {std::nullopt, 0.78}, {"  ", 0.78}, {"0", 0.0}, {" 0.5 ", 0.5},
      {"abc", std::nullopt}, {"nan", std::nullopt}, {"inf", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    Env env;
    if (value) env["MIN_SIMILARITY"] = *value;
    EXPECT_EQ(load(env).MIN_SIMILARITY, expected) << (value ? *value : "<unset>");
  }
}

// Case is ignored but spaces are not trimmed: " true" is false, unlike the numbers, where " 0.5 "
// is read as 0.5. An empty value is false even though the default is true.
TEST(Config, FlagIsTrueOnlyForTheWordTrue) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"TRUE", true}, {"true", true}, {"True", true}, {"1", false},
      {"yes", false}, {" true", false}, {"", false},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(load({{"HYBRID_SEARCH", value}}).HYBRID_SEARCH, expected) << value;
  }
}

TEST(Config, EmbedPrefixedFollowsModelName) {
  struct Case {
    Env env;
    bool expected;
  };
  // An explicit EMBED_PREFIXED wins over the model name, and an unknown word such as "maybe" falls
  // back to the name. EMBED_MODEL goes before EMBEDDING_MODEL even when it is empty, so the third
  // case never sees the e5 name.
  const std::vector<Case> cases = {
      {{{"EMBED_MODEL", "sentence-transformers/all-MiniLM"}}, false},
      {{{"EMBEDDING_MODEL", "intfloat/Multilingual-E5-base"}}, true},
      {{{"EMBED_MODEL", ""}, {"EMBEDDING_MODEL", "intfloat/e5"}}, false},
      {{{"EMBED_MODEL", "other"}, {"EMBED_PREFIXED", " Yes "}}, true},
      {{{"EMBED_PREFIXED", "0"}}, false},
      {{{"EMBED_PREFIXED", "maybe"}}, true},
  };
  for (const auto& [env, expected] : cases) EXPECT_EQ(load(env).EMBED_PREFIXED, expected);
}

// Values below 1 are raised, not refused: both 0 and -3 give one thread.
TEST(Config, OnnxThreadsRaisedToOne) {
  EXPECT_EQ(load({{"OLMEX_ONNX_THREADS", "0"}}).ONNX_THREADS, 1);
  EXPECT_EQ(load({{"OLMEX_ONNX_THREADS", "-3"}}).ONNX_THREADS, 1);
  EXPECT_EQ(load({{"OLMEX_ONNX_THREADS", " 4 "}}).ONNX_THREADS, 4);
}

TEST(Config, UnparsableNumbersStopTheStart) {
  // An integer setting refuses "6.5" rather than cutting it to 6, and a set but empty STALE_DAYS
  // is an error, not a request for the default.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"RRF_K", "sixty"},       {"RRF_K", "6.5"},           {"DEDUP_THRESHOLD", "high"},
      {"DEDUP_THRESHOLD", "nan"}, {"SEARCH_QUEUE_TIMEOUT", "inf"}, {"OLMEX_LOG_LEVEL", "LOUD"},
      {"STALE_DAYS", ""},
  };
  for (const auto& [name, value] : cases) {
    EXPECT_THROW(load({{name, value}}), ConfigError) << name << "=" << value;
  }
  EXPECT_EQ(load({{"DEDUP_THRESHOLD", " 9e-1 "}}).DEDUP_THRESHOLD, 0.9);
}

TEST(Config, MergeHistoryPathDoesNotCreateTheFolder) {
  testing::TempDir tmp;
  const Config c = load({{"OLMEX_HOME", (tmp.path() / "later").string()}});
  EXPECT_EQ(c.MERGE_HISTORY_PATH, tmp.path() / "later" / "merge_history.jsonl");
  // Loading the settings only computes the path; the folder comes into being when home() is
  // called.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "later"));
  EXPECT_EQ(load({{"HOME", "/home/u"}}).MERGE_HISTORY_PATH, "/home/u/.olmex/merge_history.jsonl");
  // Without HOME the user's home folder is the one the user database names.
  const passwd* account = ::getpwuid(::getuid());
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(load({}).MERGE_HISTORY_PATH,
            std::filesystem::path(account->pw_dir) / ".olmex" / "merge_history.jsonl");
}

mode_t mode_of(const std::filesystem::path& p) {
  // Zeroed first, so a path that cannot be read shows up as mode 0 and fails the comparison with
  // 0700.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Config, HomeResolution) {
  testing::TempDir tmp;
  const auto user_home = tmp.path().string();
  // A blank OLMEX_HOME counts as unset, so the folder falls back to .olmex under HOME.
  EXPECT_EQ(home({{"HOME", user_home}, {"OLMEX_HOME", "   "}}), tmp.path() / ".olmex");
  EXPECT_EQ(home({{"HOME", user_home}}), tmp.path() / ".olmex");
  EXPECT_EQ(home({{"HOME", user_home}, {"OLMEX_HOME", "~/x"}}), tmp.path() / "x");
  // Surrounding spaces are trimmed, and the missing parent "a" is created along with "b".
  EXPECT_EQ(home({{"HOME", user_home}, {"OLMEX_HOME", " " + user_home + "/a/b "}}),
            tmp.path() / "a" / "b");
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "a" / "b"));
}

TEST(Config, HomeIsMadePrivateEvenWhenItExisted) {
  testing::TempDir tmp;
  const auto folder = tmp.path() / "data";
  std::filesystem::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  home({{"OLMEX_HOME", folder.string()}});
  EXPECT_EQ(mode_of(folder), 0700u);
}

// The process's data folder is looked at once when all is in place, so what changed on disk or
// in the environment since the last call must still be mended or followed.
TEST(Config, ProcessHomeFollowsTheEnvironmentAndMendsTheFolder) {
  testing::TempDir tmp;
  const auto folder = tmp.path() / "data";
  testing::ScopedEnv olmex_home("OLMEX_HOME", folder.string());
  EXPECT_EQ(home(), folder);
  EXPECT_EQ(mode_of(folder), 0700u);

  ::chmod(folder.c_str(), 0755);
  EXPECT_EQ(home(), folder);
  EXPECT_EQ(mode_of(folder), 0700u);

  ::chmod(folder.c_str(), 01700);  // a mode bit beyond the owner's is not private either
  home();
  // mode_of() keeps only the 0777 bits and would report 01700 as 0700, so the full 07777 mask is
  // applied here.
  struct stat seen {};
  ::stat(folder.c_str(), &seen);
  EXPECT_EQ(seen.st_mode & 07777, 0700u);

  // The folder was already accepted by earlier calls; home() must notice that it is gone and
  // create it again.
  std::filesystem::remove_all(folder);
  EXPECT_EQ(home(), folder);
  EXPECT_TRUE(std::filesystem::is_directory(folder));

  olmex_home.set(" ~/elsewhere ");
  // "~" is resolved through HOME, so HOME has to point into the temporary folder before home()
  // runs again.
  testing::ScopedEnv user_home("HOME", tmp.path().string());
  EXPECT_EQ(home(), tmp.path() / "elsewhere");
  EXPECT_EQ(mode_of(tmp.path() / "elsewhere"), 0700u);
  EXPECT_EQ(db_path(), tmp.path() / "elsewhere" / "olmex.sqlite");
}

TEST(Config, FixedTables) {
  EXPECT_EQ(MEMORY_TYPES.size(), 16u);
  EXPECT_TRUE(MEMORY_TYPES.contains("technical_decision"));
  EXPECT_EQ(DECAY_HALF_LIFE.at("preference"), 180);
  EXPECT_EQ(DECAY_HALF_LIFE.at("intention"), 14);
  // Types without a half-life have no entry, so at() would throw for them; look them up with
  // contains() first.
  EXPECT_FALSE(DECAY_HALF_LIFE.contains("unknown"));
  EXPECT_EQ(TODO_PRIORITIES.at(1), "urgent");
  EXPECT_TRUE(CWD_PROJECT_MAP.empty());
}

}  // namespace
}  // namespace olmex::config
