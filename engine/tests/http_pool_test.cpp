// The server built in this process: with every search slot taken, every MCP tool slot busy, and
// many REST searches and MCP calls waiting behind them, the health probe is still answered
// within the desktop's 800 ms.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "fake_embedder.hpp"
#include "olmex_core/server/http.hpp"
#include "olmex_core/server/mcp_tools.hpp"
#include "olmex_core/tools/load_gate.hpp"
#include "olmex_core/tools/memory.hpp"
#include "test_support.hpp"

namespace olmex::testing {
namespace {

using namespace std::chrono_literals;

bool eventually_running(const http::Server& server) {
  for (int i = 0; i < 500 && !server.is_running(); ++i) std::this_thread::sleep_for(10ms);
  return server.is_running();
}

TEST(HttpPool, HealthIsAnsweredWhileSearchesAndToolCallsWait) {
  TempHome home;
  config::Config tuned;
  tuned.SEARCH_QUEUE_TIMEOUT = 4;
  ScopedConfig config(tuned);
  ScopedEmbedder embedder(std::make_shared<FakeEmbedder>());
  memory::memory_store(Json{{"content", "Le potager est au fond du jardin."}, {"type", "note"}});

  auto server = http::build_http_app("token");
  const int port = server->bind(0);
  ASSERT_GT(port, 0);
  std::thread serving([&] { server->run(); });
  ASSERT_TRUE(eventually_running(*server));

  // Every slot held here: the searches below all wait at the gate.
  auto& gate = load_gate::search_slots();
  std::vector<load_gate::Slot> held;
  for (long long i = 0; i < gate.slots(); ++i) held.push_back(gate.take(0));

  constexpr int kWaiting = 40;
  std::atomic<int> busy = 0;
  std::vector<std::thread> searches;
  for (int i = 0; i < kWaiting; ++i)
    searches.emplace_back([&] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(30);
      client.set_bearer_token_auth("token");
      const auto reply = client.Post("/api/memory/search", R"({"query": "jardin"})", "application/json");
      if (reply && reply->status == 503) ++busy;
    });
  // MCP searches over HTTP: the first ones take every tool slot and wait at the gate, the
  // others wait for a tool slot.
  const auto tool_slots = static_cast<std::size_t>(config::current().MCP_TOOL_THREADS);
  const std::size_t calls = tool_slots + 8;
  std::atomic<int> answered_calls = 0;
  std::vector<std::thread> tool_calls;
  for (std::size_t i = 0; i < calls; ++i)
    tool_calls.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(60);
      client.set_bearer_token_auth("token");
      const Json call = {{"jsonrpc", "2.0"}, {"id", i}, {"method", "tools/call"},
                         {"params", {{"name", "memory_search"}, {"arguments", {{"query", "jardin"}}}}}};
      const auto reply = client.Post("/mcp", {{"Accept", "application/json"}}, call.dump(), "application/json");
      if (reply && reply->status == 200) ++answered_calls;
    });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  const auto all_waiting = [&] {
    return gate.waiting() == static_cast<std::size_t>(kWaiting) + tool_slots && mcp::tools_running() == tool_slots;
  };
  while (!all_waiting() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(gate.waiting(), static_cast<std::size_t>(kWaiting) + tool_slots);
  EXPECT_EQ(mcp::tools_running(), tool_slots);

  httplib::Client probe("127.0.0.1", port);
  probe.set_read_timeout(0, 800'000);
  const auto started = std::chrono::steady_clock::now();
  const auto health = probe.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 800ms);

  for (auto& thread : searches) thread.join();
  EXPECT_EQ(busy.load(), kWaiting);  // each waited its time at the gate, then 503
  held.clear();  // the tool calls still waiting now find free search slots
  for (auto& thread : tool_calls) thread.join();
  EXPECT_EQ(answered_calls.load(), static_cast<int>(calls));
  server->stop();
  serving.join();
}

}  // namespace
}  // namespace olmex::testing
