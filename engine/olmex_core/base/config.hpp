#pragma once
// Engine configuration: tuning values read once from the environment, the fixed tables shared
// by the memory operations, and the data folder with the paths inside it.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace olmex::config {

namespace fs = std::filesystem;

// An environment: variable name to value; an absent name is an unset variable.
using Env = std::map<std::string, std::string, std::less<>>;

// The variables of this process.
Env process_environment();

// A variable that does not parse; the message names the variable and the value.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every tuning value of the engine. Fields keep the names of their variables.
struct Config {
  std::optional<double> MIN_SIMILARITY = 0.78;
  double MIN_SIMILARITY_FLOOR = 0.15;
  bool HYBRID_SEARCH = true;
  long long RRF_K = 60;
  long long HYBRID_LEXICAL_N = 50;
  double DEDUP_THRESHOLD = 0.92;
  double CONTRADICTION_THRESHOLD = 0.80;
  long long SURFACE_RELATED_N = 3;
  double SURFACE_MIN_SIM = 0.35;
  long long STALE_DAYS = 90;
  long long PROTECTED_IMPORTANCE = 9;
  long long SEARCH_CONCURRENCY = 3;
  double SEARCH_QUEUE_TIMEOUT = 20;
  double RERANK_RECENCY_WEIGHT = 2;
  double RERANK_RECENCY_HALF_LIFE = 180;
  long long RERANK_RECENCY_TOP_K = 3;
  double RERANK_RECENCY_TOP_WEIGHT = 2;
  std::optional<double> ABSTAIN_MAX_SIMILARITY;
  double ABSTAIN_MAX_RERANK = 0;
  bool CONFIDENCE_LEVELS = true;
  double CONFIDENCE_HIGH_MIN = -1;
  double CONFIDENCE_MEDIUM_MIN = -4;
  double COUVERTURE_RERANK_MIN = -7;
  bool FAITS_RESOLUTION = true;
  double FAITS_SEUIL_SUJET = 0.18;
  long long FAITS_LONGUEUR_MAX = 350;
  bool GRAPH_RETRIEVAL = false;
  long long GRAPH_MAX_HOPS = 2;
  long long GRAPH_MAX_CANDIDATES = 15;
  long long GRAPH_SEED_N = 10;
  long long BRIDGE_SEEDS = 1;
  long long BRIDGE_PER_SEED = 1;
  long long BRIDGE_POSITION = 3;
  double SLOW_SEARCH_MS = 1500;  // OLMEX_SLOW_SEARCH_MS: a search this slow logs its laps
  long long EMBED_DIM = 384;
  std::string MODEL_NAME = "intfloat/multilingual-e5-small";
  bool EMBED_PREFIXED = true;
  std::string EMBED_QUERY_PREFIX = "query: ";
  std::string EMBED_PASSAGE_PREFIX = "passage: ";
  std::string LOCAL_EMBED_MODEL = "e5-small";
  long long ONNX_THREADS = 2;
  // Worker threads of the MCP tool runner; at least 1.
  long long MCP_TOOL_THREADS = 4;
  std::string LOG_LEVEL = "INFO";
  // Fixed at start from OLMEX_HOME, without creating the folder.
  fs::path MERGE_HISTORY_PATH;
};

// Reads every tuning variable of `env`. Throws ConfigError when an integer or real variable, or
// the log level name, does not parse.
Config load(const Env& env);

// The configuration fixed at engine start. The first call without a prior `install` loads it
// from the process environment (and may throw ConfigError).
const Config& current();

// Fixes the configuration for the rest of the process (engine start; tests pin values).
void install(Config config);

// The data folder named by OLMEX_HOME of `env` (trimmed, "~" expanded; "~/.olmex" when empty or
// unset), created with its parents and set to mode 0700. Throws fs::filesystem_error on failure.
fs::path home(const Env& env);
fs::path home();  // from the process environment, read again at every call

// Sets `folder` to mode 0700.
void private_dir(const fs::path& folder);

fs::path db_path();     // home() / "olmex.sqlite"
fs::path models_dir();  // home() / "models"; not created

// Fixed tables.
extern const std::set<std::string, std::less<>> MEMORY_TYPES;
extern const std::map<std::string, double, std::less<>> DECAY_HALF_LIFE;
inline constexpr double DEFAULT_HALF_LIFE = 60;
extern const std::map<int, std::string> TODO_PRIORITIES;
// Folder fragments to project names, consulted in this order; empty in this system.
extern const std::vector<std::pair<std::string, std::string>> CWD_PROJECT_MAP;

}  // namespace olmex::config
