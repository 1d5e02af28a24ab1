/*
 * Answers the local engine's REST calls about its identity, version, AI clients and embedding
 * model. Handlers build their JSON from configuration, settings, the database or the clients
 * module before they return, while model_download only starts a detached thread and answers at
 * once. That thread, model_status and wait_for_model_download meet in one process-wide
 * DownloadState, used under its lock. A new download can start from any state but "downloading",
 * so a failed one can be asked for again.
 */
#include "olmex_core/server/api_clients.hpp"

#include <pthread.h>

#include <cmath>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <spdlog/spdlog.h>

#include "olmex_core/base/config.hpp"
#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/settings.hpp"
#include "olmex_core/base/version.hpp"
#include "olmex_core/model/models.hpp"
#include "olmex_core/server/clients.hpp"
#include "olmex_core/server/cloud.hpp"
#include "olmex_core/storage/db.hpp"

namespace olmex::api {

namespace {

// The model download of this process: "idle", then "downloading", "done" or "error".
struct DownloadState {
  std::mutex lock;  // guards state, message and running
  std::condition_variable ended;
  std::string state = "idle";
  std::string message;
  // Set together with state "downloading" and cleared with the final state;
  // wait_for_model_download waits on this flag.
  bool running = false;
  // Also read and written under lock. model_download copies it out, so the download thread never
  // touches this field.
  ModelDownloader downloader;  // none: the verified download
};

// Built on the first call, once even when several threads arrive together, so every caller gets
// the same lock and state.
DownloadState& download_state() {
  static DownloadState state;
  return state;
}

std::string local_model() { return config::current().LOCAL_EMBED_MODEL; }

// The hosted endpoint for the target "cloud", none for the local engine.
std::optional<std::string> client_url(const Json& target) {
  // Null, an empty string and "local" all mean the local engine. The comparison is exact: "Cloud"
  // or a number reaches the throw below.
  if (target.is_null() || target == "" || target == "local") return std::nullopt;
  if (target == "cloud") return std::string(cloud::MCP_URL);
  throw BadRequest("target must be \"local\" or \"cloud\"");
}

// Adds up the file sizes the manifest gives for the local model. Any failure gives 0, so that
// model_status can still answer without a readable manifest.
long long model_size_mb() {
  try {
    const Json manifest = models::load_manifest();
    const Json entry = manifest.value(local_model(), Json());
    if (!entry.is_object() || !entry.contains("files") || !entry["files"].is_object()) return 0;
    double bytes = 0;
    for (const auto& [name, file] : entry["files"].items()) {
      if (file.is_object() && file.contains("size") && file["size"].is_number()) bytes += file["size"].get<double>();
    }
    // Decimal megabytes, rounded to the nearest: 1,499,999 bytes give 1 and 1,500,000 give 2.
    return std::llround(bytes / 1'000'000);
  } catch (const std::exception&) {
    return 0;
  }
}

// Body of the detached thread. The outcome is gathered in local variables and published at the
// end, so the lock is free during the transfer and model_status can answer meanwhile. An exception
// that left this function would end the process, hence the broad last handler.
void run_download(ModelDownloader downloader) {
  pthread_setname_np(pthread_self(), "olmex-model-dl");  // the name is cut to 15 characters
  std::string state = "done";
  std::string message;
  try {
    if (downloader) {
      downloader(local_model());
    } else {
      models::download(local_model());
    }
  } catch (const models::ModelDownloadError& error) {
    state = "error";
    message = error.what();
  } catch (const models::ModelMissing& error) {
    state = "error";
    message = error.what();
  } catch (const std::filesystem::filesystem_error& error) {
    state = "error";
    message = error.what();
  } catch (const std::exception& error) {
    state = "error";
    // Handlers are tried in order: the three types above keep their own text, and the general
    // prefix is for what remains.
    message = std::string("Échec du téléchargement : ") + error.what();
  }
  DownloadState& shared = download_state();
  // State, message and flag change under one hold, so a waiter that sees running false also finds
  // the final result.
  std::lock_guard hold(shared.lock);
  shared.state = state;
  shared.message = message;
  shared.running = false;
  shared.ended.notify_all();
}

}  // namespace

// models::ensure reports a problem by throwing, which becomes false here. Nothing is cached: each
// call repeats the check and sees files that have arrived since.
bool model_installed(const std::optional<std::filesystem::path>& manifest) {
  try {
    models::ensure(local_model(), manifest);
    return true;
  } catch (const std::exception&) {
    // A missing file, an unreadable or damaged manifest: the model is not usable either way.
    return false;
  }
}

// Only memory_count and ui_lang come from live data. db::collection is dereferenced directly, so
// it must be set before this route is served.
Reply me(const Request&) {
  return Reply::json({{"id", "local"},
                      {"username", "local"},
                      {"email", nullptr},
                      {"plan", "local"},
                      {"memory_count", static_cast<long long>(db::collection->count())},
                      {"memory_quota", nullptr},
                      {"stripe_customer_id", nullptr},
                      {"beta_number", nullptr},
                      {"badge", nullptr},
                      {"ui_lang", settings::get("ui_lang")}});
}

Reply ai_status(const Request&) { return Reply::json({{"local", Json::object()}, {"cloud", Json::object()}}); }

Reply info(const Request&) {
  return Reply::json({{"version", kVersion},
                      {"dataDir", config::home().string()},
                      {"model", {{"name", local_model()}, {"installed", model_installed()}}}});
}

Reply list_clients(const Request& request) {
  const std::optional<std::string> target = request.query_value("target");
  // A missing parameter becomes null, which client_url reads as local. An unknown target throws
  // before any detection starts.
  const std::optional<std::string> url = client_url(target ? Json(*target) : Json());
  return Reply::json({{"clients", clients::detect(clients::engine_command(), url)}});
}

Reply connect_client(const Request& request) {
  const std::string id = request.params.at("client_id");
  // Checked first, so an unknown client gets 404 whatever its body holds.
  if (clients::find_client(id) == nullptr) return Reply::error(404, "client inconnu : " + id);
  const Json body = json_any(request);
  // A body that is not an object counts as one without a target. This runs outside the try, so a
  // bad target leaves the handler as BadRequest instead of meeting the handlers below.
  const std::optional<std::string> url = client_url(body.is_object() ? body.value("target", Json()) : Json());
  try {
    return Reply::json(clients::connect(id, clients::engine_command(), std::nullopt, url));
  } catch (const std::filesystem::filesystem_error& error) {
    // Built from the error code and the first path rather than what(), giving for instance
    // "Permission denied : <path>".
    std::string text = error.code().message();
    if (!error.path1().empty()) text += " : " + error.path1().string();
    return Reply::error(500, "configuration non écrite : " + text);
  } catch (const ValueError& refused) {
    return Reply::error(400, refused.what());
  }
}

Reply model_status(const Request&) {
  // Done before taking the lock, so the file check does not hold up the download thread or other
  // requests.
  const bool installed = model_installed();
  std::string state, message;
  {
    DownloadState& shared = download_state();
    std::lock_guard hold(shared.lock);
    state = shared.state;
    message = shared.message;
  }
  std::string reported = state;
  // "idle" becomes "ready" or "absent" by what is installed, and "done" becomes "ready" once the
  // files check out. "downloading" and "error" are reported as they are, even when the model is
  // installed.
  if (state == "idle") reported = installed ? "ready" : "absent";
  if (state == "done" && installed) reported = "ready";
  return Reply::json({{"name", local_model()},
                      {"installed", installed},
                      {"state", reported},
                      {"message", message},
                      {"size_mb", model_size_mb()}});
}

Reply model_download(const Request&) {
  DownloadState& shared = download_state();
  ModelDownloader downloader;
  {
    std::lock_guard hold(shared.lock);
    // The test and the change to "downloading" share one hold of the lock; otherwise two requests
    // arriving together could both start a thread.
    if (shared.state == "downloading") {
      return Reply::json({{"state", "downloading"}, {"message", shared.message}});
    }
    shared.state = "downloading";
    shared.message.clear();
    shared.running = true;
    downloader = shared.downloader;
  }
  try {
    // Nobody joins this thread; its end is known only through running and ended. It starts after
    // the lock is released.
    std::thread(run_download, std::move(downloader)).detach();
  } catch (const std::exception&) {
    std::lock_guard hold(shared.lock);
    // run_download will not run in this case, so the state is put right here; left at
    // "downloading", it would make every later request believe a download was under way.
    shared.state = "error";
    shared.message = "Échec du téléchargement : thread impossible";
    shared.running = false;
    throw;
  }
  return Reply::json({{"state", "downloading"}, {"message", ""}});
}

// Takes effect at the next download; one already started keeps the copy it was given.
void set_model_downloader(ModelDownloader downloader) {
  DownloadState& shared = download_state();
  std::lock_guard hold(shared.lock);
  shared.downloader = std::move(downloader);
}

void wait_for_model_download() {
  DownloadState& shared = download_state();
  std::unique_lock hold(shared.lock);
  // Returns at once when nothing runs. The lock is released while waiting, which lets run_download
  // publish its result.
  shared.ended.wait(hold, [&] { return !shared.running; });
}

}  // namespace olmex::api
