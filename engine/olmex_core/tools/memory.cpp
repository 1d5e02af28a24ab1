/*
 * Stores new memories and edits existing ones, with near-duplicate handling. A store checks its
 * arguments, embeds the text, then opens one write transaction in which it either leaves the close
 * match alone, rewrites it, reinforces it or inserts a new row. Graph extraction, access logging
 * and the search for related memories come after the commit, because they must not undo or hide a
 * finished write. An edit reads the memory and embeds its text first, then reads the row again
 * inside its transaction so that a concurrent change is not lost. Metadata exists in two forms,
 * decoded and as stored, and code that writes it must pass the stored form.
 */
#include "olmex_core/tools/memory.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "olmex_core/base/config.hpp"
#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/ids.hpp"
#include "olmex_core/base/text.hpp"
#include "olmex_core/model/embedder.hpp"
#include "olmex_core/model/llm_client.hpp"
#include "olmex_core/storage/collection.hpp"
#include "olmex_core/storage/db.hpp"
#include "olmex_core/tools/args.hpp"
#include "olmex_core/tools/duplicates.hpp"
#include "olmex_core/tools/faits.hpp"
#include "olmex_core/tools/graph_extract.hpp"

namespace olmex::memory {

namespace {

using Collection = store::SqliteCollection;
using Strings = std::vector<std::string>;

// Longest text shown for a related memory, before the "..." that a cut text gains.
constexpr std::size_t kEntryContent = 200;
// Former texts kept per memory; past this number the oldest entries go first.
constexpr std::size_t kKeptVersions = 20;
// Ceiling of a reinforcement: importance 9 becomes 10, and 10 stays 10.
constexpr long long kMaxImportance = 10;
// Used for a new memory without the argument and wherever stored metadata lacks the key, so
// reinforcing a memory without an importance gives 6.
constexpr long long kDefaultImportance = 5;

constexpr std::string_view kPrivateMessage =
    "Message privé (##) — non mémorisé, conformément au mode privé.";
constexpr std::string_view kReinforcedMessage =
    "Fait déjà connu — mémoire renforcée (pas de doublon créé).";
constexpr std::string_view kUpsertedMessage =
    "Mémoire mise à jour vers la dernière version ; ancienne valeur conservée dans l'historique.";

// ---- Reading the arguments

// `s` without its leading and trailing Unicode white space.
std::string strip(std::string_view s) { return std::string(olmex::text::trim_white_space(s)); }

// A value of another type counts as absent: the string "false" or the number 0 gives `fallback`.
bool bool_arg(const Json& args, std::string_view key, bool fallback) {
  const auto found = args.find(key);
  return found != args.end() && found->is_boolean() ? found->get<bool>() : fallback;
}

// A null counts as not given, which lets an update keep the stored value.
bool holds(const Json& args, std::string_view key) {
  const auto found = args.find(key);
  return found != args.end() && !found->is_null();
}

// Everything a store needs from its argument map, read once with the defaults.
struct Request {
  std::string content;
  std::string type;
  std::string project;
  Json tags;
  // Kept as the caller's JSON value and written to the metadata unchanged.
  Json importance;
  // Tells an explicit importance from the default, so that update mode does not reset a stored
  // importance to 5 when the caller said nothing.
  bool importance_given;
  // "new", "skip", "update" and "smart" are tested by name; another value, "reinforce" included,
  // reinforces the first near-duplicate.
  std::string on_similar;
  std::optional<std::string> fact_status;
  // Raw argument; a value that is not an array is ignored by the steps that use it.
  Json supersedes;
  bool auto_tag;
  std::string source;
  std::string sensitivity;
  std::optional<double> confidence;
  std::string due;
  double dedup_threshold;
  // Recorded as the `reason` of the version that update mode archives.
  std::string update_reason;
};

// Checks the type and the declared status; the content is already stripped and not private.
Request read_request(const Json& args, std::string content) {
  Request r;
  r.content = std::move(content);
  // A missing type reads as null and fails the same check as a value that is not a string.
  const Json type = args.value("type", Json());
  if (!type.is_string() || !config::MEMORY_TYPES.contains(type.get<std::string>())) {
    throw ValueError("type invalide : " + display_text(type));
  }
  r.type = type.get<std::string>();

  const Json status = args.value("status", Json());
  // Null and the empty string both mean that no status was declared, so `fact_status` stays unset.
  if (!status.is_null() && status != "") {
    // The type test has to come first, because reading a non-string value as a string would throw
    // a JSON error instead of the ValueError below.
    if (!status.is_string() ||
        std::find(FACT_STATUSES.begin(), FACT_STATUSES.end(), status.get<std::string>()) ==
            FACT_STATUSES.end()) {
      throw ValueError("status invalide : " + display_text(status) + " (proposal | decision)");
    }
    r.fact_status = status.get<std::string>();
  }

  r.project = string_field(args, "project");
  const Json tags = args.value("tags", Json());
  // Anything but an array becomes an empty list, which means "propose tags" for a new memory and
  // "keep the stored tags" in update mode.
  r.tags = tags.is_array() ? tags : Json::array();
  r.importance_given = args.contains("importance");
  r.importance = args.value("importance", Json(kDefaultImportance));
  const bool force = bool_arg(args, "force", false);
  const Json on_similar = args.value("on_similar", Json());
  // `force` counts only when `on_similar` is absent or null: force=true alone gives "new", but
  // force=true with on_similar="skip" still skips.
  r.on_similar = on_similar.is_null() ? (force ? "new" : "smart") : display_text(on_similar);
  r.supersedes = args.value("supersedes", Json());
  r.auto_tag = bool_arg(args, "auto_tag", true);
  r.source = string_field(args, "source");
  r.sensitivity = string_field(args, "sensitivity", "normal");
  const Json confidence = args.value("confidence", Json());
  if (confidence.is_number()) r.confidence = confidence.get<double>();
  r.due = string_field(args, "due");
  const Json threshold = args.value("dedup_threshold", Json());
  // The caller's threshold wins over the configured one, for this store alone.
  r.dedup_threshold =
      threshold.is_number() ? threshold.get<double>() : config::current().DEDUP_THRESHOLD;
  r.update_reason = string_field(args, "update_reason");
  if (r.update_reason.empty()) r.update_reason = "semantic upsert";
  return r;
}

// ---- Small pieces

std::string shortened(const std::string& text, std::size_t most) {
  // The limit applies to the text without the dots: with a limit of 200, a text of length 200 is
  // returned whole and one of 201 is cut to 200 plus "...".
  if (olmex::text::length(text) <= most) return text;
  return std::string(olmex::text::prefix(text, most)) + "...";
}

// A text reduced to what a repeat must share: its words (letters, digits, "_") in lower case,
// joined by single spaces, so case, punctuation, symbols and spacing do not count.
std::string normalize_text(std::string_view text) {
  // Both "Port : 8080 !" and "port 8080" come out as "port 8080", so they count as the same text,
  // while "port 8081" does not.
  const std::string lowered = faits::minuscules(text);
  std::string out;
  for (const std::string_view word : faits::mots(lowered)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// Sets the entries of `changes` (stored form) in the memory's metadata as the open transaction
// holds it; its other keys, text and vector stay.
void write_meta(store::Transaction& write, const std::string& id, const Json& changes) {
  write.patch_meta({{.id = id, .set = changes}});
}

// The memory as the open transaction sees it, or none.
std::optional<Stored> read_in(store::Transaction& write, const std::string& id) {
  // Metadata that is not an object is replaced by an empty one, so callers can look up keys with
  // defaults without a type check.
  std::optional<vault::index::Row> row = write.find(id);
  if (!row) return std::nullopt;
  return Stored{std::move(row->document), row->meta.is_object() ? row->meta : Json::object()};
}

// A list as the store keeps it in metadata (its JSON text).
Json stored_list(const Json& list) {
  // The encoder works on a whole metadata map, so the list is wrapped under a temporary key and
  // taken out again encoded.
  return helpers::serialize_meta(Json{{"list", list}}).at("list");
}

// ---- Steps of a store

// The id of the first near-duplicate whose whole stored text repeats `content`, or none.
std::optional<std::string> literal_repeat_of(store::Transaction& write, const std::string& content,
                                             const Json& entries) {
  // The near-duplicate entries supply only the ids; the texts compared are fetched through the
  // open transaction.
  Strings ids;
  for (const Json& e : entries) ids.push_back(e.at("id").get<std::string>());
  if (ids.empty()) return std::nullopt;
  const std::string wanted = normalize_text(content);
  const Json found = write.get(ids);
  for (std::size_t i = 0; i < found.at("ids").size(); ++i) {
    const Json& document = found.at("documents").at(i);
    // A row without a text cannot be a repeat and is passed over.
    if (document.is_string() && normalize_text(document.get<std::string>()) == wanted) {
      return found.at("ids").at(i).get<std::string>();
    }
  }
  return std::nullopt;
}

// One more confirmation and one more point of importance for memory `id`.
// Counts read back from stored metadata may come from an import: they are bounded on the way
// in and the +1 saturates.
Json reinforce(store::Transaction& write, const std::string& id, const Json& entries,
               const std::string& now) {
  // Without the row there is nothing to strengthen; the caller gets the candidate list and nothing
  // is written.
  std::optional<Stored> current = read_in(write, id);
  if (!current) return {{"status", "duplicate_candidate"}, {"similar", entries}};
  const Json& meta = current->meta;
  // A memory without a counter is taken as confirmed once, by its own creation, so its first
  // reinforcement gives 2.
  const std::int64_t confirmations =
      args::saturating_add(args::stored_integer(meta, "confirmations", 1), 1);
  // The sum saturates before the cap is applied, so a huge imported value cannot wrap round to a
  // negative one and slip under the cap.
  const std::int64_t importance = std::min<std::int64_t>(
      args::saturating_add(args::stored_integer(meta, "importance", kDefaultImportance), 1),
      kMaxImportance);
  Json changes = {{"confirmations", confirmations},
                  {"importance", importance},
                  {"updated_at", now},
                  {"content_updated_at", now},
                  {"last_accessed_at", now}};
  // With the threshold at 3, going from 1 to 2 leaves the stored status alone and going from 2 to
  // 3 sets it.
  if (confirmations >= CONFIRM_FOR_CONFIRMED) changes["status"] = "confirmed";
  write_meta(write, id, changes);
  // `meta` was read before the write, so the new status is looked up in `changes` first, then in
  // the old metadata, then defaults to "confirmed".
  const Json status = changes.value("status", meta.value("status", Json("confirmed")));
  return {{"status", "reinforced"},
          {"id", id},
          {"confirmations", confirmations},
          {"importance", importance},
          {"memory_status", status},
          {"message", kReinforcedMessage}};
}

// Outcome of the replacement marks. `ignored` holds the considered ids that were not marked,
// either because no such memory exists or because the id is the replacing memory itself; entries
// beyond the cap appear in neither list.
struct Marking {
  Strings marked;
  Strings ignored;
};

// Marks the memories named by the first MAX_SUPERSEDES entries of `supersedes` as replaced by
// `new_id` at `now`, whatever their project, type or archived state; never `new_id` itself.
Marking mark_superseded(store::Transaction& write, const Json& supersedes,
                        const std::string& new_id, const std::string& now) {
  Strings wanted;
  // The cap counts raw entries, before blanks and repeats are dropped: from [a, a, "", b, c, d]
  // the first five are read, giving a, b and c, and d is not considered.
  const std::size_t considered = std::min(supersedes.size(), MAX_SUPERSEDES);
  for (std::size_t i = 0; i < considered; ++i) {
    const Json& entry = supersedes.at(i);
    if (entry.is_null() || entry == "") continue;
    std::string id = display_text(entry);
    // Each id is kept once, in the caller's order, so a memory is neither marked nor reported
    // twice.
    if (std::find(wanted.begin(), wanted.end(), id) == wanted.end()) wanted.push_back(id);
  }
  Strings candidates;
  for (const std::string& id : wanted) {
    // Leaving out `new_id` keeps a memory from being superseded by itself; it stays in `wanted`
    // and is therefore reported as ignored.
    if (id != new_id) candidates.push_back(id);
  }
  Marking out;
  if (!candidates.empty()) {
    // The lookup returns the ids that exist, and only those are patched.
    const Json found = write.get(candidates, Strings{});
    for (const Json& found_id : found.at("ids")) {
      const std::string id = found_id.get<std::string>();
      write_meta(write, id, {{"superseded_by", new_id}, {"superseded_at", now}});
      out.marked.push_back(id);
    }
  }
  for (const std::string& id : wanted) {
    if (std::find(out.marked.begin(), out.marked.end(), id) == out.marked.end()) {
      out.ignored.push_back(id);
    }
  }
  return out;
}

// The declared replacements of a store that ended in a reinforcement: marks them as replaced
// by the reinforced memory and adds them to its sorted `supersedes`.
Json with_replacements(store::Transaction& write, Json result, const Json& supersedes,
                       const std::string& now) {
  // A reinforcement whose target had vanished carries another status and no `id`, so it must leave
  // here before `id` is read.
  if (result.at("status") != "reinforced" || !supersedes.is_array() || supersedes.empty()) {
    return result;
  }
  const std::string id = result.at("id").get<std::string>();
  // Naming the reinforced memory in its own `supersedes` marks nothing and lands in `ignored`.
  const Marking marking = mark_superseded(write, supersedes, id, now);
  if (!marking.marked.empty()) {
    if (std::optional<Stored> current = read_in(write, id)) {
      // The set joins old and new replacements without repeats: a stored ["c"] with newly marked
      // "a" and "c" becomes ["a", "c"].
      std::set<std::string> all(marking.marked.begin(), marking.marked.end());
      // The stored list is JSON text and has to be decoded before it can be merged; it is encoded
      // again for the write.
      const Json had = helpers::deserialize_meta(current->meta).value("supersedes", Json());
      if (had.is_array()) {
        for (const Json& h : had) all.insert(display_text(h));
      }
      write_meta(write, id, {{"supersedes", stored_list(Json(Strings(all.begin(), all.end())))}});
    }
  }
  result["superseded"] = marking.marked;
  result["supersedes_ignored"] = marking.ignored;
  return result;
}

// The near-duplicate `id` rewritten with the new text, its former text kept in `versions`.
Json update_existing(store::Transaction& write, const std::string& id, const Request& request,
                     const std::vector<float>& embedding, const std::string& now, Json& written) {
  const std::optional<Stored> current = read_in(write, id);
  // Reported as a result and not thrown, before any write of this step.
  if (!current) return {{"status", "error"}, {"message", "Cible introuvable : " + id}};
  Json meta = helpers::deserialize_meta(current->meta);
  Json versions = meta.value("versions", Json::array());
  if (!versions.is_array()) versions = Json::array();
  // The former text, date and importance are saved before the lines below replace them; moving
  // this after them would archive the new values under the old text.
  versions.push_back({{"content", current->document},
                      {"updated_at", meta.value("updated_at", Json(""))},
                      {"importance", meta.value("importance", Json(kDefaultImportance))},
                      {"reason", request.update_reason}});
  // With 21 entries the first one is erased and the latest 20 remain, in order.
  if (versions.size() > kKeptVersions) {
    versions.erase(versions.begin(), versions.end() - kKeptVersions);
  }
  meta["versions"] = versions;
  meta["updated_at"] = now;
  meta["content_updated_at"] = now;
  meta["last_accessed_at"] = now;
  if (request.importance_given) meta["importance"] = request.importance;
  // An empty list keeps the stored tags, so this mode cannot clear them.
  if (!request.tags.empty()) meta["tags"] = request.tags;
  // Text, vector and metadata are replaced together, so searches compare against the vector of the
  // text now stored.
  write.update({.ids = {id},
                .embeddings = std::vector<store::Embedding>{embedding},
                .documents = std::vector<std::optional<std::string>>{request.content},
                .metadatas = std::vector<Json>{helpers::serialize_meta(meta)}});
  // Handed back in decoded form for the graph extraction that the caller schedules after the
  // commit.
  written = std::move(meta);
  return {{"status", "updated_existing"},
          {"id", id},
          {"versions", versions.size()},
          {"message", kUpsertedMessage}};
}

// The stored memories nearest to a new one (`new_id`, already in the store): at most
// SURFACE_RELATED_N, non-archived, of any project, nearest first. A failed query gives none.
Json find_related(Collection& memories, const std::vector<float>& embedding,
                  const std::string& new_id) {
  const config::Config& settings = config::current();
  Json out = Json::array();
  try {
    // One extra result is asked for because the new memory is in the store and matches its own
    // vector: to show 3, 4 are requested. The row count caps the request, so a store of 2 memories
    // is asked for 2.
    const std::int64_t wanted = std::min<std::int64_t>(settings.SURFACE_RELATED_N + 1,
                                                       memories.count());
    if (wanted <= 0) return out;
    const Json found = memories.query({.query_embeddings = {embedding},
                                       .n_results = wanted,
                                       .where = helpers::build_where("", "")});
    // Results are grouped by query vector, and one vector was sent, so index 0 holds them all.
    const Json& ids = found.at("ids").at(0);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // Needed when the new memory is not among the results, since the extra row would otherwise
      // exceed the limit.
      if (static_cast<long long>(out.size()) >= settings.SURFACE_RELATED_N) break;
      const std::string id = ids.at(i).get<std::string>();
      // Turns a distance into a similarity: 0.25 becomes 0.75, which is then held against the
      // configured minimum.
      const double similarity = 1.0 - found.at("distances").at(0).at(i).get<double>();
      if (id == new_id || similarity < settings.SURFACE_MIN_SIM) continue;
      const Json meta = helpers::deserialize_meta(found.at("metadatas").at(0).at(i));
      const Json& document = found.at("documents").at(0).at(i);
      out.push_back({{"id", id},
                     {"content", shortened(document.is_string() ? document.get<std::string>()
                                                                : std::string{},
                                           kEntryContent)},
                     {"similarity", helpers::round4(similarity)},
                     {"type", meta.value("type", Json(""))},
                     {"project", meta.value("project", Json(""))},
                     {"importance", meta.value("importance", Json(kDefaultImportance))}});
    }
  } catch (const std::exception& error) {
    // The memory is already committed here, so an error must not reach the caller as a failed
    // store; entries gathered before the error are dropped with the rest.
    spdlog::warn("Proactive surfacing échoué : {}", error_kind(error));
    return Json::array();
  }
  return out;
}

std::string count_message(std::size_t n, std::string_view rest) {
  return std::to_string(n) + " " + std::string(rest);
}

// A new memory as written inside the store's transaction.
struct NewMemory {
  std::string id;
  Json meta;  // decoded
  // The tags actually written: the caller's, or the proposed ones when none were given.
  Json tags;
  // True only when at least one tag was proposed, not merely when proposals were requested.
  bool auto_tagged = false;
  Marking marking;
  Json warnings;
};

// The contradiction check, the supersession marks and the new row, inside the transaction.
NewMemory write_new(store::Transaction& write, const Request& request,
                    const std::vector<float>& embedding, helpers::Clock::time_point at) {
  NewMemory out;
  // Runs before the row is added, so the new memory cannot be reported as contradicting itself.
  out.warnings = search::detect_contradictions(write.collection(), embedding, request.project,
                                               request.type, request.content);

  out.tags = request.tags;
  // Tags from the caller are never mixed with proposed ones; one given tag is enough to prevent
  // the proposal.
  if (out.tags.empty() && request.auto_tag) {
    const Strings proposed = llm_client::auto_tag(request.content, request.type, request.project);
    out.auto_tagged = !proposed.empty();
    out.tags = proposed;
  }

  out.id = new_uuid();
  // One time serves the creation, update and access fields and the supersession marks, so they
  // compare equal on a fresh memory.
  const std::string now = helpers::iso_utc(at);
  Json& meta = out.meta;
  meta = Json::object();
  meta["type"] = request.type;
  meta["project"] = request.project;
  meta["tags"] = out.tags;
  meta["importance"] = request.importance;
  meta["created_at"] = now;
  meta["updated_at"] = now;
  meta["content_updated_at"] = now;
  meta["spoken_at"] = helpers::local_readable(at);
  meta["last_accessed_at"] = now;
  meta["related_ids"] = Json::array();
  meta["archived"] = false;
  // The creation is the first confirmation, so two reinforcements bring the count to
  // CONFIRM_FOR_CONFIRMED.
  meta["confirmations"] = 1;
  meta["status"] = "confirmed";
  meta["sensitivity"] = request.sensitivity;
  meta["source"] = request.source;
  if (request.fact_status) meta["fact_status"] = *request.fact_status;
  // Derived from the text and kept under its own key, apart from the declared `fact_status`; a
  // memory may have both, and they may differ.
  if (const faits::Statut read = faits::classer_statut(request.content)) meta["status_auto"] = *read;
  if (request.confidence) meta["confidence"] = *request.confidence;
  if (!request.due.empty()) meta["due"] = request.due;

  if (request.supersedes.is_array() && !request.supersedes.empty()) {
    // Done before the insert because the row's metadata lists the memories really marked. The
    // older rows point to an id not yet inserted, which is sound because marks and row commit
    // together.
    out.marking = mark_superseded(write, request.supersedes, out.id, now);
    if (!out.marking.marked.empty()) meta["supersedes"] = out.marking.marked;
  }

  write.add({.ids = {out.id},
             .embeddings = std::vector<store::Embedding>{embedding},
             .documents = std::vector<std::optional<std::string>>{request.content},
             .metadatas = std::vector<Json>{helpers::serialize_meta(meta)}});
  return out;
}

// The "stored" result of a committed new memory.
Json stored_result(Collection& memories, const Request& request, const NewMemory& memory,
                   const std::vector<float>& embedding, const Json& similar) {
  // Optional keys are added below only when they have something to say, so callers must test for
  // them.
  Json result = {{"status", "stored"},          {"id", memory.id},     {"type", request.type},
                 {"project", request.project}, {"tags", memory.tags}, {"auto_tagged", memory.auto_tagged}};
  if (request.sensitivity == "private") result["sensitivity"] = "private";
  if (!memory.marking.marked.empty() || !memory.marking.ignored.empty()) {
    result["superseded"] = memory.marking.marked;
    result["supersedes_ignored"] = memory.marking.ignored;
  }
  if (!memory.warnings.empty()) {
    result["warnings"] = memory.warnings;
    result["warning_message"] = count_message(
        memory.warnings.size(),
        "souvenir(s) sur le même sujet avec une autre valeur. Si le nouveau souvenir les "
        "remplace, l'enregistrer avec supersedes=[id].");
  }
  if (!similar.empty()) {
    result["similar"] = similar;
    result["similar_message"] = count_message(
        similar.size(),
        "souvenir(s) proche(s) conservé(s) tel(s) quel(s). Si le nouveau remplace l'un d'eux, "
        "l'enregistrer avec supersedes=[id].");
  }
  // Uses the collection after the commit, so the new memory is among the rows and is filtered out
  // by its id.
  const Json related = find_related(memories, embedding, memory.id);
  if (!related.empty()) result["related_memories"] = related;
  return result;
}

// What the store's transaction decided and wrote.
struct Outcome {
  // Stays null when `stored` is set, so callers test `stored` first.
  Json result;                      // every outcome but a new memory
  std::optional<NewMemory> stored;  // a new memory
  Json similar = Json::array();     // the near-duplicates kept beside a new memory
  Json rewritten;                   // the metadata of a memory rewritten in update mode
};

// The near-duplicate decision and its writes, in one transaction: two stores of one text, in
// this process or another, are ordered by the database's write lock, so the second sees the
// first's row and reinforces it.
Outcome decide_and_write(store::Transaction& write, const Request& request,
                         const std::vector<float>& embedding, helpers::Clock::time_point now) {
  Outcome outcome;
  // With "new" the search is skipped and `similar` stays empty, so control falls straight through
  // to the insert.
  if (request.on_similar != "new") {
    outcome.similar = search::find_similar(write.collection(), embedding, request.project,
                                           request.type, request.dedup_threshold);
  }
  const Json& similar = outcome.similar;
  if (!similar.empty()) {
    // Update and reinforce act on the first entry alone, while "skip" reports the whole list.
    const std::string top = similar.at(0).at("id").get<std::string>();
    const std::string at = helpers::iso_utc(now);
    if (request.on_similar == "skip") {
      outcome.result = {{"status", "duplicate_candidate"},
                        {"message", count_message(similar.size(),
                                                  "souvenir(s) très similaire(s). Utiliser "
                                                  "on_similar='new'/'update'/'reinforce', "
                                                  "force=true, ou memory_update.")},
                        {"similar", similar}};
      return outcome;
    }
    if (request.on_similar == "update") {
      outcome.result = update_existing(write, top, request, embedding, at, outcome.rewritten);
      return outcome;
    }
    std::optional<std::string> target = top;
    // In "smart" mode closeness is not enough: with "Port 8080" stored, "port 8080." reinforces
    // it, while "port 9090" finds no target and is inserted, with the close match reported beside
    // it.
    if (request.on_similar == "smart") target = literal_repeat_of(write, request.content, similar);
    if (target) {
      outcome.result = with_replacements(write, reinforce(write, *target, similar, at),
                                         request.supersedes, at);
      return outcome;
    }
  }
  // Reached for "new", for a store without near-duplicates, and for "smart" when no text repeats.
  outcome.stored = write_new(write, request, embedding, now);
  return outcome;
}

}  // namespace

Json memory_store(const Json& arguments) { return memory_store(arguments, helpers::Clock::now()); }

Json memory_store(const Json& arguments, helpers::Clock::time_point now) {
  // Arguments that are not an object are read as an empty map and so end in the "content vide"
  // error.
  const Json args = arguments.is_object() ? arguments : Json::object();
  const Json raw = args.value("content", Json());
  std::string content = raw.is_string() ? strip(raw.get<std::string>()) : std::string{};
  if (content.empty()) throw ValueError("content vide");
  // Tested before the other arguments are validated and before the text is embedded, so a private
  // message is skipped even with an invalid type, and its text is not logged here.
  if (helpers::is_private_marker(content)) {
    spdlog::info("memory_store ignoré : marqueur privé ## (non mémorisé)");
    return {{"status", "skipped_private"}, {"message", kPrivateMessage}};
  }
  // Takes over `content`; from here on the text is read through `request`.
  const Request request = read_request(args, std::move(content));

  // The one embedding of the store, computed before the transaction takes the write lock.
  const std::vector<float> embedding = embedder::embed(request.content);
  const std::shared_ptr<Collection> memories = db::collection.get();
  Outcome outcome = memories->transact([&](store::Transaction& write) {
    return decide_and_write(write, request, embedding, now);
  });

  // Committed: what follows never undoes the write, and none of it is reported as a failure
  // of the store.
  const std::string status = outcome.stored ? "stored" : outcome.result.value("status", "");
  // A reinforcement schedules no graph extraction because the stored text did not change.
  if (status == "reinforced") {
    spdlog::info("Reinforced | id={} | confirmations={} | importance={}",
                 helpers::short_id(outcome.result.at("id").get<std::string>()),
                 display_text(outcome.result.at("confirmations")),
                 display_text(outcome.result.at("importance")));
  } else if (status == "updated_existing") {
    const std::string id = outcome.result.at("id").get<std::string>();
    // The text was replaced, so extraction is requested for the new text with the metadata just
    // written.
    graph_extract::schedule_graph_extraction(*memories, id, request.content, outcome.rewritten);
    spdlog::info("Upserted | id={} | versions={}", helpers::short_id(id),
                 display_text(outcome.result.at("versions")));
  }
  // Skipped, reinforced, rewritten and missing-target outcomes end here with the result built in
  // the transaction.
  if (!outcome.stored) return outcome.result;

  const NewMemory& memory = *outcome.stored;
  graph_extract::schedule_graph_extraction(*memories, memory.id, request.content, memory.meta);
  spdlog::info("Stored | id={} | type={} | importance={}", helpers::short_id(memory.id),
               request.type, display_text(request.importance));
  try {
    db::log_access({memory.id}, "memory_store");
  } catch (const std::exception& error) {
    spdlog::warn("log_access échoué : {}", error_kind(error));
  }
  return stored_result(*memories, request, memory, embedding, outcome.similar);
}

Json memory_update(const Json& arguments) { return memory_update(arguments, helpers::Clock::now()); }

Json memory_update(const Json& arguments, helpers::Clock::time_point now) {
  const Json args = arguments.is_object() ? arguments : Json::object();
  // A missing id becomes an empty string, and a number is looked up by its text form.
  const std::string id = display_text(args.value("id", Json("")));
  const std::shared_ptr<Collection> memories = db::collection.get();
  // Read outside the transaction to fail early and to give `rewrite` a text to embed; the row is
  // read again there before anything changes.
  const std::optional<Stored> current = read_one(*memories, id);
  if (!current) throw ValueError("Souvenir introuvable : " + id);

  // A blank text means "keep the text", so an update cannot empty a memory.
  const std::string given = strip(string_field(args, "content"));
  const std::string at = helpers::iso_utc(now);
  const bool written = rewrite(
      *memories, id, given.empty() ? std::nullopt : std::optional(given), *current,
      [&](Json meta, bool text_changed) {
        // This callback gets the metadata as the transaction finds it, not as in `current`, so
        // keys changed by another writer meanwhile survive unless this update sets them. Absent
        // tags and importance are filled with defaults.
        if (holds(args, "tags")) {
          meta["tags"] = args.at("tags");
        } else if (!meta.contains("tags")) {
          meta["tags"] = Json::array();
        }
        if (holds(args, "importance")) {
          meta["importance"] = args.at("importance");
        } else if (!meta.contains("importance")) {
          meta["importance"] = kDefaultImportance;
        }
        meta["updated_at"] = at;
        // Changing only tags, importance or project moves `updated_at` and leaves the date of the
        // text alone.
        if (text_changed) meta["content_updated_at"] = at;
        // An empty string is not null, so it is written and clears the project.
        if (holds(args, "project")) meta["project"] = args.at("project");
        return meta;
      });
  // Covers a memory that disappeared between the first read and the transaction.
  if (!written) throw ValueError("Souvenir introuvable : " + id);
  spdlog::info("Updated | id={}", helpers::short_id(id));
  return {{"status", "updated"}, {"id", id}};
}

std::optional<Stored> read_one(Collection& memories, const std::string& id) {
  const Json found = memories.get({.ids = Strings{id}});
  // An unknown id shows up as an empty id list, which must be tested before the first element is
  // read.
  if (found.at("ids").empty()) return std::nullopt;
  const Json& document = found.at("documents").at(0);
  const Json& meta = found.at("metadatas").at(0);
  return Stored{document.is_string() ? document.get<std::string>() : std::string{},
                meta.is_object() ? meta : Json::object()};
}

bool rewrite(Collection& memories, const std::string& id, const std::optional<std::string>& text,
             const Stored& read, const Revision& revise) {
  // Without a new text the one read earlier is embedded again, so a plain metadata edit also
  // refreshes the vector.
  const std::string content = text.value_or(read.document);
  // Computed before the transaction so that the write lock is not held while the model runs.
  const std::vector<float> embedding = embedder::embed(content);
  return memories.transact([&](store::Transaction& write) {
    // Another writer may have changed or removed the row since `read`, so the decision rests on
    // this fresh copy.
    std::optional<vault::index::Row> row = write.find(id);
    if (!row) return false;
    store::Embedding vector = embedding;
    std::string document = content;
    // Say "A" was read and embedded, then another writer stored "B": writing "A" back would undo
    // that change, so "B" and its vector are kept. A text given by the caller replaces "B"
    // regardless.
    if (!text && row->document != read.document) {
      // Nothing asked of the text, and another writer rewrote it since: its text and vector stay.
      document = row->document;
      vector = std::move(row->emb);
    }
    // Compared with the row as it is now, so the flag is false when the given text equals the
    // stored one and when the other writer's text was kept.
    const Json meta = revise(helpers::deserialize_meta(row->meta), document != row->document);
    write.update({.ids = {id},
                  .embeddings = std::vector<store::Embedding>{std::move(vector)},
                  .documents = std::vector<std::optional<std::string>>{document},
                  .metadatas = std::vector<Json>{helpers::serialize_meta(meta)}});
    return true;
  });
}

}  // namespace olmex::memory
