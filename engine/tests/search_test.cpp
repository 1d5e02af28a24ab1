/*
 * Checks the judgement passes that run on a ranked result list: recency is blended into the rerank
 * scores and reorders the list, then reliability, confidence and coverage each write their verdict
 * into the JSON reply. Small builders make results, replies and fact summaries, and the passes
 * change the reply in place, so tests copy it when they need the original. Default thresholds come
 * from a process-wide configuration, which the fixture saves at construction and reinstalls after
 * each test. Coverage is tried first on handmade summaries, then on those that version resolution
 * builds.
 */
#include "olmex_core/tools/search.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "olmex_core/base/config.hpp"
#include "olmex_core/model/reranker.hpp"
#include "olmex_core/tools/versions.hpp"
#include "test_support.hpp"

namespace olmex::search {
namespace {

// Puts the engine configuration back after each test that pins it.
class Judgement : public ::testing::Test {
 protected:
  void TearDown() override { config::install(saved_); }
  // Starts from the saved configuration, not the current one, so a second pin in the same test
  // would drop the change made by the first.
  void pin(const std::function<void(config::Config&)>& change) {
    config::Config c = saved_;
    change(c);
    config::install(c);
  }

 private:
  // Read when the fixture is built, before the test body can pin anything.
  config::Config saved_ = config::current();
};

using testing::at;

Json scored(const std::string& id, double rerank_score, Json extra = Json::object()) {
  Json r = {{"id", id}, {"content", "texte " + id}, {"rerank_score", rerank_score}};
  // Keys in `extra` win over the three set above, and new ones are added, such as a timestamp or a
  // similarity.
  r.update(extra);
  return r;
}

std::vector<std::string> ids(const Json& results) {
  std::vector<std::string> out;
  for (const Json& r : results) out.push_back(r["id"].get<std::string>());
  return out;
}

// The key order matters to the last test, which expects judgement keys to come after these three.
Json reply_of(Json results) {
  return {{"results", std::move(results)}, {"total_searched", 10}, {"scoring", "semantic only"}};
}

// ---- Recency rerank

TEST_F(Judgement, RecencyRerankAddsFreshnessToScores) {
  // Freshness halves every 180 days and is worth up to 2 points, plus up to 2 more for the single
  // best result by rerank score.
  const RecencyOptions options{.weight = 2,
                               .half_life_days = 180,
                               .now = at("2026-06-01T00:00:00Z"),
                               .top_k = 1,
                               .top_weight = 2};
  const Json results = Json::array({
      {{"id", "u1"}, {"content", "sans score"}},
      // The fact timestamp is the rewrite, 180 days back in another offset; created_at is unread.
      scored("s1", 1.0,
             {{"created_at", "pas une date"}, {"content_updated_at", "2025-12-03T02:00:00+02:00"}}),
      scored("s2", 5.0, {{"created_at", "2026-06-01T00:00:00Z"}}),       // the top one: 2 + 2
      scored("s3", 1.5, {{"created_at", "2026-06-01T00:00:00"}}),        // no offset: no freshness
      scored("s4", 1.2, {{"created_at", "2026-06-02T00:00:00+00:00"}}),  // future: fresh
      scored("s5", 0.5),                                                 // no timestamp
      {{"id", "u2"}, {"rerank_score", nullptr}},
  });

  const Json out = apply_rerank_recency(results, options);
  // Scored results are sorted by final score; the two without a usable score go last and keep
  // their relative order, whether the score is missing or null.
  EXPECT_EQ(ids(out), (std::vector<std::string>{"s2", "s4", "s1", "s3", "s5", "u1", "u2"}));
  std::vector<double> finals;
  for (std::size_t i = 0; i < 5; ++i) finals.push_back(out[i]["final_score"].get<double>());
  // s2 is fresh and on top: 5 + 2 + 2 = 9. s4 lies in the future and is capped at full freshness:
  // 1.2 + 2 = 3.2. s1 is exactly one half-life old once its offset is applied: 1 + 2 × 0.5 = 2. s3
  // and s5 keep their rerank scores.
  EXPECT_EQ(finals, (std::vector<double>{9.0, 3.2, 2.0, 1.5, 0.5}));
  EXPECT_FALSE(out[5].contains("final_score"));
  EXPECT_FALSE(out[6].contains("final_score"));

  RecencyOptions no_top = options;
  no_top.top_k = 0;
  // Without the extra for the top result, s2 gets only the common bonus: 5 + 2 = 7.
  EXPECT_EQ(apply_rerank_recency(results, no_top)[0]["final_score"], 7.0);
}

TEST_F(Judgement, NewerVersionOvertakesAnOlderOneWithACloseScore) {
  const Json results = Json::array({
      scored("ancien", 3.0, {{"created_at", "2025-06-01T00:00:00+00:00"}}),
      scored("recent", 2.9, {{"content_updated_at", "2026-05-31T00:00:00Z"}}),
      scored("loin", -3.0, {{"created_at", "2026-06-01T00:00:00Z"}}),
  });
  const Json out = apply_rerank_recency(results, {.now = at("2026-06-01T00:00:00Z")});
  EXPECT_EQ(ids(out), (std::vector<std::string>{"recent", "ancien", "loin"}));
  EXPECT_EQ(out[1]["final_score"], 3.9809);  // 3 + 4 × 2^(−365/180)
}

TEST_F(Judgement, FinalScoresKeepFourDecimals) {
  const Json results =
      Json::array({scored("a", 0.123456, {{"created_at", "2026-06-01T00:00:00Z"}})});
  const Json out = apply_rerank_recency(
      results, {.weight = 0.00004, .now = at("2026-06-01T00:00:00Z"), .top_k = 0});
  // The sum is 0.123456 + 0.00004 = 0.123496, rounded to 0.1235. The comparison is exact, so
  // unrounded digits would fail it.
  EXPECT_EQ(out[0]["final_score"], 0.1235);
}

TEST_F(Judgement, RecencyRerankLeavesUnscoredOrUnweightedListsAlone) {
  const Json unscored =
      Json::array({{{"id", "b"}, {"semantic_score", 0.7}}, {{"id", "a"}, {"semantic_score", 0.9}}});
  // With no rerank score to add to, the list comes back as it was, even though sorting by
  // similarity would put "a" first.
  EXPECT_EQ(apply_rerank_recency(reranker::rerank("question", unscored)), unscored);

  // Deliberately in ascending order: a zero weight must skip the sort as well as the bonus, and
  // add no final score.
  const Json low_first = Json::array({scored("b", 0.1), scored("a", 0.9)});
  EXPECT_EQ(apply_rerank_recency(low_first, {.weight = 0}), low_first);
}

// ---- Reliability

TEST_F(Judgement, ReliabilityFlagsListsWithoutAStrongResult) {
  struct Case {
    const char* name;
    Json results;
    bool none_reliable;
  };
  // One strong result is enough to clear the whole list, wherever it stands, and either score can
  // make it strong. Both thresholds are inclusive: a similarity of 0.85 or a rerank score of 0.0
  // passes, 0.84 does not. A null or missing score counts as not strong, and an empty list has
  // nothing to rely on.
  const std::vector<Case> cases = {
      {"best similarity just under",
       Json::array(
           {{{"id", "a"}, {"semantic_score", 0.84}}, {{"id", "b"}, {"semantic_score", 0.5}}}),
       true},
      {"one result at the threshold",
       Json::array(
           {{{"id", "a"}, {"semantic_score", 0.2}}, {{"id", "b"}, {"semantic_score", 0.85}}}),
       false},
      {"a rerank score at its threshold",
       Json::array({scored("a", 0.0, {{"semantic_score", 0.1}})}), false},
      {"null similarity and a weak rerank score",
       Json::array({scored("a", -0.5, {{"semantic_score", nullptr}}), {{"id", "b"}}}), true},
      {"no result", Json::array(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json reply = reply_of(c.results);
    assess_reliability(reply, 0.85, 0);
    EXPECT_EQ(reply["no_reliable_result"], c.none_reliable);
    EXPECT_EQ(reply.contains("reliability_note"), c.none_reliable);
    // Reading with an empty default lets one line cover both outcomes, the note present with its
    // exact text or absent.
    EXPECT_EQ(reply.value("reliability_note", ""), c.none_reliable ? NO_RELIABLE_NOTE : "");
    for (const Json& r : reply["results"]) {
      // The mark applies to the list as a whole: on every result when none is strong, otherwise on
      // none, not even on the weak ones.
      EXPECT_EQ(r.value("low_confidence", false), c.none_reliable);
    }
    EXPECT_EQ(reply["results"].size(), c.results.size());  // the results are kept
  }
}

TEST_F(Judgement, ReliabilityFollowsTheConfiguredThresholds) {
  const Json weak = reply_of(Json::array({{{"id", "a"}, {"semantic_score", 0.84}}}));
  Json reply = weak;
  assess_reliability(reply);  // no threshold configured by default
  EXPECT_EQ(reply, weak);

  // Only the similarity limit is pinned. At 0.84 the sole result falls just short, and it has no
  // rerank score that could make up for it.
  pin([](config::Config& c) { c.ABSTAIN_MAX_SIMILARITY = 0.85; });
  assess_reliability(reply);
  EXPECT_EQ(reply["no_reliable_result"], true);
  EXPECT_EQ(reply["results"][0]["low_confidence"], true);
}

// ---- Confidence

TEST_F(Judgement, ConfidenceRatesEachScoredResult) {
  // Scores straddle the default limits, which are inclusive: -1 is still high and -4 still medium,
  // while -1.01 and -4.01 drop one level. The result without a score gets no level.
  Json reply = reply_of(Json::array({scored("a", 0.5),
                                     scored("b", -1),
                                     scored("c", -1.01),
                                     scored("d", -4),
                                     scored("e", -4.01),
                                     {{"id", "f"}}}));
  add_confidence(reply);
  std::vector<std::string> levels;
  for (const Json& r : reply["results"]) levels.push_back(r.value("confidence", "-"));
  EXPECT_EQ(levels, (std::vector<std::string>{"high", "high", "medium", "medium", "low", "-"}));
  EXPECT_EQ(reply["confidence_note"], CONFIDENCE_NOTE);
  EXPECT_EQ(ids(reply["results"]), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));

  // The reply already carries levels from the first call, so this also shows that rating again
  // overwrites them: 0.5 is now under the limit of 1 and falls from high to medium.
  pin([](config::Config& c) { c.CONFIDENCE_HIGH_MIN = 1; });
  add_confidence(reply);
  EXPECT_EQ(reply["results"][0]["confidence"], "medium");
}

TEST_F(Judgement, ConfidenceAddsNothingWithoutScoresOrWhenOff) {
  const Json unscored =
      reply_of(reranker::rerank("question", Json::array({{{"id", "a"}, {"semantic_score", 0.9}}})));
  Json reply = unscored;
  // Equality with the whole reply rules out a stray confidence note as well as levels.
  EXPECT_EQ(add_confidence(reply), unscored);

  pin([](config::Config& c) { c.CONFIDENCE_LEVELS = false; });
  const Json rated = reply_of(Json::array({scored("a", 0.5)}));
  reply = rated;
  EXPECT_EQ(add_confidence(reply), rated);
}

// ---- Coverage

Json fait(const std::string& id, const std::string& content, const std::string& project,
          const std::string& etat = "") {
  Json m = {{"id", id}, {"content", content}, {"project", project}};
  // The key is left out rather than set to an empty text, so such a result looks like one that
  // belongs to no tracked subject.
  if (!etat.empty()) m["etat"] = etat;
  return m;
}

// The coverage cases tie results to summaries by id; the other two fields only complete the shape.
Json entry(const std::string& id) { return {{"id", id}, {"valeur", ""}, {"date", ""}}; }

Json entries(const std::vector<std::string>& ids) {
  Json out = Json::array();
  for (const std::string& id : ids) out.push_back(entry(id));
  return out;
}

// A fact summary in the shape version resolution gives: `open` are the open proposals of an
// undecided subject, else the proposals pending after the version that holds.
Json summary(const std::string& statut, const std::vector<std::string>& open,
             std::optional<std::string> holding = std::nullopt,
             const std::vector<std::string>& replaced = {}) {
  const bool undecided = statut == "non_decide";
  // A null here means that no version holds yet, as for an undecided subject.
  Json s = {{"statut", statut}, {"en_vigueur", holding ? entry(*holding) : Json()}};
  // Present only for undecided subjects, whose open proposals go here while the pending list stays
  // empty.
  if (undecided) s["propositions"] = entries(open);
  s["en_attente"] = entries(undecided ? std::vector<std::string>{} : open);
  s["remplaces"] = entries(replaced);
  s["sujet"] = "podcast";
  return s;
}

// Two questions decide the verdict: is the best rerank score at least the threshold, and does the
// first result with an etat, among the top three, belong to an undecided subject? The cases below
// move one condition at a time.
TEST_F(Judgement, CoverageVerdicts) {
  const Json proposal =
      fait("p", "Peut-être un podcast à 200 € par épisode", "maison", "proposition_non_validee");
  const Json other_amount = fait("m", "Abonnement box internet : 30 € par mois", "maison");
  const Json elsewhere = fait("m", "Abonnement box internet : 30 € par mois", "bureau");
  const Json only_a_name = fait("n", "Réunion avec Martin", "maison");
  const Json plain = fait("x", "Penser à arroser les plantes", "maison");
  // A subject with a single open proposal follows stricter rules than one with several, so most
  // neighbour cases share this summary.
  const Json lone = Json::array({summary("non_decide", {"p"})});
  // What the fixture rests on: an amount in both texts, a name alone in the third.
  ASSERT_TRUE(versions::Lu(proposal).natures.contains("montant"));
  ASSERT_TRUE(versions::Lu(other_amount).natures.contains("montant"));
  ASSERT_EQ(versions::Lu(only_a_name).natures, std::set<std::string>{"nom"});

  struct Case {
    const char* name;
    Json results;
    Json faits;
    std::string verdict;
  };
  // A lone proposal gives "non_decide" only when it ranks first and neither of the next two
  // results is a fact of its project with an amount too. So the 30 € of "maison" in third place
  // turns the verdict to "trouve", but in fourth place it does not, nor does the same text from
  // "bureau" or a result sharing only a name. With two open proposals the neighbours no longer
  // matter, and third place is enough. The threshold is inclusive: a best score of -7 passes, -7.5
  // does not.
  const std::vector<Case> cases = {
      {"no result", Json::array(), lone, "rien_de_fiable"},
      {"best rerank score under the threshold", Json::array({scored("a", -7.5), scored("b", -9)}),
       Json::array(), "rien_de_fiable"},
      {"a rerank score at the threshold", Json::array({scored("a", -7)}), Json::array(), "trouve"},
      {"no etat", Json::array({plain, other_amount}), lone, "trouve"},
      {"lone first proposal, no neighbouring fact", Json::array({proposal, plain}), lone,
       "non_decide"},
      {"lone proposal, an amount of another project next", Json::array({proposal, elsewhere}), lone,
       "non_decide"},
      {"lone proposal, only a name next", Json::array({proposal, only_a_name}), lone, "non_decide"},
      {"lone first proposal, an amount of its project next",
       Json::array({proposal, plain, other_amount}), lone, "trouve"},
      {"the neighbour is beyond the next two",
       Json::array({proposal, plain, only_a_name, other_amount}), lone, "non_decide"},
      {"lone proposal in second place", Json::array({plain, proposal}), lone, "trouve"},
      {"one of two open proposals, neighbour next", Json::array({proposal, other_amount}),
       Json::array({summary("non_decide", {"q", "p"})}), "non_decide"},
      {"one of two open proposals in third place", Json::array({plain, other_amount, proposal}),
       Json::array({summary("non_decide", {"q", "p"})}), "non_decide"},
      {"a decided subject",
       Json::array({fait("d", "Podcast validé à 150 €", "maison", "en_vigueur"), proposal}),
       Json::array({summary("decide", {"p"}, "d")}), "trouve"},
      {"only the first result with an etat counts",
       Json::array({fait("d", "Podcast validé à 150 €", "maison", "en_vigueur"), proposal}),
       Json::array({summary("decide", {}, "d"), summary("non_decide", {"p", "q"})}), "trouve"},
      {"an etat in fourth place", Json::array({plain, plain, plain, proposal}),
       Json::array({summary("non_decide", {"p", "q"})}), "trouve"},
      {"an etat that no summary lists", Json::array({proposal, plain}),
       Json::array({summary("non_decide", {"q", "r"})}), "trouve"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Json> faits(c.faits.begin(), c.faits.end());
    Json reply = reply_of(c.results);
    add_coverage(reply, faits);
    EXPECT_EQ(reply["couverture"], c.verdict);
    // An answer that was found needs no warning; the other two verdicts each carry their own note.
    if (c.verdict == "trouve") {
      EXPECT_FALSE(reply.contains("couverture_note"));
    } else {
      EXPECT_EQ(reply["couverture_note"], COVERAGE_NOTES.at(c.verdict));
    }
  }
}

TEST_F(Judgement, CoverageThresholdCanBeGivenOrConfigured) {
  const Json weak = reply_of(Json::array({scored("a", -5)}));
  const auto verdict = [&](std::optional<double> threshold) {
    // Copied on each call because the pass writes into the reply; otherwise the next verdict would
    // start from an already judged one.
    Json reply = weak;
    return add_coverage(reply, {}, threshold)["couverture"];
  };
  // With no threshold given, the configured one applies, and -5 clears its default. Given -4, the
  // same score falls short.
  EXPECT_EQ(verdict(std::nullopt), "trouve");
  EXPECT_EQ(verdict(-4), "rien_de_fiable");

  pin([](config::Config& c) { c.COUVERTURE_RERANK_MIN = -4; });
  EXPECT_EQ(verdict(std::nullopt), "rien_de_fiable");
  // The given value wins over the configured one in this direction too: -5 clears -6 although it
  // fails the pinned -4.
  EXPECT_EQ(verdict(-6), "trouve");
}

// The verdict over what version resolution really builds for a lone proposal.
TEST_F(Judgement, CoverageOfResolvedVersions) {
  // Same project and date throughout, so that only the wording and the rank can change the
  // outcome. No etat is set here; resolution has to supply it.
  const auto memory = [](const std::string& id, const std::string& content) {
    return Json{{"id", id},
                {"content", content},
                {"project", "maison"},
                {"created_at", "2026-01-02T00:00:00+00:00"}};
  };
  // The hedged wording is what should make this an open proposal, and its amount is what the
  // statement below can match.
  const Json proposal = memory("p", "Peut-être un podcast mensuel à 200 € par épisode");
  const Json statement = memory("s", "Abonnement box internet : 30 € par mois");
  const Json chore = memory("x", "Penser à arroser les plantes");

  struct Case {
    const char* name;
    std::vector<Json> ranked;
    std::string verdict;
  };
  // The same lone-proposal rules as above, now reached through plain memories: first place with an
  // unrelated neighbour stays undecided, while second place or an amount right after it counts as
  // found.
  const std::vector<Case> cases = {
      {"the proposal first, nothing like it next", {proposal, chore}, "non_decide"},
      {"the proposal second", {statement, proposal}, "trouve"},
      {"the proposal first, an amount next", {proposal, statement}, "trouve"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const versions::Resolution resolved = versions::resoudre(c.ranked, 8);
    // Stops the test unless exactly one subject was resolved, since the verdicts assume a lone
    // proposal.
    ASSERT_EQ(resolved.faits.size(), 1u);
    // Coverage needs the memories that resolution returns, not the ranked input, because the state
    // it looks for is not in the input.
    Json reply = reply_of(Json(resolved.memoires));
    add_coverage(reply, resolved.faits);
    EXPECT_EQ(reply["couverture"], c.verdict);
  }
}

TEST_F(Judgement, JudgementKeysFollowTheReplyInOrder) {
  // Without this pin reliability would add nothing, and its two keys would be missing from the
  // expected order.
  pin([](config::Config& c) { c.ABSTAIN_MAX_SIMILARITY = 0.85; });
  // Weak on each count, so that all the notes appear: similarity 0.5 is under 0.85, and -8 is
  // below both the medium limit of -4 and the coverage limit of -7.
  Json reply = reply_of(Json::array({scored("a", -8, {{"semantic_score", 0.5}})}));
  assess_reliability(reply);
  add_confidence(reply);
  add_coverage(reply, {});
  std::vector<std::string> keys;
  for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
  // New keys are appended in the order of the three calls above, so swapping those calls would
  // change this list. The per-result marks do not appear here because they sit inside "results".
  EXPECT_EQ(keys, (std::vector<std::string>{"results", "total_searched", "scoring",
                                            "no_reliable_result", "reliability_note",
                                            "confidence_note", "couverture", "couverture_note"}));
  EXPECT_EQ(reply["results"][0]["confidence"], "low");
  EXPECT_EQ(reply["couverture"], "rien_de_fiable");
}

}  // namespace
}  // namespace olmex::search
