#!/usr/bin/python3
"""The desktop application under a virtual display, one case per run.

instance_token_and_stop: the control page's calls carry the engine's token, a second instance is
    refused, SIGTERM stops the engine and the application exits 0.
boot_failure: an engine that dies while starting shows the splash's notice.
real_engine: the real olmex with the real engine (and the dashboard when built); a screenshot of
    the dashboard window is kept under the build folder.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIP = 77


def poll(check, limit, what):
    deadline = time.monotonic() + limit
    while True:
        value = check()
        if value:
            return value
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
        self.env.update(env_extra or {})
        self.process = None

    def start(self):
        self.stderr = open(os.path.join(self.root, "olmex.stderr"), "w+")
        self.process = subprocess.Popen([self.exe], env=self.env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=self.stderr)
        return self

    def run_again(self):
        return subprocess.run([self.exe], env=self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        return self.process.wait(timeout=60)

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def engine_pids(self):
        return [int(line.split()[0]) for line in read(os.path.join(self.home, "pids.log")).splitlines()]


def calls(app):
    return read(os.path.join(app.home, "calls.log")).splitlines()


def instance_token_and_stop(args, root):
    app = App(root, args.test_shell, args.fake_engine).start()
    try:
        report = poll(lambda: next((c for c in calls(app) if c.startswith("POST /api/report") and '"inline"' in c), None),
                      120, "the control page's report")
        token = read(os.path.join(app.home, "token")).strip()
        probe = next(c for c in calls(app) if c.startswith("GET /api/probe"))
        assert probe == "GET /api/probe auth=Bearer %s origin=olmex://app" % token, probe
        facts = json.loads(report.split(" body=", 1)[1])
        expected = {
            "inline": True,                  # the inline script's hash is in the policy
            "invoke": "function",            # the command bridge is on the page
            "probe": 200,
            "outside": "blocked",            # any origin but 127.0.0.1 is outside the policy
            "autostart": False,
            "refusal": "adresse refusée : seuls http et https sont ouverts",
            "unknown": "commande inconnue : no_such_command",
        }
        assert facts == expected, facts
        assert not any("/api/outside" in c for c in calls(app)), calls(app)

        second = app.run_again()
        assert second.returncode == 0, second
        assert second.stderr == "Olmex est déjà ouvert.\n", second.stderr
        assert app.process.poll() is None, "the first instance ended"
        [engine] = app.engine_pids()
        assert alive(engine)

        assert app.stop() == 0
        assert not alive(engine), "the engine outlived the application"
        assert "fake engine listening on" in read(os.path.join(app.home, "logs", "engine.log"))
    finally:
        app.kill()


def boot_failure(args, root):
    app = App(root, args.test_shell, args.fake_engine, {"FAKE_ENGINE_MODE": "exit_lines"}).start()
    try:
        notice_file = os.path.join(app.downloads, "olmex-splash-failure.txt")
        notice = poll(lambda: read(notice_file), 120, "the splash's notice")
        assert notice == "\n".join([
            "Le moteur n'a pas démarré",
            "Vos souvenirs ne sont pas touchés. Réessayez ; si cela persiste, lancez « olmex-core doctor » "
            "dans un terminal.",
            "le moteur s'est arrêté au démarrage : d / c / b",
        ]), notice
        assert app.process.poll() is None
        assert app.stop() == 0
    finally:
        app.kill()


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


def real_engine(args, root):
    usage = subprocess.run([args.engine, "--help"], capture_output=True, text=True).stdout
    if not any(line.split()[:1] == ["serve"] for line in usage.splitlines()):
        print("olmex-core has no serve command yet")
        return SKIP
    for tool in ("xdotool", "import", "identify"):
        if not shutil.which(tool):
            print(tool + " missing")
            return SKIP
    app = App(root, args.olmex).start()
    try:
        port = poll(lambda: read(os.path.join(app.home, "port")).strip(), 120, "the engine's port")

        def healthy():
            try:
                with urllib.request.urlopen("http://127.0.0.1:%s/health" % port, timeout=2) as reply:
                    return reply.status == 200
            except OSError:
                return False

        poll(healthy, 60, "the engine's health")
        window = poll(lambda: window_of_size(1280), 120, "the dashboard window")
        os.makedirs(args.artefacts, exist_ok=True)
        shot = os.path.join(args.artefacts, "dashboard.png" if args.dashboard == "ON" else "control-page.png")

        def painted():
            # The page has drawn once the window holds more than a handful of colours.
            subprocess.run(["import", "-window", window, shot], check=True, capture_output=True)
            colours = subprocess.run(["identify", "-format", "%k", shot], capture_output=True, text=True).stdout
            return colours.strip().isdigit() and int(colours) > 8

        poll(painted, 90, "the dashboard to paint")
        print("screenshot: " + shot)
        assert app.stop() == 0
        assert not os.path.exists(os.path.join(app.home, "port")), "the engine did not stop in order"
    finally:
        app.kill()
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case")
    for option in ("--test-shell", "--fake-engine", "--olmex", "--engine", "--artefacts", "--dashboard"):
        parser.add_argument(option)
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="olmex-desktop-")
    try:
        status = {"instance_token_and_stop": instance_token_and_stop, "boot_failure": boot_failure,
                  "real_engine": real_engine}[args.case](args, root)
        return status or 0
    except AssertionError as e:
        print("FAILED: %s" % e)
        print(read(os.path.join(root, "olmex.stderr"))[-4000:])
        return 1
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
