#pragma once
// REST handlers of the engine itself: the fixed local identity, the AI clients the engine can be
// connected to, and the embedding model's state and download. The model download runs on one
// background thread per process; its state is shared by every request under one lock.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "olmex_core/server/api.hpp"

namespace olmex::api {

// GET /api/me: the local identity in the hosted account's shape.
Reply me(const Request& request);
// GET /api/settings/ai-status: {"local": {}, "cloud": {}}.
Reply ai_status(const Request& request);
// GET /api/info: {version, dataDir, model {name, installed}}.
Reply info(const Request& request);

// GET /api/clients?target=local|cloud: {"clients": [client states]}.
Reply list_clients(const Request& request);
// POST /api/clients/{client_id}/connect with an optional {"target"}: writes the client's entry.
Reply connect_client(const Request& request);

// GET /api/models/status: {name, installed, state, message, size_mb}.
Reply model_status(const Request& request);
// POST /api/models/download: starts the download unless one runs; {state, message}.
Reply model_download(const Request& request);

// Whether every file of the local model is there; false for any failure of the check, a
// manifest that cannot be read or parsed included. `manifest` replaces the shipped one.
bool model_installed(const std::optional<std::filesystem::path>& manifest = std::nullopt);

// What the download thread runs for a model name: the verified download by default. Tests put a
// stand-in in place; an empty function puts the download back.
using ModelDownloader = std::function<void(std::string_view)>;
void set_model_downloader(ModelDownloader downloader);

// Waits until no model download started by this process runs.
void wait_for_model_download();

}  // namespace olmex::api
