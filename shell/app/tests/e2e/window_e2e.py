#!/usr/bin/python3
"""The page's native commands in the real window, under Xvfb with a window
manager (openbox) and a private D-Bus session.

Run inside `xvfb-run -a dbus-run-session -- window_e2e.py SCENARIO ...`.
Commands are called through the real IPC from the page (WebKitWebDriver);
their effects are read from X (xprop, xwininfo), the files the shell keeps,
a stand-in file manager on the private bus and a stand-in browser that
records what it was asked to open. Exit 77 means skipped.
"""
import argparse
import base64
import getpass
import glob
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_e2e import (Driver, alive, base_env, fail, find_desktop, loopback_site, screenshot,  # noqa: E402
                         skip_unless_daemon_port_free, wait_for, watch_sanitizer_reports)

DATA = ".local/share/dev.zembu.desktop"


def invoke(driver, name, args=None):
    """Calls a native command from the current frame: {"ok": value} or {"error": text}."""
    return driver.run_async(
        "const done = arguments[arguments.length - 1];"
        "window.__ZEMBU_IPC__.invoke(arguments[0], arguments[1]).then("
        "(v) => done({ok: v === undefined ? null : v}), (e) => done({error: String(e)}));",
        name, {} if args is None else args)


def expect(what, got, want):
    if got != want:
        fail("%s: got %r, want %r" % (what, got, want))


def xprop_state():
    out = subprocess.run(["xprop", "-name", "Zembu", "_NET_WM_STATE"], capture_output=True, text=True).stdout
    return out


def window_id():
    out = subprocess.run(["xdotool", "search", "--name", "^Zembu$"], capture_output=True, text=True).stdout.split()
    return out[0] if out else None


def geometry():
    out = subprocess.run(["xwininfo", "-name", "Zembu"], capture_output=True, text=True).stdout
    fields = dict(line.strip().split(":", 1) for line in out.splitlines() if ":" in line)
    try:
        return int(fields["Width"]), int(fields["Height"])
    except (KeyError, ValueError):
        return None


def position():
    out = subprocess.run(["xwininfo", "-name", "Zembu"], capture_output=True, text=True).stdout
    fields = dict(line.strip().split(":", 1) for line in out.splitlines() if ":" in line)
    try:
        return int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"])
    except (KeyError, ValueError):
        return None


def mouse(*steps):
    subprocess.run(["xdotool"] + [str(s) for s in steps], check=True)


def check_drag_band(d):
    """A press in the title bar's empty middle moves the window; a double click there maximizes it."""
    drv = d.driver
    x, y = wait_for("the window position", position)
    width, _ = geometry()
    # The middle of the row is its spacer: no button, inside the drag area.
    mouse("mousemove", x + width // 2, y + 12)
    mouse("mousedown", "1")
    for step in range(1, 11):
        mouse("mousemove", x + width // 2 + step * 8, y + 12 + step * 6)
        time.sleep(0.05)
    mouse("mouseup", "1")
    moved = wait_for("the window to move", lambda: (p := position()) and p != (x, y) and p)
    if abs(moved[0] - (x + 80)) > 20 or abs(moved[1] - (y + 60)) > 20:
        fail("the window moved from %r to %r, not by (80, 60)" % ((x, y), moved))
    x, y = moved
    mouse("mousemove", x + width // 2, y + 12)
    mouse("click", "--repeat", "2", "--delay", "80", "1")
    wait_for("maximized by a double click on the band", lambda: "_NET_WM_STATE_MAXIMIZED_VERT" in xprop_state())
    expect("restore", invoke(drv, "titlebar_window_action", {"action": "maximize"}), {"ok": None})
    wait_for("restored", lambda: "_NET_WM_STATE_MAXIMIZED_VERT" not in xprop_state())


def keys(*names):
    subprocess.run(["xdotool", "key", "--delay", "80"] + list(names), check=True)


def download(handler, name):
    """A five-byte attachment, chunked; a "broken…" one is torn off by a reset."""
    handler.protocol_version = "HTTP/1.1"
    handler.send_response(200)
    handler.send_header("Content-Type", "application/octet-stream")
    handler.send_header("Content-Disposition", 'attachment; filename="%s"' % name)
    handler.send_header("Transfer-Encoding", "chunked")
    handler.end_headers()
    handler.wfile.write(b"5\r\nhello\r\n")
    handler.wfile.flush()
    handler.close_connection = True
    if name.startswith("broken"):
        time.sleep(0.5)
        handler.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        handler.connection.close()
        return
    handler.wfile.write(b"0\r\n\r\n")
    handler.wfile.flush()


class Page:
    """A site on another loopback port: a foreign origin for the window."""

    def __init__(self):
        def answer(handler):
            if handler.path.startswith("/download/"):
                return download(handler, handler.path.rsplit("/", 1)[1])
            return 200, "text/html", b"<!doctype html><title>foreign</title><p id=foreign>foreign page</p>"

        self.server, self.base = loopback_site(answer)

    def shutdown(self):
        self.server.shutdown()


class Desktop:
    """One user's machine: a HOME with a stand-in browser, a window manager,
    a stand-in file manager, and the program driven through WebKitWebDriver."""

    def __init__(self, args, home):
        self.args = args
        self.home = home
        self.binary = os.path.join(args.bin, "zembu-desktop")
        self.opened = os.path.join(home, "opened.txt")
        self.revealed = os.path.join(home, "revealed.txt")
        bindir = os.path.join(home, "bin")
        os.makedirs(bindir, exist_ok=True)
        browser = os.path.join(bindir, "record-url")
        with open(browser, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n" % self.opened)
        os.chmod(browser, 0o755)
        apps = os.path.join(home, ".local/share/applications")
        os.makedirs(apps, exist_ok=True)
        # Plain http has no handler at all, so handing such a link over fails.
        with open(os.path.join(apps, "zembu-test-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Test browser\nExec=%s %%u\n"
                    "MimeType=x-scheme-handler/https;inode/directory;\n" % browser)
        os.makedirs(os.path.join(home, ".config"), exist_ok=True)
        with open(os.path.join(home, ".config/mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n"
                    "x-scheme-handler/https=zembu-test-browser.desktop\ninode/directory=zembu-test-browser.desktop\n")
        # The system's data without its applications: no browser of the
        # machine's can stand in for ours (or handle plain http).
        system = os.path.join(home, "system-share")
        os.makedirs(system, exist_ok=True)
        for entry in os.listdir("/usr/share"):
            if entry != "applications":
                os.symlink(os.path.join("/usr/share", entry), os.path.join(system, entry))
        self.env = base_env(home, "/usr/bin:/bin")
        self.env["XDG_DATA_DIRS"] = os.path.join(home, ".local/share") + ":" + system
        self.driver = None

    def start(self):
        self.driver = Driver(self.env)
        self.driver.start(self.binary)
        self.url = wait_for("the embedded page",
                            lambda: (u := self.driver.url()) and u.startswith("http://127.0.0.1:") and u)
        wait_for("the page to render", lambda: self.driver.run("return document.readyState") == "complete")
        wait_for("the window", lambda: window_id())
        self.pid = wait_for("the desktop process", lambda: find_desktop(self.binary))

    def stop(self):
        if self.driver:
            self.driver.close()
            self.driver = None

    def opened_urls(self):
        try:
            with open(self.opened) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def settings(self):
        with open(os.path.join(self.home, DATA, "settings.json")) as f:
            return json.load(f)


def start_window_manager(env):
    wm = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for("the window manager", lambda: "window id" in subprocess.run(
        ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True, text=True).stdout)
    return wm


def start_file_manager(args, record):
    fm = subprocess.Popen([args.file_manager, record], stdout=subprocess.PIPE, text=True)
    if fm.stdout.readline().strip() != "ready":
        fail("the stand-in file manager did not start")
    return fm


def check_window_actions(d):
    drv = d.driver
    before = wait_for("the window size", geometry)
    # The title bar row, with its window controls, before any menu exists.
    drv.run("window.__zembuSetTitlebarMenus([]);")
    expect("maximize", invoke(drv, "titlebar_window_action", {"action": "maximize"}), {"ok": None})
    wait_for("the maximized state", lambda: "_NET_WM_STATE_MAXIMIZED_VERT" in xprop_state())
    size = wait_for("the larger window", lambda: (g := geometry()) and g != before and g)
    if size[0] < 1300:
        fail("the maximized window is %r" % (size,))
    # The page hears of it.
    control = ("const b = document.querySelector('#zembu-desktop-titlebar .maximize');"
               "return b && b.getAttribute('aria-label')")
    wait_for("the restore control", lambda: drv.run(control) == "Restore")
    screenshot(os.path.join(d.args.out, "zembu-window-maximized.png"))
    expect("maximize again", invoke(drv, "titlebar_window_action", {"action": "maximize"}), {"ok": None})
    wait_for("the restored size", lambda: geometry() == before)
    wait_for("the maximize control", lambda: drv.run(control) == "Maximize")
    expect("capitalised action", invoke(drv, "titlebar_window_action", {"action": "Maximize"}),
           {"error": "Invalid window action"})
    expect("double click", invoke(drv, "titlebar_double_click"), {"ok": None})
    wait_for("maximized by double click", lambda: "_NET_WM_STATE_MAXIMIZED_VERT" in xprop_state())
    expect("double click again", invoke(drv, "titlebar_double_click"), {"ok": None})
    wait_for("restored by double click", lambda: geometry() == before)
    expect("minimize", invoke(drv, "titlebar_window_action", {"action": "minimize"}), {"ok": None})
    wait_for("the minimized state", lambda: "_NET_WM_STATE_HIDDEN" in xprop_state())
    subprocess.run(["xdotool", "windowactivate", window_id()], check=False)
    wait_for("the window back", lambda: "_NET_WM_STATE_HIDDEN" not in xprop_state())


MENU = {
    "labels": {k: k.capitalize() for k in ["about", "services", "hide", "hideOthers", "showAll", "quit", "edit",
                                            "undo", "redo", "cut", "copy", "paste", "selectAll", "window",
                                            "minimize", "zoom", "fullScreen"]},
    "settings": {"id": "settings", "label": "Settings…", "accelerator": "CmdOrCtrl+,"},
    "sections": [
        {"id": "file", "title": "File", "items": [
            {"id": "newTab", "label": "New Tab", "accelerator": "CmdOrCtrl+T"},
            None,
            {"id": "toggleSidebar", "label": "Toggle Sidebar", "accelerator": "CmdOrCtrl+Shift+B"},
        ]},
        {"id": "view", "title": "View", "items": [
            {"id": "zoomIn", "label": "Zoom In", "accelerator": "not an accelerator"},
        ]},
    ],
}


def popup(drv, index, x=12, y=30):
    """Starts show_app_menu; the answer is collected by settle()."""
    drv.run("window.__menuAnswer = undefined;"
            "window.__ZEMBU_IPC__.invoke('show_app_menu', {index: arguments[0], x: arguments[1], y: arguments[2]})"
            ".then((v) => { window.__menuAnswer = {ok: v}; }, (e) => { window.__menuAnswer = {error: String(e)}; });",
            index, x, y)


def settle(drv):
    return wait_for("the menu answer", lambda: drv.run("return window.__menuAnswer || null"))


PAGE_HOST = "me@127.0.0.1:1"


def check_menus(d):
    drv = d.driver
    # The web client describes its own menus as it starts (a reload brings
    # back the titles that check_window_actions cleared); one of them works.
    drv.run("location.reload()")
    wait_for("the page to load again", lambda: drv.run(
        "return document.readyState === 'complete' && !!document.getElementById('add-host')"))
    titles = wait_for("the page's menus", lambda: drv.run(
        "const m = [...document.querySelectorAll('#zembu-desktop-titlebar .menus button')];"
        "return m.length > 2 ? m.map((b) => b.textContent) : null"))
    expect("the page's menu titles", titles, ["Zembu", "Edit", "Session", "Tabs", "View", "Window"])
    popup(drv, 4)
    time.sleep(1.0)
    keys("Down", "Return")
    expect("page menu answer", settle(drv), {"ok": None})
    wait_for("the command list from the View menu", lambda: drv.run("return !!document.getElementById('palette')"))
    keys("Escape")
    wait_for("the command list to close", lambda: drv.run("return !document.getElementById('palette')"))
    # A host added in the page reaches the settings file (and, after a
    # restart, the page again: see scenario_commands). Port 1 on loopback:
    # the page's probes of it go nowhere else.
    drv.run("const i = document.getElementById('add-host-target'); i.value = arguments[0];"
            "document.getElementById('add-host').requestSubmit();", PAGE_HOST)
    # The page first asks whether the name resolves, so the file may not be there at once.
    wait_for("the host in the settings file",
             lambda: os.path.exists(os.path.join(d.home, DATA, "settings.json"))
             and d.settings().get("zembu.hosts") == json.dumps([PAGE_HOST]))
    # Back to the first page, which the checks after this one expect.
    drv.run("location.href = arguments[0]", d.url)
    wait_for("the first page again", lambda: drv.url() == d.url and drv.run(
        "return document.readyState === 'complete' && !!document.getElementById('add-host')"))
    bad = json.loads(json.dumps(MENU))
    bad["sections"] = bad["sections"] * 3
    expect("five sections", invoke(drv, "set_app_menu", {"spec": {**MENU, "sections": bad["sections"][:5]}}),
           {"error": "Too many menu sections"})
    expect("negative x", invoke(drv, "show_app_menu", {"index": 0, "x": -1, "y": 0}), {"error": "Invalid menu request"})
    drv.run("window.__menuEvents = [];"
            "window.addEventListener('zembu:menu-action', (e) => window.__menuEvents.push(e.detail));")
    expect("set_app_menu", invoke(drv, "set_app_menu", {"spec": MENU}), {"ok": None})
    titles = wait_for("the title bar menus", lambda: drv.run(
        "const m = [...document.querySelectorAll('#zembu-desktop-titlebar .menus button')].map((b) => b.textContent);"
        "return m.includes('File') ? m : null"))
    expect("menu titles", titles, ["Zembu", "Edit", "File", "View", "Window"])

    # File: New Tab, separator, Toggle Sidebar. Two steps down skip the separator.
    popup(drv, 2)
    time.sleep(1.0)
    screenshot(os.path.join(d.args.out, "zembu-menu-open.png"))
    keys("Down", "Down", "Return")
    expect("menu answer", settle(drv), {"ok": None})
    wait_for("the menu event", lambda: drv.run("return window.__menuEvents.length === 1"))
    expect("menu event", drv.run("return window.__menuEvents"), ["toggleSidebar"])

    # Escape closes without a choice.
    popup(drv, 1)
    time.sleep(0.5)
    keys("Escape")
    expect("dismissed menu", settle(drv), {"ok": None})
    expect("no further event", drv.run("return window.__menuEvents"), ["toggleSidebar"])

    # View ends with Full Screen, after a separator.
    for want in (True, False):
        popup(drv, 3)
        time.sleep(0.5)
        keys("Down", "Down", "Return")
        expect("view menu answer", settle(drv), {"ok": None})
        wait_for("full screen %s" % want, lambda: drv.run(
            "return document.documentElement.classList.contains('zembu-fullscreen')") == want)
        wait_for("the window state", lambda: ("_NET_WM_STATE_FULLSCREEN" in xprop_state()) == want)

    expect("past the window menu", invoke(drv, "show_app_menu", {"index": 5, "x": 0, "y": 0}),
           {"error": "Menu unavailable"})


def check_settings_and_fonts(d, font_family):
    drv = d.driver
    tricky = 'quote " backslash \\ line\nbreak </script> \u2028 end'
    for key, value in (("zembu.theme", "dark"), ("zembu.tricky", tricky)):
        expect("persist " + key, invoke(drv, "persist_setting", {"key": key, "value": value}), {"ok": None})
    expect("launch key refused", invoke(drv, "persist_setting", {"key": "zembu.desktop.launch", "value": "x"}),
           {"ok": None})
    stored = d.settings()
    expect("settings file", {k: stored.get(k) for k in ("zembu.theme", "zembu.tricky", "zembu.desktop.launch")},
           {"zembu.theme": "dark", "zembu.tricky": tricky, "zembu.desktop.launch": None})

    font = sorted(glob.glob("/usr/share/fonts/truetype/dejavu/DejaVuSans*.ttf"))[0]
    with open(font, "rb") as f:
        record = json.dumps({"family": font_family, "data": base64.b64encode(f.read()).decode()})
    expect("import font", invoke(drv, "imported_fonts", {"id": "imported-test", "value": record}), {"ok": []})
    expect("bad font id", invoke(drv, "imported_fonts", {"id": "Imported-test", "value": record}),
           {"error": "Invalid font ID"})
    use_font(drv, font_family)


def use_font(drv, family):
    """The page lists the imported fonts, loads ours and can draw with it."""
    ok = drv.run_async(
        "const done = arguments[arguments.length - 1];"
        "window.__ZEMBU_IPC__.invoke('imported_fonts', {}).then(async (list) => {"
        "  const rec = list.map((t) => JSON.parse(t)).find((r) => r.family === arguments[0]);"
        "  if (!rec) return done('not listed: ' + JSON.stringify(list.length));"
        "  const bytes = Uint8Array.from(atob(rec.data), (c) => c.charCodeAt(0));"
        "  const face = new FontFace(rec.family, bytes);"
        "  document.fonts.add(await face.load());"
        "  done(document.fonts.check('16px \"' + rec.family + '\"') ? 'usable' : 'not usable');"
        "}, (e) => done('error ' + e));", family)
    expect("imported font", ok, "usable")


def revealed(d):
    try:
        with open(d.revealed) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def check_downloads(d, foreign):
    """A finished download is shown in its folder; a failed one is not."""
    drv = d.driver
    for name in ("broken-report.txt", "report.txt"):
        drv.run("const a = document.createElement('a'); a.href = arguments[0]; a.id = arguments[1];"
                "a.textContent = arguments[1]; document.body.prepend(a); a.click();",
                foreign.base + "download/" + name, name.replace(".", "-"))
    shown = wait_for("the download to be shown", lambda: [l for l in revealed(d) if l.endswith("/report.txt")])
    path = shown[0].split(" ", 1)[1][len("file://"):]
    with open(path, "rb") as f:
        expect("downloaded bytes", f.read(), b"hello")
    time.sleep(1.0)
    expect("failed download shown", [l for l in revealed(d) if "broken-report" in l], [])
    expect("window after downloads", drv.url(), d.url)


def check_reveal(d):
    drv = d.driver
    item = os.path.join(d.home, "reveal me.txt")
    open(item, "w").close()
    expect("reveal", invoke(drv, "reveal_path", {"path": item}), {"ok": None})
    with open(d.revealed) as f:
        expect("file manager call", f.read().split("\n")[0], "ShowItems file://%s" % item.replace(" ", "%20"))
    os.unlink(item)
    expect("deleted item", invoke(drv, "reveal_path", {"path": item}), {"error": "path doesn't exist"})
    expect("empty path", invoke(drv, "reveal_path", {"path": ""}), {"error": "cannot make an empty path absolute"})
    expect("wrong argument type", "error" in invoke(drv, "reveal_path", {"path": 7}), True)


def check_clipboard_and_update(d):
    """The commands that decline on this platform or in this build say so."""
    drv = d.driver
    expect("clipboard files", invoke(drv, "clipboard_files"), {"ok": None})
    expect("clipboard file", invoke(drv, "clipboard_file", {"changeCount": 1, "index": 0}),
           {"error": "Clipboard files are macOS-only"})
    expect("negative change count", invoke(drv, "clipboard_file", {"changeCount": -1, "index": 0}),
           {"error": "invalid argument `changeCount` of command `clipboard_file`: expected a non-negative integer"})
    # This build carries no update key: the updater says so instead of updating.
    answer = invoke(drv, "restart_to_update")
    if not answer.get("error", "").startswith("desktop updater unavailable: "):
        fail("restart_to_update answered %r" % (answer,))
    expect("setting removed", invoke(drv, "persist_setting", {"key": "zembu.theme", "value": None}), {"ok": None})
    if "zembu.theme" in d.settings():
        fail("a removed setting is still in the file")
    expect("setting back", invoke(drv, "persist_setting", {"key": "zembu.theme", "value": "dark"}), {"ok": None})


def check_quiet_page(d):
    """A page that makes no native call for a while: WebKit lets go of the
    JavaScript context the calls were read in (10 s after the last one), and
    the program must live through that and answer the next call."""
    expect("a call before the quiet", invoke(d.driver, "clipboard_files"), {"ok": None})
    time.sleep(13)
    if not alive(d.pid):
        fail("the program ended while its page made no calls")
    expect("a call after the quiet", invoke(d.driver, "clipboard_files"), {"ok": None})


UNTRUSTED = [
    ("set_app_menu", {"spec": MENU}, {"error": "Untrusted menu request"}),
    ("show_app_menu", {"index": 0, "x": 1, "y": 1}, {"error": "Invalid menu request"}),
    ("reveal_path", {"path": "/"}, {"error": "Untrusted reveal request"}),
    ("clipboard_files", {}, {"error": "Untrusted clipboard request"}),
    ("clipboard_file", {"changeCount": 1, "index": 0}, {"error": "Untrusted clipboard request"}),
    ("imported_fonts", {}, {"error": "Untrusted font request"}),
    ("restart_to_update", {}, {"error": "Untrusted update request"}),
    ("titlebar_window_action", {"action": "minimize"}, {"error": "Untrusted window request"}),
    ("persist_setting", {"key": "zembu.fromForeign", "value": "x"}, {"ok": None}),
]


def request_notifications(drv):
    """What the current frame hears when it asks to show desktop notifications."""
    return drv.run_async(
        "const done = arguments[arguments.length - 1];"
        "if (typeof Notification === 'undefined') return done('none');"
        "Promise.resolve(Notification.requestPermission()).then(done, (e) => done('error: ' + e));")


def check_untrusted(d, where):
    for name, args, want in UNTRUSTED:
        expect("%s from %s" % (name, where), invoke(d.driver, name, args), want)
    if "zembu.fromForeign" in d.settings():
        fail("a foreign page's setting was stored")
    # Desktop notifications are our own page's alone.
    permission = request_notifications(d.driver)
    if permission == "granted":
        fail("%s may show desktop notifications" % where)


def check_open_failures(d, click):
    """A link the browser cannot take (nothing here handles plain http) is
    told to the page, by a clicked link and by window.open alike."""
    drv = d.driver
    drv.run("window.__openFailed = [];"
            "window.addEventListener('zembu:open-failed', (e) => window.__openFailed.push(e.detail));"
            "const a = document.createElement('a'); a.href = 'http://127.0.0.2:65000/nohandler?x=1';"
            "a.id = 'unhandled'; a.textContent = 'plain'; document.body.prepend(a);"
            "const b = document.createElement('button'); b.id = 'unhandled-open'; b.textContent = 'open plain';"
            "b.onclick = () => { window.__plainOpened = window.open('http://127.0.0.2:65000/nohandler-new'); };"
            "document.body.prepend(b);")
    click("#unhandled")
    failed = wait_for("the page to hear of the failed link",
                      lambda: (f := drv.run("return window.__openFailed")) and len(f) >= 1 and f)
    expect("failed link", failed[0]["url"], "http://127.0.0.2:65000/nohandler?x=1")
    if not isinstance(failed[0].get("error"), str) or not failed[0]["error"]:
        fail("the failed link's event says no error: %r" % (failed[0],))
    expect("window after the failed link", drv.url(), d.url)
    click("#unhandled-open")
    failed = wait_for("the page to hear of the failed window.open",
                      lambda: (f := drv.run("return window.__openFailed")) and len(f) >= 2 and f)
    expect("failed window.open", failed[1]["url"], "http://127.0.0.2:65000/nohandler-new")
    expect("its error", failed[1]["error"], failed[0]["error"])
    expect("no window for it", drv.run("return window.__plainOpened === null"), True)
    expect("nothing reached the browser", [u for u in d.opened_urls() if u.startswith("http:")], [])
    # What the browser does take raises no such event.
    click("#out")
    wait_for("the browser to open the link again",
             lambda: d.opened_urls().count("https://127.0.0.2:65000/docs?x=1") >= 2)
    expect("no event for a link that opened", len(drv.run("return window.__openFailed")), 2)


# Outside addresses that need no name lookup, so nothing leaves this machine:
# another loopback address (not this machine's page) on a port nothing uses.
def check_links_and_frames(d, foreign):
    drv = d.driver
    # An outside link opens in the browser; the window stays.
    # Clicks are WebDriver's, so they are the user's gestures.
    def click(selector):
        found = drv.call("POST", "/session/%s/element" % drv.session, {"using": "css selector", "value": selector})
        drv.call("POST", "/session/%s/element/%s/click" % (drv.session, list(found.values())[0]), {})

    drv.run("const a = document.createElement('a'); a.href = 'https://127.0.0.2:65000/docs?x=1'; a.id = 'out';"
            "a.textContent = 'docs'; document.body.prepend(a);")
    click("#out")
    wait_for("the browser to open the link", lambda: "https://127.0.0.2:65000/docs?x=1" in d.opened_urls())
    expect("window after link", drv.url(), d.url)
    drv.run("const b = document.createElement('button'); b.id = 'opener'; b.textContent = 'open';"
            "b.onclick = () => { window.__opened = window.open('https://127.0.0.2:65000/new', '_blank'); };"
            "document.body.prepend(b);")
    click("#opener")
    wait_for("the browser to open window.open", lambda: "https://127.0.0.2:65000/new" in d.opened_urls())
    expect("no second window", drv.run("return window.__opened === null"), True)
    expect("window handles", len(drv.call("GET", "/session/%s/window/handles" % drv.session)), 1)
    check_open_failures(d, click)
    drv.run("location.href = 'mailto:someone@example.invalid';")
    time.sleep(1.0)
    expect("mailto opens nothing", [u for u in d.opened_urls() if u.startswith("mailto:")], [])
    expect("window after mailto", drv.url(), d.url)

    # A frame on another loopback port is judged by its own address.
    drv.run("const f = document.createElement('iframe'); f.id = 'foreign'; f.src = arguments[0];"
            "document.body.appendChild(f);", foreign.base)
    wait_for("the frame", lambda: drv.run(
        "const f = document.getElementById('foreign');"
        "try { return f.contentWindow && f.contentWindow.length >= 0 && true; } catch (e) { return true; }"))
    time.sleep(1.0)
    drv.call("POST", "/session/%s/frame" % drv.session, {"id": 0})
    wait_for("the frame's IPC", lambda: drv.run("return !!window.__ZEMBU_IPC__ && !!document.getElementById('foreign')"))
    check_untrusted(d, "a foreign frame")
    drv.call("POST", "/session/%s/frame" % drv.session, {"id": None})
    expect("the page is still trusted", invoke(drv, "imported_fonts", {})["ok"] is not None, True)

    # Frames go where the page sends them: the policy is the main window's.
    drv.run("const f = document.createElement('iframe'); f.src = 'https://127.0.0.2:65000/framed';"
            "document.body.appendChild(f);")
    time.sleep(1.0)
    expect("framed outside page sent to the browser", "https://127.0.0.2:65000/framed" in d.opened_urls(), False)

    # Another loopback port in the main window is allowed, and untrusted.
    drv.run("location.href = arguments[0];", foreign.base)
    wait_for("the foreign page", lambda: drv.url() == foreign.base)
    wait_for("its IPC", lambda: drv.run("return !!window.__ZEMBU_IPC__ && !!document.getElementById('foreign')"))
    check_untrusted(d, "a foreign page")
    # The onboarding page's commands are not a foreign page's.
    expect("retry from foreign", invoke(drv, "retry_boot"), {"error": "Untrusted boot request"})
    drv.run("location.href = arguments[0];", d.url)
    wait_for("back on the embedded page", lambda: drv.url() == d.url)


def scenario_commands(args):
    """Every command through the real IPC, from the trusted page and from foreign ones."""
    skip_unless_daemon_port_free()
    home = tempfile.mkdtemp(prefix="zembu-e2e-home-")
    foreign = Page()
    d = Desktop(args, home)
    wm = start_window_manager(d.env)
    fm = start_file_manager(args, d.revealed)
    try:
        d.start()
        check_window_actions(d)
        check_drag_band(d)
        check_menus(d)
        check_settings_and_fonts(d, "Imported Test Sans")
        check_reveal(d)
        check_clipboard_and_update(d)
        check_quiet_page(d)
        check_downloads(d, foreign)
        check_links_and_frames(d, foreign)
        time.sleep(0.5)
        screenshot(os.path.join(args.out, "zembu-window-commands.png"))

        # Without a file manager on the bus the folder itself is opened.
        fm.terminate()
        fm.wait(timeout=30)
        item = os.path.join(home, "second.txt")
        open(item, "w").close()
        expect("reveal without a file manager", invoke(d.driver, "reveal_path", {"path": item}), {"ok": None})
        # The handler gets the folder (as a path: GIO hands local files so).
        wait_for("the folder to open", lambda: {home, "file://" + home} & set(d.opened_urls()))

        # Close ends the whole application.
        pid = d.pid
        # The program ends before it could answer; the page does not wait.
        d.driver.run("setTimeout(() => window.__ZEMBU_IPC__.invoke('titlebar_window_action', {action: 'close'}), 200);")
        wait_for("the program to end", lambda: not alive(pid))
        d.stop()

        # The next launch seeds the page from the settings file and still has the font.
        d.start()
        seeded = d.driver.run("return [localStorage.getItem('zembu.theme'), localStorage.getItem('zembu.tricky'),"
                              " localStorage.getItem('zembu.desktop.launch')]")
        expect("seeded theme", seeded[0], "dark")
        expect("seeded tricky value", seeded[1], d.settings()["zembu.tricky"])
        wait_for("the host added before the restart",
                 lambda: d.driver.run("return !!document.querySelector('.host[data-host=\"%s\"]')" % PAGE_HOST))
        if not seeded[2] or not seeded[2].startswith("%d-" % d.pid):
            fail("the launch nonce is %r" % (seeded[2],))
        use_font(d.driver, "Imported Test Sans")
        os.kill(d.pid, signal.SIGTERM)
        wait_for("the program to end", lambda: not alive(d.pid))
        d.stop()
    finally:
        d.stop()
        for p in (fm, wm):
            p.terminate()
            p.wait(timeout=30)
        foreign.shutdown()
        shutil.rmtree(home, ignore_errors=True)


def scenario_settings_crash(args):
    """kill -9 in the middle of a stream of setting writes leaves a whole file; garbage never crashes."""
    skip_unless_daemon_port_free()
    home = tempfile.mkdtemp(prefix="zembu-e2e-home-")
    d = Desktop(args, home)
    try:
        path = os.path.join(home, DATA, "settings.json")
        for round in range(3):
            d.start()
            d.driver.run(
                "window.__writes = 0;"
                "(async () => { for (let i = 0; ; i++) {"
                "  await window.__ZEMBU_IPC__.invoke('persist_setting',"
                "    {key: 'zembu.big', value: String(i).padStart(8, '0') + 'x'.repeat(200000)});"
                "  window.__writes = i; } })();")
            wait_for("some writes", lambda: d.driver.run("return window.__writes") > 5 + round * 7)
            os.kill(d.pid, signal.SIGKILL)
            wait_for("the program to die", lambda: not alive(d.pid))
            d.stop()
            with open(path) as f:
                text = f.read()
            try:
                value = json.loads(text)["zembu.big"]
            except (ValueError, KeyError) as e:
                fail("round %d left a broken settings file (%s): %r" % (round, e, text[:200]))
            if len(value) != 200008 or not value[:8].isdigit() or value[8:] != "x" * 200000:
                fail("round %d left a torn value" % round)

        # A garbage file: the program runs, the page loads, nothing crashes.
        with open(path, "w") as f:
            f.write("{\"zembu.theme\": \"dark\", garbage")
        d.start()
        expect("write over garbage", invoke(d.driver, "persist_setting", {"key": "zembu.x", "value": "1"}),
               {"ok": None})
        expect("seed from garbage", d.driver.run("return localStorage.getItem('zembu.theme')"), None)
        if not alive(d.pid):
            fail("the program ended on a garbage settings file")
        os.kill(d.pid, signal.SIGTERM)
        wait_for("the program to end", lambda: not alive(d.pid))
        d.stop()
    finally:
        d.stop()
        shutil.rmtree(home, ignore_errors=True)


class Sshd:
    """A real sshd on 127.0.0.1 to which every host name leads, and an `ssh`
    wrapper in `bin` that knows it."""

    def __init__(self, password=None):
        """With `password`: "pwbox" asks for it, "otpbox" by keyboard-interactive,
        and "newkey" shows a host key ssh has not seen. sshd then runs in a
        mount namespace of its own where the password is the user's."""
        self.dir = tempfile.mkdtemp(prefix="zembu-e2e-sshd-")
        self.bin = os.path.join(self.dir, "bin")
        os.makedirs(self.bin)
        for name in ("host_key", "user_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(self.dir, name)], check=True)
        shutil.copy(os.path.join(self.dir, "user_key.pub"), os.path.join(self.dir, "authorized_keys"))
        with open(os.path.join(self.dir, "host_key.pub")) as f:
            host_key = f.read()
        with open(os.path.join(self.dir, "known_hosts"), "w") as f:
            f.write("zembu-test-sshd " + host_key)
        if os.getuid() == 0:
            os.makedirs("/run/sshd", exist_ok=True)
        # Every login's HOME, so the login shell runs none of this machine's
        # user's startup files (they may take seconds, or wait on a lock).
        self.home = os.path.join(self.dir, "home")
        os.makedirs(self.home)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.logins = {}
        for name in ("pwbox", "otpbox") if password else ():
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                self.logins[name] = s.getsockname()[1]
        config = os.path.join(self.dir, "sshd_config")
        with open(config, "w") as f:
            auth = ("UsePAM yes\nPasswordAuthentication yes\nKbdInteractiveAuthentication yes\nPermitRootLogin yes\n"
                    if password else
                    "UsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                    "PermitRootLogin prohibit-password\n")
            f.write("Port %d\nListenAddress 127.0.0.1\nHostKey %s/host_key\nPidFile %s/sshd.pid\n"
                    "AuthorizedKeysFile %s/authorized_keys\nStrictModes no\n%sPermitTTY yes\n"
                    "LogLevel ERROR\nPrintMotd no\nSetEnv HOME=%s\n" % (self.port, self.dir, self.dir, self.dir, auth, self.home))
            for name, port in self.logins.items():
                f.write("Port %d\n" % port)
            for name, port in self.logins.items():
                f.write("Match LocalPort %d\n  AuthenticationMethods %s\n"
                        % (port, "password" if name == "pwbox" else "keyboard-interactive"))
        command = ["/usr/sbin/sshd", "-D", "-e", "-f", config]
        if password:
            hashed = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password + "\n", text=True,
                                    capture_output=True, check=True).stdout.strip()
            user = getpass.getuser()
            with open("/etc/shadow") as f:
                others = [l for l in f.read().splitlines() if l and not l.startswith(user + ":")]
            with open(os.path.join(self.dir, "shadow"), "w") as f:
                f.write("\n".join(others + ["%s:%s:19000:0:99999:7:::" % (user, hashed)]) + "\n")
            with open(os.path.join(self.dir, "pam-sshd"), "w") as f:
                f.write("auth required pam_unix.so\naccount required pam_permit.so\n"
                        "session required pam_permit.so\npassword required pam_deny.so\n")
            command = ["unshare", "-m", "--", "/bin/sh", "-c",
                       "mount --bind '%s/shadow' /etc/shadow && mount --bind '%s/pam-sshd' /etc/pam.d/sshd"
                       " && exec \"$0\" \"$@\"" % (self.dir, self.dir)] + command
        self.proc = subprocess.Popen(command, stdout=subprocess.DEVNULL)
        wait_for("sshd", lambda: self.proc.poll() is None and port_open(self.port)
                 and all(port_open(p) for p in self.logins.values()))
        client = os.path.join(self.dir, "ssh_config")
        with open(client, "w") as f:
            for name, port in self.logins.items():
                f.write("Host %s\n  Port %d\n  PubkeyAuthentication no\n" % (name, port))
            if password:
                f.write("Host newkey\n  UserKnownHostsFile %s/known_hosts_new\n  HostKeyAlias newkey-sshd\n"
                        "  StrictHostKeyChecking ask\n" % self.dir)
            f.write("Host *\n  HostName 127.0.0.1\n  Port %d\n  User %s\n  IdentityFile %s/user_key\n"
                    "  IdentitiesOnly yes\n  UserKnownHostsFile %s/known_hosts\n  GlobalKnownHostsFile /dev/null\n"
                    "  HostKeyAlias zembu-test-sshd\n  StrictHostKeyChecking yes\n  LogLevel ERROR\n"
                    % (self.port, getpass.getuser(), self.dir, self.dir))
        wrapper = os.path.join(self.bin, "ssh")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nexec /usr/bin/ssh -F '%s' \"$@\"\n" % client)
        os.chmod(wrapper, 0o755)

    def stop(self):
        if self.proc.poll() is not None:
            fail("sshd ended by itself with %s" % self.proc.returncode)
        self.proc.terminate()
        self.proc.wait(timeout=30)
        shutil.rmtree(self.dir, ignore_errors=True)


def port_open(port):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0


def terminal_text(drv):
    return drv.run("const t = window.zembuClient && window.zembuClient.terminal; if (!t) return '';"
                   "const b = t.buffer.active; const out = [];"
                   "for (let i = 0; i < b.length; i++) out.push(b.getLine(i).translateToString(true));"
                   "return out.join('\\n');")


def type_in_terminal(drv, text):
    """Real key events into xterm's input element, through WebDriver."""
    found = drv.call("POST", "/session/%s/element" % drv.session,
                     {"using": "css selector", "value": "#terminal .xterm-helper-textarea"})
    drv.call("POST", "/session/%s/element/%s/value" % (drv.session, list(found.values())[0]),
             {"text": text + "\ue007"})


def element(drv, selector):
    found = drv.call("POST", "/session/%s/element" % drv.session, {"using": "css selector", "value": selector})
    return list(found.values())[0]


def terminal_font(drv):
    """The first family of the terminal's font, when the page has loaded a face of it."""
    return drv.run_async(
        "const done = arguments[arguments.length - 1];"
        "const t = window.zembuClient && window.zembuClient.terminal; if (!t) return done(null);"
        "const first = (/^\"([^\"]*)\"/.exec(t.options.fontFamily) || [])[1];"
        "document.fonts.ready.then(() => done([...document.fonts].some("
        "  (f) => f.family.replace(/^\"|\"$/g, '') === first && f.status === 'loaded') ? first : 'not loaded: ' + first));")


def stored_fonts(d):
    try:
        with open(os.path.join(d.home, DATA, "fonts.json")) as f:
            return {k: json.loads(v) for k, v in json.load(f).items()}
    except FileNotFoundError:
        return {}


def import_font(d, path):
    """Through the settings dialog, opened by its key, and the real file input;
    with the shell's store full first, whose refusal the dialog shows as it is."""
    drv = d.driver
    keys("ctrl+comma")
    wait_for("the settings dialog", lambda: drv.run("return !!document.getElementById('settings')"))
    fillers = ["imported-filler-%d" % i for i in range(50)]
    for font_id in fillers:
        expect("a filler font", invoke(drv, "imported_fonts", {"id": font_id, "value": "{}"}), {"ok": []})

    def outcome():
        drv.call("POST", "/session/%s/element/%s/value" % (drv.session, element(drv, "#font-file")), {"text": path})
        wait_for("the name from the file", lambda: drv.run("return document.getElementById('font-name').value") == "DejaVuSansMono")
        drv.run("document.getElementById('font-error').textContent = ''; document.getElementById('font-import').click();")
        return wait_for("the import's outcome", lambda: drv.run(
            "return document.querySelector('#imported-font-list li[data-family=\"DejaVuSansMono\"]') ? 'listed'"
            " : document.getElementById('font-error').textContent"), 30)

    expect("an import into a full store", outcome(), "Font storage limit reached")
    for font_id in fillers:
        expect("a filler removed", invoke(drv, "imported_fonts", {"id": font_id}), {"ok": []})
    expect("the import", outcome(), "listed")
    drv.run("const s = document.getElementById('settings-font-family'); s.value = 'DejaVuSansMono';"
            "s.dispatchEvent(new Event('change'));")
    wait_for("the terminal in the imported font", lambda: terminal_font(drv) == "DejaVuSansMono")
    stored = stored_fonts(d)
    if [r.get("family") for r in stored.values()] != ["DejaVuSansMono"] or not all(k.startswith("imported-") for k in stored):
        fail("fonts.json holds %r" % {k: r.get("family") for k, r in stored.items()})
    with open(path, "rb") as f:
        expect("the stored font data", base64.b64decode(next(iter(stored.values()))["data"]), f.read())
    time.sleep(0.3)
    screenshot(os.path.join(d.args.out, "zembu-window-settings.png"))
    drv.run("document.getElementById('settings').close();")


def remove_font(d):
    drv = d.driver
    keys("ctrl+comma")
    wait_for("the imported font in the dialog", lambda: drv.run(
        "return !!document.querySelector('#imported-font-list li[data-family=\"DejaVuSansMono\"]')"))
    drv.run("document.querySelector('button[aria-label=\"Remove the font DejaVuSansMono\"]').click();")
    wait_for("the font gone from fonts.json", lambda: stored_fonts(d) == {})
    wait_for("the terminal back on the default font", lambda: terminal_font(drv) == "JetBrains Mono")
    drv.run("document.getElementById('settings').close();")


def active_tab(drv):
    return drv.run("const t = document.querySelector('.tab.active .tab-title'); return t ? t.textContent : ''")


def tabs_and_paste(d, server, tmux_env, mark):
    """Tabs from the window's keyboard, kept across a launch, and one
    Ctrl+Shift+V pasting once."""
    drv = d.driver
    expect("desktop notifications for the page", request_notifications(drv), "granted")
    subprocess.run(["tmux", "-L", server, "new-session", "-d", "-s", "second", "-x", "100", "-y", "30"],
                   env=tmux_env, check=True)
    element(drv, "#terminal .xterm-helper-textarea")
    keys("ctrl+shift+t")
    wait_for("the new tab's picker", lambda: drv.run("return !!document.querySelector('.tab-body:not([hidden]) .picker')"))
    # The sessions view fills the new tab with what is picked there.
    drv.run("document.getElementById('back-to-sessions').click();")
    wait_for("the session form", lambda: drv.run("return !!document.getElementById('session-name')"))
    drv.run("document.getElementById('session-name').value = 'second';"
            "document.getElementById('session-server').value = arguments[0];"
            "document.getElementById('open-session').requestSubmit();", server)
    wait_for("the second tab connected", lambda: drv.run(
        "const s = document.getElementById('terminal-status'); return s && s.dataset.state === 'open'"
        " && document.querySelectorAll('.tab').length === 2"))
    expect("the second tab", "second" in active_tab(drv), True)
    keys("ctrl+1")
    wait_for("Ctrl+1 shows the first tab", lambda: "work" in active_tab(drv))
    wait_for("the first tab's shell", lambda: ("\nback-%s" % mark) in terminal_text(drv))
    keys("ctrl+Tab")
    wait_for("Ctrl+Tab shows the second tab", lambda: "second" in active_tab(drv))
    # Copy a word the shell printed, then paste it into the command line once.
    clip = "c%x" % (os.getpid() * 104729)
    type_in_terminal(d.driver, "clear; echo " + clip)
    row = wait_for("the word on screen", lambda: drv.run(
        "const t = window.zembuClient.terminal; const b = t.buffer.active;"
        "for (let i = 0; i < b.length; i++) if (b.getLine(i).translateToString(true) === arguments[0]) return {i};"
        "return null;", clip))["i"]
    drv.run("window.zembuClient.terminal.select(0, arguments[0], arguments[1].length);", row, clip)
    keys("ctrl+shift+c")
    drv.run("window.zembuClient.terminal.clearSelection(); window.zembuClient.terminal.focus();")
    drv.call("POST", "/session/%s/element/%s/value" % (drv.session, element(drv, "#terminal .xterm-helper-textarea")),
             {"text": "echo X"})
    keys("ctrl+shift+v")
    wait_for("the pasted word", lambda: ("echo X" + clip) in terminal_text(drv), 20)
    type_in_terminal(drv, "Y")
    line = wait_for("the echoed line", lambda: next((l for l in terminal_text(drv).splitlines()
                                                     if l.startswith("X" + clip) and l.endswith("Y")), None), 20)
    expect("one Ctrl+Shift+V", line, "X%sY" % clip)
    # The bell flashes the terminal; Ctrl+Shift+F finds in its scrollback.
    type_in_terminal(drv, "printf '\\a'")
    wait_for("the bell's flash", lambda: drv.run("return !!document.querySelector('#terminal.bell-flash')"), 10)
    keys("ctrl+shift+f")
    wait_for("the find bar", lambda: drv.run(
        "const b = document.querySelector('.terminal-search'); return !!b && !b.hidden"
        " && document.activeElement === b.querySelector('input')"))
    keys("Escape")
    wait_for("the find bar closed", lambda: drv.run("const b = document.querySelector('.terminal-search'); return !b || b.hidden"))
    # A split from the keyboard: two terminals side by side in the tab.
    keys("ctrl+shift+d")
    wait_for("the split's picker", lambda: drv.run(
        "return document.querySelectorAll('.tab-body:not([hidden]) .split-row > .leaf').length === 2"
        " && !!document.querySelector('.tab-body:not([hidden]) .leaf .picker')"))
    screenshot(os.path.join(d.args.out, "zembu-window-tabs.png"))
    keys("ctrl+shift+w")
    wait_for("the split closed", lambda: drv.run(
        "return document.querySelectorAll('.tab-body:not([hidden]) .leaf').length === 1"))


def start_tmux(server, home):
    """A tmux server of the test's own with a session "work"; its environment."""
    tmux_env = {k: v for k, v in os.environ.items() if k not in ("TMUX", "TMUX_TMPDIR")}
    # Its shells read the test home's startup files (none), not this machine's user's.
    tmux_env["HOME"] = home
    subprocess.run(["tmux", "-L", server, "new-session", "-d", "-s", "work", "-x", "100", "-y", "30"],
                   env=tmux_env, check=True)
    return tmux_env


def stop_tmux(server, tmux_env):
    panes = subprocess.run(["tmux", "-L", server, "list-panes", "-a", "-F", "#{pane_pid}"], env=tmux_env,
                           check=False, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    subprocess.run(["tmux", "-L", server, "kill-server"], env=tmux_env, check=False, stderr=subprocess.DEVNULL)
    # A shell saves its history as it goes: not into the home removed after.
    wait_for("the tmux server's programs to end", lambda: not any(alive(int(p)) for p in panes.split()), 20)
    # tmux may leave its socket behind; the daemon would list it as a dead server.
    try:
        os.unlink("/tmp/tmux-%d/%s" % (os.getuid(), server))
    except FileNotFoundError:
        pass


def scenario_web_client(args):
    """The web client's main path in the real window: the page's title bar
    and menus, an SSH host, a tmux session typed into, and after a restart
    the window lands on that session again, in the font imported before."""
    skip_unless_daemon_port_free()
    home = tempfile.mkdtemp(prefix="zembu-e2e-home-")
    sshd = Sshd()
    server = "zwe%d" % os.getpid()
    tmux_env = None
    d = Desktop(args, home)
    d.env["PATH"] = sshd.bin + ":" + d.env["PATH"]
    try:
        tmux_env = start_tmux(server, home)
        d.start()
        drv = d.driver
        titles = wait_for("the page's menus in the title bar", lambda: drv.run(
            "const m = [...document.querySelectorAll('#zembu-desktop-titlebar .menus button')];"
            "return m.length ? m.map((b) => b.textContent) : null"))
        expect("menu titles", titles, ["Zembu", "Edit", "Session", "Tabs", "View", "Window"])
        drv.run("const i = document.getElementById('add-host-target'); i.value = 'devbox';"
                "document.getElementById('add-host').requestSubmit();")
        wait_for("the session form", lambda: drv.run("return !!document.getElementById('session-name')"))
        drv.run("document.getElementById('session-name').value = 'work';"
                "document.getElementById('session-server').value = arguments[0];"
                "document.getElementById('open-session').requestSubmit();", server)
        wait_for("the terminal to connect", lambda: drv.run(
            "const s = document.getElementById('terminal-status'); return s && s.dataset.state === 'open'"))
        mark = "%x" % (os.getpid() * 7919)
        type_in_terminal(drv, "export ZMARK=%s; echo out-$((6*7))-$ZMARK" % mark)
        wait_for("the command's output", lambda: ("\nout-42-%s" % mark) in terminal_text(drv), 30)
        time.sleep(0.5)
        screenshot(os.path.join(args.out, "zembu-window-web-client.png"))
        wait_for("the bundled default font", lambda: terminal_font(drv) == "JetBrains Mono")
        import_font(d, "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf")
        path = d.settings().get("zembu.desktop.lastSessionPath", "")
        if not path.startswith("/session/work?host=devbox"):
            fail("the last session is %r" % path)

        pid = d.pid
        d.driver.run("setTimeout(() => window.__ZEMBU_IPC__.invoke('titlebar_window_action', {action: 'close'}), 200);")
        wait_for("the program to end", lambda: not alive(pid))
        d.stop()

        # The next launch opens the same session: the same shell answers.
        d.start()
        drv = d.driver
        wait_for("the session page", lambda: "/session/work" in (drv.url() or ""))
        wait_for("the terminal to connect again", lambda: drv.run(
            "const s = document.getElementById('terminal-status'); return s && s.dataset.state === 'open'"))
        # The shell kept the font across the launch; the seeded setting chose it.
        wait_for("the imported font after the restart", lambda: terminal_font(drv) == "DejaVuSansMono", 20)
        type_in_terminal(drv, "echo back-$ZMARK")
        wait_for("the same shell after the restart", lambda: ("\nback-%s" % mark) in terminal_text(drv), 30)
        tabs_and_paste(d, server, tmux_env, mark)
        remove_font(d)
        os.kill(d.pid, signal.SIGTERM)
        wait_for("the program to end", lambda: not alive(d.pid))
        d.stop()
    finally:
        d.stop()
        if tmux_env is not None:
            stop_tmux(server, tmux_env)
        sshd.stop()
        shutil.rmtree(home, ignore_errors=True)


def answer_prompt(drv, host, kind, typed=None):
    """Waits for ssh's question for `host` in the page's dialog and answers
    it with real keys: `typed` and Enter, or Enter alone (trust the key)."""
    got = wait_for("ssh's prompt for %s" % host, lambda: drv.run(
        "const d = document.querySelector('dialog#ssh-prompt');"
        "return d && d.dataset.host === arguments[0] ? d.dataset.kind : null", host), 30)
    expect("the prompt's kind for %s" % host, got, kind)
    text = drv.run("return document.getElementById('ssh-prompt-text').textContent")
    if kind == "hostkey" and "key fingerprint is SHA256:" not in text:
        fail("the host key prompt says %r" % text)
    if typed is not None:
        subprocess.run(["xdotool", "type", "--delay", "20", typed], check=True)
    keys("Return")
    wait_for("the prompt to go", lambda: drv.run("return !document.querySelector('dialog#ssh-prompt')"), 20)


def scenario_prompts(args):
    """ssh's questions answered in the real window: a password, a one-time
    code by keyboard-interactive and a new host key, each host's terminal
    open after its answer."""
    skip_unless_daemon_port_free()
    home = tempfile.mkdtemp(prefix="zembu-e2e-home-")
    password = "pw-%x" % (os.getpid() * 31)
    sshd = Sshd(password)
    server = "zwp%d" % os.getpid()
    tmux_env = None
    d = Desktop(args, home)
    d.env["PATH"] = sshd.bin + ":" + d.env["PATH"]
    try:
        tmux_env = start_tmux(server, home)
        d.start()
        drv = d.driver
        for host, kind, typed in (("pwbox", "secret", password), ("otpbox", "secret", password),
                                  ("newkey", "hostkey", None)):
            drv.run("const i = document.getElementById('add-host-target'); i.value = arguments[0];"
                    "document.getElementById('add-host').requestSubmit();", host)
            answer_prompt(drv, host, kind, typed)
            wait_for("the session form", lambda: drv.run("return !!document.getElementById('session-name')"))
            drv.run("document.getElementById('session-name').value = 'work';"
                    "document.getElementById('session-server').value = arguments[0];"
                    "document.getElementById('open-session').requestSubmit();", server)
            wait_for("%s's terminal to connect" % host, lambda: drv.run(
                "const s = document.getElementById('terminal-status'); return s && s.dataset.state === 'open'"), 30)
            if host == "pwbox":
                screenshot(os.path.join(args.out, "zembu-window-prompts.png"))
        os.kill(d.pid, signal.SIGTERM)
        wait_for("the program to end", lambda: not alive(d.pid))
        d.stop()
    finally:
        d.stop()
        if tmux_env is not None:
            stop_tmux(server, tmux_env)
        sshd.stop()
        shutil.rmtree(home, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("scenario", choices=["commands", "settings-crash", "web-client", "prompts"])
    p.add_argument("--bin", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--file-manager", required=True)
    args = p.parse_args()
    {"commands": scenario_commands, "settings-crash": scenario_settings_crash,
     "web-client": scenario_web_client, "prompts": scenario_prompts}[args.scenario](args)
    print("PASS", flush=True)


if __name__ == "__main__":
    watch_sanitizer_reports(main)
