/*
 * Marks memories as read, merges near-duplicates and archives unused ones, all through the shared
 * collection. A merge run reads the live memories with their vectors, groups them by project and
 * type, clusters each group by cosine similarity, then gives each cluster to merge_cluster and its
 * record to log_merge; merge_history reads that log back. The stale run scans metadata only and
 * compares the age of the last use with a limit. Both do their slow work on a snapshot outside the
 * write transaction, so they look up each memory again inside it before changing anything.
 */
#include "olmex_core/tools/maintenance.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <utility>

#include "olmex_core/base/config.hpp"
#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/ids.hpp"
#include "olmex_core/base/text.hpp"
#include "olmex_core/model/llm_client.hpp"
#include "olmex_core/storage/db.hpp"
#include "olmex_core/storage/store.hpp"
#include "olmex_core/tools/args.hpp"

namespace olmex::maintenance {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Length of the merged text quoted in a merge record, and so in the log; the new memory itself
// keeps the whole text.
constexpr std::size_t RECORD_CONTENT = 300;
// Length of the excerpt of each memory in the dry-run listing of a merge and in the listing of
// stale memories.
constexpr std::size_t LISTED_CONTENT = 150;
constexpr std::size_t LLM_SOURCE_CUT = 1500;
constexpr std::int64_t MAX_HISTORY = 500;
constexpr int DEFAULT_IMPORTANCE = 5;

bool is_lifecycle(std::string_view type) {
  return std::find(LIFECYCLE_TYPES.begin(), LIFECYCLE_TYPES.end(), type) != LIFECYCLE_TYPES.end();
}

// Returns the stored number as JSON, so an integer stays an integer when it is copied into a
// merged memory. A missing or non-numeric importance counts as 5.
Json importance_of(const Json& meta) {
  const auto found = meta.find("importance");
  return found != meta.end() && found->is_number() ? *found : Json(DEFAULT_IMPORTANCE);
}

std::string cut(std::string_view text, std::size_t n) { return std::string(text::prefix(text, n)); }

// A stored time as an instant; a time without offset counts as UTC.
std::optional<helpers::Instant> instant_of(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return helpers::parse_timestamp(text, /*naive_as_utc=*/true);
}

// The text among `candidates` whose time is earliest (or latest); "" when none parses.
std::string extreme_time(const Strings& candidates, bool latest) {
  // Compares instants but returns the winning text unchanged. For the earliest,
  // "2024-05-01T12:00:00+02:00" (10:00 UTC) beats "2024-05-01T11:00:00" read as UTC, although it
  // sorts later as text. On a tie the first candidate stays.
  std::string best;
  std::optional<helpers::Instant> best_at;
  for (const std::string& candidate : candidates) {
    const auto at = instant_of(candidate);
    if (!at) continue;
    if (!best_at || (latest ? *at > *best_at : *at < *best_at)) {
      best = candidate;
      best_at = at;
    }
  }
  return best;
}

// Tolerates odd metadata: a value that is not an array gives an empty list, and items that are not
// strings are dropped.
Strings string_list(const Json& value) {
  Strings out;
  if (!value.is_array()) return out;
  for (const Json& item : value) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

double cosine(const embedder::Vector& a, const embedder::Vector& b) {
  // Vectors that are empty or differ in length have no common measure and score 0. The test for
  // zero norms below keeps the division defined.
  if (a.empty() || a.size() != b.size()) return 0.0;
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast makes each product a double before it is summed. For (1, 0) and (1, 1) the sums are
    // dot 1, na 1 and nb 2, which gives 1 / 1.414, about 0.707.
    dot += static_cast<double>(a[i]) * b[i];
    na += static_cast<double>(a[i]) * a[i];
    nb += static_cast<double>(b[i]) * b[i];
  }
  if (na == 0 || nb == 0) return 0.0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

// Every live memory (of `project` when given) with its text, metadata and vector, in store order.
struct Live {
  // When vectors were asked for, embeddings[i] belongs to sources[i]; otherwise embeddings stays
  // empty.
  std::vector<Source> sources;
  std::vector<embedder::Vector> embeddings;
};

// An empty project reads the memories of all projects. Vectors are fetched only on request, since
// the stale scan needs metadata alone.
Live read_live(const std::string& project, bool with_embeddings) {
  store::GetArgs args{.where = helpers::build_where(project, "")};
  args.include = with_embeddings ? Strings{"metadatas", "documents", "embeddings"}
                                 : Strings{"metadatas", "documents"};
  const Json rows = db::collection->get(args);
  Live live;
  for (std::size_t i = 0; i < rows["ids"].size(); ++i) {
    const Json& stored = rows["metadatas"][i];
    live.sources.push_back({rows["ids"][i].get<std::string>(),
                            rows["documents"][i].is_string() ? rows["documents"][i].get<std::string>() : "",
                            helpers::deserialize_meta(stored), stored.is_object() ? stored : Json::object()});
    if (with_embeddings) {
      const Json& vector = rows["embeddings"][i];
      // A row without a vector still gets an empty one, because skipping it would shift every
      // later vector onto the wrong source.
      live.embeddings.push_back(vector.is_array() ? vector.get<embedder::Vector>() : embedder::Vector{});
    }
  }
  return live;
}

// Lays `changes` over the memory's metadata as the open transaction holds it: what another
// caller changed since the slow part of the upkeep read it stays.
void write_meta(store::Transaction& write, const std::string& id, const Json& changes) {
  write.patch_meta({{.id = id, .set = changes}});
}

// Whether a memory read inside a transaction is still one the upkeep may change.
bool still_live(const std::optional<vault::index::Row>& row) {
  if (!row) return false;
  const auto archived = row->meta.find("archived");
  // Only the JSON value true marks a memory as archived; a missing key or another value leaves it
  // live.
  return archived == row->meta.end() || *archived != true;
}

// Disjoint sets over the positions 0 to n-1, each position starting as its own root. The root is
// kept as the smallest member of its set, and find_clusters relies on this for its order.
class UnionFind {
 public:
  explicit UnionFind(std::size_t n) : parent_(n) { std::iota(parent_.begin(), parent_.end(), 0); }
  std::size_t find(std::size_t x) {
    while (parent_[x] != x) {
      // Points x at its grandparent, which shortens the path for later lookups without changing
      // the root. With parents 3 -> 2 -> 0, find(3) links 3 straight to 0.
      parent_[x] = parent_[parent_[x]];  // path halving
      x = parent_[x];
    }
    return x;
  }
  void join(std::size_t a, std::size_t b) {
    const std::size_t ra = find(a), rb = find(b);
    // The larger root goes under the smaller one. After join(2, 3) and join(0, 3), the roots 0 and
    // 2 meet and 0 becomes the root of all three.
    if (ra != rb) parent_[std::max(ra, rb)] = std::min(ra, rb);
  }

 private:
  std::vector<std::size_t> parent_;
};

// Builds the metadata of the merged memory. Type and project come from the first source, which is
// enough because memory_dedup clusters only memories that share both. Needs at least one source,
// since front() on an empty vector is undefined.
Json merged_meta(const std::vector<Source>& sources, const std::string& now) {
  const Json& first = sources.front().meta;
  // Sets remove tags and links repeated across sources, and make the resulting lists sorted.
  std::set<std::string> tags, related;
  Json importance = nullptr;
  Strings created, facts;
  std::string spoken;
  std::optional<helpers::Instant> spoken_from;
  std::set<std::string> source_ids;
  // All source ids are gathered before any link is looked at, so a link between two members of the
  // cluster is dropped whichever comes first. Kept, it would point from the new memory to one it
  // replaces.
  for (const Source& s : sources) source_ids.insert(s.id);
  for (const Source& s : sources) {
    for (auto& tag : string_list(s.meta.value("tags", Json()))) tags.insert(tag);
    for (auto& id : string_list(s.meta.value("related_ids", Json()))) {
      if (!source_ids.contains(id)) related.insert(id);
    }
    const Json weight = importance_of(s.meta);
    // The highest importance wins: sources with 5, 8 and none give 8, the missing one counting as
    // 5.
    if (importance.is_null() || weight.get<double>() > importance.get<double>()) importance = weight;
    created.push_back(string_field(s.meta, "created_at"));
    facts.push_back(helpers::fact_timestamp(s.meta));
    std::string changed = string_field(s.meta, "updated_at");
    if (changed.empty()) changed = string_field(s.meta, "created_at");
    const auto at = instant_of(changed);
    // spoken_at comes from the source changed last, by updated_at or else created_at, and not from
    // the latest spoken_at. If that source has none, the merged memory has none either. Sources
    // whose time does not read are passed over.
    if (at && (!spoken_from || *at > *spoken_from)) {
      spoken_from = at;
      spoken = string_field(s.meta, "spoken_at");
    }
  }
  Strings merged_from;
  for (const Source& s : sources) merged_from.push_back(s.id);
  return Json{{"type", string_field(first, "type", "note")},
              {"project", string_field(first, "project")},
              {"tags", Strings(tags.begin(), tags.end())},
              {"importance", importance},
              {"created_at", extreme_time(created, /*latest=*/false)},
              {"content_updated_at", extreme_time(facts, /*latest=*/true)},
              {"updated_at", now},
              {"last_accessed_at", now},
              {"spoken_at", spoken},
              {"related_ids", Strings(related.begin(), related.end())},
              {"archived", false},
              {"merged_from", merged_from}};
}

fs::path history_path() { return config::current().MERGE_HISTORY_PATH; }

}  // namespace

// ---- Read mark

void touch_memories(const std::vector<std::string>& ids) {
  touch_memories(ids, helpers::Clock::now());
}

namespace {

// A patch of the one key, laid on each row as stored at the write: a change that another writer
// made after this read's answer stays.
std::vector<store::MetaPatch> read_marks(const std::vector<std::string>& ids,
                                         helpers::Clock::time_point now) {
  // One stamp serves the whole batch, so memories returned by the same search carry the same read
  // time.
  const std::string stamp = helpers::iso_utc(now);
  std::vector<store::MetaPatch> marks;
  marks.reserve(ids.size());
  for (const std::string& id : ids) marks.push_back({.id = id, .set = {{"last_accessed_at", stamp}}});
  return marks;
}

void warn_touch_failed(const std::exception& error) {
  spdlog::warn("touch_memories échoué : {}", error_kind(error));
}

// Turns a failed write of the access rows into a return value, so touch_and_log can report it
// without throwing.
std::optional<std::string> log_apart(const std::vector<std::string>& ids, std::string_view surface,
                                     std::string_view query) {
  try {
    db::log_access(ids, surface, query);
  } catch (const std::exception& error) {
    return error_kind(error);
  }
  return std::nullopt;
}

}  // namespace

void touch_memories(const std::vector<std::string>& ids, helpers::Clock::time_point now) {
  // With no ids there is nothing to mark, and the collection is not touched at all.
  if (ids.empty()) return;
  try {
    db::collection->patch_meta(read_marks(ids, now));
  } catch (const std::exception& error) {
    warn_touch_failed(error);
  }
}

std::optional<std::string> touch_and_log(const std::vector<std::string>& ids,
                                         helpers::Clock::time_point now, std::string_view surface,
                                         std::string_view query) {
  if (ids.empty()) return std::nullopt;
  // Held as a shared pointer so that the collection whose path is compared is also the one written
  // to below, and stays alive until then.
  std::shared_ptr<store::SqliteCollection> memories;
  bool one_file = false;
  try {
    memories = db::collection.get();
    // The addresses are compared: both paths leading to the same connection object means that one
    // transaction can cover the marks and the access rows.
    one_file = &store::connect(config::db_path()) == &store::connect(memories->path());
  } catch (const std::exception&) {
    // Not dropped: the separate writes below meet the same failure and report it.
  }
  if (!one_file) {
    touch_memories(ids, now);
    return log_apart(ids, surface, query);
  }
  const std::vector<store::MetaPatch> marks = read_marks(ids, now);
  std::optional<std::string> log_error;
  try {
    memories->transact([&](store::Transaction& write) {
      write.patch_meta(marks);
      // Caught inside the transaction on purpose. An exception that left this lambda would make
      // the transaction fail and lose the read marks because of a log row.
      try {
        store::log_access_within(write.connection(), ids, surface, query);
      } catch (const std::exception& error) {
        log_error = error_kind(error);
      }
    });
  } catch (const std::exception& error) {
    warn_touch_failed(error);
    // The failed transaction took the access rows with it, so they are written again on their own.
    // The result of this second attempt is returned, and whatever log_error held is dropped.
    return log_apart(ids, surface, query);
  }
  return log_error;
}

// ---- Merge of duplicates

std::vector<std::vector<std::size_t>> find_clusters(const std::vector<embedder::Vector>& embeddings,
                                                    const std::vector<std::size_t>& indices,
                                                    double threshold) {
  // The sets work on positions in `indices`, not on the memory indices themselves; by_root
  // translates back. With indices {4, 7, 9}, memory 7 is position 1.
  UnionFind sets(indices.size());
  for (std::size_t a = 0; a < indices.size(); ++a) {
    for (std::size_t b = a + 1; b < indices.size(); ++b) {
      // Every pair is compared, so the cost grows with the square of the group size. Joining is
      // transitive: if 4 matches 7 and 7 matches 9, all three form one cluster even when 4 and 9
      // alone fall below the threshold.
      if (cosine(embeddings.at(indices[a]), embeddings.at(indices[b])) >= threshold) sets.join(a, b);
    }
  }
  // Roots are the smallest member of their set, so clusters come out ordered by first member.
  std::map<std::size_t, std::vector<std::size_t>> by_root;
  for (std::size_t a = 0; a < indices.size(); ++a) by_root[sets.find(a)].push_back(indices[a]);
  std::vector<std::vector<std::size_t>> clusters;
  for (auto& [root, members] : by_root) {
    // A set of one is a memory without a duplicate and is left out.
    if (members.size() >= 2) clusters.push_back(std::move(members));
  }
  return clusters;
}

std::string llm_merge(const std::vector<std::string>& texts) {
  std::string prompt =
      "Fusionne ces souvenirs en un seul texte. Garde chaque fait, chaque date et chaque détail ; "
      "ne renvoie que le texte fusionné.\n\n";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Sources are numbered from 1 and each is cut, which bounds the prompt by the number of
    // sources.
    prompt += std::to_string(i + 1) + ". " + cut(texts[i], LLM_SOURCE_CUT) + "\n";
  }
  return llm_client::call_llm(prompt);
}

std::string merged_text(const std::vector<std::string>& texts, bool no_llm) {
  if (!no_llm) {
    try {
      std::string merged(text::trim_white_space(llm_merge(texts)));
      // A blank answer counts as a failure, like an exception, and falls through to the longest
      // source, so a merge does not depend on the model being reachable.
      if (!merged.empty()) return merged;
    } catch (const std::exception& error) {
      spdlog::warn("Fusion LLM échouée, fallback contenu le plus long : {}", error.what());
    }
  }
  std::size_t longest = 0;
  for (std::size_t i = 1; i < texts.size(); ++i) {
    // The strict comparison keeps the first of equals: lengths 4, 9 and 9 pick index 1.
    if (text::length(texts[i]) > text::length(texts[longest])) longest = i;
  }
  return texts.empty() ? std::string() : texts[longest];
}

Json merge_cluster(const std::vector<Source>& sources, bool no_llm, helpers::Clock::time_point now) {
  Strings texts, source_ids;
  for (const Source& s : sources) {
    texts.push_back(s.document);
    source_ids.push_back(s.id);
  }
  // The model call and the embedding run before the transaction opens, so other writers are not
  // held up by them. The price is that sources may change meanwhile, which the transaction checks
  // for.
  const std::string text = merged_text(texts, no_llm);
  const std::string stamp = helpers::iso_utc(now);
  const Json meta = merged_meta(sources, stamp);
  embedder::Vector embedding = embedder::embed_document(text);  // before anything is written

  const std::string new_id = new_uuid();
  // The new memory and the archiving of its sources commit together. A source that vanished or
  // was archived since it was read (by another merge, say) leaves the cluster as it is.
  const bool merged = db::collection->transact([&](store::Transaction& write) {
    // All sources are checked before the first write. Returning false part-way through this loop
    // therefore leaves nothing to undo.
    std::vector<vault::index::Row> current;
    for (const Source& s : sources) {
      std::optional<vault::index::Row> row = write.find(s.id);
      if (!still_live(row)) return false;
      current.push_back(std::move(*row));
    }
    write.add({.ids = {new_id},
               .embeddings = std::vector<store::Embedding>{std::move(embedding)},
               .documents = std::vector<std::optional<std::string>>{text},
               .metadatas = std::vector<Json>{helpers::serialize_meta(meta)}});
    for (const auto& row : current) {
      // Only these four keys are patched. The source keeps its text and other metadata, and
      // merged_into leads to its replacement, as merged_from leads back from the new memory.
      write_meta(write, row.id,
                 {{"archived", true},
                  {"archived_reason", "merged"},
                  {"merged_into", new_id},
                  {"updated_at", stamp}});
    }
    return true;
  });
  // Null tells memory_dedup to skip this cluster: no record, no log line.
  if (!merged) return nullptr;
  return Json{{"new_id", new_id},
              {"source_ids", source_ids},
              {"project", meta["project"]},
              {"type", meta["type"]},
              {"content", cut(text, RECORD_CONTENT)},
              {"merged_at", stamp}};
}

// Called once the merge is committed, so a failure here is only a warning: throwing would report
// as failed a merge that has taken place.
void log_merge(const Json& record) {
  try {
    const fs::path path = history_path();
    if (path.empty()) throw std::runtime_error("chemin du journal des fusions non configuré");
    if (path.has_parent_path()) {
      fs::create_directories(path.parent_path());
      config::private_dir(path.parent_path());
    }
    // The log quotes memories: private to the user, whatever mode an older file had.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "ouverture impossible");
    const std::string line = json_text(record) + '\n';
    // The mode given to open applies only when it creates the file, so an existing one is
    // tightened here. If that fails the loop is skipped and no memory text is written.
    bool written = ::fchmod(fd, 0600) == 0;
    // write may accept only part of the data. For a line of 200 bytes where the first call takes
    // 120, done becomes 120 and the next call sends the remaining 80.
    for (std::size_t done = 0; written && done < line.size();) {
      const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      // A signal that interrupts the call before anything was written is no error; the same bytes
      // are tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        written = false;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    // Saved before close, which may overwrite errno. The exception is thrown only after closing,
    // so the descriptor does not leak.
    const int error = errno;
    ::close(fd);
    if (!written) throw std::system_error(error, std::generic_category(), "écriture impossible");
  } catch (const std::exception& error) {
    spdlog::warn("Écriture merge_history échouée : {}", error.what());
  }
}

Json memory_dedup(const Json& arguments) { return memory_dedup(arguments, helpers::Clock::now()); }

Json memory_dedup(const Json& arguments, helpers::Clock::time_point now) {
  // Arguments are read first, so one of the wrong type throws before the collection is touched.
  const double threshold = args::real(arguments, "threshold", config::current().DEDUP_THRESHOLD);
  const std::string project = args::text(arguments, "project");
  const bool dry_run = args::boolean(arguments, "dry_run", false);
  const bool no_llm = args::boolean(arguments, "no_llm", false);

  const Live live = read_live(project, /*with_embeddings=*/true);
  if (live.sources.empty()) return Json{{"status", "empty"}, {"clusters", Json::array()}};

  // Groups by (project, type) in order of first appearance; todos and intentions stay out.
  std::vector<std::pair<std::string, std::string>> order;
  // The map finds a group by key but iterates in key order; `order` beside it remembers first
  // appearance, which makes the clusters follow store order.
  std::map<std::pair<std::string, std::string>, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < live.sources.size(); ++i) {
    const Json& meta = live.sources[i].meta;
    std::pair key{string_field(meta, "project"), string_field(meta, "type", "note")};
    // Skipped memories still count in `scanned`, which is the number of live memories read.
    if (is_lifecycle(key.second)) continue;
    auto [it, fresh] = groups.try_emplace(key);
    if (fresh) order.push_back(key);
    // Stores the index into live.sources, which is also the index into live.embeddings.
    it->second.push_back(i);
  }
  std::vector<std::vector<std::size_t>> clusters;
  for (const auto& key : order) {
    const auto& members = groups[key];
    if (members.size() < 2) continue;
    for (auto& cluster : find_clusters(live.embeddings, members, threshold)) {
      clusters.push_back(std::move(cluster));
    }
  }

  const auto scanned = static_cast<std::int64_t>(live.sources.size());
  if (clusters.empty()) {
    return Json{{"status", "no_duplicates"}, {"threshold", threshold}, {"scanned", scanned},
                {"clusters", Json::array()}};
  }
  // A dry run stops here, before any model call, embedding or write, and shows the members that
  // would be merged.
  if (dry_run) {
    Json listed = Json::array();
    for (const auto& cluster : clusters) {
      Json members = Json::array();
      for (std::size_t i : cluster) {
        const Source& s = live.sources[i];
        members.push_back({{"id", s.id},
                           {"content", cut(s.document, LISTED_CONTENT)},
                           {"importance", importance_of(s.meta)}});
      }
      listed.push_back(std::move(members));
    }
    return Json{{"status", "dry_run"}, {"threshold", threshold}, {"scanned", scanned},
                {"cluster_count", clusters.size()}, {"clusters", listed}};
  }

  Json merges = Json::array();
  // Clusters share no memory, so one merge cannot invalidate the next. Each commits by itself: if
  // a later one throws, the earlier merges stay in place and in the log.
  for (const auto& cluster : clusters) {
    std::vector<Source> sources;
    for (std::size_t i : cluster) sources.push_back(live.sources[i]);
    Json record = merge_cluster(sources, no_llm, now);
    if (record.is_null()) continue;
    log_merge(record);
    merges.push_back(std::move(record));
  }
  spdlog::info("Dedup | {} scannés | {} fusions", scanned, merges.size());
  // merge_count can be lower than the number of clusters found, since skipped clusters are not
  // counted.
  return Json{{"status", "merged"}, {"threshold", threshold}, {"scanned", scanned},
              {"merge_count", merges.size()}, {"merges", merges}};
}

Json merge_history(const Json& arguments) {
  // A limit outside the range is held to it here, whereas memory_archive_stale refuses such a
  // value.
  const std::int64_t limit = args::integer(arguments, "limit", 50, {.min = 0, .max = MAX_HISTORY});
  const fs::path path = history_path();
  // A log that is not configured or not yet created is an empty history, not an error.
  if (path.empty() || !fs::exists(path)) return Json{{"merges", Json::array()}, {"count", 0}};
  std::ifstream in(path, std::ios::binary);
  std::vector<Json> records;
  // A damaged line (a write cut short, a hand edit) is left out, never fatal.
  for (std::string line; std::getline(in, line);) {
    if (text::trim_white_space(line).empty()) continue;
    Json record = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!record.is_discarded()) records.push_back(std::move(record));
  }
  Json merges = Json::array();
  const auto total = static_cast<std::int64_t>(records.size());
  // Lines are appended in time order, so walking back from the end gives the newest first. With 7
  // records and a limit of 3, i goes 6, 5, 4; with a limit of 0 the loop does not run. count stays
  // 7 in both cases.
  for (std::int64_t i = total - 1; i >= std::max<std::int64_t>(0, total - limit); --i) {
    merges.push_back(std::move(records[static_cast<std::size_t>(i)]));
  }
  return Json{{"merges", merges}, {"count", total}};
}

// ---- Archiving of stale memories

namespace {

constexpr std::int64_t MAX_STALE_DAYS = 36'500;

// How many whole days the memory has gone unused at `now`, or none when its last use is unknown
// (no time, or one that does not read) or it is protected: importance PROTECTED_IMPORTANCE or
// more, or an open todo or intention.
std::optional<std::int64_t> unused_days(const Json& meta, helpers::Clock::time_point now) {
  const auto& settings = config::current();
  if (importance_of(meta).get<double>() >= static_cast<double>(settings.PROTECTED_IMPORTANCE)) {
    return std::nullopt;
  }
  if (is_lifecycle(string_field(meta, "type")) && string_field(meta, "todo_status", "open") == "open") {
    return std::nullopt;
  }
  // The first non-empty time decides. One that is present but does not read is not replaced by the
  // next: the age is unknown and the memory is kept.
  std::string last_use = string_field(meta, "last_accessed_at");
  if (last_use.empty()) last_use = string_field(meta, "updated_at");
  if (last_use.empty()) last_use = string_field(meta, "created_at");
  const auto used_at = instant_of(last_use);
  if (!used_at) return std::nullopt;
  const auto now_at = std::chrono::time_point_cast<std::chrono::microseconds>(now);
  // floor rounds down, also below zero: 2 days and 23 hours give 2, and a last use one hour in the
  // future gives -1, which is under a limit of 0.
  return std::chrono::floor<std::chrono::days>(now_at - *used_at).count();
}

}  // namespace

Json memory_archive_stale(const Json& arguments) {
  return memory_archive_stale(arguments, helpers::Clock::now());
}

Json memory_archive_stale(const Json& arguments, helpers::Clock::time_point now) {
  // An out-of-range value is refused rather than held to the limits, because silently changing it
  // would archive a different set of memories than the caller asked for.
  const std::int64_t days = args::integer(
      arguments, "days", config::current().STALE_DAYS,
      {.min = 0, .max = MAX_STALE_DAYS, .outside = args::Outside::refuse});
  const bool dry_run = args::boolean(arguments, "dry_run", false);
  const std::string stamp = helpers::iso_utc(now);

  struct Stale {
    // Points into live.sources, which is not changed after the scan and outlives `found`.
    const Source* source;
    std::int64_t age;
  };
  const Live live = read_live("", /*with_embeddings=*/false);
  std::vector<Stale> found;
  for (const Source& s : live.sources) {
    const auto age = unused_days(s.meta, now);
    // The limit itself counts: with days = 90, a memory unused for exactly 90 whole days is stale.
    if (age && *age >= days) found.push_back({&s, *age});
  }

  auto listed_entry = [](const Source& s, std::int64_t age) {
    return Json{{"id", s.id},
                {"content", cut(s.document, LISTED_CONTENT)},
                {"project", string_field(s.meta, "project")},
                {"age_days", age}};
  };
  Json listed = Json::array();
  // A dry run lists the result of the scan as it is, without opening a transaction.
  if (dry_run) {
    for (const Stale& stale : found) listed.push_back(listed_entry(*stale.source, stale.age));
  } else if (!found.empty()) {
    // Each memory is judged again on its metadata as stored inside the write: one read or
    // changed since the scan is no longer stale and is left alone.
    db::collection->transact([&](store::Transaction& write) {
      for (const Stale& stale : found) {
        const std::optional<vault::index::Row> row = write.find(stale.source->id);
        if (!still_live(row)) continue;
        // The row holds metadata in stored form, so it is decoded before being judged by the same
        // rule and the same `now` as in the scan.
        const auto age = unused_days(helpers::deserialize_meta(row->meta), now);
        if (!age || *age < days) continue;
        // The reason records the limit that applied, not the age: a memory unused for 120 days
        // under a limit of 90 gets "stale_90d".
        write_meta(write, row->id,
                   {{"archived", true},
                    {"archived_reason", "stale_" + std::to_string(days) + "d"},
                    {"updated_at", stamp}});
        // Only memories really archived are listed. The age is the one just computed, while the
        // excerpt and project come from the scan.
        listed.push_back(listed_entry(*stale.source, *age));
      }
    });
    if (!listed.empty()) {
      spdlog::info("Archive stale | {} souvenirs archivés (> {}j sans accès)", listed.size(), days);
    }
  }
  // In a dry run archived_count is the number of memories the scan found, none of which was
  // changed.
  return Json{{"status", dry_run ? "dry_run" : "archived"}, {"days", days},
              {"archived_count", listed.size()}, {"memories", listed}};
}

}  // namespace olmex::maintenance
