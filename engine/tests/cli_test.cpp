// The olmex-core binary itself, started as a child process.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

struct CoreRun {
  int status;
  std::string output;  // standard output and standard error together
};

CoreRun run_core(const std::string& env_prefix, const std::string& args) {
  const std::string command = env_prefix + " " OLMEX_CORE_BINARY " " + args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  std::array<char, 256> buffer{};
  while (const auto n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(OlmexCore, PrintsItsVersion) {
  const CoreRun run = run_core("env", "--version");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "0.1.1\n");
}

TEST(OlmexCore, UnparsableTuningStopsTheStart) {
  const CoreRun run = run_core("env RRF_K=sixty", "--version");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("RRF_K"), std::string::npos) << run.output;
}

}  // namespace
