/*
 * Turns environment variables into one Config and serves it to the whole process. load() starts
 * from the struct's defaults and lets each variable that is set overwrite its field, through small
 * readers that differ on bad text: some throw ConfigError, others settle on a value silently.
 * current() and install() share one Config behind a mutex. The path functions do not go through
 * that Config: they work out the data folder from an environment at each call and leave its naming
 * and creation to data_folder.
 */
#include "olmex_core/base/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "olmex_core/base/data_folder.hpp"
#include "olmex_core/base/log.hpp"
#include "olmex_core/base/text.hpp"

namespace olmex::config {

namespace {

// Keeps unset (nullopt) apart from set but empty (""), a difference that several readers below
// depend on.
std::optional<std::string> lookup(const Env& env, std::string_view name) {
  const auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

// A decimal number with an optional sign, fraction and exponent; nothing else (no "nan", "inf",
// hexadecimal or trailing text).
bool is_decimal_real(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Counts digits on both sides of the point together, so "5." and ".5" pass while "." and "+" do
  // not.
  std::size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exponent_digits;
    // An exponent mark needs at least one digit after it: "1e3" passes, "1e" and "1e+" do not.
    if (exponent_digits == 0) return false;
  }
  return i == s.size();
}

// The shape is checked first because strtod alone would accept "nan", "inf", hexadecimal and
// trailing text. Blank input gives nullopt.
std::optional<double> parse_real(std::string_view raw) {
  const std::string value(text::trim(raw));
  if (!is_decimal_real(value)) return std::nullopt;
  const double parsed = std::strtod(value.c_str(), nullptr);
  // Text of the right shape can still overflow: "1e999" becomes infinity and is refused here.
  if (!std::isfinite(parsed)) return std::nullopt;
  return parsed;
}

std::optional<long long> parse_integer(std::string_view raw) {
  const std::string value(text::trim(raw));
  std::size_t i = (!value.empty() && (value[0] == '+' || value[0] == '-')) ? 1 : 0;
  // Nothing after the optional sign: an empty value or a lone "-" is refused.
  if (i == value.size()) return std::nullopt;
  for (std::size_t j = i; j < value.size(); ++j) {
    if (!std::isdigit(static_cast<unsigned char>(value[j]))) return std::nullopt;
  }
  // strtoll reports overflow through errno but leaves it alone on success, so an old ERANGE would
  // otherwise refuse a good value.
  errno = 0;
  const long long parsed = std::strtoll(value.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return parsed;
}

[[noreturn]] void refuse(std::string_view name, std::string_view value, std::string_view kind) {
  throw ConfigError(std::string(name) + ": invalid " + std::string(kind) + " value '" +
                    std::string(value) + "'");
}

// An unset variable keeps the default already in the field. A set one must parse, so an empty
// value throws rather than meaning "default".
void read_real(const Env& env, std::string_view name, double& field) {
  if (const auto value = lookup(env, name)) {
    const auto parsed = parse_real(*value);
    if (!parsed) refuse(name, *value, "real");
    field = *parsed;
  }
}

void read_integer(const Env& env, std::string_view name, long long& field) {
  if (const auto value = lookup(env, name)) {
    const auto parsed = parse_integer(*value);
    if (!parsed) refuse(name, *value, "integer");
    field = *parsed;
  }
}

// Anything but "true", in any case, turns the flag off, including "1", "yes" and an empty value;
// nothing is trimmed and nothing throws.
void read_flag(const Env& env, std::string_view name, bool& field) {
  if (const auto value = lookup(env, name)) field = text::ascii_lower(*value) == "true";
}

// Here a blank or unparsable value clears the field instead of throwing; only an unset variable
// leaves it as it was.
void read_optional_real(const Env& env, std::string_view name, std::optional<double>& field) {
  if (const auto value = lookup(env, name)) {
    field = text::trim(*value).empty() ? std::nullopt : parse_real(*value);
  }
}

void read_text(const Env& env, std::string_view name, std::string& field) {
  if (const auto value = lookup(env, name)) field = *value;
}

std::mutex installed_mutex;  // guards `installed`
std::optional<Config> installed;

}  // namespace

Env process_environment() { return data_folder::process_environment(); }

Config load(const Env& env) {
  Config c;
  // Blank keeps the default 0.78, unlike ABSTAIN_MAX_SIMILARITY below, where blank clears the
  // field. Text that is not a number, such as "off", sets nullopt.
  if (const auto value = lookup(env, "MIN_SIMILARITY"); value && !text::trim(*value).empty()) {
    c.MIN_SIMILARITY = parse_real(*value);
  }
  read_real(env, "MIN_SIMILARITY_FLOOR", c.MIN_SIMILARITY_FLOOR);
  read_flag(env, "HYBRID_SEARCH", c.HYBRID_SEARCH);
  read_integer(env, "RRF_K", c.RRF_K);
  read_integer(env, "HYBRID_LEXICAL_N", c.HYBRID_LEXICAL_N);
  read_real(env, "DEDUP_THRESHOLD", c.DEDUP_THRESHOLD);
  read_real(env, "CONTRADICTION_THRESHOLD", c.CONTRADICTION_THRESHOLD);
  read_integer(env, "SURFACE_RELATED_N", c.SURFACE_RELATED_N);
  read_real(env, "SURFACE_MIN_SIM", c.SURFACE_MIN_SIM);
  read_integer(env, "STALE_DAYS", c.STALE_DAYS);
  read_integer(env, "PROTECTED_IMPORTANCE", c.PROTECTED_IMPORTANCE);
  read_integer(env, "SEARCH_CONCURRENCY", c.SEARCH_CONCURRENCY);
  read_real(env, "SEARCH_QUEUE_TIMEOUT", c.SEARCH_QUEUE_TIMEOUT);
  read_real(env, "RERANK_RECENCY_WEIGHT", c.RERANK_RECENCY_WEIGHT);
  read_real(env, "RERANK_RECENCY_HALF_LIFE", c.RERANK_RECENCY_HALF_LIFE);
  read_integer(env, "RERANK_RECENCY_TOP_K", c.RERANK_RECENCY_TOP_K);
  read_real(env, "RERANK_RECENCY_TOP_WEIGHT", c.RERANK_RECENCY_TOP_WEIGHT);
  read_optional_real(env, "ABSTAIN_MAX_SIMILARITY", c.ABSTAIN_MAX_SIMILARITY);
  read_real(env, "ABSTAIN_MAX_RERANK", c.ABSTAIN_MAX_RERANK);
  read_flag(env, "OLMEX_CONFIDENCE_LEVELS", c.CONFIDENCE_LEVELS);
  read_real(env, "OLMEX_CONFIDENCE_HIGH_MIN", c.CONFIDENCE_HIGH_MIN);
  read_real(env, "OLMEX_CONFIDENCE_MEDIUM_MIN", c.CONFIDENCE_MEDIUM_MIN);
  read_real(env, "COUVERTURE_RERANK_MIN", c.COUVERTURE_RERANK_MIN);
  read_flag(env, "FAITS_RESOLUTION", c.FAITS_RESOLUTION);
  read_real(env, "FAITS_SEUIL_SUJET", c.FAITS_SEUIL_SUJET);
  read_integer(env, "FAITS_LONGUEUR_MAX", c.FAITS_LONGUEUR_MAX);
  read_flag(env, "OLMEX_GRAPH_RETRIEVAL", c.GRAPH_RETRIEVAL);
  read_integer(env, "GRAPH_MAX_HOPS", c.GRAPH_MAX_HOPS);
  read_integer(env, "GRAPH_MAX_CANDIDATES", c.GRAPH_MAX_CANDIDATES);
  read_integer(env, "GRAPH_SEED_N", c.GRAPH_SEED_N);
  read_integer(env, "BRIDGE_SEEDS", c.BRIDGE_SEEDS);
  read_integer(env, "BRIDGE_PER_SEED", c.BRIDGE_PER_SEED);
  read_integer(env, "BRIDGE_POSITION", c.BRIDGE_POSITION);
  read_real(env, "OLMEX_SLOW_SEARCH_MS", c.SLOW_SEARCH_MS);
  read_integer(env, "EMBED_DIM", c.EMBED_DIM);

  // EMBED_MODEL wins whenever it is set, even empty.
  if (const auto model = lookup(env, "EMBED_MODEL")) {
    c.MODEL_NAME = *model;
  } else if (const auto fallback = lookup(env, "EMBEDDING_MODEL")) {
    c.MODEL_NAME = *fallback;
  }
  // Accepts more spellings than read_flag and trims first. Unset, blank or unknown text falls
  // through to the guess from the model name.
  const std::string prefixed = text::ascii_lower(text::trim(lookup(env, "EMBED_PREFIXED").value_or("")));
  if (prefixed == "true" || prefixed == "1" || prefixed == "yes") {
    c.EMBED_PREFIXED = true;
  } else if (prefixed == "false" || prefixed == "0" || prefixed == "no") {
    c.EMBED_PREFIXED = false;
  } else {
    // Must run after MODEL_NAME is settled. The default "intfloat/multilingual-e5-small" contains
    // "e5", so it gives true.
    c.EMBED_PREFIXED = text::ascii_lower(c.MODEL_NAME).find("e5") != std::string::npos;
  }
  read_text(env, "EMBED_QUERY_PREFIX", c.EMBED_QUERY_PREFIX);
  read_text(env, "EMBED_PASSAGE_PREFIX", c.EMBED_PASSAGE_PREFIX);
  read_text(env, "OLMEX_EMBED_MODEL_DIR", c.LOCAL_EMBED_MODEL);
  read_integer(env, "OLMEX_ONNX_THREADS", c.ONNX_THREADS);
  // Zero or a negative count is raised to 1, whereas the tool thread count below is refused when
  // under 1.
  c.ONNX_THREADS = std::max(1LL, c.ONNX_THREADS);
  read_integer(env, "OLMEX_MCP_TOOL_THREADS", c.MCP_TOOL_THREADS);
  if (c.MCP_TOOL_THREADS < 1) {
    // The default is 4, so getting here means that the variable was set; its raw text is quoted in
    // the message.
    refuse("OLMEX_MCP_TOOL_THREADS", lookup(env, "OLMEX_MCP_TOOL_THREADS").value_or(""), "integer");
  }

  read_text(env, "OLMEX_LOG_LEVEL", c.LOG_LEVEL);
  if (!log::is_level_name(c.LOG_LEVEL)) refuse("OLMEX_LOG_LEVEL", c.LOG_LEVEL, "log level");

  // Uses resolve(), not ensure(), so that loading the configuration creates nothing on disk.
  c.MERGE_HISTORY_PATH = data_folder::resolve(env) / "merge_history.jsonl";
  return c;
}

// The lock covers the first load, so two threads cannot both run it. If load() throws, installed
// stays empty and the next call tries again. The reference points into installed itself.
const Config& current() {
  std::lock_guard lock(installed_mutex);
  if (!installed) installed = load(process_environment());
  return *installed;
}

// Overwrites the object that references from current() point to, and their holders read without
// the lock, so call this before other threads use the configuration.
void install(Config config) {
  std::lock_guard lock(installed_mutex);
  installed = std::move(config);
}

fs::path home(const Env& env) {
  const fs::path folder = data_folder::resolve(env);
  // Already there and private, as it is at every call but the first: one look is enough.
  struct stat seen {};
  // The mask 07777 also covers the setuid, setgid and sticky bits: a folder in mode 02700 fails
  // the test and goes through ensure(). So does a missing folder or a failed stat.
  if (::stat(folder.c_str(), &seen) == 0 && S_ISDIR(seen.st_mode) && (seen.st_mode & 07777) == 0700) {
    return folder;
  }
  return data_folder::ensure(env);
}

fs::path home() {
  // The folder's name depends on these two variables only: the rest of the environment is
  // not copied at each call.
  Env env;
  // OLMEX_HOME names the folder and HOME expands its "~". A variable that is unset stays out of
  // the map, so resolve() applies its own fallbacks.
  for (const char* name : {"OLMEX_HOME", "HOME"}) {
    if (const char* value = std::getenv(name)) env.emplace(name, value);
  }
  return home(env);
}

void private_dir(const fs::path& folder) { data_folder::make_private(folder); }

// Goes through home(), so asking for this path creates the data folder if needed, and can throw.
fs::path db_path() { return home() / "olmex.sqlite"; }

fs::path models_dir() { return home() / "models"; }

const std::set<std::string, std::less<>> MEMORY_TYPES = {
    "bug",        "note",       "todo",       "user",          "context",
    "feature",    "project",    "feedback",   "intention",     "reference",
    "discussion", "preference", "architecture", "documentation", "path_reference",
    "technical_decision"};

// Has an entry for each of the sixteen MEMORY_TYPES; keep the two tables in step when adding a
// type.
const std::map<std::string, double, std::less<>> DECAY_HALF_LIFE = {
    {"technical_decision", 365}, {"architecture", 365}, {"project", 365},
    {"preference", 180},         {"user", 180},         {"feedback", 180},
    {"documentation", 90},       {"path_reference", 90}, {"reference", 90},
    {"bug", 60},                 {"feature", 60},       {"note", 30},
    {"discussion", 30},          {"todo", 30},          {"context", 14},
    {"intention", 14}};

const std::map<int, std::string> TODO_PRIORITIES = {{1, "urgent"}, {2, "normal"}, {3, "low"}};

const std::vector<std::pair<std::string, std::string>> CWD_PROJECT_MAP = {};

}  // namespace olmex::config
