#include "olmex_core/storage/lexical.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace olmex::vault::text {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using Hits = std::vector<std::pair<std::string, double>>;
using Tokens = std::vector<std::string>;

std::vector<std::string> ids(const Hits& hits) {
  std::vector<std::string> out;
  for (const auto& hit : hits) out.push_back(hit.first);
  return out;
}

struct TokenCase {
  const char* text;
  Tokens expected;
};

// Test names and failures show the case, not its bytes.
void PrintTo(const TokenCase& c, std::ostream* out) { *out << c.text; }

class TokensOf : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokensOf, Normalises) { EXPECT_EQ(tokens(GetParam().text), GetParam().expected) << GetParam().text; }

INSTANTIATE_TEST_SUITE_P(
    Cases, TokensOf,
    ::testing::Values(
        TokenCase{"", {}},
        TokenCase{"Éléphants", {"eleph"}},
        TokenCase{"ELEPHANTS", {"eleph"}},
        TokenCase{"elephants", {"eleph"}},
        TokenCase{"cafe\xcc\x81 café", {"caf", "caf"}},  // a combining accent joins its letter
        TokenCase{"Les chevaux mangeaient", {"cheval", "mang"}},
        TokenCase{"de la et été où", {}},
        TokenCase{"l'été d'Anne", {"anne"}},
        TokenCase{"cœur", {"ur"}},  // œ has no plain form: it splits the word
        TokenCase{"Straße", {"stra", "e"}},
        TokenCase{"ｆｕｌｌ", {"full"}},
        TokenCase{"x日本z", {"x", "z"}},
        TokenCase{"v2.0-beta_3", {"v2", "0", "bet", "3"}},
        TokenCase{"ab\xff" "cd", {"ab", "cd"}}));

TEST(Unaccent, DecomposesAndDropsMarks) {
  EXPECT_EQ(unaccent("Élève à Noël"), "Eleve a Noel");
  EXPECT_EQ(unaccent("ﬁn ǆ ²"), "fin dz 2");
  EXPECT_EQ(unaccent("œ"), "œ");
  EXPECT_EQ(unaccent("a\xff"), "a\xEF\xBF\xBD");
}

TEST(StopWordFile, TrimsSkipsBlanksAndNormalises) {
  olmex::testing::TempDir dir;
  const auto file = dir.path() / "words.stop";
  std::ofstream(file) << "  Été \n\n\t\nDÉJÀ\r\nou\n";
  EXPECT_EQ(read_stop_words(file), (StopWords{"ete", "deja", "ou"}));
}

TEST(StopWordFile, MissingFileFailsNamingIt) {
  olmex::testing::TempDir dir;
  const auto missing = dir.path() / "absent.stop";
  try {
    read_stop_words(missing);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr(missing.string()));
  }
  const StopWords& before = stop_words();
  EXPECT_THROW(load_stop_words(missing), std::runtime_error);
  EXPECT_EQ(&stop_words(), &before);
}

TEST(StopWordFile, ShippedListIsFoundAndEveryEntryCanMatch) {
  EXPECT_TRUE(std::filesystem::exists(stop_words_path())) << stop_words_path();
  const StopWords shipped = read_stop_words(stop_words_path());
  for (const char* word : {"de", "la", "et", "ete", "avoir", "nous", "sur", "qu"}) {
    EXPECT_TRUE(shipped.contains(word)) << word;
  }
  for (const auto& word : shipped) {
    EXPECT_EQ(word.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << word;
  }
}

// Distinct words with varied French endings, more of them than the stem cache holds.
std::string synthetic_word(std::size_t i) {
  static const char* const kEndings[] = {"ations", "ement", "issons", "eraient", "iques", "eux", "aux", "er"};
  std::string word = "p";
  for (std::size_t n = i; n > 0; n /= 20) word += static_cast<char>('a' + n % 20);
  return word + kEndings[i % 8];
}

TEST(StemCache, StemsStayRightWhenTheCacheTurnsOver) {
  std::vector<Tokens> before;
  for (std::size_t i = 0; i < 300; ++i) before.push_back(tokens(synthetic_word(i)));
  EXPECT_EQ(before[3], tokens(synthetic_word(3)));
  // The last words of the stream are new to the cache: what they give now is a fresh stem.
  constexpr std::size_t kRecent = 259'700;
  std::vector<Tokens> recent;
  for (std::size_t i = 300; i < 260'000; ++i) {
    Tokens stemmed = tokens(synthetic_word(i));
    if (i >= kRecent) recent.push_back(std::move(stemmed));
  }
  for (std::size_t i = 0; i < 300; ++i) EXPECT_EQ(tokens(synthetic_word(i)), before[i]) << synthetic_word(i);
  // Words just stemmed come back from the cache with the stems they were first given.
  for (std::size_t i = kRecent; i < 260'000; ++i) {
    EXPECT_EQ(tokens(synthetic_word(i)), recent[i - kRecent]) << synthetic_word(i);
  }
}

// Words asked for all along stay in the cache while a stream of new words turns it over twice:
// their entries outlive many evictions, and the moves of the texts that those evictions leave
// loose. Each must still give the stem it had when it was first stemmed.
TEST(StemCache, WordsKeptThroughTurnoverKeepTheirStems) {
  std::vector<std::string> kept;
  std::vector<Tokens> first;
  for (std::size_t i = 0; i < 300; ++i) {
    kept.push_back(synthetic_word(4'000'000 + i * 7));  // lengths and endings of every kind
    first.push_back(tokens(kept.back()));
  }
  for (std::size_t i = 0; i < 2 * STEM_CACHE_WORDS; ++i) {
    tokens(synthetic_word(5'000'000 + i));
    if (i % 1'000 == 0) {
      for (const auto& word : kept) tokens(word);
    }
  }
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(tokens(kept[i]), first[i]) << kept[i];
}

TEST(StemCache, ThreadsStemmingTheSameNewWordsAgree) {
  constexpr std::size_t kWords = 2'000;
  constexpr std::size_t kThreads = 4;
  // Words no other test has stemmed, each thread starting at another place, so that threads
  // miss, stem and insert the same words at once.
  std::vector<std::vector<Tokens>> seen(kThreads, std::vector<Tokens>(kWords));
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t k = 0; k < kWords; ++k) {
        const std::size_t i = (k + t * kWords / kThreads) % kWords;
        seen[t][i] = tokens(synthetic_word(1'000'000 + i));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < kWords; ++i) {
    const Tokens now = tokens(synthetic_word(1'000'000 + i));
    ASSERT_EQ(now.size(), 1u);
    for (std::size_t t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t][i], now) << synthetic_word(1'000'000 + i);
  }
}

// Words of a thousand letters (a run of code or encoded data is one word) fill the stem cache's
// bytes long before its count of words: the cache gives the oldest back and stems stay right.
TEST(StemCache, LongWordsStayWithinTheCachesBytes) {
  const auto long_word = [](std::size_t i) {
    std::string word = synthetic_word(2'000'000 + i);
    while (word.size() < 1'000) word += word;
    return word.substr(0, 1'000);
  };
  const Tokens first = tokens(long_word(0));
  // Each entry holds about 2,000 bytes: the word and its stem, which keeps most of its letters.
  const std::size_t words = STEM_CACHE_BYTES / 2'000 + 8'000;  // well past the bound in bytes
  for (std::size_t i = 1; i < words; ++i) {
    tokens(long_word(i));
  }
  const StemCacheSize held = stem_cache_size();
  EXPECT_LE(held.bytes, STEM_CACHE_BYTES);
  EXPECT_LT(held.words, words);
  EXPECT_GT(held.bytes, STEM_CACHE_BYTES / 2);  // it does keep long words, up to its bound
  EXPECT_EQ(tokens(long_word(0)), first);
  EXPECT_EQ(tokens(long_word(words - 1)), tokens(long_word(words - 1)));
}

// A word larger than what the cache may hold at all is stemmed without being kept.
TEST(StemCache, AWordLargerThanTheCacheIsNotKept) {
  std::string huge(STEM_CACHE_BYTES / 64, 'a');
  huge += "ations";
  const StemCacheSize before = stem_cache_size();
  const Tokens stems = tokens(huge);
  ASSERT_EQ(stems.size(), 1u);
  EXPECT_EQ(stems, tokens(huge));
  EXPECT_LE(stem_cache_size().bytes, before.bytes);
}

// Texts indexed together read the stem cache without adding to it: a whole table's vocabulary
// is mostly words met once, which would take the cache's room. Their words are stemmed and
// indexed all the same, and a word the cache holds is read from it.
TEST(StemCacheFilling, TextsIndexedTogetherReadTheCacheWithoutFillingIt) {
  const std::string once = synthetic_word(3'000'001), twice = synthetic_word(3'000'002),
                    asked = synthetic_word(3'000'003);
  tokens(asked);  // a query puts its words in the cache
  const std::size_t before = stem_cache_size().words;
  const std::string first = once + " " + twice + " " + asked, second = twice + " le " + asked;
  BM25 index;
  index.add_all({{"1", first}, {"2", second}});
  EXPECT_EQ(stem_cache_size().words, before);
  EXPECT_EQ(ids(index.search(once, 5)), std::vector<std::string>{"1"});
  EXPECT_THAT(ids(index.search(twice, 5)), UnorderedElementsAre("1", "2"));
  EXPECT_THAT(ids(index.search(asked, 5)), UnorderedElementsAre("1", "2"));
}

// BM25 score of one document computed from the definition, for checking the index against.
double expected_score(const std::vector<Tokens>& corpus, std::size_t d, const Tokens& terms) {
  const double n = static_cast<double>(corpus.size());
  double total = 0;
  for (const auto& doc : corpus) total += static_cast<double>(doc.size());
  const double average = total / n;
  double score = 0;
  for (const auto& term : terms) {
    double df = 0;
    for (const auto& doc : corpus) df += std::count(doc.begin(), doc.end(), term) > 0;
    const double f = static_cast<double>(std::count(corpus[d].begin(), corpus[d].end(), term));
    const double idf = std::log(1 + (n - df + 0.5) / (df + 0.5));
    const double dl = static_cast<double>(corpus[d].size());
    score += idf * f * 2.2 / (f + 1.2 * (0.25 + 0.75 * dl / average));
  }
  return score;
}

TEST(BM25Search, ScoresFollowTheDefinition) {
  const std::vector<std::string> texts = {"chat noir chat", "chien noir", "oiseau bleu dans le ciel bleu",
                                          "chat"};
  BM25 index;
  std::vector<Tokens> corpus;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    index.add("d" + std::to_string(i), texts[i]);
    corpus.push_back(tokens(texts[i]));
  }
  const Hits hits = index.search("Chats noirs", 10);
  // d3 is shorter than d1 and its term as rare: it ranks above.
  ASSERT_THAT(ids(hits), ElementsAre("d0", "d3", "d1"));
  const Tokens terms = {"chat", "noir"};
  EXPECT_DOUBLE_EQ(hits[0].second, expected_score(corpus, 0, terms));
  EXPECT_DOUBLE_EQ(hits[1].second, expected_score(corpus, 3, terms));
  EXPECT_DOUBLE_EQ(hits[2].second, expected_score(corpus, 1, terms));
  EXPECT_THAT(ids(index.search("chat noir", 2)), ElementsAre("d0", "d3"));
}

TEST(BM25Search, RepeatedQueryWordCountsOnce) {
  BM25 index;
  index.add("a", "pomme rouge");
  index.add("b", "pomme verte pomme");
  index.add("c", "rouge");
  EXPECT_EQ(index.search("pomme rouge pomme Pommes", 10), index.search("pomme rouge", 10));
}

TEST(BM25Search, NothingForStopWordsUnknownWordsOrNoRoom) {
  BM25 index;
  EXPECT_TRUE(index.search("chat", 5).empty());
  index.add("a", "le chat");
  EXPECT_TRUE(index.search("le de la", 5).empty());
  EXPECT_TRUE(index.search("zèbre", 5).empty());
  EXPECT_TRUE(index.search("", 5).empty());
  EXPECT_TRUE(index.search("chat", 0).empty());
  EXPECT_TRUE(index.search("chat", -1).empty());
}

TEST(BM25Search, EqualScoresComeInIdOrder) {
  BM25 index;
  for (const char* id : {"m", "b", "z", "a"}) index.add(id, "même texte");
  EXPECT_THAT(ids(index.search("texte", 10)), ElementsAre("a", "b", "m", "z"));
  EXPECT_THAT(ids(index.search("texte", 2)), ElementsAre("a", "b"));
}

TEST(BM25Index, AddingAgainReplacesFormerTerms) {
  BM25 index;
  index.add("x", "ancien texte");
  index.add("y", "autre chose");
  index.add("x", "nouveau texte");
  EXPECT_EQ(index.size(), 2u);
  EXPECT_TRUE(index.search("ancien", 5).empty());
  EXPECT_THAT(ids(index.search("nouveau", 5)), ElementsAre("x"));
  // A term that the former text alone held survives when the new text holds it too.
  index.add("y", "chose unique");
  index.add("y", "unique encore");
  EXPECT_THAT(ids(index.search("unique", 5)), ElementsAre("y"));
  EXPECT_TRUE(index.search("chose", 5).empty());
}

TEST(BM25Index, EmptyDocumentCountsAndRaisesIdf) {
  BM25 index;
  index.add("a", "soleil");
  index.add("b", "pluie");
  const double before = index.search("soleil", 1).at(0).second;
  index.add("empty", "de la");
  EXPECT_EQ(index.size(), 3u);
  const double after = index.search("soleil", 1).at(0).second;
  EXPECT_GT(after, before);
  EXPECT_DOUBLE_EQ(after, expected_score({{"soleil"}, {"pluie"}, {}}, 0, {"soleil"}));
}

TEST(BM25Index, RemoveDropsTheDocument) {
  BM25 index;
  index.add("a", "lune");
  index.add("b", "lune étoile");
  index.remove("a");
  index.remove("absent");
  EXPECT_EQ(index.size(), 1u);
  EXPECT_THAT(ids(index.search("lune", 5)), ElementsAre("b"));
  EXPECT_DOUBLE_EQ(index.search("lune", 5)[0].second, expected_score({{"lune", "etoil"}}, 0, {"lune"}));
  index.remove("b");
  EXPECT_EQ(index.size(), 0u);
  EXPECT_TRUE(index.search("lune", 5).empty());
}

TEST(BM25Allow, FiltersWithoutChangingStatisticsAndAsksInRankOrder) {
  BM25 index;
  index.add("a", "rivière rivière");
  index.add("b", "rivière");
  index.add("c", "rivière montagne");
  index.add("d", "montagne");
  const Hits all = index.search("rivière", 10);
  ASSERT_THAT(ids(all), ElementsAre("a", "b", "c"));

  std::vector<std::string> asked;
  const Hits only_c = index.search("rivière", 1, [&](const std::string& id) {
    asked.push_back(id);
    return id == "c";
  });
  EXPECT_THAT(ids(only_c), ElementsAre("c"));
  EXPECT_EQ(only_c[0].second, all[2].second);
  EXPECT_THAT(asked, ElementsAre("a", "b", "c"));

  EXPECT_TRUE(index.search("rivière", 5, [](const std::string&) { return false; }).empty());
  EXPECT_THROW(index.search("rivière", 5, [](const std::string&) -> bool { throw std::runtime_error("x"); }),
               std::runtime_error);
  // A failed search leaves nothing behind for the next one.
  EXPECT_EQ(index.search("rivière", 10), all);
}

// A corpus drawn from a small vocabulary, so that documents share many terms.
std::vector<std::pair<std::string, std::string>> random_corpus(std::size_t count, unsigned seed) {
  const std::vector<std::string> words = {"maison", "jardin", "été", "Fleur", "rouge", "arbre", "de",
                                          "chemin", "pierre", "rivière", "soleil", "la", "nuit", "vent"};
  std::mt19937 rng(seed);
  std::vector<std::pair<std::string, std::string>> docs;
  for (std::size_t i = 0; i < count; ++i) {
    std::string text;
    const std::size_t length = rng() % 8;
    for (std::size_t w = 0; w < length; ++w) text += words[rng() % words.size()] + " ";
    docs.emplace_back("id" + std::to_string(rng() % (count * 3 / 4 + 1)), text);  // some ids repeat
  }
  return docs;
}

const std::vector<std::string> kQueries = {"maison", "jardin fleurs", "rivière soleil nuit", "de la", "vent arbre"};

TEST(BM25AddAll, MatchesAddingOneByOne) {
  const auto docs = random_corpus(10'000, 7);  // enough for several tokenising threads
  BM25 one_by_one;
  for (const auto& [id, text] : docs) one_by_one.add(id, text);
  BM25 at_once;
  std::vector<BM25::Document> views;
  for (const auto& [id, text] : docs) views.push_back({id, text});
  at_once.add_all(views);
  at_once.add_all({});
  ASSERT_EQ(at_once.size(), one_by_one.size());
  for (const auto& query : kQueries) EXPECT_EQ(at_once.search(query, 50), one_by_one.search(query, 50)) << query;
}

TEST(BM25Allow, SparseFilterGivesTheBestAcceptedInOrder) {
  const auto docs = random_corpus(3'000, 5);  // short texts from few words: many equal scores
  BM25 index;
  for (const auto& [id, text] : docs) index.add(id, text);
  const auto accepted = [](const std::string& id) { return std::hash<std::string>{}(id) % 13 == 0; };
  for (const auto& query : kQueries) {
    Hits expected;
    for (const auto& hit : index.search(query, 1'000'000)) {
      if (accepted(hit.first) && expected.size() < 20) expected.push_back(hit);
    }
    EXPECT_EQ(index.search(query, 20, accepted), expected) << query;
  }
}

TEST(BM25Index, ManyRemovalsKeepResultsExact) {
  const auto docs = random_corpus(3'000, 11);
  BM25 churned;
  std::map<std::string, std::string> live;
  for (const auto& [id, text] : docs) {
    churned.add(id, text);
    live[id] = text;
  }
  std::size_t removed = 0;
  for (auto it = live.begin(); it != live.end();) {
    if (++removed % 6 != 0) {
      churned.remove(it->first);
      it = live.erase(it);
    } else {
      ++it;
    }
  }
  BM25 fresh;
  for (const auto& [id, text] : live) fresh.add(id, text);
  ASSERT_EQ(churned.size(), live.size());
  for (const auto& query : kQueries) EXPECT_EQ(churned.search(query, 50), fresh.search(query, 50)) << query;
}

// BM25 ranking computed the plain way, from token lists: every document holding a query term
// scored with the same arithmetic as the index (terms in query order), sorted, cut to n.
Hits plain_search(const std::map<std::string, Tokens>& docs, const std::string& query, std::size_t n) {
  const double k1 = 1.2, b = 0.75;
  Tokens terms;
  for (const auto& token : tokens(query)) {
    if (std::find(terms.begin(), terms.end(), token) == terms.end()) terms.push_back(token);
  }
  const double count = static_cast<double>(docs.size());
  std::uint64_t total = 0;
  for (const auto& [id, doc] : docs) total += doc.size();
  const double average = static_cast<double>(total) / count;
  std::map<std::string, double> idf;
  for (const auto& term : terms) {
    double df = 0;
    for (const auto& [id, doc] : docs) df += std::count(doc.begin(), doc.end(), term) > 0;
    idf[term] = std::log(1.0 + (count - df + 0.5) / (df + 0.5));
  }
  Hits hits;
  for (const auto& [id, doc] : docs) {
    double score = 0.0;
    bool found = false;
    for (const auto& term : terms) {
      const auto occurrences = std::count(doc.begin(), doc.end(), term);
      if (occurrences == 0) continue;
      found = true;
      const double f = static_cast<double>(occurrences);
      const double dl = static_cast<double>(doc.size());
      score += idf[term] * f * (k1 + 1.0) / (f + k1 * (1.0 - b + b * dl / average));
    }
    if (found) hits.emplace_back(id, score);
  }
  std::sort(hits.begin(), hits.end(), [](const auto& x, const auto& y) {
    return x.second != y.second ? x.second > y.second : x.first < y.first;
  });
  if (hits.size() > n) hits.resize(n);
  return hits;
}

// Texts drawn from a vocabulary with skewed frequencies, so that queries mix frequent terms of
// low weight with rare ones, and repeats within a text vary the counts.
std::string skewed_text(std::mt19937& rng, std::size_t words) {
  static const std::vector<std::string> vocabulary = [] {
    std::vector<std::string> out;
    for (const char* stem : {"maison", "jardin", "fleur", "rouge", "arbre", "chemin", "pierre", "rivière",
                             "soleil", "nuit", "vent", "montagne", "lac", "forêt", "ville", "pont"}) {
      out.emplace_back(stem);
    }
    for (int i = 0; i < 40; ++i) out.push_back("mot" + std::to_string(i));
    return out;
  }();
  std::string text;
  for (std::size_t w = 0; w < words; ++w) {
    // The square of a uniform draw favours the first words of the vocabulary.
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    text += vocabulary[static_cast<std::size_t>(u * u * static_cast<double>(vocabulary.size()))] + " ";
  }
  return text;
}

// Pruned search against the plain ranking on random corpora and queries, with documents added,
// replaced and removed between the queries: same ids, same order, the same scores to the bit.
TEST(BM25Search, PrunedTopMatchesThePlainRankingExactly) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    BM25 index;
    std::map<std::string, Tokens> docs;
    const auto write = [&](const std::string& id, const std::string& text) {
      index.add(id, text);
      docs[id] = tokens(text);
    };
    // One text in ten is long, so that its frequent words come fifteen times and more.
    const auto length = [&] { return rng() % 10 == 0 ? 120 + rng() % 60 : 1 + rng() % 30; };
    for (int i = 0; i < 1'500; ++i) write("d" + std::to_string(rng() % 2'000), skewed_text(rng, length()));
    for (int round = 0; round < 12; ++round) {
      for (int q = 0; q < 8; ++q) {
        const std::string query = skewed_text(rng, 1 + rng() % 9);  // short and long queries
        for (const std::size_t n : {1u, 10u, 37u}) {
          ASSERT_EQ(index.search(query, static_cast<long long>(n)), plain_search(docs, query, n))
              << "seed " << seed << " round " << round << " query " << query << " n " << n;
        }
        const auto accepted = [](const std::string& id) { return std::hash<std::string>{}(id) % 5 == 0; };
        Hits expected;
        for (const auto& hit : plain_search(docs, query, docs.size())) {
          if (accepted(hit.first) && expected.size() < 10) expected.push_back(hit);
        }
        ASSERT_EQ(index.search(query, 10, accepted), expected) << "seed " << seed << " query " << query;
      }
      // Writes between the queries: new documents, new texts for old ids, removals.
      for (int w = 0; w < 60; ++w) {
        const std::string id = "d" + std::to_string(rng() % 2'000);
        if (rng() % 3 == 0) {
          index.remove(id);
          docs.erase(id);
        } else {
          write(id, skewed_text(rng, length()));
        }
      }
    }
  }
}

// A corpus large enough for a query's lists to be scored in parts on several threads, with one
// text repeated across the whole slot range so that equal scores fall in different parts: the
// same ids, order and scores as the plain ranking, filtered or not.
TEST(BM25Search, SplitScoringMatchesThePlainRankingExactly) {
  std::mt19937 rng(7);
  BM25 index;
  std::map<std::string, Tokens> docs;
  // Long texts: the frequent words stand in most documents, so that their lists run long.
  std::vector<std::pair<std::string, std::string>> texts;
  for (int i = 0; i < 6'000; ++i) {
    texts.emplace_back("d" + std::to_string(10'000 + i),
                       i % 150 == 3 ? "maison jardin maison" : skewed_text(rng, 10 + rng() % 30));
    docs[texts.back().first] = tokens(texts.back().second);
  }
  std::vector<BM25::Document> documents;
  for (const auto& [id, text] : texts) documents.push_back({id, text});
  index.add_all(documents);
  std::vector<std::string> queries = {"maison jardin", "jardin fleur rouge arbre chemin pierre"};
  for (int q = 0; q < 4; ++q) queries.push_back(skewed_text(rng, 2 + rng() % 8));
  const auto accepted = [](const std::string& id) { return std::hash<std::string>{}(id) % 7 == 0; };
  for (const std::string& query : queries) {
    const Hits whole = plain_search(docs, query, docs.size());
    for (const std::size_t n : {1u, 10u, 70u}) {
      const Hits expected(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(std::min(n, whole.size())));
      ASSERT_EQ(index.search(query, static_cast<long long>(n)), expected) << "query " << query << " n " << n;
    }
    Hits accepted_hits;
    for (const auto& hit : whole) {
      if (accepted(hit.first) && accepted_hits.size() < 10) accepted_hits.push_back(hit);
    }
    ASSERT_EQ(index.search(query, 10, accepted), accepted_hits) << "query " << query;
  }
}

// Everything a reader can see of an index: its size, every term of every document with its
// number, and the ranking (ids and scores) of each query, whole and cut short (a short one is
// pruned with the index's bounds on each term's weight).
struct Seen {
  std::size_t size;
  std::uint32_t term_bound;
  std::vector<std::vector<std::pair<std::uint32_t, std::string>>> terms;
  std::vector<Hits> rankings;
  bool operator==(const Seen&) const = default;
};

Seen seen(const BM25& index, const std::vector<std::string>& ids, const std::vector<std::string>& queries) {
  Seen out{index.size(), index.term_bound(), {}, {}};
  for (const auto& id : ids) {
    auto& terms = out.terms.emplace_back();
    index.each_term(id, [&](std::uint32_t term, std::string_view stem) { terms.emplace_back(term, stem); });
    std::sort(terms.begin(), terms.end());
  }
  for (const auto& query : queries) {
    for (const long long n : {1, 4, 1'000'000}) out.rankings.push_back(index.search(query, n));
  }
  return out;
}

// A whole set of texts loaded at once, tokenised in parts of uneven sizes, against the same
// parts added in order: the same terms and numbers, the same rankings to the last bit of every
// score, also after later writes (which read the lists and tables the load wrote). Repeated ids
// and an index that already holds documents take the plain path and must agree as well.
TEST(BM25Load, MatchesAddingTheTokenisedTextsInOrder) {
  struct Case {
    const char* name;
    bool repeated_ids;
    bool held_before;
  };
  for (const Case c : {Case{"fresh", false, false}, Case{"repeated ids", true, false}, Case{"held before", false, true}}) {
    std::mt19937 rng(33);
    std::vector<std::string> ids, texts;
    for (int i = 0; i < 9'000; ++i) {
      ids.push_back("d" + std::to_string(c.repeated_ids ? rng() % 8'000 : static_cast<unsigned>(i)));
      // One text in ten is long, so that counts of fifteen and more are kept apart.
      texts.push_back(skewed_text(rng, rng() % 10 == 0 ? 120 + rng() % 60 : rng() % 30));
    }
    std::vector<BM25::Tokenised> parts;
    // Parts of shrinking sizes, the last few of one text.
    for (std::size_t begin = 0, size = 6'000; begin < texts.size(); begin += size, size = std::max<std::size_t>(1, size / 3)) {
      std::vector<std::string_view> views(texts.begin() + static_cast<std::ptrdiff_t>(begin),
                                          texts.begin() + static_cast<std::ptrdiff_t>(std::min(texts.size(), begin + size)));
      parts.push_back(BM25::tokenise(views));
      if (begin == 0) parts.push_back(BM25::tokenise({}));
    }
    const std::vector<std::string_view> id_views(ids.begin(), ids.end());
    BM25 added, loaded;
    if (c.held_before) {
      added.add("d1", "lune soleil");
      loaded.add("d1", "lune soleil");
    }
    added.add_tokenised(id_views, parts);
    loaded.load_tokenised(id_views, parts);
    std::vector<std::string> queries = {"lune", "maison jardin", "mot3 mot7 rivière", "fleur fleur pont lac"};
    for (int q = 0; q < 20; ++q) queries.push_back(skewed_text(rng, 1 + rng() % 6));
    ASSERT_EQ(seen(loaded, ids, queries), seen(added, ids, queries)) << c.name;
    for (BM25* index : {&added, &loaded}) {
      index->remove("d5");
      index->add("d7", "maison maison lune");
      index->add("nouveau", "lune jardin mot1");
    }
    ids.push_back("nouveau");
    EXPECT_EQ(seen(loaded, ids, queries), seen(added, ids, queries)) << c.name << ", after writes";
  }
}

TEST(BM25Load, RefusesACountOfIdsOtherThanTheTexts) {
  std::vector<BM25::Tokenised> parts;
  parts.push_back(BM25::tokenise({"lune", "soleil"}));
  BM25 index;
  EXPECT_THROW(index.load_tokenised({"a"}, parts), std::invalid_argument);
  EXPECT_EQ(index.size(), 0u);
}

// Occurrence counts of fifteen and more are kept apart from the lists: they must follow their
// documents through replacement, removal and the renumbering that reclaims removed slots.
TEST(BM25Index, LargeCountsStayExactThroughReplacementAndReclaimedRoom) {
  const auto repeated = [](std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += "lune ";
    return text + "soleil";
  };
  BM25 index;
  std::map<std::string, Tokens> docs;
  const auto write = [&](const std::string& id, const std::string& text) {
    index.add(id, text);
    docs[id] = tokens(text);
  };
  const auto same_as_plain = [&](const char* step) {
    for (const char* query : {"lune", "lune soleil", "soleil"}) {
      ASSERT_EQ(index.search(query, 20), plain_search(docs, query, 20)) << step << ": " << query;
    }
  };
  for (const std::size_t times : {1u, 14u, 15u, 16u, 40u, 300u}) write("c" + std::to_string(times), repeated(times));
  same_as_plain("added");
  write("c15", repeated(2));
  write("c14", repeated(90));
  index.remove("c40");
  docs.erase("c40");
  same_as_plain("replaced and removed");
  // Enough short-lived documents after them for their slots to be renumbered.
  for (int i = 0; i < 1'500; ++i) index.add("f" + std::to_string(i), "étoile");
  for (int i = 0; i < 1'500; ++i) index.remove("f" + std::to_string(i));
  same_as_plain("renumbered");
  write("c300", repeated(17));
  same_as_plain("replaced after renumbering");
}

// The oldest document outlives enough removals of newer ones for the index to reclaim their
// room; removing or replacing it afterwards must still take all its terms away.
TEST(BM25Index, OldestDocumentLeavesCleanlyAfterRoomIsReclaimed) {
  BM25 index;
  index.add("oldest", "lune");
  index.add("kept", "étoile");
  for (int i = 0; i < 1'200; ++i) index.add("n" + std::to_string(i), "soleil");
  for (int i = 0; i < 1'200; ++i) index.remove("n" + std::to_string(i));
  index.add("oldest", "comète");
  EXPECT_TRUE(index.search("lune", 5).empty());
  EXPECT_THAT(ids(index.search("comète", 5)), ElementsAre("oldest"));
  index.remove("kept");
  EXPECT_TRUE(index.search("étoile", 5).empty());
  EXPECT_EQ(index.size(), 1u);
}

}  // namespace
}  // namespace olmex::vault::text
