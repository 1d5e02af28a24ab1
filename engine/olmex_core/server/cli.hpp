#pragma once
// The olmex-core command line: one parser with a subcommand per job, a handler per subcommand
// that calls one operation of another module, and the exit status. Standard output carries
// results only; every message goes to standard error.
//
// Statuses: 0 success; 1 a failure (doctor's problem, an unreadable import, a failed download,
// any error no handler catches); 2 a usage error, a refused listen address or token file, a
// package input that is missing.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "olmex_core/base/json_text.hpp"

namespace olmex::cli {

// What the parser read: the subcommand and its arguments.
struct Args {
  std::string command;  // "mcp", "serve", "export", "import", "models", "doctor", "mcpb", "config"
  std::string action;   // of "models": "download"
  long long port = 0;
  std::string host = "127.0.0.1";
  long long parent_pid = 0;
  std::string file;
  std::optional<std::string> project;
  bool overwrite = false;
  std::optional<std::string> name;
  std::optional<std::string> engine;
  std::string client;
};

// Parses `args` (the process arguments after the program name), runs the chosen subcommand's
// handler and returns its exit status. Help (-h, --help at every level) goes to standard output
// with status 0; a usage error prints the usage and the fault on standard error, status 2.
int main(const std::vector<std::string>& args);

int cmd_mcp(const Args& args);
int cmd_serve(const Args& args);
int cmd_export(const Args& args);
int cmd_import(const Args& args);
int cmd_models(const Args& args);
int cmd_doctor(const Args& args);
int cmd_config(const Args& args);
int cmd_mcpb(const Args& args);

// The export and import subcommands around the operations that build and read an export
// document (`cmd_export` and `cmd_import` pass the real ones). Export: the document as JSON
// indented by one space, on standard output for "-", else written privately (mode 0600, through
// a temporary file and a rename) with "Export écrit dans <file>." on standard error. Import: the
// text of the file (or of standard input for "-") imported, and the result as one JSON line; a
// missing file, text that is not UTF-8 JSON (transfer::DocumentError), a refused document or a
// missing model: message, status 1.
using ExportAll = std::function<Json(const std::optional<std::string>& project)>;
using ImportAll = std::function<Json(std::string_view text, bool overwrite)>;
int run_export(const Args& args, const ExportAll& export_all);
// As run_export, with the document's text handed to a writer piece after piece (see
// transfer::write_export); into a file, each piece goes out as it comes.
using Write = std::function<void(std::string_view piece)>;
using ExportWritten = std::function<void(const std::optional<std::string>& project, const Write& write)>;
int run_export_written(const Args& args, const ExportWritten& export_written);
int run_import(const Args& args, const ImportAll& import_all);

// Writes `message` and a newline on standard error.
void err(std::string_view message);

}  // namespace olmex::cli
