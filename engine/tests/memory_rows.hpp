#pragma once
// Rows written straight into the shared collections of a test's data folder, with chosen
// metadata, so that reading operations can be tested on exactly the rows they meet.

#include <optional>
#include <string>
#include <vector>

#include "olmex_core/base/config.hpp"
#include "olmex_core/base/helpers.hpp"
#include "olmex_core/base/json_text.hpp"
#include "olmex_core/model/embedder.hpp"
#include "olmex_core/model/models.hpp"
#include "olmex_core/storage/collection.hpp"
#include "olmex_core/storage/db.hpp"
#include "olmex_core/storage/store.hpp"

namespace olmex::testing {

// An embedder whose model is missing: every embedding raises models::ModelMissing.
class MissingModel : public embedder::Embedder {
 public:
  embedder::Vector embed(std::string_view, std::string_view) override {
    throw models::ModelMissing("modèle absent");
  }
};

// A memory row: `meta` as given (lists encoded as the store keeps them), a plain vector.
inline void put_memory(const std::string& id, const std::string& text, const Json& meta) {
  db::collection->add({.ids = {id},
                       .embeddings = std::vector<store::Embedding>{
                           std::vector<float>(embedder::DIMENSION, 0.05f)},
                       .documents = std::vector<std::optional<std::string>>{text},
                       .metadatas = std::vector<Json>{helpers::serialize_meta(meta)}});
}

// A live note of `project` with the usual keys, `extra` laid over them.
inline Json live_meta(const std::string& project, Json extra = Json::object()) {
  Json meta = {{"type", "note"},
               {"project", project},
               {"tags", Json::array()},
               {"importance", 5},
               {"created_at", "2026-01-01T00:00:00+00:00"},
               {"updated_at", "2026-01-01T00:00:00+00:00"},
               {"archived", false}};
  meta.update(extra);
  return meta;
}

// The memory's metadata as read back (lists decoded), or null when it is gone.
inline Json stored_meta(const std::string& id) {
  const Json found = db::collection->get({.ids = std::vector<std::string>{id}});
  if (found["ids"].empty()) return nullptr;
  return helpers::deserialize_meta(found["metadatas"][0]);
}

inline std::int64_t memories_version() {
  return store::table_version(store::connect(config::db_path()), "memories");
}

inline std::vector<std::string> ids_of(const Json& entries) {
  std::vector<std::string> out;
  for (const Json& entry : entries) out.push_back(entry.at("id").get<std::string>());
  return out;
}

inline std::vector<std::string> keys_of(const Json& map) {
  std::vector<std::string> out;
  for (auto it = map.begin(); it != map.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace olmex::testing
