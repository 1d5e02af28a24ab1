// The dashboard's listing writes its reply straight as text. Its bytes must be those of the value
// tree the listing used to build and hand to the shared writer, on a random store whose texts and
// metadata take every path of the writer: unicode, broken UTF-8, escapes, list texts that do and
// do not decode, nested maps, numbers of every kind, dates missing or malformed, archived rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "olmex_core/base/helpers.hpp"
#include "olmex_core/base/json_text.hpp"
#include "olmex_core/server/api.hpp"
#include "olmex_core/storage/collection.hpp"
#include "olmex_core/storage/db.hpp"
#include "test_support.hpp"

namespace olmex {
namespace {

const std::vector<std::string> kTexts = {
    "souvenir", "réunion à 9 h", "日本語のメモ", "emoji 😀", "guillemet \" et \\ barre",
    "ligne\nsuivante\ttab", "contrôle \x01\x1f", "cassé \xc3", "\xed\xa0\x80 surrogate", ""};
const std::vector<Json> kValues = {
    "note", "", nullptr, true, 7, -3, 6.5, 1e21, "8", "[\"a\", \"é\"]", "  [1, {\"k\": [2]}]",
    "[pas une liste", "[\"cassé \xc3\"]", Json::array({"x", 1}), Json{{"k", Json{{"n", nullptr}}}},
    "texte \xff cassé", "ü\u2028"};
const std::vector<Json> kDates = {"2026-03-01T09:00:00+00:00", "2026-03-01T09:00:00+00:00",
                                  "2025-07-14", "", nullptr, "hier", 20260101, "[\"2026-01-01\"]"};
const std::vector<Json> kProjects = {"alpha", "alpha", "beta", "", nullptr, 7};
const std::vector<Json> kArchived = {false, false, false, true, "true", 1, nullptr};

// The dashboard item as it was built before: a value tree then the shared writer.
Json tree_item(const std::string& id, const std::string& document, const Json& stored) {
  Json item = Json::object();
  item["id"] = id;
  item["content"] = document;
  for (const char* key : {"type", "project", "tags", "created_at", "importance"}) {
    const auto found = stored.is_object() ? stored.find(key) : stored.end();
    if (found == stored.end()) {
      item[key] = std::string_view(key) == "tags" ? Json::array() : Json("");
    } else if (found->is_string() && found->get_ref<const std::string&>().find('[') != std::string::npos) {
      item[key] = helpers::deserialize_meta(Json{{key, *found}})[key];
    } else {
      item[key] = *found;
    }
  }
  return item;
}

// The listing on the plain path: every live row of the project read whole, newest first by the
// stored creation text (equal ones by id, greater first), paged, then written as one tree.
std::string plain_listing(const std::string& project, std::size_t offset, std::size_t limit) {
  const Json rows = db::collection->get({.where = helpers::build_where(project, "", true)});
  std::vector<std::size_t> order(rows["ids"].size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto created = [&](std::size_t i) {
    const Json& meta = rows["metadatas"][i];
    const auto found = meta.find("created_at");
    return found != meta.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const std::string ca = created(a), cb = created(b);
    return ca != cb ? ca > cb : rows["ids"][a].get<std::string>() > rows["ids"][b].get<std::string>();
  });
  Json memories = Json::array();
  for (std::size_t at = offset; at < std::min(order.size(), offset + limit); ++at) {
    const std::size_t i = order[at];
    const Json& document = rows["documents"][i];
    memories.push_back(tree_item(rows["ids"][i], document.is_string() ? document.get<std::string>() : "",
                                 rows["metadatas"][i]));
  }
  return json_text({{"memories", memories}, {"total", order.size()}});
}

api::Request listing_request(const std::string& project, std::size_t offset, std::size_t limit) {
  api::Request request;
  request.method = "GET";
  request.path = "/api/memory/list";
  if (!project.empty()) request.query.emplace_back("project", project);
  request.query.emplace_back("offset", std::to_string(offset));
  request.query.emplace_back("limit", std::to_string(limit));
  return request;
}

class RestListingTest : public ::testing::Test {
 protected:
  testing::TempHome tmp;
  testing::ScopedConfig defaults_;
  std::mt19937 rng{3207};

  template <typename T>
  const T& any(const std::vector<T>& values) {
    return values[std::uniform_int_distribution<std::size_t>(0, values.size() - 1)(rng)];
  }
  // The value under `key`, or no key at all one time in five.
  void maybe(Json& meta, const char* key, const std::vector<Json>& values) {
    if (rng() % 5 != 0) meta[key] = any(values);
  }

  store::Records random_rows(std::size_t n) {
    store::Records records;
    records.documents.emplace();
    records.metadatas.emplace();
    for (std::size_t i = 0; i < n; ++i) {
      records.ids.push_back("m" + std::to_string(rng() % 1000) + "-" + std::to_string(i));
      std::string text = any(kTexts) + " " + any(kTexts);
      // A missing text reads back as "".
      records.documents->push_back(rng() % 10 == 0 ? std::nullopt : std::optional<std::string>(text));
      Json meta = Json::object();
      for (const char* key : {"type", "tags", "importance", "source"}) maybe(meta, key, kValues);
      maybe(meta, "project", kProjects);
      maybe(meta, "created_at", kDates);
      maybe(meta, "archived", kArchived);
      records.metadatas->push_back(meta);
    }
    return records;
  }
};

TEST_F(RestListingTest, RepliesHoldTheBytesOfTheValueTreePath) {
  db::collection->add(random_rows(300));
  struct Page {
    std::string project;
    std::size_t offset, limit;
  };
  const std::vector<Page> pages = {{"", 0, 500}, {"", 0, 50}, {"", 120, 50}, {"alpha", 0, 500},
                                   {"beta", 10, 7}, {"", 1000, 50}, {"absent", 0, 50}};
  for (const Page& page : pages) {
    SCOPED_TRACE(page.project + " " + std::to_string(page.offset) + " " + std::to_string(page.limit));
    const api::Reply reply = api::list_memories(listing_request(page.project, page.offset, page.limit));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_EQ(reply.body, plain_listing(page.project, page.offset, page.limit));
  }
}

}  // namespace
}  // namespace olmex
