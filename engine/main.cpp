// olmex-core: the memory engine's command line.
#include <string>
#include <vector>

#include "olmex_core/server/cli.hpp"

int main(int argc, char** argv) {
  return olmex::cli::main(std::vector<std::string>(argv + 1, argv + argc));
}
