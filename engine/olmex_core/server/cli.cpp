#include "olmex_core/server/cli.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <system_error>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "olmex_core/base/config.hpp"
#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/heap.hpp"
#include "olmex_core/base/json_text.hpp"
#include "olmex_core/base/log.hpp"
#include "olmex_core/base/text.hpp"
#include "olmex_core/base/version.hpp"
#include "olmex_core/model/models.hpp"
#include "olmex_core/server/auth.hpp"
#include "olmex_core/server/background_load.hpp"
#include "olmex_core/server/clients.hpp"
#include "olmex_core/server/http.hpp"
#include "olmex_core/server/mcp_server.hpp"
#include "olmex_core/server/mcpb.hpp"
#include "olmex_core/server/private_file.hpp"
#include "olmex_core/server/transfer.hpp"
#include "olmex_core/storage/db.hpp"

namespace olmex::cli {

namespace {

namespace fs = std::filesystem;

constexpr std::pair<std::string_view, std::string_view> CONFIG_HINTS[] = {
    {"claude-desktop",
     "À fusionner dans claude_desktop_config.json (Claude Desktop → Réglages → Développeur → "
     "Modifier la config), puis redémarrer."},
    {"claude-code",
     "Ou, plus simple, dans un terminal : claude mcp add --transport stdio --scope user olmex -- "
     "olmex-core mcp"},
    {"cursor", "À fusionner dans ~/.cursor/mcp.json."},
    {"vscode", "À fusionner dans la configuration MCP de VS Code."},
};

// A download's progress on a terminal: one line per file, rewritten in place as its bytes
// arrive and ended once the file is whole.
class ProgressLine {
 public:
  ProgressLine() = default;
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  ~ProgressLine() { close(); }  // a failure that unwinds past the command starts its own line

  void show(const models::Progress& progress) {
    const std::string text = progress_text(progress);
    if (text != shown_) {
      std::cerr << '\r' << text << "\x1b[K" << std::flush;  // the text, then clear what is left
      shown_ = text;
    }
    if (progress.done) close();
  }

  // Ends the line being shown, so that what follows (the next file, an error) starts a line.
  void close() {
    if (shown_.empty()) return;
    std::cerr << '\n' << std::flush;
    shown_.clear();
  }

 private:
  static std::string amount(std::uint64_t bytes) {
    if (bytes < 1'000'000) return fmt::format("{} octets", bytes);
    std::string megabytes = fmt::format("{:.1f} Mo", static_cast<double>(bytes) / 1e6);
    megabytes[megabytes.find('.')] = ',';
    return megabytes;
  }

  static std::string progress_text(const models::Progress& progress) {
    std::string text = progress.file + " : " + amount(progress.received);
    if (progress.size && *progress.size > 0) {
      const std::uint64_t percent = std::min<std::uint64_t>(100, progress.received * 100 / *progress.size);
      text += fmt::format(" sur {} ({} %)", amount(*progress.size), percent);
    }
    return text;
  }

  std::string shown_;
};

struct Parser {
  std::unique_ptr<CLI::App> app;
  Args args;
  // Optional texts, read into plain strings and kept only when given.
  std::string project, name, engine;
  CLI::Option* project_option = nullptr;
  CLI::Option* name_option = nullptr;
  CLI::Option* engine_option = nullptr;
};

std::unique_ptr<Parser> build_parser() {
  auto parser = std::make_unique<Parser>();
  parser->app = std::make_unique<CLI::App>("Olmex Local : la mémoire Olmex sur cet ordinateur.",
                                           "olmex-core");
  CLI::App& app = *parser->app;
  Args& a = parser->args;
  app.set_help_flag("-h,--help", "affiche cette aide");
  app.set_version_flag("--version", kVersion, "Affiche la version et quitte.");
  app.require_subcommand(1);

  app.add_subcommand("mcp", "MCP sur stdio");

  CLI::App* serve = app.add_subcommand("serve", "API locale + MCP HTTP sur 127.0.0.1");
  serve->add_option("--port", a.port, "port (0 = choisi par le système, écrit dans OLMEX_HOME/port)")
      ->check(CLI::Range(0, 65535));
  serve->add_option("--host", a.host)->group("");
  serve->add_option("--parent-pid", a.parent_pid,
                    "s'arrêter si ce processus disparaît (l'app de bureau passe le sien)");

  CLI::App* exp = app.add_subcommand("export", "export complet (format du cloud)");
  exp->add_option("file", a.file, "fichier JSON à écrire, « - » pour la sortie standard")->required();
  parser->project_option = exp->add_option("--project", parser->project);

  CLI::App* imp = app.add_subcommand("import", "import d'un export du cloud ou local");
  imp->add_option("file", a.file, "fichier JSON à lire, « - » pour l'entrée standard")->required();
  imp->add_flag("--overwrite", a.overwrite, "remplace les souvenirs de même id");

  CLI::App* models = app.add_subcommand("models", "modèles ONNX");
  models->require_subcommand(1);
  CLI::App* download = models->add_subcommand("download", "télécharge le modèle d'embeddings");
  parser->name_option = download->add_option("name", parser->name);

  app.add_subcommand("doctor", "diagnostic");

  CLI::App* mcpb = app.add_subcommand("mcpb", "assemble le paquet .mcpb (Claude Desktop)");
  mcpb->add_option("file", a.file, "fichier .mcpb à écrire")->required();
  parser->engine_option = mcpb->add_option("--engine", parser->engine,
                   "moteur à embarquer (par défaut : celui qui exécute cette commande)");

  CLI::App* config = app.add_subcommand("config", "extrait de configuration d'un client MCP");
  config->add_option("client", a.client)
      ->required()
      ->check(CLI::IsMember({"claude-code", "claude-desktop", "cursor", "vscode"}));
  return parser;
}

}  // namespace

void err(std::string_view message) {
  std::cerr << message << '\n';
  std::cerr.flush();
}

// Both servers load the memory index in the background once they can take requests, so that
// answering the client's first messages is not held up and its first search finds it loaded.
int cmd_mcp(const Args&) {
  background_load::MemoryLoad load;
  return mcp::run_stdio([&load] { load.start(); });
}

int cmd_serve(const Args& args) {
  background_load::MemoryLoad load;
  try {
    http::run_http(args.host, static_cast<int>(args.port), [&load](int) { load.start(); }, args.parent_pid);
  } catch (const ValueError& e) {
    // A refused listen address, or a token file that is not text.
    err(e.what());
    return 2;
  }
  return 0;
}

int cmd_export(const Args& args) {
  // Standard output may carry the export itself: the operation's progress line stays out of
  // standard error too, which holds only the message below (or the warnings and errors).
  if (spdlog::get_level() == spdlog::level::info) spdlog::set_level(spdlog::level::warn);
  return run_export_written(args, transfer::write_export);
}

int cmd_import(const Args& args) {
  // The process ends with the import: nothing reads the index it would build.
  return run_import(args, [](std::string_view text, bool overwrite) {
    return transfer::import_text(text, overwrite, transfer::IndexUpkeep::left);
  });
}

int cmd_config(const Args& args) {
  const std::string command = clients::command_on_path();
  std::cout << clients::snippet(args.client, command) << std::endl;
  const clients::Client* client = clients::find_client(args.client);
  err(fmt::format("Fichier attendu par {} : {}", client->label, clients::config_path(args.client)));
  for (const auto& [id, hint] : CONFIG_HINTS)
    if (id == args.client) err(hint);
  return 0;
}

int run_export(const Args& args, const ExportAll& export_all) {
  return run_export_written(args, [&export_all](const std::optional<std::string>& project, const Write& write) {
    write(json_text_indented(export_all(project), 1));
  });
}

int run_export_written(const Args& args, const ExportWritten& export_written) {
  if (args.file == "-") {
    // Gathered first: an export that fails prints nothing.
    std::string text;
    export_written(args.project, [&text](std::string_view piece) { text += piece; });
    text += '\n';
    std::cout << text;
    std::cout.flush();
    return 0;
  }
  // A backup of the whole memory: private, and never seen half-written.
  const fs::path target(args.file);
  private_file::replace_written(target, 0600, private_file::temporary_for(target, ".tmp-"),
                                [&](const private_file::Write& write) {
                                  export_written(args.project, write);
                                  write("\n");
                                });
  err(fmt::format("Export écrit dans {}.", args.file));
  return 0;
}

namespace {

// Everything `in` holds, read in large blocks: a character at a time costs more than parsing.
// `expected`: the size the input is thought to have (a regular file's), read in one call into
// text sized for it, since growing a text of hundreds of megabytes copies it again and again; a
// file that grew meanwhile is read on to its end.
std::string read_all(std::istream& in, std::size_t expected = 0) {
  std::string bytes(expected, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(expected));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (in.gcount() < static_cast<std::streamsize>(expected)) return bytes;
  std::vector<char> block(1 << 16);
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    bytes.append(block.data(), static_cast<std::size_t>(in.gcount()));
  }
  return bytes;
}

// The size of the regular file at `path`, 0 when it is not one or cannot be read.
std::size_t regular_file_size(const std::string& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return 0;
  const auto size = fs::file_size(path, error);
  return error ? 0 : static_cast<std::size_t>(size);
}

}  // namespace

int run_import(const Args& args, const ImportAll& import_all) {
  std::string bytes;
  if (args.file == "-") {
    bytes = read_all(std::cin);
  } else {
    std::ifstream in(args.file, std::ios::binary);
    if (!in) {
      err(fmt::format("Fichier introuvable : {}", args.file));
      return 1;
    }
    bytes = read_all(in, regular_file_size(args.file));
  }
  Json result;
  try {
    result = import_all(bytes, args.overwrite);
  } catch (const transfer::DocumentError& e) {
    err(fmt::format("{} n'est pas un JSON valide ({}).", args.file, e.what()));
    return 1;
  } catch (const ValueError& e) {
    err(e.what());
    return 1;
  } catch (const models::ModelMissing& e) {
    err(e.what());
    return 1;
  }
  std::cout << json_text(result) << std::endl;
  return 0;
}

int cmd_models(const Args& args) {
  const std::string name = args.name.value_or(config::current().LOCAL_EMBED_MODEL);
  // Only a person watching a terminal wants the progress; a log or a pipe gets the outcome alone.
  ProgressLine line;
  models::ProgressObserver progress;
  if (::isatty(STDERR_FILENO)) progress = [&line](const models::Progress& p) { line.show(p); };
  try {
    const fs::path folder = models::download(name, std::nullopt, progress);
    err(fmt::format("Modèle {} installé dans {}.", name, folder.string()));
    return 0;
  } catch (const models::ModelDownloadError& e) {
    line.close();
    err(e.what());
    return 1;
  }
}

int cmd_doctor(const Args&) {
  std::vector<std::string> lines;
  try {
    lines.push_back(fmt::format("[ok] Dossier de données : {}", config::home().string()));
  } catch (const std::exception& e) {
    std::cout << fmt::format("[!!] Dossier de données inutilisable : {}", e.what()) << '\n';
    return 1;
  }

  const fs::path db = config::db_path();
  try {
    lines.push_back(fmt::format("[ok] Base : {} ({} souvenirs)", db.string(), db::collection->count()));
  } catch (const std::exception& e) {
    std::string kind = error_kind(e);
    if (const auto colons = kind.rfind("::"); colons != std::string::npos) kind = kind.substr(colons + 2);
    lines.push_back(fmt::format("[!!] Base : {} illisible ({}: {})", db.string(), kind, e.what()));
  }

  try {
    const fs::path folder = models::ensure(config::current().LOCAL_EMBED_MODEL);
    lines.push_back(fmt::format("[ok] Modèle d'embeddings : {}", folder.string()));
  } catch (const std::exception& e) {
    // A missing model, or a model manifest that cannot be read: both leave search unusable.
    lines.push_back(fmt::format("[!!] {}", e.what()));
  }

  const fs::path token = auth::token_path();
  std::error_code error;
  if (fs::exists(token, error))
    lines.push_back(fmt::format("[ok] Jeton local : {}", token.string()));
  else
    lines.push_back("[--] Jeton local : pas encore créé (il l'est au premier `olmex-core serve`)");

  if (const std::string found = clients::command_on_path(); found != clients::COMMAND)
    lines.push_back(fmt::format("[ok] Commande : {}", found));
  else
    lines.push_back(
        "[--] Commande `olmex-core` absente du PATH : dans la configuration des IA, utilisez son "
        "chemin complet");

  bool problem = false;
  for (const auto& line : lines) {
    std::cout << line << '\n';
    problem = problem || line.starts_with("[!!]");
  }
  std::cout.flush();
  return problem ? 1 : 0;
}

int cmd_mcpb(const Args& args) {
  // The running engine is /proc/self/exe: the name it was typed as may have been found on PATH.
  const fs::path engine = args.engine ? fs::path(*args.engine) : fs::read_symlink("/proc/self/exe");
  try {
    const fs::path written = mcpb::build(engine, args.file);
    std::cout << written.string() << std::endl;
    return 0;
  } catch (const mcpb::FileNotFound& e) {
    err(e.what());
    return 2;
  }
}

int main(const std::vector<std::string>& arguments) {
  try {
    olmex::log::install(config::current().LOG_LEVEL);
  } catch (const config::ConfigError& e) {
    err(e.what());
    return 1;
  }

  auto parser = build_parser();
  CLI::App& app = *parser->app;
  try {
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    app.parse(reversed);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e, std::cout, std::cerr);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e, std::cout, std::cerr);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e, std::cout, std::cerr);
  } catch (const CLI::ParseError& e) {
    // The help of the innermost subcommand given, its usage line naming the whole command
    // ("olmex-core models download"), as --help shows it.
    std::cerr << app.help() << "olmex-core : erreur : " << e.what() << std::endl;
    return 2;
  }

  Args& args = parser->args;
  const CLI::App* sub = app.get_subcommands().front();
  args.command = sub->get_name();
  if (const auto actions = sub->get_subcommands(); !actions.empty()) args.action = actions.front()->get_name();
  if (parser->project_option->count() > 0) args.project = parser->project;
  if (parser->name_option->count() > 0) args.name = parser->name;
  if (parser->engine_option->count() > 0) args.engine = parser->engine;

  // Decided before the command starts any thread. serve answers many requests at once on its
  // worker threads, which would queue on a few shared arenas: it gets one per core; the other
  // commands answer one request at a time, and arenas of their own would only hold more memory.
  heap::share_arenas(args.command == "serve" ? heap::serve_arenas() : heap::ARENAS);
  heap::map_large_blocks();
  heap::trim_periodically();

  try {
    if (args.command == "mcp") return cmd_mcp(args);
    if (args.command == "serve") return cmd_serve(args);
    if (args.command == "export") return cmd_export(args);
    if (args.command == "import") return cmd_import(args);
    if (args.command == "models") return cmd_models(args);
    if (args.command == "doctor") return cmd_doctor(args);
    if (args.command == "mcpb") return cmd_mcpb(args);
    if (args.command == "config") return cmd_config(args);
  } catch (const std::exception& e) {
    err(fmt::format("olmex-core {} : {}", args.command, e.what()));
    return 1;
  }
  return 2;
}

}  // namespace olmex::cli
