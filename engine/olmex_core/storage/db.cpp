/*
 * Gives the memory operations two lazily opened collections, one fixed local user, the retrieval
 * level in force and the access log. The log functions ask for the database path on every call,
 * while a collection keeps the path it was created with until it is forgotten. reset() ties these
 * together: it drops both collections, closes the store, then runs the registered hooks.
 */
#include "olmex_core/storage/db.hpp"

#include "olmex_core/base/config.hpp"
#include "olmex_core/base/settings.hpp"
#include "olmex_core/storage/store.hpp"

namespace olmex::db {

std::shared_ptr<store::SqliteCollection> LazyCollection::get() {
  std::lock_guard lock(lock_);
  // If construction throws, the pointer stays null and the next call tries again.
  if (!collection_) collection_ = std::make_shared<store::SqliteCollection>(table_, config::db_path());
  return collection_;
}

void LazyCollection::forget() {
  std::lock_guard lock(lock_);
  // Drops only this reference: a caller still holding the shared_ptr keeps the old collection
  // alive.
  collection_.reset();
}

LazyCollection collection("memories");
LazyCollection projects_collection("projects");

std::string resolve_user() { return std::string(LOCAL_USER); }

Json get_user_by_id(std::string_view) {
  return Json{{"id", LOCAL_USER}, {"username", LOCAL_USER}, {"plan", LOCAL_USER}, {"active", true}};
}

void set_user(std::string_view) {}

void vault_write_guard(sqlite::Connection&) {}

const std::vector<RetrievalLevel> RETRIEVAL_LEVELS = {
    {"low", 160, 3, false},
    {"mid", 320, 5, false},
    {"high", std::nullopt, 6, false},
    {"max", std::nullopt, 8, true},
};

Json resolve_retrieval_config() {
  const Json chosen = settings::get("retrieval");
  // The last entry is the fallback, so "max" must stay last. "mid" gives snippet 320 and limit 5;
  // an unknown name or a non-string gives a null snippet and limit 8.
  const RetrievalLevel* level = &RETRIEVAL_LEVELS.back();
  for (const auto& candidate : RETRIEVAL_LEVELS) {
    if (chosen.is_string() && chosen.get<std::string>() == candidate.name) level = &candidate;
  }
  return Json{{"snippet", level->snippet ? Json(*level->snippet) : Json(nullptr)},
              {"limit", level->limit},
              {"graph", level->graph},
              {"level", level->name}};
}

void log_access(const std::vector<std::string>& memory_ids, std::string_view surface,
                std::string_view query) {
  store::log_access(config::db_path(), memory_ids, surface, query);
}

Json activity_since(std::int64_t after, std::int64_t limit) {
  return store::activity_since(config::db_path(), after, limit);
}

std::int64_t access_log_last_id() { return store::access_log_last_id(config::db_path()); }

Json query_access_log(std::optional<std::string> memory_id, std::int64_t limit) {
  return store::query_access_log(config::db_path(), std::move(memory_id), limit);
}

namespace {

std::mutex reset_hooks_lock;  // guards reset_hooks()

std::vector<std::function<void()>>& reset_hooks() {
  // Built on first call, so static initialisers elsewhere can register hooks.
  static std::vector<std::function<void()>> hooks;
  return hooks;
}

}  // namespace

void forget_on_reset(std::function<void()> forget) {
  std::lock_guard lock(reset_hooks_lock);
  reset_hooks().push_back(std::move(forget));
}

void reset() {
  collection.forget();
  projects_collection.forget();
  store::close_all();
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(reset_hooks_lock);
    // Copied so the hooks run unlocked: one may call forget_on_reset without deadlock, and its
    // addition waits for the next reset.
    hooks = reset_hooks();
  }
  for (const auto& forget : hooks) forget();
}

}  // namespace olmex::db
