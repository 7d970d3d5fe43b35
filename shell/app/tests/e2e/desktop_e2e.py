#!/usr/bin/python3
"""End-to-end checks of zembu-desktop as a user starts it, under Xvfb.

Run inside `xvfb-run -a dbus-run-session -- desktop_e2e.py SCENARIO ...`.
Pages are observed through WebKitWebDriver (the shell's --automation flag);
processes through /proc; the shell log through its file.
Exit 77 means skipped (the daemon port is held by something else).
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

DAEMON_PORT = 24543
SKIP = 77
SCREEN = (1400, 900)  # xvfb-run's screen, set in CMakeLists.txt


def fail(msg):
    print("FAIL: " + msg, flush=True)
    sys.exit(1)


def wait_for(what, pred, limit=60.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(0.1)
    fail("timed out waiting for " + what)


def port_in_use(port):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0


def skip_unless_daemon_port_free():
    """A scenario whose shell looks for a daemon needs the daemon port to itself."""
    if port_in_use(DAEMON_PORT):
        print("SKIP: something already listens on 127.0.0.1:%d" % DAEMON_PORT)
        sys.exit(SKIP)


# Lines that open a sanitizer's fault report; notes such as the list of
# suppressions used or symbolizer warnings are not faults.
SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                     "SUMMARY: UndefinedBehaviorSanitizer", ": runtime error: ")


def watch_sanitizer_reports(run):
    """Runs `run` with every child's sanitizer reports sent to files of ours.

    A sanitized shell or bridge that reports a fault fails the scenario even
    when the fault did not change what the scenario saw.
    """
    reports = tempfile.mkdtemp(prefix="zembu-e2e-reports-")
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"):
        rest = os.environ.get(name, "")
        os.environ[name] = (rest + ":" if rest else "") + "log_path=" + os.path.join(reports, "report")
    status = 1
    try:
        run()
        status = 0
    except SystemExit as e:
        status = e.code if isinstance(e.code, int) else 1
    finally:
        found = []
        for entry in sorted(os.listdir(reports)):
            with open(os.path.join(reports, entry), errors="replace") as f:
                text = f.read()
            if any(marker in text for marker in SANITIZER_MARKERS):
                found.append("%s:\n%s" % (entry, text[:4000]))
        shutil.rmtree(reports, ignore_errors=True)
        if found:
            print("FAIL: a child wrote a sanitizer report\n" + "\n".join(found), flush=True)
            status = 1
    sys.exit(status)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_log(home):
    path = os.path.join(home, ".local/share/dev.zembu.desktop/shell.log")
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if int(fields[1]) == pid and fields[0] != "Z":
            out.append(int(entry))
    return out


def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().split(b"\0")[:-1]
    except OSError:
        return []


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
        return stat[stat.rfind(")") + 2] != "Z"
    except OSError:
        return False


def find_desktop(binary):
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            args = cmdline(int(entry))
            if args and args[0].decode() == binary:
                return int(entry)
    return None


def child_named(pid, name):
    for c in children(pid):
        args = cmdline(c)
        if args and os.path.basename(args[0].decode()) == name:
            return c
        # A script stand-in runs as its interpreter.
        if len(args) > 1 and os.path.basename(args[1].decode()) == name:
            return c
    return None


class Driver:
    """A minimal WebDriver client for WebKitWebDriver."""

    def __init__(self, env):
        self.port = free_port()
        self.proc = subprocess.Popen(["WebKitWebDriver", "--port=%d" % self.port], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("WebKitWebDriver", lambda: port_in_use(self.port))
        self.session = None

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=120) as r:
                return json.loads(r.read() or b"null").get("value")
        except urllib.error.HTTPError as e:
            fail("webdriver %s %s: %s" % (method, path, e.read().decode(errors="replace")))

    def start(self, binary):
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"]}}}}
        self.session = self.call("POST", "/session", caps)["sessionId"]

    def url(self):
        return self.call("GET", "/session/%s/url" % self.session)

    def run(self, script, *args):
        return self.call("POST", "/session/%s/execute/sync" % self.session, {"script": script, "args": list(args)})

    def run_async(self, script, *args):
        return self.call("POST", "/session/%s/execute/async" % self.session, {"script": script, "args": list(args)})

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


def window_geometry():
    """x, y, width, height of the Zembu window, from xwininfo."""
    out = subprocess.run(["xwininfo", "-name", "Zembu"], capture_output=True, text=True).stdout
    fields = {}
    for line in out.splitlines():
        name, _, value = line.strip().partition(":")
        fields[name] = value.strip()
    try:
        return tuple(int(fields[k]) for k in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))
    except (KeyError, ValueError):
        return None


def window_viewable():
    out = subprocess.run(["xwininfo", "-name", "Zembu"], capture_output=True, text=True).stdout
    return "Map State: IsViewable" in out


def loopback_site(answer):
    """An HTTP server on a free loopback port, serving on its own thread.
    `answer(handler)` answers each GET: (status, content type, body), or None
    when it wrote the answer itself. Returns the server and its base URL."""
    import http.server
    import threading

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            got = answer(self)
            if got is None:
                return
            status, kind, body = got
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *a):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, "http://127.0.0.1:%d/" % server.server_address[1]


class FeedServer:
    """The release feed the shell reads its manifests from, on loopback: the
    tests never reach the maker's service."""

    MANIFESTS = {"/desktop/latest/manifest.json": b'{"version":"9.9.9-e2e"}',
                 "/hook/latest/manifest.json": b'{"version":"8.8.8-e2e"}'}

    def __init__(self):
        self.requests = []

        def answer(handler):
            self.requests.append(handler.path)
            body = FeedServer.MANIFESTS.get(handler.path)
            return (200, "application/json", body) if body else (404, "application/json", b"missing")

        self.server, self.base = loopback_site(answer)


FEED = None


def feed():
    global FEED
    if FEED is None:
        FEED = FeedServer()
    return FEED


PROXY_VARIABLES = ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY")


def base_env(home, path):
    dropped = ("XDG_DATA_HOME", "ZEMBU_DESKTOP_URL") + PROXY_VARIABLES
    env = {k: v for k, v in os.environ.items() if k not in dropped}
    env["HOME"] = home
    env["PATH"] = path
    # The shell's release feed, and so curl's only destination, is ours.
    env["ZEMBU_RELEASE_FEED_BASE"] = feed().base
    # Xvfb has no GL; without this the page area stays blank.
    env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
    return env


def screenshot(path):
    subprocess.run(["import", "-window", "root", path], check=True)
    print("screenshot: " + path, flush=True)


def ipc_retry(driver):
    return driver.run_async("const done = arguments[arguments.length - 1];"
                            "window.__ZEMBU_IPC__.invoke('retry_boot', {}).then("
                            "(v) => done({ok: v}), (e) => done({error: String(e)}));")


def scenario_remote_only(args):
    """Empty HOME, no daemon: the embedded page, the log lines, retry, and SIGTERM."""
    skip_unless_daemon_port_free()
    home = tempfile.mkdtemp(prefix="zembu-e2e-home-")
    try:
        binary = os.path.join(args.bin, "zembu-desktop")
        driver = Driver(base_env(home, "/usr/bin:/bin"))
        driver.start(binary)
        url = wait_for("the embedded page", lambda: (u := driver.url()) and u.startswith("http://127.0.0.1:") and u)
        wait_for("the page to render", lambda: driver.run("return document.readyState") == "complete")
        title = driver.run("return document.querySelector('h1') && document.querySelector('h1').textContent")
        if not title:
            fail("the embedded page has no heading")
        # The page's release check went through the shell to the test's feed,
        # whose release is newer than the program's.
        release = wait_for("the update notice", lambda: driver.run(
            "const e = document.getElementById('update-notice');"
            "return e && !e.hidden && e.dataset.version"))
        if release != "9.9.9-e2e":
            fail("the page shows the release %r" % release)
        if feed().requests != ["/desktop/latest/manifest.json"]:
            fail("the feed saw %r" % feed().requests)
        wait_for("the window to be shown", window_viewable)
        log = read_log(home)
        if not any(l.startswith("zembu-hook not found in " + home + "/.local/bin/zembu-hook") and
                   l.endswith("; continuing with remote-only desktop mode") for l in log):
            fail("no remote-only line in shell.log: %r" % log)
        if not any(l.startswith("desktop SSH bridge listening at 127.0.0.1:") for l in log):
            fail("no bridge line in shell.log: %r" % log)
        if ("embedded web app listening at " + url) not in log:
            fail("no embedded server line for %s in shell.log: %r" % (url, log))
        time.sleep(1.0)  # let fonts and images settle for the picture
        screenshot(os.path.join(args.out, "zembu-desktop-window.png"))

        desktop = wait_for("the desktop process", lambda: find_desktop(binary))
        bridge = wait_for("the bridge process", lambda: child_named(desktop, "zembu-desktop-bridge"))
        # The token reaches the bridge in its environment (readable by its
        # user only), never on its command line, which every user can read.
        with open("/proc/%d/environ" % bridge, "rb") as f:
            given = [e for e in f.read().split(b"\0") if e.startswith(b"ZEMBU_BRIDGE_TOKEN=")]
        token = given[0].split(b"=", 1)[1].decode() if given else ""
        if len(token) != 64 or token.strip("0123456789abcdef"):
            fail("bad bridge token shape")
        if any(token.encode() in word for word in cmdline(bridge)) or b"--token" in cmdline(bridge):
            fail("the bridge token is on its command line: %r" % cmdline(bridge))

        # retry_boot from the trusted page reuses the bridge and the server.
        answer = ipc_retry(driver)
        if answer != {"ok": None}:
            fail("retry_boot answered %r" % (answer,))
        wait_for("the second boot", lambda: sum(l.startswith("zembu-hook not found") for l in read_log(home)) == 2)
        wait_for("the landing page again", lambda: driver.url() == url)
        if child_named(desktop, "zembu-desktop-bridge") != bridge:
            fail("retry_boot started another bridge")
        if sum(l.startswith("desktop SSH bridge listening") for l in read_log(home)) != 1:
            fail("the bridge was announced twice")

        os.kill(desktop, signal.SIGTERM)
        wait_for("the shell to exit", lambda: not alive(desktop))
        if alive(bridge):
            fail("the bridge outlived the shell")
        driver.close()
    finally:
        shutil.rmtree(home, ignore_errors=True)


def scenario_bridge_fails(args):
    """A bridge that cannot start: onboarding page, boot-diagnostic, Retry."""
    skip_unless_daemon_port_free()
    home = tempfile.mkdtemp(prefix="zembu-e2e-home-")
    bindir = tempfile.mkdtemp(prefix="zembu-e2e-bin-")
    try:
        binary = os.path.join(bindir, "zembu-desktop")
        shutil.copy(os.path.join(args.bin, "zembu-desktop"), binary)
        shutil.copy(os.path.join(args.standins, "bridge_exits"), os.path.join(bindir, "zembu-desktop-bridge"))
        error = "invalid desktop bridge startup response: unexpected end of input"
        driver = Driver(base_env(home, "/usr/bin:/bin"))
        driver.start(binary)
        wait_for("the onboarding page", lambda: driver.url() == "zembu://localhost/index.html")
        shown = lambda: driver.run("const f = document.getElementById('failed');"
                                   "return f && !f.classList.contains('hidden') &&"
                                   " document.getElementById('diagnostic').textContent")
        got = wait_for("boot-diagnostic on the page", shown)
        if got != error:
            fail("the page shows %r" % got)
        if read_log(home)[-1] != error:
            fail("the last shell.log line is not the error: %r" % read_log(home))
        wait_for("the window to be shown", window_viewable)
        time.sleep(0.5)
        screenshot(os.path.join(args.out, "zembu-desktop-onboarding.png"))

        # Retry from the packed page runs the boot again and reports again.
        driver.run("document.getElementById('retry').click()")
        wait_for("the second diagnostic", lambda: read_log(home).count(error) == 2)
        got = wait_for("boot-diagnostic after retry", shown)
        if got != error:
            fail("after retry the page shows %r" % got)

        # The window does not leave for a page of no origin of its own.
        driver.run("location.href = 'data:text/html,<p>x</p>';")
        time.sleep(1.0)
        if driver.url() != "zembu://localhost/index.html":
            fail("the window went to %r" % driver.url())
        driver.close()
        desktop = find_desktop(binary)
        if desktop:
            os.kill(desktop, signal.SIGTERM)
            wait_for("the shell to exit", lambda: not alive(desktop))
    finally:
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(bindir, ignore_errors=True)


def start_shell(binary, env):
    out = open(os.path.join(env["HOME"], "desktop-output.log"), "ab")
    return subprocess.Popen([binary], env=env, stdout=out, stderr=subprocess.STDOUT)


def expect_sessions(home, session):
    """GET /v1/sessions through the latest embedded server lists `session`."""
    prefix = "embedded web app listening at "
    address = [l for l in read_log(home) if l.startswith(prefix)][-1][len(prefix):].strip().rstrip("/")
    if not address.startswith("http://"):
        address = "http://" + address
    with urllib.request.urlopen(address + "/v1/sessions", timeout=30) as r:
        listing = json.load(r)
    names = [s["name"] for server in listing["servers"] for s in server.get("sessions", [])]
    if names != [session]:
        fail("the daemon listed %r, not [%r]" % (names, session))


def scenario_daemon_lifecycle(args):
    """Closing the window stops a daemon the shell started; one that was running stays."""
    skip_unless_daemon_port_free()
    home = tempfile.mkdtemp(prefix="zembu-e2e-home-")
    tmux_socket = None
    try:
        real_hook = os.path.join(args.bin, "zembu-hook")
        hookdir = os.path.join(home, ".local/bin")
        os.makedirs(hookdir)
        hook = os.path.join(hookdir, "zembu-hook")
        with open(hook, "w") as f:
            f.write("#!/bin/sh\nexec '%s' \"$@\"\n" % real_hook)
        os.chmod(hook, 0o755)
        binary = os.path.join(args.bin, "zembu-desktop")
        env = base_env(home, "/usr/bin:/bin")
        # The daemon lists only the tmux servers of this run: one, with a session of ours.
        tmux_tmpdir = os.path.join(home, "tmux")
        os.makedirs(tmux_tmpdir)
        env["TMUX_TMPDIR"] = tmux_tmpdir
        env.pop("TMUX", None)
        tmux_socket = os.path.join(tmux_tmpdir, "tmux-%d" % os.getuid(), "default")
        os.makedirs(os.path.dirname(tmux_socket), mode=0o700)
        subprocess.run(["tmux", "-f", "/dev/null", "-S", tmux_socket, "new-session", "-d", "-s", "e2e-work",
                        "sleep 600"], env=env, check=True)
        # A window saved on a monitor that is gone, far too large.
        data = os.path.join(home, ".local/share/dev.zembu.desktop")
        os.makedirs(data)
        with open(os.path.join(data, ".window-state.json"), "w") as f:
            json.dump({"main": {"width": 100000, "height": 100000, "x": 5000, "y": 5000,
                                "maximized": False, "fullscreen": False}}, f)

        # 1. The shell finds and starts the daemon; closing the window stops it.
        shell = start_shell(binary, env)
        wait_for("the daemon start", lambda: any(l.startswith("started zembu-hook serve as pid ")
                                                 for l in read_log(home)))
        pid = int([l for l in read_log(home) if l.startswith("started zembu-hook serve as pid ")][0].split()[-1])
        wait_for("the window", window_viewable)
        # It opens on the one 1400x900 screen, no larger than it.
        x, y, width, height = wait_for("the window geometry", window_geometry)
        if not (x >= 0 and y >= 0 and width >= 600 and height >= 400 and x + width <= SCREEN[0] and
                y + height <= SCREEN[1]):
            fail("the window is at %d,%d sized %dx%d, not on the %dx%d screen" % ((x, y, width, height) + SCREEN))
        wait_for("the embedded server", lambda: any(l.startswith("embedded web app listening at ")
                                                    for l in read_log(home)))
        bridge = wait_for("the bridge", lambda: child_named(shell.pid, "zembu-desktop-bridge"))
        # The page reaches the daemon through the embedded server.
        expect_sessions(home, "e2e-work")
        wait_for("the close request", lambda: subprocess.run([args.send_wm_delete, "Zembu"]).returncode == 0)
        shell.wait(timeout=60)
        if alive(pid):
            fail("the daemon started by the shell outlived it")
        if alive(bridge):
            fail("the bridge outlived the shell")
        if port_in_use(DAEMON_PORT):
            fail("the daemon port is still held")

        # 2. A daemon already running is used and left running.
        daemon = subprocess.Popen([real_hook, "serve"], env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            wait_for("the outside daemon", lambda: port_in_use(DAEMON_PORT))
            before = len(read_log(home))
            shell = start_shell(binary, env)
            wait_for("the second boot", lambda: sum(l.startswith("embedded web app listening at ")
                                                    for l in read_log(home)) == 2)
            if any(l.startswith("zembu found at") for l in read_log(home)[before:]):
                fail("the shell looked for a daemon although one was running")
            wait_for("the window", window_viewable)
            expect_sessions(home, "e2e-work")

            # A second launch hands over to the first and starts nothing.
            lines = len(read_log(home))
            second = start_shell(binary, env)
            if second.wait(timeout=60) != 0:
                fail("the second launch failed")
            if len(read_log(home)) != lines or shell.poll() is not None:
                fail("the second launch started a boot of its own")

            shell.send_signal(signal.SIGTERM)
            shell.wait(timeout=60)
            if daemon.poll() is not None:
                fail("the shell stopped a daemon it did not start")
        finally:
            daemon.terminate()
            if daemon.wait(timeout=30) != 0:
                fail("the outside daemon did not end cleanly on SIGTERM")
    finally:
        if tmux_socket:
            subprocess.run(["tmux", "-S", tmux_socket, "kill-server"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        shutil.rmtree(home, ignore_errors=True)


def scenario_url_override(args):
    """--url: the window shows that address, trusts it, and starts nothing."""
    def page(handler):
        return 200, "text/html", b"<!doctype html><title>override</title><h1>override page</h1>"

    server, override = loopback_site(page)
    home = tempfile.mkdtemp(prefix="zembu-e2e-home-")
    try:
        binary = os.path.join(args.bin, "zembu-desktop")
        driver = Driver(base_env(home, "/usr/bin:/bin"))
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": binary, "args": ["--automation", "--url", override]}}}}
        driver.session = driver.call("POST", "/session", caps)["sessionId"]
        wait_for("the override page", lambda: driver.url() == override)
        wait_for("the window to be shown", window_viewable)
        desktop = wait_for("the desktop process", lambda: find_desktop(binary))
        if child_named(desktop, "zembu-desktop-bridge"):
            fail("a bridge was started despite the override")
        if any("listening at" in l for l in read_log(home)):
            fail("services were started despite the override: %r" % read_log(home))
        answer = ipc_retry(driver)
        if answer != {"ok": None}:
            fail("the override page is not trusted: %r" % (answer,))
        # From there, a page on another loopback port is shown but not trusted.
        other, elsewhere = loopback_site(page)
        try:
            driver.run("location.href = arguments[0];", elsewhere)
            wait_for("the other page", lambda: driver.url() == elsewhere)
            answer = driver.run_async("const done = arguments[arguments.length - 1];"
                                      "window.__ZEMBU_IPC__.invoke('reveal_path', {path: '/'}).then("
                                      "(v) => done({ok: v}), (e) => done({error: String(e)}));")
            if answer != {"error": "Untrusted reveal request"}:
                fail("a page beyond the override answered %r" % (answer,))
        finally:
            other.shutdown()
        os.kill(desktop, signal.SIGTERM)
        wait_for("the shell to exit", lambda: not alive(desktop))
        driver.close()
    finally:
        server.shutdown()
        shutil.rmtree(home, ignore_errors=True)


def scenario_headless(args):
    """No display: the boot runs without a window and names the address to open."""
    skip_unless_daemon_port_free()
    home = tempfile.mkdtemp(prefix="zembu-e2e-home-")
    try:
        env = base_env(home, "/usr/bin:/bin")
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        env["BUILD_DIR"] = os.path.dirname(args.bin)
        shell = subprocess.Popen([args.run_script], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = shell.stdout.readline().strip()
        # `make run` puts the built daemon on PATH; the shell relays what it prints.
        while line.startswith("[zembu-hook] "):
            line = shell.stdout.readline().strip()
        prefix, suffix = "Open http://127.0.0.1:", "/ in a browser"
        if not (line.startswith(prefix) and line.endswith(suffix)):
            fail("unexpected first line %r" % line)
        url = line[len("Open "):-len(" in a browser")]
        with urllib.request.urlopen(url, timeout=30) as r:
            if r.status != 200 or b"<html" not in r.read().lower():
                fail("the embedded server did not serve the web client")
        bridge = wait_for("the bridge", lambda: child_named(shell.pid, "zembu-desktop-bridge"))
        shell.send_signal(signal.SIGINT)
        if shell.wait(timeout=60) != 0:
            fail("Ctrl-C did not end the program cleanly")
        if alive(bridge):
            fail("the bridge outlived the program")
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("scenario", choices=["remote-only", "bridge-fails", "daemon-lifecycle", "headless", "url-override"])
    p.add_argument("--bin", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--standins", required=True)
    p.add_argument("--send-wm-delete", required=True)
    p.add_argument("--run-script", default="")
    args = p.parse_args()
    {"remote-only": scenario_remote_only, "bridge-fails": scenario_bridge_fails,
     "daemon-lifecycle": scenario_daemon_lifecycle, "headless": scenario_headless,
     "url-override": scenario_url_override}[args.scenario](args)
    print("PASS", flush=True)


if __name__ == "__main__":
    watch_sanitizer_reports(main)
