#!/usr/bin/python3
"""The desktop updater in the real window, under Xvfb with a private D-Bus
session.

Run inside `xvfb-run -a dbus-run-session -- update_e2e.py SCENARIO ...`.
The program built with the test update key runs from a program folder the
test makes, reads a release feed the test serves on loopback and is driven
through WebKitWebDriver. Its effects are read from the page's events, the
shell log, /proc and the bus. Exit 77 means skipped.

  install   a release downloads (progress and staged events), then
            restart_to_update swaps the folders and the same process runs
            the new program, which shows a window again and ends cleanly
  refused   a tampered package, one signed with another key, an older
            release, a folder holding a file that is not ours and a package
            with no program are refused; the program and its folder stay as
            they were, and the page says why
  user-install
            the user install as it ships: packaging's archive of this build
            (with the test-key program) installed by zembu-install-user in a
            home of its own, run from its launcher link; the feed offers a
            tampered archive, then a well-signed one with an entry that
            leaves the folder, both refused, then make-user-archive's own
            signed archive and feed entry with the version bumped: it
            downloads with progress, the same process restarts into it, and
            the files beside the program folder are as they were
  system    a copy whose folder a system package manages: the updater
            stays away from the feed and the page says that the package
            manager updates it, in place of the release check's offer
"""
import argparse
import ctypes
import hashlib
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import re
import tarfile
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_e2e import (Driver, alive, base_env, child_named, children, fail, feed, read_log,  # noqa: E402
                         screenshot, skip_unless_daemon_port_free, wait_for,
                         watch_sanitizer_reports, window_viewable)

FEED_PATH = "/desktop/update.json"
# Inside share/: the updater refuses a folder holding names that are not ours.
MARKER = os.path.join("share", "UPDATED-TO")
BUS_NAME = "dev.zembu.desktop"
# The package trickles out over about this long, so that the page sees
# progress between its first and its last byte.
TRICKLE_SECONDS = 2.0
TRICKLE_STEPS = 20


def expect(what, got, want):
    if got != want:
        fail("%s: got %r, want %r" % (what, got, want))


def become_subreaper():
    """The program runs as WebKitWebDriver's child; once the driver is gone
    it becomes ours, so that the test can read how it ended."""
    PR_SET_CHILD_SUBREAPER = 36
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        fail("prctl(PR_SET_CHILD_SUBREAPER): errno %d" % ctypes.get_errno())


def key_id(pub_path):
    """The key id a minisign public key file names in its first line."""
    with open(pub_path) as f:
        return f.readline().split()[-1]


class ReleaseServer(http.server.ThreadingHTTPServer):
    """The release feed and its packages on loopback.

    The feed's first answer waits for `open_feed()`: the background refresh
    starts when the window is built, before the test can listen in the page.
    Once `after_install()` is true the feed has nothing new, as for the
    program that an update just started.
    """

    def __init__(self, after_install):
        self.gate = threading.Event()
        self.lock = threading.Lock()
        self.release = None
        self.packages = {}
        self.holds = {}
        self.requests = []
        self.after_install = after_install
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                with server.lock:
                    server.requests.append(self.path)
                if self.path == FEED_PATH:
                    server.gate.wait(60)
                    with server.lock:
                        release = None if server.after_install() else server.release
                    if release is None:
                        self.send_response(204)
                        self.end_headers()
                        return
                    self.send_bytes(json.dumps(release).encode(), "application/json")
                    return
                with server.lock:
                    body = server.packages.get(self.path)
                if body is None:
                    self.send_bytes(b"missing", "text/plain", 404)
                    return
                with server.lock:
                    hold = server.holds.get(self.path)
                self.send_bytes(body, "application/gzip", trickle=True, hold=hold)

            def send_bytes(self, body, kind, status=200, trickle=False, hold=None):
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                step = max(1, -(-len(body) // TRICKLE_STEPS)) if trickle else len(body)
                try:
                    for start in range(0, len(body), step):
                        self.wfile.write(body[start:start + step])
                        self.wfile.flush()
                        if hold and start + 2 * step >= len(body):
                            hold.wait(60)  # the last piece waits for the test
                        if trickle and start + step < len(body):
                            time.sleep(TRICKLE_SECONDS / TRICKLE_STEPS)
                except (BrokenPipeError, ConnectionResetError):
                    pass

            def log_message(self, *a):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()
        self.base = "http://127.0.0.1:%d" % self.server_address[1]

    def hold_end(self, path):
        """The package at `path` stops before its last piece until the
        answer's event is set."""
        with self.lock:
            self.holds[path] = threading.Event()
            return self.holds[path]

    def publish_feed(self, release, path, package):
        """Serves `release` (a feed entry as make-user-archive writes it) and
        its package at `path`."""
        with self.lock:
            self.packages[path] = package
            self.release = release

    def publish(self, version, package, signature):
        path = "/pkg/zembu-desktop-%s.tar.gz" % version
        with self.lock:
            self.packages[path] = package
            self.release = {"version": version, "notes": "end-to-end release", "pub_date": "2024-05-01T12:00:00Z",
                            "platforms": {"linux-x86_64": {"url": self.base + path, "signature": signature}}}

    def open_feed(self):
        self.gate.set()

    def hits(self, prefix):
        with self.lock:
            return sum(p.startswith(prefix) for p in self.requests)


class Machine:
    """A program folder with the test-key program and its bridge, a HOME,
    packages made from a real copy of that folder, and the release server."""

    def __init__(self, args):
        self.args = args
        self.root = tempfile.mkdtemp(prefix="zembu-update-e2e-")
        self.home = os.path.join(self.root, "home")
        self.apps = os.path.join(self.root, "apps")
        self.program_dir = os.path.join(self.apps, "zembu")
        self.binary = os.path.join(self.program_dir, "zembu-desktop")
        os.makedirs(self.home)
        os.makedirs(self.program_dir)
        shutil.copy(os.path.join(args.bin, "zembu-desktop-testkey"), self.binary)
        shutil.copy(os.path.join(args.bin, "zembu-desktop-bridge"),
                    os.path.join(self.program_dir, "zembu-desktop-bridge"))
        self.server = ReleaseServer(lambda: os.path.exists(os.path.join(self.program_dir, MARKER)))
        self.env = base_env(self.home, "/usr/bin:/bin")
        self.env["ZEMBU_UPDATE_ENDPOINT"] = self.server.base + FEED_PATH
        self.driver = None
        self.pid = None

    def cleanup(self):
        # After a failure, nothing of the run may outlive the test.
        if self.driver:
            self.driver.close()
        if self.pid and alive(self.pid):
            os.kill(self.pid, signal.SIGKILL)
        reap_orphans()
        self.server.shutdown()
        shutil.rmtree(self.root, ignore_errors=True)

    def package(self, version, with_program=True):
        """A tar.gz of a copy of the program folder plus a marker naming `version`."""
        staging = os.path.join(self.root, "release-" + version)
        os.makedirs(staging)
        if with_program:
            for name in ("zembu-desktop", "zembu-desktop-bridge"):
                shutil.copy2(os.path.join(self.program_dir, name), os.path.join(staging, name))
        os.makedirs(os.path.dirname(os.path.join(staging, MARKER)))
        with open(os.path.join(staging, MARKER), "w") as f:
            f.write(version + "\n")
        out = staging + ".tar.gz"
        subprocess.run(["tar", "-czf", out, "-C", staging, "."], check=True)
        shutil.rmtree(staging)
        with open(out, "rb") as f:
            return f.read(), out

    def sign(self, path, key):
        got = subprocess.run([self.args.sign_tool, "sign", key, path], capture_output=True, text=True)
        if got.returncode != 0:
            fail("signing %s: %s" % (path, got.stderr))
        return got.stdout.strip()

    def start(self):
        self.driver = Driver(self.env)
        self.driver.start(getattr(self, "launcher", self.binary))
        wait_for("the embedded page", lambda: (u := self.driver.url()) and u.startswith("http://127.0.0.1:") and u)
        wait_for("the page to render", lambda: self.driver.run("return document.readyState") == "complete")
        # The window's own pid: the one that owns the application's name.
        self.pid = wait_for("the application's bus name", bus_owner)
        if os.path.realpath("/proc/%d/exe" % self.pid) != os.path.realpath(self.binary):
            fail("the bus name belongs to %s" % os.path.realpath("/proc/%d/exe" % self.pid))
        self.bridge = wait_for("the bridge", lambda: child_named(self.pid, "zembu-desktop-bridge"))
        # Listen before the feed answers, so no event of the refresh is missed.
        self.driver.run("window.__updateEvents = [];"
                        "for (const name of ['zembu:update-progress', 'zembu:update-staged', 'zembu:update-refused'])"
                        "  window.addEventListener(name, (e) => window.__updateEvents.push({name, detail: e.detail}));")
        self.server.open_feed()

    def events(self):
        return self.driver.run("return window.__updateEvents")

    def restart_to_update(self):
        """Calls restart_to_update; its answer, if it gives one, lands in window.__restartAnswer."""
        self.driver.run("window.__restartAnswer = null;"
                        "window.__ZEMBU_IPC__.invoke('restart_to_update', {}).then("
                        "(v) => { window.__restartAnswer = {ok: v === undefined ? null : v}; },"
                        "(e) => { window.__restartAnswer = {error: String(e)}; });")

    def restart_answer(self):
        return wait_for("the restart_to_update answer", lambda: self.driver.run("return window.__restartAnswer"),
                        limit=90)

    def log(self):
        return read_log(self.home)

    def notice(self):
        """What the page's update notice shows: its state and its text."""
        return self.driver.run("const e = document.getElementById('update-notice');"
                               "return e && !e.hidden ? [e.dataset.state, e.textContent] : null")

    def version(self):
        return self.driver.run("return window.__ZEMBU_DESKTOP__.version")

    def folder(self):
        """What the program folder and its parent hold, down to inodes and contents."""
        state = {"apps": sorted(os.listdir(self.apps))}
        for name in sorted(os.listdir(self.program_dir)):
            path = os.path.join(self.program_dir, name)
            st = os.lstat(path)
            with open(path, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            state[name] = (st.st_ino, st.st_mode, st.st_size, digest)
        return state

    def end(self):
        """Ends WebKitWebDriver, then the program with SIGTERM; it must end
        with status 0 and leave no process behind."""
        pid = self.pid
        self.driver.close()
        self.driver = None
        wait_for("the program to become the test's child", lambda: parent_of(pid) == os.getpid())
        bridge = child_named(pid, "zembu-desktop-bridge")
        if not bridge:
            fail("the program has no bridge before it is stopped")
        os.kill(pid, signal.SIGTERM)
        status = wait_for_exit(pid)
        if os.WIFSIGNALED(status):
            fail("the program was killed by signal %d" % os.WTERMSIG(status))
        expect("the program's exit status", os.WEXITSTATUS(status), 0)
        # Anything it left running is now the test's child.
        time.sleep(0.5)
        reap_orphans()
        left = [(c, cmdline_text(c)) for c in children(os.getpid())]
        if left or alive(bridge):
            fail("the program left processes behind: %r (bridge %d alive: %r)" % (left, bridge, alive(bridge)))
        if bus_owner():
            fail("the bus name is still owned after the program ended")


def parent_of(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
        return int(stat[stat.rfind(")") + 2:].split()[1])
    except OSError:
        return None


def cmdline_text(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


def wait_for_exit(pid, limit=60.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        got, status = os.waitpid(pid, os.WNOHANG)
        if got == pid:
            return status
        time.sleep(0.1)
    fail("the program did not end within %.0f s of SIGTERM" % limit)


def reap_orphans():
    while True:
        try:
            got, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if got == 0:
            return


def bus_owner():
    """The pid owning dev.zembu.desktop on the session bus, or None."""
    got = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                          "--object-path", "/org/freedesktop/DBus", "--method",
                          "org.freedesktop.DBus.GetConnectionUnixProcessID", BUS_NAME],
                         capture_output=True, text=True)
    if got.returncode != 0:
        return None
    # "(uint32 1234,)"
    return int(got.stdout.strip().strip("(),").split()[-1])


def check_progress(events, version, size):
    progress = [e["detail"] for e in events if e["name"] == "zembu:update-progress"]
    if not progress:
        fail("the page heard no progress: %r" % events)
    for p in progress:
        expect("the version in a progress event", p["version"], version)
    received = [p["received"] for p in progress]
    if received != sorted(received):
        fail("progress went backwards: %r" % received)
    expect("the last progress event", progress[-1], {"version": version, "received": size, "total": size})
    if not any(0 < p["received"] < size and p["total"] == size for p in progress):
        fail("no progress event between the first and the last byte: %r" % progress)


def scenario_install(args):
    m = Machine(args)
    try:
        version = "2.0.0-e2e"
        package, path = m.package(version)
        m.server.publish(version, package, m.sign(path, args.key))
        m.start()
        before = m.folder()
        old_inode = before["zembu-desktop"][0]

        # 1. The background refresh downloads and stages the release.
        wait_for("the staged event", lambda: any(e["name"] == "zembu:update-staged" for e in m.events()))
        events = m.events()
        expect("the last event", events[-1], {"name": "zembu:update-staged", "detail": {"version": version}})
        check_progress(events[:-1], version, len(package))
        log = m.log()
        for line in ("downloading desktop update " + version,
                     "desktop update %s downloaded; it installs on restart" % version):
            if line not in log:
                fail("no %r in shell.log: %r" % (line, log))
        expect("package downloads", m.server.hits("/pkg/"), 1)
        expect("the program folder before restart_to_update", m.folder(), before)
        wait_for("the window to be shown", window_viewable)
        time.sleep(0.5)
        screenshot(os.path.join(args.out, "zembu-desktop-update-staged.png"))

        # 2. restart_to_update: the bridge stops, the folders swap and the
        # same process runs the new program.
        pid, old_bridge = m.pid, m.bridge
        m.restart_to_update()
        def runs_new_program():
            try:
                exe = os.stat("/proc/%d/exe" % pid).st_ino
                return exe != old_inode and exe == os.stat(m.binary).st_ino
            except FileNotFoundError:
                return False

        wait_for("the new program in the same process", runs_new_program, limit=90)
        expect("the program's path", os.readlink("/proc/%d/exe" % pid), m.binary)
        with open(os.path.join(m.program_dir, MARKER)) as f:
            expect("the marker of the installed folder", f.read().strip(), version)
        old_dir = m.program_dir + ".old"
        expect("the previous program", os.stat(os.path.join(old_dir, "zembu-desktop")).st_ino, old_inode)
        expect("what the programs' folder holds", sorted(os.listdir(m.apps)), ["zembu", "zembu.old"])
        if alive(old_bridge):
            fail("the previous bridge outlived the update")
        expect("package downloads", m.server.hits("/pkg/"), 1)

        # The new program serves a window again, with a bridge of its own.
        wait_for("the bus name owned by the new program", lambda: bus_owner() == pid, limit=90)
        bridge = wait_for("the new bridge", lambda: child_named(pid, "zembu-desktop-bridge"), limit=90)
        expect("the new bridge's program", os.readlink("/proc/%d/exe" % bridge),
               os.path.join(m.program_dir, "zembu-desktop-bridge"))
        wait_for("the second boot", lambda: sum(l.startswith("embedded web app listening at ") for l in m.log()) == 2,
                 limit=90)
        wait_for("the new window to be shown", window_viewable)
        time.sleep(1.0)
        screenshot(os.path.join(args.out, "zembu-desktop-updated.png"))
        m.bridge = bridge
        # The new program asked the feed too, which had nothing newer.
        wait_for("the new program's feed query", lambda: m.server.hits(FEED_PATH) >= 3)
        time.sleep(0.5)
        expect("package downloads after the restart", m.server.hits("/pkg/"), 1)
        if sum(l.startswith("downloading desktop update") for l in m.log()) != 1:
            fail("the new program downloaded again: %r" % m.log())

        # 3. It ends cleanly on SIGTERM.
        m.end()
    finally:
        m.cleanup()


def scenario_refused(args):
    m = Machine(args)
    try:
        other = os.path.join(m.root, "other-key")
        subprocess.run([args.sign_tool, "keygen", other], check=True, stdout=subprocess.DEVNULL)
        update_key = key_id(args.key[:-len(".key")] + ".pub")

        # A package changed after it was signed.
        tampered, path = m.package("2.0.1")
        signature = m.sign(path, args.key)
        tampered = bytearray(tampered)
        tampered[len(tampered) // 2] ^= 0x01
        m.server.publish("2.0.1", bytes(tampered), signature)
        tampered_error = "desktop update download failed: the package's signature does not match its contents"

        m.start()
        before = m.folder()
        pid, bridge = m.pid, m.bridge

        # The background refresh refuses it: progress, but nothing staged.
        wait_for("the refusal in shell.log", lambda: tampered_error in m.log())
        # The last progress event goes out before the check that fails; it
        # may reach the page just after the log line is written.
        events = wait_for("the last progress event", lambda: (e := m.events()) and
                          e[-1]["detail"].get("received") == len(tampered) and e)
        if any(e["name"] == "zembu:update-staged" for e in events):
            fail("a tampered package was staged: %r" % events)
        check_progress(events, "2.0.1", len(tampered))

        def refused(what, want):
            logged = m.log().count(want)
            m.restart_to_update()
            expect(what + ": the answer", m.restart_answer(), {"error": want})
            if m.log().count(want) != logged + 1:
                fail("%s: %r is not in shell.log once more: %r" % (what, want, m.log()))
            expect(what + ": the program folder", m.folder(), before)
            if not alive(pid) or not alive(bridge) or child_named(pid, "zembu-desktop-bridge") != bridge:
                fail("%s: the program or its bridge did not keep running" % what)
            expect(what + ": the bus name's owner", bus_owner(), pid)
            expect(what + ": the page", m.driver.run("return document.readyState"), "complete")

        refused("tampered", tampered_error)

        # Signed with a key that is not the program's.
        package, path = m.package("2.0.2")
        m.server.publish("2.0.2", package, m.sign(path, other + ".key"))
        refused("another key", "desktop update download failed: the package was signed with key %s, not with the "
                "update key %s" % (key_id(other + ".pub"), update_key))

        # A real release, well signed, but older than this copy: a feed
        # taking the copy back is refused before anything downloads.
        package, path = m.package("0.0.9")
        m.server.publish("0.0.9", package, m.sign(path, args.key))
        reason = "the feed offers 0.0.9, older than this copy's %s; not installed" % m.version()
        refused("older", "desktop update refused: " + reason)
        expect("older: downloads", m.server.hits("/pkg/zembu-desktop-0.0.9"), 0)
        expect("older: the page's notice", wait_for("the notice", lambda: (n := m.notice()) and n[0] == "refused" and n),
               ["refused", reason[0].upper() + reason[1:] + "."])
        expect("older: the event", m.events()[-1],
               {"name": "zembu:update-refused", "detail": {"kind": "not-newer", "reason": reason}})

        # A file that is not ours in the program folder: the swap would
        # carry it away.
        package, path = m.package("2.0.4")
        m.server.publish("2.0.4", package, m.sign(path, args.key))
        planted = os.path.join(m.program_dir, "other-tool")
        with open(planted, "w") as f:
            f.write("the user's\n")
        reason = ("the program folder %s also holds files that are not Zembu's (other-tool); install Zembu in a "
                  "folder of its own to update it" % m.program_dir)
        m.restart_to_update()
        expect("foreign file: the answer", m.restart_answer(), {"error": "desktop updater unavailable: " + reason})
        expect("foreign file: the page's notice",
               wait_for("the notice", lambda: (n := m.notice()) and n[1].startswith("The program folder") and n),
               ["refused", reason[0].upper() + reason[1:] + "."])
        expect("foreign file: downloads", m.server.hits("/pkg/zembu-desktop-2.0.4"), 0)
        with open(planted) as f:
            expect("foreign file: the user's file", f.read(), "the user's\n")
        os.unlink(planted)
        expect("foreign file: the program folder", m.folder(), before)
        if not alive(pid) or child_named(pid, "zembu-desktop-bridge") != bridge:
            fail("foreign file: the program or its bridge did not keep running")

        # Well signed, but with no program in it: staged, then refused when
        # it installs, before anything is stopped.
        package, path = m.package("2.0.3", with_program=False)
        m.server.publish("2.0.3", package, m.sign(path, args.key))
        refused("no program", "desktop update failed: the package holds no executable zembu-desktop")
        if "desktop update 2.0.3 downloaded; it installs on restart" not in m.log():
            fail("the package with no program was not staged first: %r" % m.log())
        # The page's own button: the failure is shown in its notice.
        wait_for("the restart button", lambda: m.driver.run("return !!document.getElementById('restart-to-update')"))
        m.driver.run("document.getElementById('restart-to-update').click()")
        expect("the page's notice after its button", wait_for("the failure in the notice", lambda: (n := m.notice())
                                                             and n[0] == "failed" and n),
               ["failed", "Desktop update failed: the package holds no executable zembu-desktop."])
        expect("after the button: the program folder", m.folder(), before)
        wait_for("the window to be shown", window_viewable)
        screenshot(os.path.join(args.out, "zembu-desktop-update-refused.png"))

        m.end()
    finally:
        m.cleanup()


def scenario_system(args):
    m = Machine(args)
    try:
        with open(os.path.join(m.program_dir, ".managed-by-package"), "w"):
            pass
        package, path = m.package("2.0.0")
        m.server.publish("2.0.0", package, m.sign(path, args.key))
        m.start()
        reason = ("this copy of Zembu (%s) came with a system package; the package manager updates it"
                  % m.program_dir)
        want = ["system-package", reason[0].upper() + reason[1:] + "."]
        # The release check's offer (the manifest feed has 9.9.9-e2e) may land
        # before or after the updater's word; the updater's stays.
        wait_for("the page's release check", lambda: "/desktop/latest/manifest.json" in feed().requests)
        expect("the page's notice", wait_for("the notice", lambda: (n := m.notice()) and n[0] == want[0] and n), want)
        if "desktop updater unavailable: " + reason not in m.log():
            fail("no system-package line in shell.log: %r" % m.log())
        m.restart_to_update()
        expect("restart_to_update", m.restart_answer(), {"error": "desktop updater unavailable: " + reason})
        expect("the notice after restart_to_update", m.notice(), want)
        expect("feed queries", m.server.hits(FEED_PATH), 0)
        wait_for("the window to be shown", window_viewable)
        screenshot(os.path.join(args.out, "zembu-desktop-update-system.png"))
        m.end()
    finally:
        m.cleanup()


class UserInstall(Machine):
    """Zembu installed by zembu-install-user from packaging's archive of this
    build, in a home of its own: ~/.local/share/zembu, launched through
    ~/.local/bin/zembu-desktop."""

    def __init__(self, args):
        self.args = args
        self.root = tempfile.mkdtemp(prefix="zembu-user-update-e2e-")
        self.home = os.path.join(self.root, "home")
        self.apps = os.path.join(self.home, ".local", "share")
        self.program_dir = os.path.join(self.apps, "zembu")
        self.binary = os.path.join(self.program_dir, "zembu-desktop")
        self.launcher = os.path.join(self.home, ".local", "bin", "zembu-desktop")
        os.makedirs(self.home)
        self.driver = None
        self.pid = None
        self.server = ReleaseServer(lambda: os.path.exists(os.path.join(self.program_dir, MARKER)))
        # The archive's program is the one built with the test key, which
        # the packages sign with; the rest is the build as it ships.
        self.stage = os.path.join(self.root, "stage")
        run([os.path.join(args.packaging, "stage-app"), args.build, self.stage])
        program = os.path.join(self.stage, "app", "zembu-desktop")
        shutil.copy(os.path.join(args.bin, "zembu-desktop-testkey"), program)
        run(["strip", "--strip-unneeded", program])
        self.archive = self.user_archive("installed")
        run([os.path.join(self.root, "installed", "zembu-install-user"), self.archive], env=self.install_env())
        self.env = base_env(self.home, "/usr/bin:/bin")
        self.env["ZEMBU_UPDATE_ENDPOINT"] = self.server.base + FEED_PATH

    def install_env(self):
        return {"HOME": self.home, "PATH": "/usr/bin:/bin"}

    def user_archive(self, name, url=None):
        """make-user-archive's archive of the stage, signed with the test key
        when `url` names where the feed entry points."""
        out = os.path.join(self.root, name)
        cmd = [os.path.join(self.args.packaging, "make-user-archive"), self.stage, out]
        env = dict(os.environ, ZEMBU_FAST_COMPRESSION="1", ZEMBU_UPDATE_SIGN=self.args.sign_tool)
        if url:
            cmd.append(self.args.key)
            env["ZEMBU_PACKAGE_URL"] = url
        return run(cmd, env=env).strip()

    def listing(self):
        """What ~/.local/share holds beside the program folder, down to inodes
        and contents, and where the launcher links point."""
        state = {"share": sorted(os.listdir(self.apps)),
                 "links": {n: os.readlink(os.path.join(self.home, ".local", "bin", n))
                           for n in sorted(os.listdir(os.path.join(self.home, ".local", "bin")))}}
        for d, dirs, files in os.walk(self.apps):
            # The program's own data folders (its settings and log, WebKit's
            # storage) change as it runs.
            skipped = (self.program_dir, self.program_dir + ".old", os.path.join(self.apps, "dev.zembu.desktop"),
                       os.path.join(self.apps, "zembu-desktop"))
            dirs[:] = [x for x in dirs if os.path.join(d, x) not in skipped]
            for n in files:
                path = os.path.join(d, n)
                st = os.lstat(path)
                if os.path.islink(path):
                    state[path] = ("link", os.readlink(path))
                else:
                    with open(path, "rb") as f:
                        state[path] = (st.st_ino, st.st_mode, hashlib.sha256(f.read()).hexdigest())
        return state

    def program_files(self):
        out = {}
        for d, _, files in os.walk(self.program_dir):
            for n in files:
                with open(os.path.join(d, n), "rb") as f:
                    out[os.path.relpath(os.path.join(d, n), self.program_dir)] = hashlib.sha256(f.read()).hexdigest()
        return out


def run(cmd, env=None):
    got = subprocess.run(cmd, capture_output=True, text=True, env=env, stdin=subprocess.DEVNULL, timeout=240)
    if got.returncode != 0:
        fail("%s: status %d\n%s%s" % (" ".join(cmd), got.returncode, got.stdout, got.stderr))
    return got.stdout


def bumped(version, by):
    """`version` with its patch number raised by `by`, as a newer release would be."""
    m = re.fullmatch(r"(\d+)\.(\d+)\.(\d+)", version)
    if not m:
        fail("the build's version %r is not plain major.minor.patch" % version)
    return "%s.%s.%d" % (m.group(1), m.group(2), int(m.group(3)) + by)


def scenario_user_install(args):
    m = UserInstall(args)
    try:
        running = run([m.launcher, "--version"]).split()[1]
        # The user's files beside the program folder, which no update may touch.
        with open(os.path.join(m.apps, "notes.txt"), "w") as f:
            f.write("the user's own\n")

        # The update: the same stage with a marker, through make-user-archive
        # with its signature and feed entry; only the entry's version is bumped.
        new_version = bumped(running, 3)
        marker = os.path.join(m.stage, MARKER)
        with open(marker, "w") as f:
            f.write(new_version + "\n")
        good_path = "/pkg/good.tar.gz"
        good_archive = m.user_archive("update", m.server.base + good_path)
        with open(good_archive + ".feed.json") as f:
            good_feed = json.load(f)
        expect("the feed entry's version", good_feed["version"], running)
        good_feed["version"] = new_version
        with open(good_archive, "rb") as f:
            good = f.read()

        # First offer: that archive changed after it was signed.
        tampered = bytearray(good)
        tampered[len(tampered) // 2] ^= 0x01
        release = json.loads(json.dumps(good_feed))
        release["version"] = bumped(running, 1)
        release["platforms"]["linux-x86_64"]["url"] = m.server.base + "/pkg/tampered.tar.gz"
        m.server.publish_feed(release, "/pkg/tampered.tar.gz", bytes(tampered))

        m.start()
        before, programs_before = m.listing(), m.program_files()
        old_inode = os.stat(m.binary).st_ino
        tampered_error = "desktop update download failed: the package's signature does not match its contents"
        wait_for("the refusal of the tampered archive", lambda: tampered_error in m.log())

        # Second: well signed, but one entry leaves the folder.
        escaping = os.path.join(m.root, "escaping.tar.gz")
        with tarfile.open(escaping, "w:gz") as tar:
            for name in ("zembu-desktop", "zembu-desktop-bridge", "zembu-hook"):
                tar.add(os.path.join(m.program_dir, name), arcname=name)
            data = b"escaped\n"
            info = tarfile.TarInfo("../escaped.txt")
            info.size = len(data)
            tar.addfile(info, __import__("io").BytesIO(data))
        with open(escaping, "rb") as f:
            escaping_bytes = f.read()
        release = json.loads(json.dumps(good_feed))
        release["version"] = bumped(running, 2)
        release["platforms"]["linux-x86_64"].update(url=m.server.base + "/pkg/escaping.tar.gz",
                                                    signature=m.sign(escaping, args.key))
        m.server.publish_feed(release, "/pkg/escaping.tar.gz", escaping_bytes)
        m.restart_to_update()
        expect("the escaping archive", m.restart_answer(),
               {"error": 'desktop update failed: the package has an entry outside its folder: "../escaped.txt"'})
        for path in (os.path.join(m.apps, "escaped.txt"), os.path.join(m.home, ".local", "escaped.txt")):
            if os.path.exists(path):
                fail("an entry left the folder: %s" % path)
        expect("after the refusals: beside the program folder", m.listing(), before)
        expect("after the refusals: the program folder", m.program_files(), programs_before)
        expect("after the refusals: the program", os.stat(m.binary).st_ino, old_inode)

        # Third: the good archive, as make-user-archive signed it. Its last
        # piece waits until the page has shown the download's progress.
        m.server.publish_feed(good_feed, good_path, good)
        rest = m.server.hold_end(good_path)
        pid, old_bridge = m.pid, m.bridge
        m.driver.run("window.__updateEvents = [];")
        m.restart_to_update()
        try:
            shown = wait_for("the download's progress in the page", lambda: (n := m.notice()) and
                             n[0] == "downloading" and re.fullmatch(r"Downloading Zembu %s… [1-9]\d?%%"
                                                                    % re.escape(new_version), n[1]) and n)
        finally:
            rest.set()
        progress = [e["detail"] for e in m.events() if e["name"] == "zembu:update-progress"]
        if not any(p["version"] == new_version and 0 < p["received"] < len(good) and p["total"] == len(good)
                   for p in progress):
            fail("no progress between the first and the last byte: %r (the page showed %r)" % (progress, shown))

        def runs_new_program():
            try:
                exe = os.stat("/proc/%d/exe" % pid).st_ino
                return exe != old_inode and exe == os.stat(m.binary).st_ino
            except FileNotFoundError:
                return False

        wait_for("the new program in the same process", runs_new_program, limit=90)
        with open(os.path.join(m.program_dir, MARKER)) as f:
            expect("the installed archive's marker", f.read().strip(), new_version)
        if alive(old_bridge):
            fail("the previous bridge outlived the update")
        expect("downloads of the good archive", m.server.hits(good_path), 1)
        log = m.log()
        for line in ("downloading desktop update " + new_version,
                     "desktop update %s downloaded; it installs on restart" % new_version):
            if line not in log:
                fail("no %r in shell.log: %r" % (line, log))

        # Beside the program folder: only the previous folder is new.
        after = m.listing()
        want = dict(before, share=sorted(before["share"] + ["zembu.old"]))
        expect("beside the program folder after the update", after, want)
        expect("the launcher link", os.path.realpath(m.launcher), os.path.realpath(m.binary))
        files = m.program_files()
        expect("the new program folder", sorted(files), sorted(list(programs_before) + [MARKER]))

        # The new program shows its window, and its page starts afresh.
        wait_for("the bus name owned by the new program", lambda: bus_owner() == pid, limit=90)
        m.bridge = wait_for("the new bridge", lambda: child_named(pid, "zembu-desktop-bridge"), limit=90)
        wait_for("the second boot", lambda: sum(l.startswith("embedded web app listening at ") for l in m.log()) == 2,
                 limit=90)
        wait_for("the new window to be shown", window_viewable)
        time.sleep(1.0)
        screenshot(os.path.join(args.out, "zembu-desktop-user-install-updated.png"))
        m.end()
    finally:
        m.cleanup()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("scenario", choices=["install", "refused", "system", "user-install"])
    p.add_argument("--bin", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--sign-tool", required=True)
    p.add_argument("--key", required=True, help="the test key's secret half (<prefix>.key)")
    p.add_argument("--build", help="the build folder (user-install)")
    p.add_argument("--packaging", help="the packaging scripts (user-install)")
    args = p.parse_args()
    skip_unless_daemon_port_free()
    become_subreaper()
    {"install": scenario_install, "refused": scenario_refused, "system": scenario_system,
     "user-install": scenario_user_install}[args.scenario](args)
    print("PASS", flush=True)


if __name__ == "__main__":
    watch_sanitizer_reports(main)
