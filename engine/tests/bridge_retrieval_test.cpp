/*
 * Exercises the bridge pass, which takes the words a leading result has and the question lacks,
 * queries the store with them and inserts the memories found into the result list. The word
 * extraction is checked first on plain strings, then the pass runs on a real SQLite collection
 * filled by a fixture. A slower, plainer version of the same pass serves as the reference for a
 * randomized comparison. The remaining tests fix the insertion index, the marks on inserted
 * memories, the filter, the cases where no pass runs and the behaviour on failure.
 */
#include "olmex_core/tools/bridge_retrieval.hpp"

#include <algorithm>
#include <random>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "olmex_core/base/config.hpp"
#include "olmex_core/base/helpers.hpp"
#include "olmex_core/storage/store.hpp"
#include "test_support.hpp"

namespace olmex::bridge_retrieval {
namespace {

using Strings = std::vector<std::string>;

// `count` words "<stem>000", "<stem>001"… joined by spaces.
std::string numbered_words(const std::string& stem, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    // Padding to three digits gives the words one length, so a seven-letter stem makes ten-letter
    // words and cut positions can be computed. `count` must not exceed 1000: 3 - n.size() is
    // unsigned and would wrap on a four-digit number.
    out += (out.empty() ? "" : " ") + stem + std::string(3 - n.size(), '0') + n;
  }
  return out;
}

std::string repeated(const std::string& word, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i ? " " : "") + word;
  return out;
}

TEST(BridgeText, KeepsTheSeedWordsTheQuestionLacks) {
  struct Case {
    const char* name;
    std::string question;
    std::string seed;
    std::string expected;
  };
  // In the first case "mon contact chez acme est" falls to the question, "le" is too short, the
  // second Dupont is a repeat, and the three characters of X42 are just enough to stay. In the
  // last case 199 times "aaa" plus "bbb" make 200 words, so "ccc" is never read although only two
  // distinct words come out.
  const std::vector<Case> cases = {
      {"question words, repeats and short words dropped, seed order kept",
       "Qui est mon contact chez Acme ?",
       "Mon contact chez ACME est Dupont ; Dupont gère le dossier X42.",
       "dupont gere dossier x42"},
      {"accents and letter case do not matter", "Élodie a écrit", "ELODIE ECRIT à la Régie",
       "regie"},
      {"a question that covers every word leaves nothing", "Le devis Acme",
       "devis, ACME ; le devis !", ""},
      {"words of one or two characters are no words", "", "a bc d'o 12", ""},
      {"a word ends at any other character", "", "l'hôtel-de-ville_n°7", "hotel ville"},
      {"the first 200 words are read", "", numbered_words("mot", 250),
       numbered_words("mot", 200)},
      {"repeats count among the 200 words", "", repeated("aaa", 199) + " bbb ccc", "aaa bbb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bridge_text(c.question, c.seed), c.expected) << c.name;
  }
}

TEST(BridgeText, IsCutTo1500CodePointsEvenInsideAWord) {
  // 200 words of 10 letters: 2199 characters before the cut.
  const std::string text = bridge_text("", numbered_words("abcdefg", 200));
  // The text is pure ASCII, so its size in bytes is also its number of code points.
  ASSERT_EQ(text.size(), MAX_BRIDGE_CHARS);
  EXPECT_EQ(text, numbered_words("abcdefg", 200).substr(0, MAX_BRIDGE_CHARS));
  // Each word takes 11 characters with its space: 136 words fill 1496, and the 4 left hold the
  // start of the 137th word.
  EXPECT_EQ(text.substr(text.size() - 5), " abcd");
}

// A real collection on a temporary database, with a seed naming a contact, the memory about
// that contact (which shares no word with the question) and unrelated memories.
class BridgePassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::install(config::Config{});
    // Against kQuestion this leaves "ruiz valdemar responsable achats", and of the memories below
    // only "bridge" contains one of these words. A text added here that shares one of them would
    // change the counts many tests expect.
    add("seed", "Mon contact chez Acme est Ruiz Valdemar, responsable achats.");
    add("bridge", "Valdemar réclame le devis signé avant vendredi.",
        {{"tags", Json::array({"devis"})}});
    add("other1", "Réunion d'équipe tous les lundis matin.");
    add("other2", "Le serveur de test redémarre chaque nuit.");
    add("other3", "Penser à renouveler le nom de domaine.");
  }
  void TearDown() override {
    // A test may install a configuration of its own, so the default one is put back for whatever
    // runs next in this process.
    config::install(config::Config{});
    store::close_all();
  }

  // Stores a note of project p1; `extra` adds or replaces keys, a null value removes the key.
  void add(const std::string& id, const std::string& text, Json extra = Json::object()) {
    Json meta = {{"type", "note"}, {"project", "p1"}, {"importance", 5},
                 {"created_at", "2026-01-05T10:00:00+00:00"}, {"archived", false}};
    // Keys of `extra` win over the defaults above, and a null is kept until the loop below removes
    // its key.
    meta.update(extra);
    for (auto it = meta.begin(); it != meta.end();) {
      if (it->is_null()) {
        // erase already returns the next element; advancing after it as well would skip one.
        it = meta.erase(it);
      } else {
        ++it;
      }
    }
    memories.add({.ids = {id},
                   .documents = std::vector<std::optional<std::string>>{text},
                   .metadatas = std::vector<Json>{helpers::serialize_meta(meta)}});
  }

  // Output maps, with scores, of the stored memories `ids`, in that order.
  Json ranked(const Strings& ids) {
    // Documents and metadata are matched to `ids` by index, so each id must be stored, and the
    // answer must come in the order asked.
    const Json got = memories.get({.ids = ids});
    Json out = Json::array();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // The last argument grows with the index (0.10, 0.11, 0.12…), so an entry that moves can
      // still be recognised by its scores.
      out.push_back(helpers::format_memory(got["documents"][i].get<std::string>(),
                                           got["metadatas"][i], ids[i], 0.1 + 0.01 * i));
    }
    return out;
  }

  static Strings ids_of(const Json& list) {
    Strings out;
    for (const auto& m : list) out.push_back(m["id"].get<std::string>());
    return out;
  }

  static constexpr const char* kQuestion = "Qui est mon contact chez Acme ?";
  // Declared before the collection because the collection's path comes from it; members are also
  // destroyed in reverse, so the folder outlives the collection.
  testing::TempDir tmp;
  store::SqliteCollection memories{"memories", tmp.path() / "olmex.sqlite"};
};

// The pass over every row of each seed's lexical query, copying the list: what reading only
// the rows of memories the list lacks, and moving the list, must give back.
Bridged bridged_from_whole_rows(store::SqliteCollection& memories, std::string_view question,
                                const Json& results, const Json& where, long long limit,
                                const Options& o) {
  // The options are dereferenced unchecked, so a caller must set seeds, per_seed and position. The
  // empty report tells "no pass" from a pass that found nothing, which reports 0 candidates.
  if (*o.seeds <= 0 || *o.per_seed <= 0 || results.empty() || question.empty()) {
    return {results, Json::object()};
  }
  // Clamps a count to the list: with 3 results, a limit of 8 reads 3 and a negative one reads
  // none.
  const auto first = [&](long long n) {
    return static_cast<std::size_t>(std::clamp<long long>(n, 0, static_cast<long long>(results.size())));
  };
  // `top` holds the ids within the limit, which keep their place. `taken_ids` spans the seeds, so
  // a memory reached by two of them is inserted once, for the first.
  std::unordered_set<std::string> top, taken_ids;
  for (std::size_t i = 0; i < first(limit); ++i) top.insert(results[i]["id"].get<std::string>());
  // Index of each listed memory, so that one found beyond the limit is reused with the scores it
  // already has.
  std::unordered_map<std::string, std::size_t> pool;
  for (std::size_t i = 0; i < results.size(); ++i) pool.emplace(results[i]["id"].get<std::string>(), i);
  Json taken = Json::array();
  for (std::size_t s = 0; s < first(*o.seeds); ++s) {
    const std::string text = bridge_text(question, results[s]["content"].get<std::string>());
    // An empty text means the question covers the seed, which then takes nothing and costs no
    // query.
    if (text.empty()) continue;
    long long from_seed = 0;
    // More rows than per_seed are requested because some will be skipped below: per_seed 2, limit
    // 2 and seeds 2 ask for 6.
    for (const Json& row : memories.bridge_query(text, *o.per_seed + limit + *o.seeds, where)) {
      if (from_seed >= *o.per_seed) break;
      const std::string id = row["id"].get<std::string>();
      // A skipped row does not count towards per_seed; the seed goes on to its next row.
      if (top.count(id) || taken_ids.count(id)) continue;
      const auto listed = pool.find(id);
      // A listed memory is copied with its scores; another is formatted from the row without a
      // score argument, so it has none.
      Json bridge = listed != pool.end() ? results[listed->second]
                                         : helpers::format_memory(row["document"].get<std::string>(), row["metadata"], id);
      bridge["source"] = "bridge";
      bridge["via_memory"] = results[s]["id"];
      taken.push_back(std::move(bridge));
      taken_ids.insert(id);
      ++from_seed;
    }
  }
  if (taken.empty()) return {results, {{"bridge_candidates", 0}}};
  Json out = Json::array();
  // The list is rebuilt only after the last seed, because the seed indexes and `pool` refer to
  // positions in the untouched `results`. Leaving out the taken ids keeps a moved memory from
  // appearing twice.
  for (const Json& m : results) {
    if (!taken_ids.count(m["id"].get<std::string>())) out.push_back(m);
  }
  // Clamped against the list after the removals: with 5 results of which 1 was taken, position 6
  // becomes 4, the end.
  const auto at = std::clamp<long long>(*o.position, 0, static_cast<long long>(out.size()));
  out.insert(out.begin() + at, taken.begin(), taken.end());
  return {std::move(out), {{"bridge_candidates", taken.size()}}};
}

// Each round changes the store, draws a list and options, then requires the pass and the reference
// above to agree on both list and report.
TEST_F(BridgePassTest, TakesWhatTheWholeRowListsGiveOnRandomStoresAndLists) {
  const Strings words = {"devis", "loyer", "Valdemar", "réunion", "facture", "stand", "salon",
                         "équipe", "traiteur", "contrat", "Acme", "budget", "banque", "école"};
  // A fixed seed makes a failing round repeat on the same standard library; the distribution's
  // algorithm is left to the implementation, so another library may draw other rounds.
  std::mt19937 rng(4242);
  const auto pick = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  const auto sentence = [&](int length) {
    std::string out;
    for (int k = 0; k < length; ++k) out += (k ? " " : "") + words[static_cast<std::size_t>(pick(static_cast<int>(words.size())))];
    return out;
  };
  const auto write = [&](store::SqliteCollection& into, const std::string& id) {
    // About a third of the memories go to p2 and a sixth are archived, so the filters below have
    // rows to refuse.
    Json meta = {{"type", "note"}, {"project", pick(3) ? "p1" : "p2"}, {"importance", pick(10)},
                 {"created_at", "2026-01-05T10:00:00+00:00"}, {"archived", pick(6) == 0}};
    into.add({.ids = {id},
              .documents = std::vector<std::optional<std::string>>{sentence(1 + pick(9))},
              .metadatas = std::vector<Json>{helpers::serialize_meta(meta)}});
  };
  for (int i = 0; i < 40; ++i) write(memories, "m" + std::to_string(i));
  // Another writer of the same file, whose changes the collection catches up with.
  store::SqliteCollection other{"memories", tmp.path() / "olmex.sqlite"};
  const std::vector<Json> filters = {nullptr, helpers::build_where("p1", "", true),
                                     helpers::build_where("", "", true)};
  std::size_t bridged = 0;
  for (int round = 0; round < 300; ++round) {
    // Only m0 to m39 are written at first, while ids are drawn up to m44: rounds also delete or
    // list ids that may not exist, and writes may create them.
    const std::string changed = "m" + std::to_string(pick(45));
    if (pick(3) == 0) {
      other.delete_({.ids = Strings{changed}});
    } else {
      write(other, changed);
    }
    Strings ids;
    for (int k = pick(13); k > 0; --k) ids.push_back("m" + std::to_string(pick(45)));
    // Sorting is there for unique, which removes neighbours only; the shuffle then gives the list
    // a random order again.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::shuffle(ids.begin(), ids.end(), rng);
    const Json got = memories.get({.ids = ids});
    Json listed = Json::array();
    // Walks the ids that came back, not those drawn, since some may not be stored.
    for (std::size_t i = 0; i < got["ids"].size(); ++i) {
      listed.push_back(helpers::format_memory(got["documents"][i].get<std::string>(), got["metadatas"][i],
                                              got["ids"][i].get<std::string>(), 0.1 + 0.01 * i));
    }
    // Each range starts at zero, so rounds without seeds, without takes or with a limit of 0 occur
    // too, as does an empty question about once in eight.
    const Options options{.seeds = pick(4), .per_seed = pick(4), .position = pick(7)};
    const long long limit = pick(10);
    const Json& where = filters[static_cast<std::size_t>(pick(3))];
    const std::string question = pick(8) ? sentence(1 + pick(3)) : "";
    const Bridged expected = bridged_from_whole_rows(memories, question, listed, where, limit, options);
    const Bridged actual = expand_with_bridge(memories, question, listed, where, limit, options);
    // Comparing the dumped text is stricter than comparing values, where 1 and 1.0 would be equal.
    ASSERT_EQ(actual.results.dump(), expected.results.dump()) << "round " << round;
    ASSERT_EQ(actual.report, expected.report) << "round " << round;
    bridged += expected.report.value("bridge_candidates", 0) > 0 ? 1 : 0;
  }
  EXPECT_GT(bridged, 50u);  // the rounds insert bridges, not only leave lists as they came
}

TEST_F(BridgePassTest, InsertsTheBridgeMemoryFourthOrLastWhenTheListIsShorter) {
  struct Case {
    Strings listed;
    Strings expected;
  };
  // No options are passed, so the configured insertion index, 3, applies: a list of two clamps it
  // to 2 and a list of one to 1.
  const std::vector<Case> cases = {
      {{"seed", "other1", "other2", "other3"}, {"seed", "other1", "other2", "bridge", "other3"}},
      {{"seed", "other1"}, {"seed", "other1", "bridge"}},
      {{"seed"}, {"seed", "bridge"}},
  };
  for (const auto& c : cases) {
    const Bridged got = expand_with_bridge(memories, kQuestion, ranked(c.listed), nullptr, 8);
    EXPECT_EQ(ids_of(got.results), c.expected);
    EXPECT_EQ(got.report, Json({{"bridge_candidates", 1}}));
  }
}

TEST_F(BridgePassTest, ABridgeMemoryFromARowIsItsOutputMapWithoutScores) {
  const Bridged got = expand_with_bridge(memories, kQuestion, ranked({"seed"}), nullptr, 8);
  ASSERT_EQ(got.results.size(), 2u);
  const Json stored = memories.get({.ids = Strings{"bridge"}});
  // Built from a plain get, so the row returned by the bridge query must carry the same document
  // and metadata as the stored memory.
  Json expected = helpers::format_memory(stored["documents"][0].get<std::string>(),
                                         stored["metadatas"][0], "bridge");
  expected["source"] = "bridge";
  expected["via_memory"] = "seed";
  EXPECT_EQ(got.results[1], expected);
  EXPECT_EQ(got.results[1]["tags"], Json::array({"devis"}));
  EXPECT_FALSE(got.results[1].contains("semantic_score"));
  EXPECT_FALSE(got.results[1].contains("hybrid_score"));
  EXPECT_EQ(got.results[0], ranked({"seed"})[0]);  // the seed itself is not marked
}

TEST_F(BridgePassTest, AListedCandidateBeyondTheLimitMovesUpAndOneWithinItStays) {
  // Beyond the limit of 2: the listed map (scores kept) moves to index 3, marked.
  const Json listed = ranked({"seed", "other1", "other2", "other3", "bridge"});
  // With "bridge" taken out four entries remain, and index 3 falls just before other3.
  Bridged got = expand_with_bridge(memories, kQuestion, listed, nullptr, 2);
  EXPECT_EQ(ids_of(got.results), Strings({"seed", "other1", "other2", "bridge", "other3"}));
  Json expected = listed[4];
  expected["source"] = "bridge";
  expected["via_memory"] = "seed";
  EXPECT_EQ(got.results[3], expected);
  EXPECT_TRUE(got.results[3].contains("semantic_score"));

  // Within the limit it is never taken, nor is anything else the bridge words do not reach.
  const Json top = ranked({"seed", "bridge", "other1"});
  got = expand_with_bridge(memories, kQuestion, top, nullptr, 8);
  EXPECT_EQ(got.results, top);
  EXPECT_EQ(got.report, Json({{"bridge_candidates", 0}}));
}

TEST_F(BridgePassTest, TheWhereFilterKeepsOutArchivedAndForeignMemories) {
  const Json where = helpers::build_where("p1", "note");
  const std::vector<std::pair<const char*, Json>> cases = {
      {"archived", {{"archived", true}}},
      {"another project", {{"project", "p2"}}},
      {"another type", {{"type", "decision"}}},
      {"no archived key", {{"archived", nullptr}}},
  };
  // Storing "bridge" again under its id replaces the previous version, so each round tests one
  // change from a memory the filter accepts.
  for (const auto& [name, change] : cases) {
    add("bridge", "Valdemar réclame le devis signé avant vendredi.", change);
    const Json listed = ranked({"seed", "other1"});
    const Bridged got = expand_with_bridge(memories, kQuestion, listed, where, 8);
    EXPECT_EQ(got.results, listed) << name;
    EXPECT_EQ(got.report, Json({{"bridge_candidates", 0}})) << name;
  }
  // The unchanged memory passes the same filter, which shows that the refusals above came from the
  // changed key.
  add("bridge", "Valdemar réclame le devis signé avant vendredi.");
  EXPECT_EQ(ids_of(expand_with_bridge(memories, kQuestion, ranked({"seed"}), where, 8).results),
            Strings({"seed", "bridge"}));
}

TEST_F(BridgePassTest, ASeedWordWithAccentsFindsTheSameWordWithout) {
  add("accented", "Le dossier de Bénédicte Ollé reste ouvert.");
  add("plain", "BENEDICTE OLLE rappelle jeudi.");
  // The question removes "dossier", "reste" and "ouvert", so only the two names are left to find
  // the other memory.
  const Bridged got = expand_with_bridge(memories, "Quel dossier reste ouvert ?",
                                         ranked({"accented"}), nullptr, 8);
  EXPECT_EQ(ids_of(got.results), Strings({"accented", "plain"}));
}

TEST_F(BridgePassTest, SeveralSeedsTakeInTurnAndNeverTheSameMemoryTwice) {
  add("bridge2", "Valdemar préfère les appels au courrier.");
  add("seed2", "Valdemar travaille avec Zorglub.");
  add("zorg", "Zorglub livre le matériel.");
  // Both seeds reach the two Valdemar memories; the second seed can only add what is left.
  const Bridged got = expand_with_bridge(memories, kQuestion, ranked({"seed", "seed2", "other1"}),
                                         nullptr, 2, {.seeds = 2, .per_seed = 2, .position = 1});
  EXPECT_EQ(got.report, Json({{"bridge_candidates", 3}}));
  const Strings ids = ids_of(got.results);
  ASSERT_EQ(ids.size(), 6u);
  EXPECT_EQ(Strings({ids[0], ids[4], ids[5]}), Strings({"seed", "seed2", "other1"}));
  // Compared as a set because the order of the two Valdemar memories depends on how the query
  // ranks them.
  EXPECT_EQ(std::set<std::string>({ids[1], ids[2]}), std::set<std::string>({"bridge", "bridge2"}));
  EXPECT_EQ(ids[3], "zorg");
  for (int i : {1, 2}) EXPECT_EQ(got.results[i]["via_memory"], "seed");
  EXPECT_EQ(got.results[3]["via_memory"], "seed2");
}

TEST_F(BridgePassTest, InsertionIndexIsClampedToTheList) {
  struct Case {
    long long position;
    Strings expected;
  };
  const std::vector<Case> cases = {
      {0, {"bridge", "seed", "other1"}},
      {-4, {"bridge", "seed", "other1"}},
      {1, {"seed", "bridge", "other1"}},
      {50, {"seed", "other1", "bridge"}},
  };
  for (const auto& c : cases) {
    const Bridged got = expand_with_bridge(memories, kQuestion, ranked({"seed", "other1"}), nullptr,
                                           8, {.position = c.position});
    EXPECT_EQ(ids_of(got.results), c.expected) << c.position;
  }
}

TEST_F(BridgePassTest, NoPassWithoutSeedsQuestionOrResults) {
  struct Case {
    const char* name;
    std::string question;
    Json listed;
    Options options;
  };
  const std::vector<Case> cases = {
      {"empty question", "", ranked({"seed"}), {}},
      {"empty list", kQuestion, Json::array(), {}},
      {"no seed", kQuestion, ranked({"seed"}), {.seeds = 0}},
      {"negative seeds", kQuestion, ranked({"seed"}), {.seeds = -1}},
      {"none per seed", kQuestion, ranked({"seed"}), {.per_seed = 0}},
  };
  for (const auto& c : cases) {
    const Bridged got = expand_with_bridge(memories, c.question, c.listed, nullptr, 8, c.options);
    EXPECT_EQ(got.results, c.listed) << c.name;
    // An empty report, not a count of 0: the pass did not start.
    EXPECT_EQ(got.report, Json::object()) << c.name;
  }
  // The configured seed count is the default.
  config::Config off;
  off.BRIDGE_SEEDS = 0;
  config::install(off);
  EXPECT_EQ(expand_with_bridge(memories, kQuestion, ranked({"seed"}), nullptr, 8).report,
            Json::object());
}

TEST_F(BridgePassTest, AQuestionThatCoversTheSeedRunsNoQuery) {
  // A where filter that would fail if it were ever evaluated shows that no query ran.
  const Json failing = {{"project", {{"$bogus", 1}}}};
  const Json listed = ranked({"seed", "other1"});
  // The question holds each word of the seed, so the bridge text is empty. The next test uses the
  // same filter with words left over and gets an error, which is what gives this result its
  // meaning.
  const Bridged got = expand_with_bridge(
      memories, "mon contact chez acme est ruiz valdemar responsable achats", listed, failing, 8);
  EXPECT_EQ(got.results, listed);
  EXPECT_EQ(got.report, Json({{"bridge_candidates", 0}}));
}

TEST_F(BridgePassTest, AFailingQueryLeavesTheListAndLogsOnlyTheErrorKind) {
  const Json failing = {{"project", {{"$bogus", 1}}}};
  const Json listed = ranked({"seed", "other1"});
  testing::LogCapture log;
  const Bridged got = expand_with_bridge(memories, kQuestion, listed, failing, 8);
  EXPECT_EQ(got.results, listed);
  EXPECT_EQ(got.report, Json({{"bridge_error", "olmex::ValueError"}}));
  // The full message is compared, so text from the question, the filter or a memory could not slip
  // into the log unnoticed.
  EXPECT_EQ(log.messages(), Strings({"Passe pont ignorée : olmex::ValueError"}));
}

TEST_F(BridgePassTest, AMalformedResultFailsOpen) {
  Json listed = ranked({"seed", "other1"});
  // The broken entry is not the first seed, yet the pass must still give up as a whole and return
  // the list as it came, broken entry included.
  listed[1].erase("id");
  testing::LogCapture log;
  const Bridged got = expand_with_bridge(memories, kQuestion, listed, nullptr, 8);
  EXPECT_EQ(got.results, listed);
  ASSERT_TRUE(got.report.contains("bridge_error"));
  ASSERT_EQ(log.messages().size(), 1u);
  // rfind with position 0 only tries the start of the string, so this is a prefix test; the error
  // kind that follows is left open.
  EXPECT_EQ(log.messages()[0].rfind("Passe pont ignorée : ", 0), 0u);
}

}  // namespace
}  // namespace olmex::bridge_retrieval
