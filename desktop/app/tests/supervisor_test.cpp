#include "supervisor.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <vector>

namespace olmex::desktop {
namespace {

using namespace std::chrono_literals;

// A clock that only moves when the code under test sleeps.
class ScriptedClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return now_; }
  void sleep(std::chrono::milliseconds d) override {
    sleeps.push_back(d);
    // Time moves before the hook runs, so a hook that starts the exit sees the delay as already
    // elapsed.
    now_ += d;
    if (on_sleep) on_sleep(d);
  }
  std::vector<std::chrono::milliseconds> sleeps;
  std::function<void(std::chrono::milliseconds)> on_sleep;

 private:
  std::chrono::steady_clock::time_point now_{};
};

// Engines whose health follows a script: one answer per probe; the state is emptied (as the
// application's exit does) once the script is spent.
class ScriptedEngines final : public EngineOps {
 public:
  ScriptedEngines(EngineState& state, ScriptedClock& clock, std::deque<bool> health)
      : state_(state), clock_(clock), health_(std::move(health)) {}

  Outcome<EngineRecord> spawn(const fs::path&, const fs::path&) override {
    // Failed attempts count too: after one failure the next engine has pid 1002 and port 5002.
    ++spawns;
    // The hook runs before any record exists, which places an exit during the start, when the
    // caller does not yet know the new engine.
    if (on_spawn) on_spawn();
    // The latest sleep is taken as the restart delay, so the supervisor must not sleep again
    // between that delay and the spawn. A boot without any sleep records nothing.
    if (!clock_.sleeps.empty()) {
      delays_before_spawn.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock_.sleeps.back()).count());
    }
    // Each spawn uses up one entry, true or false; with the queue empty, spawns succeed.
    if (!spawn_failures.empty() && spawn_failures.front()) {
      spawn_failures.pop_front();
      return Outcome<EngineRecord>::failure("boom");
    }
    if (!spawn_failures.empty()) spawn_failures.pop_front();
    EngineRecord record;
    record.child.pid = 1000 + spawns;
    record.port = static_cast<std::uint16_t>(5000 + spawns);
    record.token = "tok";
    return record;
  }
  bool healthy(std::uint16_t port) override {
    // The probe that finds the script spent is recorded as well, so this list can be one longer
    // than the script.
    probed_ports.push_back(port);
    if (health_.empty()) {
      auto lock = state_.lock();
      state_.record.reset();
      return false;
    }
    const bool answer = health_.front();
    health_.pop_front();
    return answer;
  }
  std::optional<std::string> stop(EngineChild& child) override {
    // Calls are recorded even for a child that already has an exit status, so a pid can appear
    // twice although its engine stopped once.
    stopped.push_back(child.pid);
    if (child.exit_status) return std::nullopt;
    child.exit_status = 0;
    return std::nullopt;
  }

  int spawns = 0;
  std::function<void()> on_spawn;
  std::deque<bool> spawn_failures;  // true: that spawn fails
  std::vector<std::uint16_t> probed_ports;
  std::vector<pid_t> stopped;
  std::vector<long> delays_before_spawn;

 private:
  EngineState& state_;
  ScriptedClock& clock_;
  std::deque<bool> health_;
};

class RecordingWindows final : public WindowOps {
 public:
  void emit_engine_state(EngineStatus status, std::uint16_t port) override {
    reports.push_back((status == EngineStatus::kUp ? "up:" : "down:") + std::to_string(port));
  }
  void show_error(const std::string& title, const std::string& lead, const std::string& detail) override {
    errors.push_back(title + " | " + lead + " | " + detail);
  }
  void open_main_window(const std::string& script) override { scripts.push_back(script); }
  void report_restart_failure(const std::string& message) override { failures.push_back(message); }

  std::vector<std::string> reports, errors, scripts, failures;
};

struct Rig {
  // Without a data_dir function both default paths are used, so a test that supplies paths must
  // supply the two of them.
  explicit Rig(std::deque<bool> health, BootPaths paths = {})
      : engines(state, clock, std::move(health)),
        supervisor(state, engines, clock, windows,
                   paths.data_dir ? paths : BootPaths{[] { return Outcome<fs::path>(fs::path("/data")); },
                                                      [] { return Outcome<fs::path>(fs::path("/app/olmex-core")); }}) {
    // The rig starts as if a boot had succeeded. Pid 999 and port 4000 cannot be confused with
    // spawned engines, which begin at 1001 and 5001; boot tests that need an empty state reset the
    // record.
    EngineRecord first;
    first.child.pid = 999;
    first.port = 4000;
    first.token = "tok";
    state.record = first;
  }
  // The sleeps that came right before each restart.
  std::vector<long> restart_delays() const { return engines.delays_before_spawn; }

  // The order matters: members are built from top to bottom, and the engines and the supervisor
  // take references to those above them.
  EngineState state;
  ScriptedClock clock;
  ScriptedEngines engines;
  RecordingWindows windows;
  EngineSupervisor supervisor;
};

TEST(RestartDelay, GrowsThenStaysAtThirtySeconds) {
  const std::vector<long> expected = {1, 2, 5, 15, 30, 30, 30};
  for (unsigned i = 0; i < expected.size(); ++i) EXPECT_EQ(restart_delay(i).count(), expected[i]);
}

TEST(Watch, EngineThatKeepsDyingIsRestartedAfterGrowingDelays) {
  // Two failed probes before each of six restarts.
  Rig rig(std::deque<bool>(12, false));
  // The thirteenth probe finds the script spent and ends the watch, so the sixth new engine, 1006,
  // is never stopped.
  rig.supervisor.watch("/data", "/app/olmex-core");
  EXPECT_EQ(rig.restart_delays(), (std::vector<long>{1, 2, 5, 15, 30, 30}));
  EXPECT_EQ(rig.engines.spawns, 6);
  // Each restart stops the engine in the state, then reports the new one "up" with its port; a
  // restarted engine failing again is reported "down" before its restart.
  EXPECT_EQ(rig.windows.reports,
            (std::vector<std::string>{"down:4000", "up:5001", "down:5001", "up:5002", "down:5002",
                                      "up:5003", "down:5003", "up:5004", "down:5004", "up:5005",
                                      "down:5005", "up:5006"}));
  EXPECT_EQ(rig.engines.stopped, (std::vector<pid_t>{999, 1001, 1002, 1003, 1004, 1005}));
}

TEST(Watch, SixtySecondsOfHealthResetTheDelay) {
  std::deque<bool> health = {false, false};  // restart 1 (1 s)
  // Probes come 5 s apart, so even counted from the first healthy one, 12 x 5 = 60 s have passed.
  for (int i = 0; i < 13; ++i) health.push_back(true);  // 65 s of health
  health.insert(health.end(), {false, false});          // restart: 1 s again
  // Half the required time leaves the sequence where it was, so the next delay is the second step,
  // 2 s, and not 1 s.
  for (int i = 0; i < 6; ++i) health.push_back(true);   // 30 s of health only
  health.insert(health.end(), {false, false});          // restart: 2 s
  Rig rig(health);
  rig.supervisor.watch("/data", "/app/olmex-core");
  EXPECT_EQ(rig.restart_delays(), (std::vector<long>{1, 1, 2}));
}

TEST(Watch, OneFailedProbeIsToleratedAndStatesAreReportedOnChangeOnly) {
  Rig rig({true, true, false, true, true});
  rig.supervisor.watch("/data", "/app/olmex-core");
  // The first healthy probe is reported because no state was reported before it. The single
  // failure changes nothing, so the healthy answers after it are not news.
  EXPECT_EQ(rig.windows.reports, (std::vector<std::string>{"up:4000"}));
  EXPECT_EQ(rig.engines.spawns, 0);
  // Every cycle begins with 5 s of sleep; the first probe comes 5 s after the boot.
  EXPECT_EQ(rig.clock.sleeps.front(), 5s);
}

TEST(Watch, FailedRestartReportsDownAndKeepsTheStoppedRecord) {
  Rig rig({false, false, false, false});
  // The first restart fails and the second succeeds; each one uses up two of the four failed
  // probes.
  rig.engines.spawn_failures = {true, false};
  rig.supervisor.watch("/data", "/app/olmex-core");
  EXPECT_EQ(rig.windows.failures, (std::vector<std::string>{"relance du moteur impossible : boom"}));
  // The failed restart reports port 0, as there is no new engine. The two failed probes after it
  // add no report, because the state is already down.
  EXPECT_EQ(rig.windows.reports, (std::vector<std::string>{"down:4000", "down:0", "up:5002"}));
  // The old port is probed again, and the next restart finds its engine already stopped.
  EXPECT_EQ(rig.engines.probed_ports, (std::vector<std::uint16_t>{4000, 4000, 4000, 4000, 5002}));
  EXPECT_EQ(rig.engines.stopped, (std::vector<pid_t>{999, 999}));
  EXPECT_EQ(rig.restart_delays(), (std::vector<long>{1, 2}));
}

TEST(Watch, EndsWithoutRestartOnceTheExitTookTheRecord) {
  Rig rig({true});
  rig.supervisor.shut_down();
  EXPECT_EQ(rig.engines.stopped, (std::vector<pid_t>{999}));
  rig.supervisor.watch("/data", "/app/olmex-core");
  // The script still held a healthy answer, so the watch ended on the missing record before it
  // probed at all.
  EXPECT_TRUE(rig.engines.probed_ports.empty());
  EXPECT_EQ(rig.engines.spawns, 0);
}

TEST(Boot, SuccessPutsTheRecordInAndOpensTheDashboard) {
  Rig rig({});
  rig.state.record.reset();
  ASSERT_TRUE(rig.supervisor.claim_boot());
  EXPECT_FALSE(rig.supervisor.claim_boot());  // one boot at a time
  rig.supervisor.boot(false);
  ASSERT_TRUE(rig.state.record);
  // This is the first spawn of the rig, hence 5000 + 1.
  EXPECT_EQ(rig.state.record->port, 5001);
  ASSERT_EQ(rig.windows.scripts.size(), 1u);
  EXPECT_EQ(rig.windows.scripts[0], init_script(5001, "tok"));
  EXPECT_TRUE(rig.windows.errors.empty());
  // After a successful boot a retry starts nothing.
  EXPECT_FALSE(rig.supervisor.claim_boot());
}

TEST(Boot, FailuresShowTheirNoticeAndAllowARetry) {
  const std::string start_lead =
      "Vos souvenirs ne sont pas touchés. Réessayez ; si cela persiste, lancez « olmex-core doctor » "
      "dans un terminal.";
  struct Case {
    const char* name;
    BootPaths paths;
    bool spawn_fails;
    std::string notice;
  };
  auto ok_dir = [] { return Outcome<fs::path>(fs::path("/data")); };
  auto ok_engine = [] { return Outcome<fs::path>(fs::path("/app/olmex-core")); };
  const std::vector<Case> cases = {
      {"folder", {[] { return Outcome<fs::path>::failure("/data : Permission denied"); }, ok_engine}, false,
       "Dossier de données inaccessible | Olmex n'a pas pu créer son dossier. | /data : Permission denied"},
      {"engine file", {ok_dir, [] { return Outcome<fs::path>::failure("absent"); }}, false,
       "Moteur introuvable | L'installation semble incomplète. | absent"},
      {"start", {ok_dir, ok_engine}, true, "Le moteur n'a pas démarré | " + start_lead + " | boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case keeps claims, notices and spawn counts from carrying over to the
    // next.
    Rig rig({}, c.paths);
    rig.state.record.reset();
    if (c.spawn_fails) rig.engines.spawn_failures = {true};
    ASSERT_TRUE(rig.supervisor.claim_boot());
    rig.supervisor.boot(false);
    EXPECT_EQ(rig.windows.errors, (std::vector<std::string>{c.notice}));
    EXPECT_FALSE(rig.state.record);
    EXPECT_TRUE(rig.windows.scripts.empty());
    // A failed boot must give its claim back, or the retry would be refused as if a boot were
    // still running.
    EXPECT_TRUE(rig.supervisor.claim_boot());  // "Réessayer" may start a new boot
  }
}

TEST(Boot, NoEngineStartsOnceTheExitHasBegun) {
  Rig rig({});
  rig.supervisor.shut_down();
  // The claim is still granted after the exit; it is boot itself that must notice the exit and
  // start nothing.
  ASSERT_TRUE(rig.supervisor.claim_boot());
  rig.supervisor.boot(false);
  EXPECT_EQ(rig.engines.spawns, 0);
  EXPECT_FALSE(rig.state.record);
  EXPECT_TRUE(rig.windows.scripts.empty());
}

TEST(Watch, ExitDuringTheRestartDelayStartsNoEngine) {
  Rig rig({false, false});
  // The user quits while the supervisor waits before its restart.
  rig.clock.on_sleep = [&](std::chrono::milliseconds d) {
    // Only the first restart delay lasts 1 s, so the 5 s pauses between probes pass and the exit
    // falls between the second failed probe and the spawn.
    if (d == 1s) rig.supervisor.shut_down();
  };
  rig.supervisor.watch("/data", "/app/olmex-core");
  EXPECT_EQ(rig.engines.spawns, 0);
  // One entry: the exit stopped the engine, and the interrupted restart did not stop it again.
  EXPECT_EQ(rig.engines.stopped, (std::vector<pid_t>{999}));
  EXPECT_FALSE(rig.state.record);
}

TEST(Boot, ExitDuringTheStartStopsTheNewEngine) {
  Rig rig({});
  rig.state.record.reset();
  // The state is empty when this exit runs, so it finds no engine to stop. The one being started
  // is known to boot alone, which must stop it instead of storing it.
  rig.engines.on_spawn = [&] { rig.supervisor.shut_down(); };
  ASSERT_TRUE(rig.supervisor.claim_boot());
  rig.supervisor.boot(false);
  EXPECT_EQ(rig.engines.spawns, 1);
  EXPECT_EQ(rig.engines.stopped, (std::vector<pid_t>{1001}));
  EXPECT_FALSE(rig.state.record);
  EXPECT_TRUE(rig.windows.scripts.empty());
}

TEST(PageScripts, InitializationScriptAndEngineEvents) {
  // The quote in the token must be escaped in the script, or it would end the JavaScript string
  // early.
  EXPECT_EQ(init_script(4321, "a\"b"),
            "window.__OLMEX_API__ = \"http://127.0.0.1:4321\";\n"
            "window.__OLMEX_TOKEN__ = \"a\\\"b\";\n"
            "window.__OLMEX_OPEN__ = function (url) {\n"
            "  if (window.__OLMEX_INVOKE__) window.__OLMEX_INVOKE__(\"open_external\", { url: url });\n"
            "};");
  EXPECT_EQ(init_script(1, "\xff"), init_script(1, ""));  // a token that is not UTF-8 is written ""
  EXPECT_EQ(engine_event_script(EngineStatus::kUp, 5002),
            "window.__OLMEX_API__ = \"http://127.0.0.1:5002\";\n"
            "window.dispatchEvent(new CustomEvent(\"olmex-engine\", { detail: { state: \"up\" } }));");
  // Port 0 stands for no known address, so the page keeps the one it has and receives just the
  // event.
  EXPECT_EQ(engine_event_script(EngineStatus::kUp, 0),
            "window.dispatchEvent(new CustomEvent(\"olmex-engine\", { detail: { state: \"up\" } }));");
  // A down event leaves the address out even when a port is given.
  EXPECT_EQ(engine_event_script(EngineStatus::kDown, 5002),
            "window.dispatchEvent(new CustomEvent(\"olmex-engine\", { detail: { state: \"down\" } }));");
  EXPECT_STREQ(tray_status_text(EngineStatus::kUp), "Moteur : en marche");
  EXPECT_STREQ(tray_status_text(EngineStatus::kDown), "Moteur : arrêté, relance en cours");
}

}  // namespace
}  // namespace olmex::desktop
