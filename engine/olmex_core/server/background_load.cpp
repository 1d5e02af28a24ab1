#include "olmex_core/server/background_load.hpp"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <exception>

#include "olmex_core/model/embedder.hpp"
#include "olmex_core/model/models.hpp"
#include "olmex_core/storage/db.hpp"

namespace olmex::background_load {

MemoryLoad::~MemoryLoad() {
  std::lock_guard guard(lock_);
  if (thread_.joinable()) thread_.join();
}

void MemoryLoad::start() {
  std::lock_guard guard(lock_);
  if (thread_.joinable()) return;
  thread_ = std::thread([] {
    ::pthread_setname_np(::pthread_self(), "olmex-load");
    try {
      // Any operation brings the index up to date with the table; counting is the cheapest.
      db::collection->count();
    } catch (const std::exception& e) {
      spdlog::warn("Chargement anticipé des souvenirs impossible : {}", e.what());
      return;
    }
    // A search also needs the embedding model: one embedding loads it.
    try {
      embedder::embed_query("");
    } catch (const models::ModelMissing&) {
      spdlog::debug("Modèle d'embedding absent : pas de chargement anticipé");
    } catch (const std::exception& e) {
      spdlog::warn("Chargement anticipé du modèle d'embedding impossible : {}", e.what());
    }
  });
}

}  // namespace olmex::background_load
