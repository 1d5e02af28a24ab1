/*
 * Boots the engine process, keeps it running and builds the scripts that tie it to the page. A
 * claim admits one boot at a time; the boot spawns the engine, stores its record in the shared
 * state, opens the window and hands over to the watch loop, which probes, reports and restarts.
 * Boot and restart look at the exiting flag under the state's lock before a record goes in, and
 * the exit sets that flag and takes the record out under the same lock. An engine spawned while
 * the exit begins is therefore stopped by the thread that spawned it.
 */
#include "supervisor.hpp"

#include <nlohmann/json.hpp>
#include <thread>

namespace olmex::desktop {

namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

class SystemEngineOps final : public EngineOps {
 public:
  Outcome<EngineRecord> spawn(const fs::path& engine_file, const fs::path& data_dir) override {
    return spawn_engine(engine_file, data_dir);
  }
  bool healthy(std::uint16_t port) override { return engine_healthy(port); }
  std::optional<std::string> stop(EngineChild& child) override { return stop_engine(child); }
};

std::string api_line(std::uint16_t port) {
  return "window.__OLMEX_API__ = \"http://127.0.0.1:" + std::to_string(port) + "\";";
}

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

EngineOps& system_engine_ops() {
  static SystemEngineOps ops;
  return ops;
}

std::chrono::seconds restart_delay(unsigned restart_count) {
  static constexpr int kDelays[] = {1, 2, 5, 15, 30};
  // Counts from 4 up share the last slot, which keeps the index inside the table: count 3 gives 15
  // s, counts 4 and 9 both give 30 s.
  return std::chrono::seconds(kDelays[restart_count < 4 ? restart_count : 4]);
}

std::string init_script(std::uint16_t port, const std::string& token) {
  std::string token_json;
  try {
    // dump() writes the token quoted and escaped, ready to stand as a JavaScript literal. It
    // throws on invalid UTF-8; the fallback keeps the rest of the script parseable.
    token_json = nlohmann::json(token).dump();
  } catch (const nlohmann::json::exception&) {
    token_json = "\"\"";
  }
  return api_line(port) + "\n" +                                //
         "window.__OLMEX_TOKEN__ = " + token_json + ";\n" +      //
         "window.__OLMEX_OPEN__ = function (url) {\n" +          //
         "  if (window.__OLMEX_INVOKE__) window.__OLMEX_INVOKE__(\"open_external\", { url: url });\n"
         "};";
}

std::string engine_event_script(EngineStatus status, std::uint16_t port) {
  const std::string state = status == EngineStatus::kUp ? "up" : "down";
  const std::string event = "window.dispatchEvent(new CustomEvent(\"olmex-engine\", { detail: { state: \"" +
                            state + "\" } }));";
  // The address is set before the event fires, so a listener reads the new port. A down state, or
  // port 0, sends the event alone and leaves the page's address as it was.
  if (status == EngineStatus::kUp && port != 0) return api_line(port) + "\n" + event;
  return event;
}

const char* tray_status_text(EngineStatus status) {
  return status == EngineStatus::kUp ? "Moteur : en marche" : "Moteur : arrêté, relance en cours";
}

EngineSupervisor::EngineSupervisor(EngineState& state, EngineOps& ops, Clock& clock,
                                   WindowOps& windows, BootPaths paths)
    : state_(state), ops_(ops), clock_(clock), windows_(windows), paths_(std::move(paths)) {}

bool EngineSupervisor::claim_boot() {
  std::lock_guard lock(boot_mutex_);
  // A failed boot leaves both flags false, so a retry passes; a successful one leaves booted_ true
  // and blocks later claims. Test and set happen under one lock, so two callers cannot both win.
  if (booting_ || (ever_started_ && booted_)) return false;
  booting_ = true;
  ever_started_ = true;
  return true;
}

bool EngineSupervisor::start_boot() {
  if (!claim_boot()) return false;
  // The detached thread keeps using this object after the call returns, so the supervisor must
  // outlive it.
  std::thread([this] { boot(); }).detach();
  return true;
}

void EngineSupervisor::boot(bool supervise) {
  bool succeeded = false;
  // Its destructor runs on each way out, early returns included, so a failed boot gives the claim
  // back. It reads the result through a pointer because success is only known later.
  struct Finish {
    EngineSupervisor* self;
    bool* succeeded;
    ~Finish() {
      std::lock_guard lock(self->boot_mutex_);
      self->booting_ = false;
      self->booted_ = *succeeded;
    }
  } finish{this, &succeeded};

  auto data_dir = paths_.data_dir();
  if (!data_dir.ok()) {
    windows_.show_error("Dossier de données inaccessible", "Olmex n'a pas pu créer son dossier.",
                        data_dir.error());
    return;
  }
  auto engine_file = paths_.engine_file();
  if (!engine_file.ok()) {
    windows_.show_error("Moteur introuvable", "L'installation semble incomplète.",
                        engine_file.error());
    return;
  }
  {
    // Nothing starts once the exit has begun; checked again when the record goes in.
    auto lock = state_.lock();
    if (state_.exiting) return;
  }
  auto spawned = ops_.spawn(engine_file.value(), data_dir.value());
  if (!spawned.ok()) {
    windows_.show_error("Le moteur n'a pas démarré",
                        "Vos souvenirs ne sont pas touchés. Réessayez ; si cela persiste, lancez "
                        "« olmex-core doctor » dans un terminal.",
                        spawned.error());
    return;
  }
  EngineRecord& record = spawned.value();
  // Built before the record is moved into the state, as the move may empty the token.
  const std::string script = init_script(record.port, record.token);
  {
    auto lock = state_.lock();
    if (state_.exiting) {
      ops_.stop(record.child);
      return;
    }
    state_.record = std::move(record);
  }
  succeeded = true;
  windows_.open_main_window(script);
  if (supervise) {
    // The paths are copied into the thread because boot's own locals end with this function.
    std::thread([this, dir = data_dir.value(), file = engine_file.value()] { watch(dir, file); })
        .detach();
  }
}

void EngineSupervisor::watch(const fs::path& data_dir, const fs::path& engine_file) {
  std::optional<EngineStatus> last_reported;
  // One missed probe is tolerated; only a second in a row leads to a restart.
  bool missed = false;
  unsigned restart_count = 0;
  std::optional<std::chrono::steady_clock::time_point> healthy_since;
  auto report = [&](EngineStatus status, std::uint16_t port) {
    windows_.emit_engine_state(status, port);
    last_reported = status;
  };

  for (;;) {
    clock_.sleep(std::chrono::seconds(5));
    std::uint16_t port = 0;
    {
      auto lock = state_.lock();
      if (!state_.record) return;
      port = state_.record->port;
    }
    if (ops_.healthy(port)) {
      const auto now = clock_.now();
      if (!healthy_since) healthy_since = now;
      // A healthy run of 60 s clears the backoff: after three restarts the next delay would be 15
      // s, but after such a run it is 1 s again. A single miss starts the run over.
      if (restart_count > 0 && now - *healthy_since >= std::chrono::seconds(60)) restart_count = 0;
      if (last_reported != EngineStatus::kUp) report(EngineStatus::kUp, port);
      missed = false;
      continue;
    }
    if (!missed) {
      missed = true;
      healthy_since.reset();
      continue;
    }
    if (last_reported != EngineStatus::kDown) report(EngineStatus::kDown, port);
    clock_.sleep(restart_delay(restart_count));
    ++restart_count;
    {
      auto lock = state_.lock();
      // The exit may have taken the record out during the delay, hence the test before the stop.
      if (state_.record) ops_.stop(state_.record->child);
      if (state_.exiting) return;
    }
    auto spawned = ops_.spawn(engine_file, data_dir);
    if (!spawned.ok()) {
      windows_.report_restart_failure("relance du moteur impossible : " + spawned.error());
      // The old record stays in the state, so the loop goes on with its port and tries again after
      // two more misses.
      report(EngineStatus::kDown, 0);
    } else {
      const std::uint16_t new_port = spawned.value().port;
      bool put_in = false;
      {
        auto lock = state_.lock();
        if (state_.exiting) {
          ops_.stop(spawned.value().child);
        } else {
          state_.record = std::move(spawned.value());
          put_in = true;
        }
      }
      if (!put_in) return;
      report(EngineStatus::kUp, new_port);
    }
    missed = false;
    healthy_since.reset();
  }
}

void EngineSupervisor::shut_down() {
  auto lock = state_.lock();
  state_.exiting = true;
  if (auto record = std::move(state_.record)) {
    // Moving from an optional leaves it engaged, so the reset is what makes the watch loop find no
    // record and end.
    state_.record.reset();
    ops_.stop(record->child);
  }
}

}  // namespace olmex::desktop
