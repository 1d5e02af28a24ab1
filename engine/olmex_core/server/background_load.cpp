#include "olmex_core/server/background_load.hpp"

#include <pthread.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <string>

#include "olmex_core/base/config.hpp"
#include "olmex_core/model/embedder.hpp"
#include "olmex_core/model/models.hpp"
#include "olmex_core/server/mcp_tools.hpp"
#include "olmex_core/storage/db.hpp"
#include "olmex_core/storage/store.hpp"

namespace olmex::background_load {

MemoryLoad::~MemoryLoad() { wait(); }

void MemoryLoad::wait() {
  std::lock_guard guard(lock_);
  if (thread_.joinable()) thread_.join();
}

void MemoryLoad::keep_log_open() {
  try {
    keeper_ = std::make_unique<sqlite::Connection>(config::db_path());
    keeper_->exec("PRAGMA busy_timeout = 5000");
  } catch (const std::exception& e) {
    keeper_.reset();
    spdlog::warn("Connexion de maintien à la base impossible : {}", e.what());
    return;
  }
  // The first write of a log writes its header and syncs it, a few milliseconds on a disk; a
  // write that changes nothing pays that here rather than the first search's read mark.
  // (An update to the same value writes no page; setting the header's user version does.)
  try {
    store::Write write(*keeper_, "memories", /*bump=*/false);
    auto version = keeper_->prepare("PRAGMA user_version");
    version.step();
    keeper_->exec(fmt::format("PRAGMA user_version = {}", version.integer(0)));
    write.commit();
  } catch (const std::exception& e) {
    spdlog::warn("Journal de la base non démarré : {}", e.what());
  }
}

void MemoryLoad::start() {
  std::lock_guard guard(lock_);
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "olmex-load");
    try {
      // Any operation brings the index up to date with the table; counting is the cheapest.
      db::collection->count();
    } catch (const std::exception& e) {
      spdlog::warn("Chargement anticipé des souvenirs impossible : {}", e.what());
      return;
    }
    keep_log_open();
    // A search also needs the embedding model: one embedding loads it, even when the store is
    // empty and the rehearsal embeds nothing. A text of a memory's length also pays the model's
    // first-use costs at that length.
    try {
      const std::string text =
          "Réunion avec l'équipe du projet pour préparer la livraison de la nouvelle version : le client "
          "attend le budget, le calendrier des tests et la liste des points ouverts avant la fin du mois.";
      embedder::embed_query(text);
      mcp::rehearse_search(text);
    } catch (const models::ModelMissing&) {
      spdlog::debug("Modèle d'embedding absent : pas de chargement anticipé");
    } catch (const std::exception& e) {
      spdlog::warn("Chargement anticipé du modèle d'embedding impossible : {}", e.what());
    }
  });
}

}  // namespace olmex::background_load
