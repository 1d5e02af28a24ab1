#!/usr/bin/python3
"""The desktop application under a virtual display, one case per run.

instance_token_and_stop: the control page's calls carry the engine's token, leaving the app's
    pages is refused (a web address goes to the browser), the engine gets only its standard
    streams, both programs use the one data folder, the page hears the engine's states and a
    killed engine is restarted, a second instance is refused, SIGTERM stops the engine and the
    application exits 0.
boot_failure: an engine that dies while starting shows the splash's notice and the retry brings
    the dashboard up; without an engine beside the application the notice names its folder.
startup_failures: no display and a failing setup step end with status 101; a data folder that
    cannot be created ends with status 0 and its message.
real_engine: the shell with the real engine and the dashboard; once the dashboard has rendered
    its first screen, a screenshot of its window is kept under the build folder.
install: `cmake --install` into a temporary prefix laid out as a package (bin/, lib/olmex/,
    share/olmex/); the installed engine runs doctor, mcp, mcpb and serve from there, and the
    installed olmex starts it and opens its window.
"""

import argparse
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request
import zipfile

SKIP = 77


RUNNING = []  # the applications started and not yet stopped by the case


def poll(check, limit, what):
    deadline = time.monotonic() + limit
    while True:
        value = check()
        if value:
            return value
        for app in RUNNING:
            if app.process.poll() is not None:
                raise AssertionError("the application ended with status %d while waiting for %s"
                                     % (app.process.returncode, what))
        if time.monotonic() >= deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.1)


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie child of someone else still answers signal 0: look at its state.
    stat = read("/proc/%d/stat" % pid)
    return bool(stat) and stat.rsplit(")", 1)[1].split()[0] != "Z"


class App:
    """olmex on a private data folder: copied beside a stand-in engine when `engine` is given,
    else run where the build put it, beside the real engine and its data files."""

    def __init__(self, root, shell, engine=None, env_extra=None):
        self.root = root
        self.home = os.path.join(root, "home")
        self.downloads = os.path.join(root, "downloads")
        for d in (self.home, self.downloads):
            os.makedirs(d, exist_ok=True)
        self.exe = shell
        if engine:
            bin_dir = os.path.join(root, "bin")
            os.makedirs(bin_dir, exist_ok=True)
            self.exe = os.path.join(bin_dir, "olmex")
            shutil.copy2(shell, self.exe)
            shutil.copy2(engine, os.path.join(bin_dir, "olmex-core"))
        self.env = dict(os.environ)
        self.env.update({
            "OLMEX_HOME": self.home,
            "XDG_DOWNLOAD_DIR": self.downloads,
            "XDG_CONFIG_HOME": os.path.join(root, "config"),
            "HOME": root,
        })
        # The browser is a stand-in that notes the addresses it is given.
        tools = os.path.join(root, "tools")
        os.makedirs(tools, exist_ok=True)
        self.opened = os.path.join(root, "opened.log")
        with open(os.path.join(tools, "xdg-open"), "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % self.opened)
        os.chmod(os.path.join(tools, "xdg-open"), 0o755)
        self.env["PATH"] = tools + os.pathsep + self.env.get("PATH", "")
        self.env.update(env_extra or {})
        self.process = None

    def start(self):
        self.stderr = open(os.path.join(self.root, "olmex.stderr"), "w+")
        self.process = subprocess.Popen([self.exe], env=self.env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=self.stderr)
        RUNNING.append(self)
        return self

    def run_again(self):
        return subprocess.run([self.exe], env=self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60)

    def stop(self):
        RUNNING.remove(self)
        self.process.send_signal(signal.SIGTERM)
        return self.process.wait(timeout=60)

    def kill(self):
        if self in RUNNING:
            RUNNING.remove(self)
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def engine_pids(self):
        return [int(line.split()[0]) for line in read(os.path.join(self.home, "pids.log")).splitlines()]


def calls(app):
    return read(os.path.join(app.home, "calls.log")).splitlines()


def instance_token_and_stop(args, root):
    # The data folder as the engine reads it: blanks trimmed, "~" expanded.
    app = App(root, args.test_shell, args.fake_engine, {"OLMEX_HOME": " ~/home "}).start()
    try:
        report = poll(lambda: next((c for c in calls(app) if c.startswith("POST /api/report") and '"inline"' in c), None),
                      120, "the control page's report")
        token = read(os.path.join(app.home, "token")).strip()
        probe = next(c for c in calls(app) if c.startswith("GET /api/probe"))
        assert probe == "GET /api/probe auth=Bearer %s origin=olmex://app" % token, probe
        facts = json.loads(report.split(" body=", 1)[1])
        expected = {
            "inline": True,                  # the inline script's hash is in the policy
            "injected": False,               # a script without its hash there is refused
            "invoke": "function",            # the command bridge is on the page
            "probe": 200,
            "outside": "blocked",            # any origin but 127.0.0.1 is outside the policy
            "autostart": False,
            "refusal": "adresse refusée : seuls http et https sont ouverts",
            "unknown": "commande inconnue : no_such_command",
        }
        assert facts == expected, facts
        assert not any("/api/outside" in c for c in calls(app)), calls(app)

        # The page tried to leave for the engine's own address: the browser got it, the window
        # did not load it, and the page is still the app's.
        port = read(os.path.join(app.home, "port")).strip()
        nav = "http://127.0.0.1:%s/api/navigated" % port
        poll(lambda: nav in read(app.opened).splitlines(), 30, "the browser to receive the address")
        stayed = poll(lambda: next((c for c in calls(app) if '"stayed"' in c), None), 30, "the page's last report")
        assert json.loads(stayed.split(" body=", 1)[1]) == {"stayed": "olmex://app/index.html"}, stayed
        assert not any("/api/navigated" in c for c in calls(app)), calls(app)

        # One folder for both programs, private; the lock is the only descriptor of its kind,
        # and the engine was started with its three standard streams only.
        assert os.path.exists(os.path.join(app.home, "app.lock"))
        assert os.stat(app.home).st_mode & 0o777 == 0o700, oct(os.stat(app.home).st_mode)
        [engine] = app.engine_pids()
        fds = read(os.path.join(app.home, "fds.log")).split()
        assert fds[0] == str(engine) and [f.split("=")[0] for f in fds[1:]] == ["0", "1", "2"], fds

        # The supervisor's first probe reports the engine up to the page.
        def events():
            return [json.loads(c.split(" body=", 1)[1]) for c in calls(app) if '"events"' in c]

        api = "http://127.0.0.1:%s" % port
        poll(lambda: events(), 30, "the first engine event")
        assert events() == [{"events": ["up"], "api": api}], events()

        # An engine killed from outside is reported down, then restarted on a new port.
        os.kill(engine, signal.SIGKILL)
        poll(lambda: len(events()) >= 2, 60, "the restarted engine's event")
        new_api = "http://127.0.0.1:%s" % read(os.path.join(app.home, "port")).strip()
        assert events()[1] == {"events": ["up", "down", "up"], "api": new_api} and new_api != api, events()
        old, engine = app.engine_pids()
        assert not alive(old) and alive(engine)

        second = app.run_again()
        assert second.returncode == 0, second
        assert second.stderr == "Olmex est déjà ouvert.\n", second.stderr
        assert app.process.poll() is None, "the first instance ended"
        assert alive(engine)

        assert app.stop() == 0
        assert not alive(engine), "the engine outlived the application"
        assert "fake engine listening on" in read(os.path.join(app.home, "logs", "engine.log"))
    finally:
        app.kill()


def boot_failure(args, root):
    # An engine that dies at its first start: the splash shows why, and its retry brings the
    # dashboard up with the next engine.
    app = App(os.path.join(root, "dies"), args.test_shell, args.fake_engine,
              {"FAKE_ENGINE_MODE": "exit_lines_once"}).start()
    try:
        notice_file = os.path.join(app.downloads, "olmex-splash-failure.txt")
        notice = poll(lambda: read(notice_file), 120, "the splash's notice")
        assert notice == "\n".join([
            "Le moteur n'a pas démarré",
            "Vos souvenirs ne sont pas touchés. Réessayez ; si cela persiste, lancez « olmex-core doctor » "
            "dans un terminal.",
            "le moteur s'est arrêté au démarrage : d / c / b",
        ]), notice
        poll(lambda: any('"inline"' in c for c in calls(app)), 120, "the dashboard after the retry")
        assert len(app.engine_pids()) == 2, app.engine_pids()
        assert app.process.poll() is None
        assert app.stop() == 0
    finally:
        app.kill()

    # No engine beside the application: the splash names the folder, and nothing is started.
    app = App(os.path.join(root, "alone"), args.test_shell).start()
    try:
        notice_file = os.path.join(app.downloads, "olmex-splash-failure.txt")
        notice = poll(lambda: read(notice_file), 120, "the splash's notice")
        folder = os.path.dirname(os.path.realpath(args.test_shell))
        assert notice == "\n".join([
            "Moteur introuvable",
            "L'installation semble incomplète.",
            "le moteur « olmex-core » est introuvable à côté de l'application (%s). Réinstallez Olmex : "
            "l'installation est incomplète." % folder,
        ]), notice
        assert not os.path.exists(os.path.join(app.home, "port"))
        assert app.stop() == 0
    finally:
        app.kill()


def startup_failures(args, root):
    def run(env_extra, drop=()):
        app = App(os.path.join(root, str(len(os.listdir(root)))), args.test_shell, args.fake_engine, env_extra)
        for name in drop:
            app.env.pop(name, None)
        return app, app.run_again()

    # No display: the window system cannot start.
    app, result = run({}, drop=("DISPLAY", "WAYLAND_DISPLAY"))
    assert result.returncode == 101, result
    assert result.stderr == "erreur au démarrage de Olmex : affichage inaccessible\n", result.stderr

    # A setup step that fails (the tray's icon has no folder to go to) is fatal too.
    app, result = run({"TMPDIR": "/nonexistent/olmex-tmp"})
    assert result.returncode == 101, result
    assert result.stderr.startswith("erreur au démarrage de Olmex : "), result.stderr
    assert not app.engine_pids(), "an engine started after a failed setup"

    # The data folder names a regular file: nothing starts, status 0.
    blocker = os.path.join(root, "not-a-folder")
    open(blocker, "w").close()
    app, result = run({"OLMEX_HOME": blocker})
    assert result.returncode == 0, result
    assert result.stderr.startswith("dossier de données inaccessible (%s) : " % blocker), result.stderr


# What the probe reads of the dashboard page (through the test builds' page-state hook). Once the
# screen is there, two animation frames must pass before it counts as painted.
PAINTED = """(function (ready) {
  if (ready && !window.__probeFrames) {
    window.__probeFrames = 1;
    requestAnimationFrame(function () { requestAnimationFrame(function () { window.__probeFrames = 2; }); });
  }
  return ready && window.__probeFrames === 2;
})"""
DASHBOARD_PROBE = """JSON.stringify({
  url: location.href,
  loading: !!document.querySelector(".app-loading"),
  screen: document.querySelector(".app-shell") ? "app" : document.querySelector(".wl-page") ? "welcome" : "",
  painted: %s(!document.querySelector(".app-loading") && !!document.querySelector(".app-shell, .wl-page")),
  text: document.body ? document.body.innerText.slice(0, 2000) : "",
  token: typeof window.__OLMEX_TOKEN__
})""" % PAINTED
CONTROL_PROBE = """JSON.stringify({
  url: location.href,
  loading: !/Moteur joint/.test(document.getElementById("state").textContent),
  screen: "control",
  painted: %s(/Moteur joint/.test(document.getElementById("state").textContent)),
  text: document.body.innerText,
  token: typeof window.__OLMEX_TOKEN__
})""" % PAINTED


def window_of_size(width):
    """The id of a visible window `width` pixels wide, if any."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Olmex$"],
                           capture_output=True, text=True)
    for wid in found.stdout.split():
        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid],
                                  capture_output=True, text=True).stdout
        values = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
        if values.get("WIDTH") == str(width):
            return wid
    return None


def serve_available(engine):
    usage = subprocess.run([engine, "--help"], capture_output=True, text=True).stdout
    return any(line.split()[:1] == ["serve"] for line in usage.splitlines())


def wait_for_engine(home):
    port = poll(lambda: read(os.path.join(home, "port")).strip(), 120, "the engine's port")

    def healthy():
        try:
            with urllib.request.urlopen("http://127.0.0.1:%s/health" % port, timeout=2) as reply:
                return reply.status == 200
        except OSError:
            return False

    poll(healthy, 60, "the engine's health")
    return port


def real_engine(args, root):
    if not serve_available(args.engine):
        print("olmex-core has no serve command yet")
        return SKIP
    for tool in ("xdotool", "import", "identify"):
        if not shutil.which(tool):
            print(tool + " missing")
            return SKIP
    state_file = os.path.join(root, "page-state.json")
    dashboard = args.dashboard == "ON"
    app = App(root, args.dashboard_shell, env_extra={
        "OLMEX_TEST_PAGE_STATE": state_file,
        "OLMEX_TEST_PAGE_PROBE": DASHBOARD_PROBE if dashboard else CONTROL_PROBE,
    }).start()
    try:
        wait_for_engine(app.home)

        def rendered():
            try:
                state = json.loads(read(state_file) or "null")
            except ValueError:
                return None
            return state if state and not state["loading"] and state["screen"] and state["painted"] else None

        # The first screen comes once the page has reached the engine with its token (a fresh
        # data folder opens on the welcome screen).
        begun = time.monotonic()
        state = poll(rendered, 120, "the dashboard's first screen")
        print("first screen painted %.1f s after the engine's health" % (time.monotonic() - begun))
        assert state["url"] == "olmex://app/index.html", state
        assert state["token"] == "string", state
        if dashboard:
            assert state["screen"] in ("welcome", "app"), state
            assert "Bienvenue" in state["text"] or "Welcome" in state["text"], state["text"][:400]

        window = poll(lambda: window_of_size(1280), 60, "the dashboard window")
        os.makedirs(args.artefacts, exist_ok=True)
        shot = os.path.join(args.artefacts, "dashboard.png" if dashboard else "control-page.png")

        def painted():
            # The rendered screen is on the window once it holds more than a handful of colours.
            subprocess.run(["import", "-window", window, shot], check=True, capture_output=True)
            facts = subprocess.run(["identify", "-format", "%w %h %k", shot], capture_output=True, text=True).stdout.split()
            return facts if len(facts) == 3 and int(facts[2]) > 8 else None

        width, height, _ = poll(painted, 60, "the dashboard to paint")
        assert (width, height) == ("1280", "840"), (width, height)
        # The page is still the rendered screen when the picture has been taken.
        assert rendered(), read(state_file)
        print("screenshot: " + shot)
        assert app.stop() == 0
        assert not os.path.exists(os.path.join(app.home, "port")), "the engine did not stop in order"
    finally:
        app.kill()
    return 0


def desktop_entry(path):
    entry = {}
    for line in read(path).splitlines():
        if "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            entry[key] = value
    return entry


def exec_program(value):
    """The program of an Exec value: one argument, quoted by the desktop entry rules."""
    value = value.replace("%%", "%")
    if not value.startswith('"'):
        return value.split(" ")[0]
    out, i = "", 1
    value = value.replace("\\\\", "\\")
    while value[i] != '"':
        if value[i] == "\\":
            i += 1
        out += value[i]
        i += 1
    return out


def engine_frames(engine, env, frames):
    """The replies of `olmex-core mcp` to `frames`, sent on its standard input, keyed by id."""
    done = subprocess.run([engine, "mcp"], env=env, input="".join(json.dumps(f) + "\n" for f in frames),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return {reply["id"]: reply for reply in map(json.loads, done.stdout.splitlines())}


def tool_value(reply):
    """The JSON value of a tool call's one text item."""
    assert "result" in reply and not reply["result"]["isError"], reply
    return json.loads(reply["result"]["content"][0]["text"])


def tool_call(call_id, name, arguments):
    return {"jsonrpc": "2.0", "id": call_id, "method": "tools/call",
            "params": {"name": name, "arguments": arguments}}


def install(args, root):
    # A prefix with a blank, which the desktop entry must quote.
    prefix = os.path.join(root, "olmex prefix")
    done = subprocess.run(["cmake", "--install", args.build, "--prefix", prefix],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    # Laid out as a Debian package expects: the programs alone in bin/, the engine's private
    # ONNX Runtime under lib/olmex/, its data files under share/olmex/.
    bin_dir = os.path.join(prefix, "bin")
    assert sorted(os.listdir(bin_dir)) == ["olmex", "olmex-core"], os.listdir(bin_dir)
    for program in ("olmex", "olmex-core"):
        path = os.path.join(bin_dir, program)
        assert os.path.isfile(path) and os.access(path, os.X_OK), path
    engine = os.path.join(bin_dir, "olmex-core")
    private_lib = os.path.join(prefix, "lib", "olmex")
    assert os.path.isfile(os.path.join(private_lib, "libonnxruntime.so.1")), os.listdir(prefix)
    dynamic = subprocess.run(["readelf", "-d", engine], capture_output=True, text=True).stdout
    assert "[$ORIGIN/../lib/olmex]" in dynamic, dynamic
    for rel in ("models.json", os.path.join("mcpb", "manifest.json"), os.path.join("vault", "data", "french.stop")):
        assert os.path.isfile(os.path.join(prefix, "share", "olmex", rel)), rel
    entry = desktop_entry(os.path.join(prefix, "share", "applications", "olmex.desktop"))
    assert entry.get("Type") == "Application" and entry.get("Icon") == "olmex", entry
    assert exec_program(entry["Exec"]) == os.path.join(bin_dir, "olmex"), entry["Exec"]
    for size in ("32x32", "128x128", "256x256"):
        assert os.path.isfile(os.path.join(prefix, "share", "icons", "hicolor", size, "apps", "olmex.png")), size

    # The installed engine runs and finds its data files: doctor opens the base (the stop words)
    # and reads the model manifest.
    home = os.path.join(root, "home")
    env = dict(os.environ, OLMEX_HOME=home, HOME=root)
    version = subprocess.run([engine, "--version"], env=env, capture_output=True, text=True, timeout=60)
    assert version.returncode == 0 and version.stdout.strip() == args.version, version
    doctor = subprocess.run([engine, "doctor"], env=env, capture_output=True, text=True, timeout=120)
    lines = doctor.stdout.splitlines()
    assert any(l.startswith("[ok] Base : ") for l in lines), doctor.stdout + doctor.stderr
    assert any("e5-small" in l for l in lines), doctor.stdout + doctor.stderr
    # The package manifest is found under share/olmex/ (a small stand-in engine: packing the
    # sanitizer build's engine would only cost time).
    stand_in = os.path.join(root, "olmex-core-x86_64-unknown-linux-gnu")
    with open(stand_in, "w") as f:
        f.write("engine")
    package = subprocess.run([engine, "mcpb", os.path.join(root, "olmex.mcpb"), "--engine", stand_in],
                             env=env, capture_output=True, text=True, timeout=60)
    assert package.returncode == 0, package.stderr
    with zipfile.ZipFile(os.path.join(root, "olmex.mcpb")) as packed:
        assert json.loads(packed.read("manifest.json"))["compatibility"]["platforms"] == ["linux"]

    # With the test model as the local model, the installed engine embeds through its private
    # ONNX Runtime: a memory stored over stdio is found again through serve's /mcp.
    model = os.path.join(home, "models", "e5-small")
    os.makedirs(model, exist_ok=True)
    for name in ("model.onnx", "sentencepiece.bpe.model"):
        shutil.copy2(os.path.join(args.build, "test-model", name), model)
    doctor = subprocess.run([engine, "doctor"], env=env, capture_output=True, text=True, timeout=120)
    assert "[ok] Modèle d'embeddings : " + model in doctor.stdout.splitlines(), doctor.stdout
    content = "Le paquet installé retrouve ses fichiers."
    stored = tool_value(engine_frames(engine, env, [tool_call(1, "memory_store", {"content": content})])[1])
    assert stored["status"] == "stored", stored
    serve_log = open(os.path.join(root, "serve.stderr"), "w+")
    serve = subprocess.Popen([engine, "serve", "--port", "0"], env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=serve_log)
    try:
        port = wait_for_engine(home)
        token = read(os.path.join(home, "token")).strip()
        request = urllib.request.Request(
            "http://127.0.0.1:%s/mcp" % port, method="POST",
            data=json.dumps(tool_call(2, "memory_search", {"query": content})).encode(),
            headers={"Authorization": "Bearer " + token, "Content-Type": "application/json",
                     "Accept": "application/json"})
        with urllib.request.urlopen(request, timeout=60) as reply:
            found = tool_value(json.load(reply))
        assert stored["id"] in [r["id"] for r in found["results"]], found
    finally:
        serve.send_signal(signal.SIGTERM)
        status = serve.wait(timeout=60)
    serve_log.seek(0)
    assert status == 0, serve_log.read()[-4000:]

    # The installed application starts the installed engine and opens its window.
    if not serve_available(os.path.join(bin_dir, "olmex-core")) or not shutil.which("xdotool"):
        print("olmex-core serve or xdotool missing: the installed application is not started")
        return 0
    app = App(root, os.path.join(bin_dir, "olmex")).start()
    try:
        wait_for_engine(app.home)
        poll(lambda: window_of_size(1280), 120, "the installed application's window")
        [engine] = [int(p) for p in subprocess.run(["pgrep", "-P", str(app.process.pid), "-x", "olmex-core"],
                                                   capture_output=True, text=True).stdout.split()]
        assert os.path.realpath("/proc/%d/exe" % engine) == os.path.realpath(os.path.join(bin_dir, "olmex-core"))
        assert app.stop() == 0
        assert not alive(engine)
    finally:
        app.kill()
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case")
    for option in ("--test-shell", "--dashboard-shell", "--fake-engine", "--engine", "--artefacts",
                   "--dashboard", "--build", "--source", "--version"):
        parser.add_argument(option)
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="olmex-desktop-")
    try:
        status = {"instance_token_and_stop": instance_token_and_stop, "boot_failure": boot_failure,
                  "startup_failures": startup_failures, "real_engine": real_engine,
                  "install": install}[args.case](args, root)
        return status or 0
    except AssertionError as e:
        print("FAILED: %s" % e)
        for stderr in sorted(glob.glob(os.path.join(root, "**", "olmex.stderr"), recursive=True)):
            print("== " + os.path.relpath(stderr, root))
            print(read(stderr)[-4000:])
        return 1
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
