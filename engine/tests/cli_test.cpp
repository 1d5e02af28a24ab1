// The olmex-core binary itself, started as a child process on a temporary data folder.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <zip.h>

#include <thread>

#include "core_process.hpp"
#include "listening.hpp"
#include "olmex_core/base/json_text.hpp"
#include "serve_support.hpp"
#include "test_support.hpp"

namespace olmex::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A final newline adds no empty line, so "a\nb\n" gives two lines and the size checks count lines
// really printed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    // Without a newline `end` is npos and the length is far too large, which substr cuts at the
    // end of the text.
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of this statement, so a child process started next
  // reads the complete file.
  std::ofstream(path, std::ios::binary) << content;
}

// Runs the binary on an empty data folder of its own. Runs within one test share that folder, so a
// later run sees what an earlier one stored.
class Cli : public ::testing::Test {
 protected:
  TempDir home;
  TempDir bin;  // a PATH without olmex-core, unless a test puts one there
  EnvChanges env() const { return {{"OLMEX_HOME", home.path().string()}, {"PATH", bin.path().string()}}; }
  CoreRun core(const std::vector<std::string>& args) const { return run_core(args, env()); }
};

TEST_F(Cli, PrintsItsVersion) {
  const CoreRun run = core({"--version"});
  EXPECT_EQ(run.status, 0);
  // Compared exactly, so this line has to change together with the version the binary prints.
  EXPECT_EQ(run.out, "0.1.1\n");
}

TEST_F(Cli, UnparsableTuningStopsTheStart) {
  // Even --version fails here, so the tuning variables are read before the command line takes
  // effect.
  EnvChanges changes = env();
  changes["RRF_K"] = "sixty";
  const CoreRun run = run_core({"--version"}, changes);
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("RRF_K"));
}

TEST_F(Cli, UsageErrorsEndWithStatusTwoOnStandardError) {
  // The second value is the deepest command recognised, whose usage must be shown: "models"
  // without an action gets the usage of models, an unknown word that of the program.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "olmex-core"},                                 // no subcommand
      {{"frobnicate"}, "olmex-core"},                     // unknown subcommand
      {{"models"}, "olmex-core models"},                  // models without its action
      {{"models", "download", "a", "b"}, "olmex-core models download"},
      {{"serve", "--port", "abc"}, "olmex-core serve"},   // not an integer
      {{"serve", "--parent-pid", "1.5"}, "olmex-core serve"},
      {{"serve", "--port", "70000"}, "olmex-core serve"},  // not a port
      {{"doctor", "--verbose"}, "olmex-core doctor"},     // unknown option
      {{"config", "emacs"}, "olmex-core config"},         // a client outside the four
      {{"export"}, "olmex-core export"},                  // missing file
      {{"mcpb"}, "olmex-core mcpb"},
  };
  for (const auto& [args, command] : cases) {
    const CoreRun run = core(args);
    const std::string shown = args.empty() ? "(none)" : ::testing::PrintToString(args);
    EXPECT_EQ(run.status, 2) << shown;
    // Nothing may reach standard output on a usage error, since a caller may be reading results
    // from it.
    EXPECT_EQ(run.out, "") << shown;
    EXPECT_THAT(run.err, HasSubstr("Usage: " + command + " [OPTIONS]")) << shown << run.err;
    EXPECT_THAT(run.err, HasSubstr("olmex-core : erreur : ")) << shown;
  }
}

TEST_F(Cli, HelpAtEveryLevelGoesToStandardOutputWithStatusZero) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
  };
  // `hidden` lists what must not appear: an English description of the version option in a French
  // help, and a --host option on serve.
  const std::vector<Case> cases = {
      {{"--help"},
       {"Olmex Local : la mémoire Olmex sur cet ordinateur.", "MCP sur stdio",
        "API locale + MCP HTTP sur 127.0.0.1", "export complet (format du cloud)",
        "import d'un export du cloud ou local", "modèles ONNX", "diagnostic",
        "assemble le paquet .mcpb (Claude Desktop)", "extrait de configuration d'un client MCP",
        "--version", "Affiche la version et quitte."},
       {"Display program version"}},
      {{"serve", "-h"},
       {"port (0 = choisi par le système, écrit dans OLMEX_HOME/port)",
        "s'arrêter si ce processus disparaît (l'app de bureau passe le sien)"},
       {"--host"}},
      {{"export", "--help"}, {"fichier JSON à écrire, « - » pour la sortie standard", "--project"}, {}},
      {{"import", "--help"}, {"fichier JSON à lire, « - » pour l'entrée standard", "remplace les souvenirs de même id"}, {}},
      {{"models", "--help"}, {"télécharge le modèle d'embeddings"}, {}},
      {{"models", "download", "--help"}, {"[name]"}, {}},
      {{"mcpb", "--help"},
       {"fichier .mcpb à écrire", "moteur à embarquer (par défaut : celui qui exécute cette commande)"}, {}},
      {{"config", "--help"}, {"claude-code,claude-desktop,cursor,vscode"}, {}},
      {{"mcp", "--help"}, {"MCP sur stdio"}, {}},
      {{"doctor", "-h"}, {"diagnostic"}, {}},
  };
  for (const auto& c : cases) {
    const CoreRun run = core(c.args);
    const std::string shown = ::testing::PrintToString(c.args);
    EXPECT_EQ(run.status, 0) << shown;
    EXPECT_EQ(run.err, "") << shown;
    for (const auto& text : c.shown) EXPECT_THAT(run.out, HasSubstr(text)) << shown;
    for (const auto& text : c.hidden) EXPECT_THAT(run.out, Not(HasSubstr(text))) << shown;
  }
}

TEST_F(Cli, DoctorWithoutModelReportsItOnTheThirdLine) {
  const CoreRun run = core({"doctor"});
  // One "[!!]" line is enough for status 1; the "[--]" lines are notes and do not count, as the
  // next test shows.
  EXPECT_EQ(run.status, 1);
  const auto lines = lines_of(run.out);
  // The report has five lines in a fixed order: data folder, database, model, token, command. The
  // other doctor tests rely on these indexes.
  ASSERT_EQ(lines.size(), 5u) << run.out;
  EXPECT_EQ(lines[0], "[ok] Dossier de données : " + home.path().string());
  EXPECT_EQ(lines[1], "[ok] Base : " + (home.path() / "olmex.sqlite").string() + " (0 souvenirs)");
  EXPECT_THAT(lines[2], StartsWith("[!!] "));
  EXPECT_THAT(lines[2], HasSubstr("olmex-core models download"));
  EXPECT_EQ(lines[3], "[--] Jeton local : pas encore créé (il l'est au premier `olmex-core serve`)");
  EXPECT_EQ(lines[4],
            "[--] Commande `olmex-core` absente du PATH : dans la configuration des IA, utilisez "
            "son chemin complet");
}

TEST_F(Cli, DoctorWithNotesOnlyEndsWithZero) {
  // One byte per file is enough: doctor looks for the model files here and does not load them.
  for (const char* file : {"model.onnx", "sentencepiece.bpe.model"})
    write_file(home.path() / "models" / "e5-small" / file, "x");
  const CoreRun run = core({"doctor"});
  // The token and the command are still missing, yet the status is 0 because they are only notes.
  EXPECT_EQ(run.status, 0) << run.out;
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], "[ok] Modèle d'embeddings : " + (home.path() / "models" / "e5-small").string());
}

TEST_F(Cli, DoctorFindsTheTokenAndTheCommand) {
  write_file(home.path() / "token", "abc\n");
  fs::create_symlink(core_binary(), bin.path() / "olmex-core");
  // The status is not checked, as the absent model still makes it 1.
  const auto lines = lines_of(core({"doctor"}).out);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], "[ok] Jeton local : " + (home.path() / "token").string());
  // The path reported is the link found on PATH, not the file it points to.
  EXPECT_EQ(lines[4], "[ok] Commande : " + (bin.path() / "olmex-core").string());
}

TEST_F(Cli, DoctorStopsAtAnUnusableDataFolder) {
  write_file(home.path() / "file", "not a folder");
  EnvChanges changes = env();
  // A folder cannot be created below a regular file, whatever rights the user has, so the failure
  // does not depend on who runs the test.
  changes["OLMEX_HOME"] = (home.path() / "file" / "home").string();
  const CoreRun run = run_core({"doctor"}, changes);
  EXPECT_EQ(run.status, 1);
  const auto lines = lines_of(run.out);
  // The report ends at its first line, since the checks after it need the data folder.
  ASSERT_EQ(lines.size(), 1u) << run.out;
  EXPECT_THAT(lines[0], StartsWith("[!!] Dossier de données inutilisable : "));
}

TEST_F(Cli, ModelsDownloadOfAnUnknownModelFailsWithItsMessage) {
  const CoreRun run = core({"models", "download", "nope"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("nope"));
}

TEST_F(Cli, ConfigPrintsTheSnippetWithTheCommandFoundOnPath) {
  EnvChanges changes = env();
  // The path of Cursor's file is built from HOME, so it has to point into the temporary folder for
  // the message to be known.
  changes["HOME"] = home.path().string();
  const CoreRun bare = run_core({"config", "cursor"}, changes);
  EXPECT_EQ(bare.status, 0) << bare.err;
  // Standard output must parse as a whole: the advice about where to put the snippet goes to
  // standard error, so the output can be piped or saved.
  const Json snippet = Json::parse(bare.out);
  EXPECT_EQ(snippet["mcpServers"]["olmex"]["command"], "olmex-core");
  EXPECT_EQ(snippet["mcpServers"]["olmex"]["args"], Json::array({"mcp"}));
  EXPECT_EQ(bare.err, "Fichier attendu par Cursor : " + (home.path() / ".cursor" / "mcp.json").string() +
                          "\nÀ fusionner dans ~/.cursor/mcp.json.\n");

  fs::create_symlink(core_binary(), bin.path() / "olmex-core");
  const CoreRun found = run_core({"config", "claude-code"}, changes);
  EXPECT_EQ(found.status, 0);
  // With the command on PATH the snippet holds its full path, while the shell line on standard
  // error keeps the bare name.
  EXPECT_EQ(Json::parse(found.out)["mcpServers"]["olmex"]["command"], (bin.path() / "olmex-core").string());
  EXPECT_THAT(found.err, HasSubstr("claude mcp add --transport stdio --scope user olmex -- olmex-core mcp\n"));
}

// ---- mcp, export, import and models through the binary

TEST_F(Cli, McpAnswersOnStandardOutputUntilItsInputEnds) {
  // The two literals join into one line, since a message ends at its newline. The input closes
  // after it, and the server must then stop by itself with status 0.
  const std::string initialize =
      R"({"jsonrpc": "2.0", "id": 7, "method": "initialize", "params": {"protocolVersion": "2025-06-18", )"
      R"("capabilities": {}, "clientInfo": {"name": "test", "version": "1"}}})";
  const CoreRun run = run_core({"mcp"}, env(), initialize + "\n");
  EXPECT_EQ(run.status, 0) << run.err;
  const auto lines = lines_of(run.out);
  // A single line: anything else printed on standard output would break the protocol for a client.
  ASSERT_EQ(lines.size(), 1u) << run.out;
  const Json reply = Json::parse(lines[0]);
  EXPECT_EQ(reply["id"], 7);
  EXPECT_EQ(reply["result"]["serverInfo"]["name"], "Olmex Memory");
}

TEST_F(Cli, ExportWritesOnlyTheJsonOrAPrivateFile) {
  const CoreRun out = core({"export", "-"});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.err, "");
  ASSERT_FALSE(out.out.empty());
  EXPECT_EQ(out.out.back(), '\n');
  const Json document = Json::parse(out.out);
  EXPECT_EQ(document["source"], "olmex-local");
  // Writing the parsed document again must give the same bytes, which fixes the indent of 1, the
  // key order and the final newline.
  EXPECT_EQ(out.out, json_text_indented(document, 1) + "\n");

  const fs::path file = home.path() / "sauvegarde.json";
  const CoreRun to_file = core({"export", file.string(), "--project", "jardin"});
  EXPECT_EQ(to_file.status, 0);
  EXPECT_EQ(to_file.out, "");
  EXPECT_EQ(to_file.err, "Export écrit dans " + file.string() + ".\n");
  // `struct` is needed because a function has the same name.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits. Only the owner may read or write the export, as it holds
  // the user's memories.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Json::parse(slurp(file))["memories"], Json::array());

  // Export does not create missing folders, unlike mcpb, whose test writes into new ones.
  const CoreRun unwritable = core({"export", (home.path() / "absent" / "x.json").string()});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_THAT(unwritable.err, StartsWith("olmex-core export : "));
}

TEST_F(Cli, ImportReadsAFileOrStandardInput) {
  write_file(home.path() / "brace.json", "{");
  write_file(home.path() / "shape.json", "\"un texte\"");
  Json memories = Json::array();
  // The record brings its own embedding, as the data folder holds no model that could compute one.
  memories.push_back({{"id", "m1"}, {"content", "Le four à pain chauffe en vingt minutes."},
                      {"embedding", std::vector<double>(384, 0.25)}});
  const std::string good = json_text(Json{{"source", "olmex-local"}, {"memories", memories}});
  write_file(home.path() / "good.json", good);

  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;  // a prefix of standard output
    std::string err;  // a prefix of standard error
  };
  const std::string brace = (home.path() / "brace.json").string();
  // The last three cases depend on their order, sharing one database: m1 is imported, then skipped
  // because its id exists, then imported again because --overwrite replaces it. The byte \xe9 in
  // the third case is not valid UTF-8, so the input is refused as JSON.
  const std::vector<Case> cases = {
      {{"import", "absent.json"}, "", 1, "", "Fichier introuvable : absent.json\n"},
      {{"import", brace}, "", 1, "", brace + " n'est pas un JSON valide ("},
      {{"import", "-"}, "[\"caf\xe9\"]", 1, "", "- n'est pas un JSON valide ("},
      {{"import", (home.path() / "shape.json").string()}, "", 1, "", ""},
      {{"import", (home.path() / "good.json").string()}, "", 0, R"({"status": "done", "imported": 1, )", ""},
      {{"import", "-"}, good, 0, R"({"status": "done", "imported": 0, "skipped": 1, )", ""},
      {{"import", "-", "--overwrite"}, good, 0, R"({"status": "done", "imported": 1, )", ""},
  };
  for (const auto& c : cases) {
    const CoreRun run = run_core(c.args, env(), c.input);
    const std::string shown = ::testing::PrintToString(c.args);
    EXPECT_EQ(run.status, c.status) << shown << run.err;
    EXPECT_THAT(run.out, StartsWith(c.out)) << shown;
    EXPECT_THAT(run.err, StartsWith(c.err)) << shown;
    // An empty prefix matches anything, so the cases that leave one empty are held to something
    // here: one line of result on success, and on failure only a message on standard error.
    if (c.status == 0) {
      EXPECT_EQ(lines_of(run.out).size(), 1u) << shown;
      EXPECT_EQ(run.out.back(), '\n') << shown;
    } else {
      EXPECT_EQ(run.out, "") << shown;
      EXPECT_NE(run.err, "") << shown;
    }
  }
}

// The engine hard-linked into a folder of its own, so that the model manifest beside it is the
// test's: /proc/self/exe names the link.
class CliWithManifest : public Cli {
 protected:
  // A symbolic link would not do: /proc/self/exe resolves it, and the engine would look for the
  // manifest beside the real binary.
  fs::path engine() const { return engine_dir.path() / "olmex-core"; }
  void SetUp() override {
    std::error_code error;
    fs::create_hard_link(core_binary(), engine(), error);
    // Hard links cannot cross file systems, and the temporary folder may be on another one than
    // the build; a copy serves as well.
    if (error) fs::copy_file(core_binary(), engine());
  }
  // Hides Cli::core, so the tests of this fixture start the linked engine with the same
  // environment.
  CoreRun core(const std::vector<std::string>& args) const { return run_core(args, env(), "", {}, engine().string()); }
  TempDir engine_dir;
};

TEST_F(CliWithManifest, DoctorShowsAnUnreadableManifestAsAProblem) {
  write_file(engine_dir.path() / "models.json", "{ pas du JSON");
  const CoreRun broken = core({"doctor"});
  EXPECT_EQ(broken.status, 1);
  auto lines = lines_of(broken.out);
  // The other checks still run: a bad manifest spoils the model line and not the rest of the
  // report.
  ASSERT_EQ(lines.size(), 5u) << broken.out;
  EXPECT_THAT(lines[2], StartsWith("[!!] "));

  fs::remove(engine_dir.path() / "models.json");
  const CoreRun missing = core({"doctor"});
  EXPECT_EQ(missing.status, 1);
  lines = lines_of(missing.out);
  ASSERT_EQ(lines.size(), 5u) << missing.out;
  EXPECT_THAT(lines[2], StartsWith("[!!] "));
  EXPECT_THAT(lines[2], HasSubstr("models.json"));
}

TEST_F(CliWithManifest, McpbWithoutItsPackageManifestEndsWithTwoAndABadOneWithOne) {
  const fs::path output = home.path() / "p.mcpb";
  const CoreRun missing = core({"mcpb", output.string(), "--engine", engine().string()});
  // A missing input file gives status 2, like a usage error, whereas one that is there but cannot
  // be used gives 1.
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "manifeste introuvable : " + (engine_dir.path() / "mcpb" / "manifest.json").string() + "\n");
  EXPECT_FALSE(fs::exists(output));

  write_file(engine_dir.path() / "mcpb" / "manifest.json", "{\"server\": ");
  const CoreRun broken = core({"mcpb", output.string(), "--engine", engine().string()});
  EXPECT_EQ(broken.status, 1);
  EXPECT_THAT(broken.err, StartsWith("olmex-core mcpb : "));
  // The manifest is refused before a package is left on disk, so no half-made file remains at the
  // output path.
  EXPECT_FALSE(fs::exists(output));
}

// A local server of two small model files, and a manifest beside the engine that names them:
// "e5-small" whole, "autre" at an address that answers 404, "faux" with a digest that fails.
class CliWithModelFiles : public CliWithManifest {
 protected:
  void SetUp() override {
    // Must come first: it puts the engine into the folder that the manifest is written to below.
    CliWithManifest::SetUp();
    files.Get("/model.onnx", [](const httplib::Request&, httplib::Response& res) {
      // 15 bytes, as "è" takes two in UTF-8, and 18 for the text below. Changing either text means
      // changing its size and digest in the manifest.
      res.set_content("modèle factice", "application/octet-stream");
    });
    files.Get("/tokenizer", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("découpeur factice", "application/octet-stream");
    });
    // The system picks a free port, which must be known before the addresses in the manifest can
    // be written.
    const int port = files.bind_to_any_port("127.0.0.1");
    serving = olmex::testing::listen_in_background(files);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const Json model = {{"url", base + "/model.onnx"},
                        {"sha256", "8558c2e6583caf4fbcfd2130e5ef5928a15e28795715fab5c8cca0d078c97f71"},
                        {"size", 15}};
    // "faux" is served the right bytes, so only its digest can reject it. It also gives no size,
    // which the progress test needs.
    const Json manifest = {
        {"e5-small",
         {{"files",
           {{"model.onnx", model},
            {"sentencepiece.bpe.model",
             {{"url", base + "/tokenizer"},
              {"sha256", "7483db136266c5f524793b9880d6b80784c821b4d0c656ca08d77ed63a3f3971"},
              {"size", 18}}}}}}},
        {"autre", {{"files", {{"model.onnx", {{"url", base + "/absent"}, {"sha256", std::string(64, '0')}, {"size", 1}}}}}}},
        {"faux", {{"files", {{"model.onnx", {{"url", base + "/model.onnx"}, {"sha256", std::string(64, '0')}}}}}}}};
    write_file(engine_dir.path() / "models.json", json_text(manifest));
  }
  void TearDown() override {
    // stop makes the listening thread return so that join can finish; destroying the thread
    // unjoined would end the whole test program.
    files.stop();
    serving.join();
  }
  httplib::Server files;
  std::thread serving;
};

TEST_F(CliWithModelFiles, ModelsDownloadInstallsAndReports) {
  const CoreRun installed = core({"models", "download"});
  EXPECT_EQ(installed.status, 0) << installed.err;
  // Even success is reported on standard error, leaving standard output empty.
  EXPECT_EQ(installed.out, "");
  const fs::path folder = home.path() / "models" / "e5-small";
  // Not on a terminal: the outcome alone, no progress.
  EXPECT_EQ(installed.err, "Modèle e5-small installé dans " + folder.string() + ".\n");
  EXPECT_EQ(slurp(folder / "model.onnx"), "modèle factice");

  const CoreRun failed = core({"models", "download", "autre"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_THAT(failed.err, StartsWith("Téléchargement impossible de model.onnx"));
  // After a failed download no file may stand under the model's name, since doctor takes the
  // presence of the files as an installed model.
  EXPECT_FALSE(fs::exists(home.path() / "models" / "autre" / "model.onnx"));
}

TEST_F(CliWithModelFiles, ModelsDownloadShowsOneProgressLinePerFileOnATerminal) {
  const CoreRun installed = run_core_on_terminal({"models", "download"}, env(), engine().string());
  EXPECT_EQ(installed.status, 0) << installed.err;
  const fs::path folder = home.path() / "models" / "e5-small";
  // Each file's line is rewritten in place ("\r", the text, then the rest of the line cleared)
  // and ended once the file is whole; the outcome keeps its own line.
  const std::string model_line = "\rmodel.onnx : 15 octets sur 15 octets (100 %)\x1b[K\n";
  const std::string tokenizer_line = "\rsentencepiece.bpe.model : 18 octets sur 18 octets (100 %)\x1b[K\n";
  // The match is exact, so it allows a single update per file, in the order of the manifest.
  EXPECT_EQ(installed.err, model_line + tokenizer_line + "Modèle e5-small installé dans " + folder.string() + ".\n");

  // A file whose size the manifest does not give shows its bytes alone; the error that rejects
  // it starts a line of its own.
  const CoreRun rejected = run_core_on_terminal({"models", "download", "faux"}, env(), engine().string());
  EXPECT_EQ(rejected.status, 1);
  // The progress line is completed before the error because the digest can only be judged once the
  // last byte is there.
  EXPECT_THAT(rejected.err, StartsWith("\rmodel.onnx : 15 octets\x1b[K\nmodel.onnx : sha256 inattendu"));
}

// ---- mcpb

struct Entry {
  std::string name;
  std::string content;
  // External attributes: for an entry made on Unix, the upper 16 bits are the file mode.
  zip_uint32_t attributes = 0;
  zip_uint8_t opsys = 0;
  zip_uint16_t method = 0;
  std::time_t mtime = 0;
};

std::vector<Entry> read_zip(const fs::path& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  // A package that cannot be opened fails the test here, not later on a null archive.
  if (!archive) throw std::runtime_error("not a zip: " + path.string());
  std::vector<Entry> entries;
  // Entries are kept in archive order, so the tests can rely on the manifest being first.
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, i, 0, &st);
    Entry entry;
    entry.name = st.name;
    entry.method = st.comp_method;
    entry.mtime = st.mtime;
    zip_file_get_external_attributes(archive, i, 0, &entry.opsys, &entry.attributes);
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    // st.size is the uncompressed size, so one read fills the whole content.
    entry.content.resize(st.size);
    zip_fread(file, entry.content.data(), st.size);
    zip_fclose(file);
    entries.push_back(entry);
  }
  zip_close(archive);
  return entries;
}

std::tm local(std::time_t t) {
  std::tm tm{};
  // Zip dates are local times without a zone. Converting back with the local zone returns the
  // fields as they were written, wherever the test runs.
  localtime_r(&t, &tm);
  return tm;
}

TEST_F(Cli, McpbPacksTheEngineForItsPlatform) {
  struct Case {
    std::string engine_name;
    std::string platform;
    std::string entry;
    std::string command;
  };
  // The platform is read from the engine's file name: "windows" gives win32 and the .exe ending,
  // "darwin" gives darwin, and the bare name gives linux here.
  const std::vector<Case> cases = {
      {"olmex-core-x86_64-pc-windows-msvc", "win32", "server/olmex-core.exe", "${__dirname}/server/olmex-core.exe"},
      {"olmex-core-aarch64-apple-darwin", "darwin", "server/olmex-core", "${__dirname}/server/olmex-core"},
      {"olmex-core", "linux", "server/olmex-core", "${__dirname}/server/olmex-core"},
  };
  for (const auto& c : cases) {
    const fs::path engine = bin.path() / c.engine_name;
    // The content is no real program; the builder packs the bytes as they are.
    write_file(engine, "engine bytes of " + c.engine_name);
    // Neither folder exists yet, so the builder has to create them.
    const fs::path output = home.path() / "new" / "folder" / (c.engine_name + ".mcpb");
    const std::time_t before = std::time(nullptr);
    const CoreRun run = core({"mcpb", output.string(), "--engine", engine.string()});
    ASSERT_EQ(run.status, 0) << c.engine_name << run.err;
    EXPECT_EQ(run.out, output.string() + "\n");

    const auto entries = read_zip(output);
    ASSERT_EQ(entries.size(), 2u);
    const Entry& manifest_entry = entries[0];
    const Entry& engine_entry = entries[1];
    EXPECT_EQ(manifest_entry.name, "manifest.json");
    EXPECT_EQ(engine_entry.name, c.entry) << c.engine_name;
    EXPECT_EQ(engine_entry.content, "engine bytes of " + c.engine_name);
    for (const Entry* e : {&manifest_entry, &engine_entry}) {
      EXPECT_EQ(e->method, ZIP_CM_DEFLATE);
      EXPECT_EQ(e->opsys, ZIP_OPSYS_UNIX);
    }
    EXPECT_EQ(manifest_entry.attributes, 0x01800000u);
    // 0x0180 in the upper half is octal 0600, and 0x01ED below is 0755: the engine has to be
    // executable once unpacked.
    EXPECT_EQ((manifest_entry.attributes >> 16) & 0777, 0600u);
    EXPECT_EQ(engine_entry.attributes, 0x01ED0180u);
    EXPECT_EQ((engine_entry.attributes >> 16) & 0777, 0755u);
    const std::tm date = local(engine_entry.mtime);
    // The engine's date is a fixed one, the earliest a zip can hold, and does not follow the file
    // on disk; the manifest carries the time of the build.
    EXPECT_EQ(std::vector<int>({date.tm_year + 1900, date.tm_mon + 1, date.tm_mday, date.tm_hour, date.tm_min}),
              std::vector<int>({1980, 1, 1, 0, 0}));
    EXPECT_GE(manifest_entry.mtime, before - 2);  // zip dates keep even seconds

    ASSERT_EQ(manifest_entry.content.back(), '\n');
    const Json manifest = Json::parse(manifest_entry.content);
    EXPECT_EQ(manifest["compatibility"]["platforms"], Json::array({c.platform}));
    EXPECT_EQ(manifest["server"]["entry_point"], c.entry);
    const Json& config = manifest["server"]["mcp_config"];
    // A package serves one platform, so the command is written directly and no override is left.
    EXPECT_FALSE(config.contains("platform_overrides"));
    EXPECT_EQ(config["command"], c.command);
    EXPECT_EQ(config["args"], Json::array({"mcp"}));
    EXPECT_THAT(manifest_entry.content, HasSubstr("mémoire"));  // non-ASCII written as itself
    EXPECT_THAT(manifest_entry.content, HasSubstr("\n  \"name\": \"olmex\""));
  }
}

// The builder edits the manifest in place: whatever number of keys it has (an insertion into
// the object may move its storage), with or without `compatibility`, for each platform, the
// package holds the manifest with only the platform, the entry point and the overrides changed.
TEST_F(CliWithManifest, McpbEditsManifestsOfEverySizeForEveryPlatform) {
  const Json server = {{"type", "binary"},
                       {"entry_point", "server/olmex-core"},
                       {"mcp_config",
                        {{"command", "${__dirname}/server/olmex-core"},
                         {"args", {"mcp"}},
                         {"platform_overrides", {{"win32", {{"command", "${__dirname}/server/olmex-core.exe"}}}}}}}};
  struct Platform {
    std::string engine_name;
    std::string platform;
  };
  const std::vector<Platform> platforms = {{"olmex-core-x86_64-pc-windows-msvc", "win32"},
                                           {"olmex-core-aarch64-apple-darwin", "darwin"},
                                           {"olmex-core-x86_64-unknown-linux-gnu", "linux"}};
  for (const Platform& p : platforms) write_file(bin.path() / p.engine_name, "engine of " + p.platform);
  const fs::path output = home.path() / "p.mcpb";

  // `keys` is the total number of top-level keys. With two compatibility settings this makes 36
  // manifests, each packed for three platforms.
  for (int keys = 0; keys <= 17; ++keys) {
    for (const bool with_compatibility : {false, true}) {
      // `compatibility` first when present, then `server`, then keys the builder copies as they are.
      Json manifest = Json::object();
      if (with_compatibility && keys > 0) manifest["compatibility"] = {{"platforms", {"darwin", "win32"}}, {"claude_desktop", ">=0.10"}};
      // Without room for it `server` is left out, which happens with 0 keys, or with 1 key when
      // `compatibility` takes it. These manifests must be refused.
      if (static_cast<int>(manifest.size()) < keys) manifest["server"] = server;
      // Fills up to the wanted size: 3 keys without compatibility are server, k0 and k1.
      for (int i = 0; static_cast<int>(manifest.size()) < keys; ++i) manifest["k" + std::to_string(i)] = i;
      write_file(engine_dir.path() / "mcpb" / "manifest.json", json_text(manifest));

      for (const Platform& p : platforms) {
        const std::string shown = std::to_string(keys) + " keys" + (with_compatibility ? ", compatibility, " : ", ") + p.platform;
        // Removes the package of the previous run, which would otherwise make a refused manifest
        // look as if it had produced one.
        fs::remove(output);
        const CoreRun run = core({"mcpb", output.string(), "--engine", (bin.path() / p.engine_name).string()});
        if (!manifest.contains("server")) {
          EXPECT_EQ(run.status, 1) << shown << run.err;
          EXPECT_EQ(run.err, "olmex-core mcpb : manifeste : l'objet « server » manque\n") << shown;
          EXPECT_FALSE(fs::exists(output)) << shown;
          continue;
        }
        ASSERT_EQ(run.status, 0) << shown << run.err;
        Json expected = manifest;
        if (!with_compatibility) expected["compatibility"] = Json::object();
        // Only `platforms` is replaced; the claude_desktop key beside it must survive.
        expected["compatibility"]["platforms"] = Json::array({p.platform});
        // Taken after `compatibility` has been added: an insertion into `expected` may move its
        // values and leave this reference dangling.
        Json& edited_server = expected["server"];
        edited_server["mcp_config"].erase("platform_overrides");
        // The manifest already names the path without .exe, so only win32 needs other values.
        if (p.platform == "win32") {
          edited_server["entry_point"] = "server/olmex-core.exe";
          edited_server["mcp_config"]["command"] = "${__dirname}/server/olmex-core.exe";
        }
        const auto entries = read_zip(output);
        ASSERT_EQ(entries.size(), 2u) << shown;
        EXPECT_EQ(Json::parse(entries[0].content), expected) << shown;
        EXPECT_EQ(entries[1].name, expected["server"]["entry_point"]) << shown;
        EXPECT_EQ(entries[1].content, "engine of " + p.platform) << shown;
      }
    }
  }
}

TEST_F(Cli, McpbWithoutEngineFileEndsWithTwo) {
  const fs::path output = home.path() / "p.mcpb";
  const CoreRun run = core({"mcpb", output.string(), "--engine", "missing-engine"});
  // Status 2 as for the other missing input, the package manifest, and the message repeats the
  // name as it was given.
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "moteur introuvable : missing-engine\n");
  EXPECT_FALSE(fs::exists(output));
}

TEST_F(Cli, McpbPacksTheRunningEngineFoundOnPath) {
  // Started by a name found on PATH from another folder: the packed file is still the engine.
  fs::create_symlink(core_binary(), bin.path() / "olmex-core");
  const fs::path output = home.path() / "self.mcpb";
  // No --engine is passed, so the builder packs the program that is running. The link's folder has
  // no mcpb/manifest.json, so success also means the manifest was looked up beside the real
  // binary.
  const CoreRun run = run_core({"mcpb", output.string()}, env(), "", home.path(),
                               (bin.path() / "olmex-core").string());
  ASSERT_EQ(run.status, 0) << run.err;
  const auto entries = read_zip(output);
  ASSERT_EQ(entries.size(), 2u);
  // The size must be that of the binary itself, which shows that the link was followed.
  EXPECT_EQ(entries[1].content.size(), fs::file_size(core_binary()));
}

}  // namespace
}  // namespace olmex::testing
