// olmex-core: the memory engine's command line.
#include <cstdio>
#include <iostream>

#include <CLI/CLI.hpp>

#include "olmex_core/config.hpp"
#include "olmex_core/log.hpp"
#include "olmex_core/server/mcp_server.hpp"
#include "olmex_core/version.hpp"

int main(int argc, char** argv) {
  try {
    const auto& config = olmex::config::current();
    olmex::log::install(config.LOG_LEVEL);
  } catch (const olmex::config::ConfigError& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }

  CLI::App app{"Olmex memory engine"};
  app.set_version_flag("--version", olmex::kVersion);
  auto* mcp = app.add_subcommand("mcp", "MCP sur stdio");
  CLI11_PARSE(app, argc, argv);
  if (mcp->parsed()) return olmex::mcp::run_stdio();
  return 0;
}
