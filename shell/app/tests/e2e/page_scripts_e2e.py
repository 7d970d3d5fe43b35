#!/usr/bin/python3
"""The page scripts of the main window (window chrome, title bar row, preview
frames) in the real WebKit engine of zembu-desktop, under Xvfb.

Run inside `xvfb-run -a dbus-run-session -- page_scripts_e2e.py ...`. The
shell is started by WebKitWebDriver with --automation and pointed at a
loopback server of this test (ZEMBU_DESKTOP_URL), whose pages live in
page_scripts_site/. With --scripts-from=pages the pages load the scripts
themselves with <script> tags; with --scripts-from=shell they rely on the
copies the shell injects. Native calls are recorded in the page (harness.js)
and never reach the shell's commands. Exit 77 means skipped.
"""
import argparse
import http.server
import json
import os
import shutil
import signal
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_e2e import Driver, SKIP, alive, base_env, fail, find_desktop, screenshot, wait_for  # noqa: E402
from desktop_e2e import watch_sanitizer_reports  # noqa: E402

SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "page_scripts_site")

INCLUDED_MAIN_FRAME_SCRIPTS = """\
<script>window.__ZEMBU_DESKTOP__ = { version: "e2e", glass: false, os: "linux", arch: "x86_64" };</script>
<script src="/scripts/chrome.js"></script>
<script src="/scripts/titlebar.js"></script>"""

# WebDriver key codes.
F10, LEFT, RIGHT, DOWN, ESCAPE, SHIFT = "\ue03a", "\ue012", "\ue014", "\ue015", "\ue00c", "\ue008"

ACCENT = "rgb(34, 197, 94)"


def check(condition, message, *details):
    if not condition:
        fail(message + "".join("\n  " + json.dumps(d, sort_keys=True) for d in details))


class Site:
    """The pages on 127.0.0.1; one more port for a link of another origin."""

    def __init__(self, scripts_dir, include_scripts):
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                path = self.path.split("?", 1)[0]
                if path.startswith("/scripts/"):
                    file = os.path.join(scripts_dir, os.path.basename(path))
                else:
                    file = os.path.join(SITE, os.path.basename(path) or "main.html")
                try:
                    with open(file, "rb") as f:
                        body = f.read()
                except OSError:
                    self.send_error(404)
                    return
                if file.endswith(".html"):
                    body = body.replace(b"<!--MAIN-FRAME-SCRIPTS-->",
                                        INCLUDED_MAIN_FRAME_SCRIPTS.encode() if include_scripts else b"")
                    body = body.replace(b"{{CROSS_ORIGIN}}", site.cross_origin.encode())
                kind = "text/html" if file.endswith(".html") else "text/javascript"
                self.send_response(200)
                self.send_header("Content-Type", kind + "; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.base = "http://127.0.0.1:%d/" % self.server.server_address[1]
        # Same port, other host name: another origin that nothing ever loads.
        self.cross_origin = "http://localhost:%d/" % self.server.server_address[1]

    def close(self):
        self.server.shutdown()


class Page:
    """The shell's window as the tests use it."""

    def __init__(self, driver, site):
        self.driver = driver
        self.site = site

    def open(self, name):
        url = self.site.base + name
        self.driver.call("POST", "/session/%s/url" % self.driver.session, {"url": url})
        wait_for(name, lambda: self.driver.url() == url and self.run("return document.readyState") == "complete")
        # Every page proves first that the shell's commands are out of reach:
        # a "close" that got through would end the shell mid-test.
        probe = self.driver.run_async(
            "const done = arguments[arguments.length - 1];"
            "window.__ZEMBU_IPC__.invoke('e2e_probe', {n: 1}).then((v) => done({ok: v}), (e) => done({error: String(e)}))")
        calls = self.calls()
        check(probe == {"ok": None} and calls == [{"name": "e2e_probe", "args": {"n": 1}}],
              "the page's calls are not recorded", probe, calls)
        self.reset_calls()

    def run(self, script, *args):
        return self.driver.run(script, *args)

    def calls(self):
        return self.run("return window.__t.calls")

    def reset_calls(self):
        self.run("window.__t.calls.length = 0")

    def actions(self, *sources):
        self.driver.call("POST", "/session/%s/actions" % self.driver.session, {"actions": list(sources)})
        self.driver.call("DELETE", "/session/%s/actions" % self.driver.session)

    def mouse(self, *steps):
        self.actions({"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": list(steps)})

    def keys(self, *values):
        steps = []
        for value in values:
            held = value if isinstance(value, tuple) else (value,)
            steps += [{"type": "keyDown", "value": k} for k in held]
            steps += [{"type": "keyUp", "value": k} for k in reversed(held)]
        self.actions({"type": "key", "id": "keyboard", "actions": steps})

    def centre(self, selector, frame=None):
        """Viewport coordinates of an element's centre (inside a frame of the top document when given)."""
        return self.run("""
            const [selector, frame] = arguments;
            let offsetX = 0, offsetY = 0, doc = document;
            if (frame) {
              const f = document.getElementById(frame);
              const box = f.getBoundingClientRect();
              offsetX = box.left; offsetY = box.top; doc = f.contentDocument;
            }
            const box = doc.querySelector(selector).getBoundingClientRect();
            return [Math.round(offsetX + box.left + box.width / 2), Math.round(offsetY + box.top + box.height / 2)];
        """, selector, frame)


def move_to(x, y):
    return {"type": "pointerMove", "duration": 0, "x": x, "y": y, "origin": "viewport"}


def press(button=0):
    return [{"type": "pointerDown", "button": button}, {"type": "pointerUp", "button": button}]


# --- the window chrome -------------------------------------------------------

def test_chrome_install(page, args):
    page.open("drag.html")
    got = page.run("""return {
        styles: document.querySelectorAll('#zembu-shell-chrome-style').length,
        text: document.getElementById('zembu-shell-chrome-style') && document.getElementById('zembu-shell-chrome-style').textContent,
        strip: document.getElementById('zembu-shell-drag-strip') !== null,
        desktop: window.__ZEMBU_DESKTOP__,
        renderer: 'terminalRenderer' in window.__ZEMBU_DESKTOP__,
        row: document.getElementById('zembu-desktop-titlebar') !== null,
      }""")
    want = {"styles": 1, "text": "", "strip": False, "renderer": False, "row": False,
            "desktop": {"version": "e2e", "glass": False, "os": "linux", "arch": "x86_64"}}
    if args.scripts_from == "shell":
        want["desktop"]["version"] = got["desktop"].get("version")
        early = page.run("return window.__t.desktopAtStart")
        check(early == want["desktop"] and isinstance(early["version"], str) and early["version"],
              "the desktop object exists before the page's first script", early)
    check(got == want, "chrome install", got, want)


def test_glass_style(page, args):
    if args.scripts_from == "shell":
        return  # this shell has no glass window mode
    page.open("glass.html")
    padded = ("return ['tabs', 'sidebar', 'header', 'glass-header'].filter("
              "(id) => document.getElementById(id) && getComputedStyle(document.getElementById(id)).paddingLeft === '84px')")
    steps = [("", ["tabs"]), ("document.getElementById('tabs').remove()", ["sidebar"]),
             ("document.getElementById('sidebar').remove()", ["header", "glass-header"]),
             ("document.documentElement.classList.add('zembu-fullscreen')", []),
             ("document.documentElement.classList.remove('zembu-fullscreen')", ["header", "glass-header"])]
    for step, want in steps:
        page.run(step)
        check(page.run(padded) == want, "glass inset after " + (step or "load"), page.run(padded), want)
    got = page.run("return [getComputedStyle(document.documentElement).overscrollBehaviorY,"
                   " getComputedStyle(document.body).overscrollBehaviorY]")
    check(got == ["none", "none"], "no rubber band", got)


# Each row: target, client Y, button, whether the press starts a window drag.
DRAG_ROWS = [
    ("plain", 23, 0, True),
    ("plain", 24, 0, False),
    ("plain", 0, 0, True),
    ("plain", 10, 1, False),
    ("plain", 10, 2, False),
    ("header", 150, 0, True),
    ("header-text", 120, 0, True),
    ("header-button", 120, 0, False),
    ("header-button-inner", 120, 0, False),
    ("header-link", 120, 0, False),
    ("header-role", 120, 0, False),
    ("header-input", 120, 0, False),
    ("header-select", 120, 0, False),
    ("header-button", 10, 0, False),
    ("text", 210, 0, False),
    ("document", 10, 0, False),
]


def test_drag_region(page, args):
    page.open("drag.html")
    for target, y, button, drags in DRAG_ROWS:
        page.reset_calls()
        prevented = page.run("return window.__t.fire('mousedown', arguments[0], 300, arguments[1], {button: arguments[2]})",
                             target, y, button)
        page.run("window.__t.fire('mouseup', arguments[0], 300, arguments[1], {button: arguments[2]})", target, y, button)
        calls = page.calls()
        row = {"target": target, "y": y, "button": button}
        check(calls == ([{"name": "start_dragging", "args": {}}] if drags else []), "drag calls", row, calls)
        if button == 0:
            check(prevented == drags, "a press in the drag region is cancelled, elsewhere not", row, prevented)

    # The real pointer: a press in the band moves the window, one below it does not.
    page.reset_calls()
    page.mouse(move_to(400, 10), *press())
    page.mouse(move_to(400, 40), *press())
    check(page.calls() == [{"name": "start_dragging", "args": {}}], "real presses", page.calls())


# Each row: mouse events (type, target, x, y, click count) and the calls they make.
DOUBLE_CLICK_ROWS = [
    ("exact point", [("mousedown", "plain", 50, 10, 1), ("mouseup", "plain", 50, 10, 1),
                     ("mousedown", "plain", 50, 10, 2), ("mouseup", "plain", 50, 10, 2)],
     ["start_dragging", "titlebar_double_click"]),
    ("release one pixel right", [("mousedown", "plain", 50, 10, 1), ("mouseup", "plain", 50, 10, 1),
                                 ("mousedown", "plain", 50, 10, 2), ("mouseup", "plain", 51, 10, 2)],
     ["start_dragging"]),
    ("release one pixel down", [("mousedown", "plain", 50, 10, 2), ("mouseup", "plain", 50, 11, 2)], []),
    ("marked header area", [("mousedown", "header-text", 30, 120, 1), ("mouseup", "header-text", 30, 120, 1),
                            ("mousedown", "header-text", 30, 120, 2), ("mouseup", "header-text", 30, 120, 2)],
     ["start_dragging", "titlebar_double_click"]),
    ("button inside a marked area", [("mousedown", "header-button", 150, 120, 1),
                                     ("mouseup", "header-button", 150, 120, 1),
                                     ("mousedown", "header-button", 150, 120, 2),
                                     ("mouseup", "header-button", 150, 120, 2)], []),
    ("released over a button", [("mousedown", "plain", 50, 10, 2), ("mouseup", "header-button", 50, 10, 2)], []),
    ("release without a second press", [("mouseup", "plain", 50, 10, 2)], []),
    ("single press in between", [("mousedown", "plain", 50, 10, 2), ("mousedown", "plain", 50, 10, 1),
                                 ("mouseup", "plain", 50, 10, 2)], ["start_dragging"]),
    ("second release only counts once", [("mousedown", "plain", 50, 10, 2), ("mouseup", "plain", 50, 10, 2),
                                         ("mouseup", "plain", 50, 10, 2)], ["titlebar_double_click"]),
    ("below the band", [("mousedown", "text", 30, 210, 2), ("mouseup", "text", 30, 210, 2)], []),
]


def test_double_click(page, args):
    page.open("drag.html")
    for name, events, want in DOUBLE_CLICK_ROWS:
        page.reset_calls()
        for kind, target, x, y, count in events:
            page.run("window.__t.fire(arguments[0], arguments[1], arguments[2], arguments[3], {detail: arguments[4]})",
                     kind, target, x, y, count)
        got = [c["name"] for c in page.calls()]
        check(got == want, "double click: " + name, got, want)

    # The real pointer, twice in a row at one spot of the band.
    page.reset_calls()
    page.mouse(move_to(500, 12), *press(), *press())
    got = [c["name"] for c in page.calls()]
    check(got == ["start_dragging", "titlebar_double_click"], "real double click in the band", got)


# Each row: target, selection (element, start, end) or None, whether the system menu is suppressed.
CONTEXT_MENU_ROWS = [
    ("text", None, True),
    ("field", None, False),
    ("area", None, False),
    ("editable-inner", None, False),
    ("not-editable", None, True),
    ("text", ("text", 5, 16), False),
    ("plain", ("text", 5, 16), False),
    ("text", ("blank", 0, 3), True),
    ("same", None, True),
    ("cross", None, False),
    ("cross-inner", None, False),
    ("broken", None, True),
    ("mail", None, False),
    ("no-href", None, True),
    ("document", None, True),
]

# Each row: target, selection, whether a right press is cancelled.
RIGHT_PRESS_ROWS = [
    ("text", None, True),
    ("text", ("text", 5, 5), True),
    ("text", ("text", 5, 16), False),
    ("field", None, False),
    ("editable-inner", None, False),
    ("plain", None, True),
]


def test_context_menu(page, args):
    page.open("drag.html")
    for target, selection, suppressed in CONTEXT_MENU_ROWS:
        page.run("window.__t.select(...arguments[0])", list(selection) if selection else [None])
        got = page.run("return window.__t.fire('contextmenu', arguments[0], 40, 300, {button: 2})", target)
        check(got == suppressed, "context menu suppressed", {"target": target, "selection": selection}, got)
    for target, selection, cancelled in RIGHT_PRESS_ROWS:
        page.run("window.__t.select(...arguments[0])", list(selection) if selection else [None])
        got = page.run("return window.__t.fire('mousedown', arguments[0], 40, 300, {button: 2})", target)
        check(got == cancelled, "right press cancelled", {"target": target, "selection": selection}, got)
    page.run("window.__t.select(null)")
    check(page.calls() == [], "the context menu rules call the shell", page.calls())

    # A real right click on plain words selects nothing and shows no system menu.
    page.run("window.__t.menus = []; window.addEventListener('contextmenu', (e) => window.__t.menus.push(e.defaultPrevented))")
    x, y = page.centre("#text")
    page.mouse(move_to(x, y), *press(2))
    got = page.run("return {menus: window.__t.menus, selected: String(window.getSelection())}")
    check(got == {"menus": [True], "selected": ""}, "real right click on plain text", got)


# --- the title bar row -------------------------------------------------------

ROW = "document.getElementById('zembu-desktop-titlebar')"

ROW_SHAPE = """
const row = document.getElementById('zembu-desktop-titlebar');
if (!row) return null;
const style = (e) => getComputedStyle(e);
const buttons = Array.from(row.querySelectorAll('.menus > button'));
const controls = Array.from(row.querySelectorAll('.control'));
return {
  rows: document.querySelectorAll('#zembu-desktop-titlebar').length,
  lastInBody: document.body.lastElementChild === row,
  drag: row.getAttribute('data-desktop-drag'),
  children: Array.from(row.children).map((c) => c.tagName.toLowerCase() + (c.className ? '.' + c.className.replace(/ /g, '.') : '')),
  brand: { hidden: row.querySelector('.brand').getAttribute('aria-hidden'),
           svg: [row.querySelector('.brand svg').getBoundingClientRect().width,
                 row.querySelector('.brand svg').getBoundingClientRect().height],
           color: style(row.querySelector('.brand')).color,
           weight: style(row.querySelector('.brand')).fontWeight,
           padding: [style(row.querySelector('.brand')).paddingLeft, style(row.querySelector('.brand')).paddingRight] },
  menubar: [row.querySelector('.menus').getAttribute('role'), row.querySelector('.menus').getAttribute('aria-label'),
            style(row.querySelector('.menus')).overflowX],
  spacer: style(row.querySelector('.spacer')).minWidth,
  buttons: buttons.map((b) => [b.textContent, b.getAttribute('role'), b.getAttribute('aria-haspopup'),
                               b.getAttribute('aria-expanded')]),
  controls: controls.map((c) => [c.getAttribute('aria-label'), c.title, c.getBoundingClientRect().width,
                                 c.querySelector('svg').getBoundingClientRect().width]),
  row: { position: style(row).position, top: style(row).top, height: style(row).height, z: style(row).zIndex,
         display: style(row).display, select: style(row).webkitUserSelect, background: style(row).backgroundColor,
         color: style(row).color, font: style(row).fontSize, fullWidth: row.getBoundingClientRect().width === window.innerWidth },
  body: [style(document.body).marginTop, style(document.body).minHeight === (window.innerHeight - 32) + 'px'],
  heights: [document.querySelector('.h-dvh') ? document.querySelector('.h-dvh').getBoundingClientRect().height === window.innerHeight - 32 : null,
            document.querySelector('.min-h-dvh') ? style(document.querySelector('.min-h-dvh')).minHeight === (window.innerHeight - 32) + 'px' : null],
  strip: document.getElementById('zembu-desktop-drag-strip') ? style(document.getElementById('zembu-desktop-drag-strip')).display : null,
};
"""

CONTROLS = [["Minimize", "Minimize", 46, 12], ["Maximize", "Maximize", 46, 12], ["Close", "Close", 46, 12]]
CHILDREN = ["style", "span.brand", "div.menus", "div.spacer", "button.control.minimize", "button.control.maximize",
            "button.control.close"]


def menu_buttons(titles):
    return [[t, "menuitem", "menu", "false"] for t in titles]


def test_titlebar_row(page, args):
    page.open("main.html")
    before = page.run("""return {
        row: %s !== null,
        brand: getComputedStyle(document.getElementById('sidebar-brand')).display,
        sidebar: [document.getElementById('sidebar').getBoundingClientRect().height < 250,
                  getComputedStyle(document.getElementById('sidebar')).minHeight],
        strip: getComputedStyle(document.getElementById('zembu-desktop-drag-strip')).display,
        body: getComputedStyle(document.body).marginTop,
      }""" % ROW)
    want = {"row": False, "brand": "none", "sidebar": [True, "0px"], "strip": "block", "body": "0px"}
    check(before == want, "the web client's page before any menu", before, want)

    titles = ["File", "Edit", "View", "Window", "Help"]
    page.run("window.__zembuSetTitlebarMenus(arguments[0]); window.__zembuSetTitlebarMenus(arguments[0])", titles)
    got = page.run(ROW_SHAPE)
    want = {
        "rows": 1, "lastInBody": True, "drag": "titlebar", "children": CHILDREN,
        "brand": {"hidden": "true", "svg": [20, 20], "color": ACCENT, "weight": "600", "padding": ["10px", "10px"]},
        "menubar": ["menubar", "Application menu", "auto"], "spacer": "20px",
        "buttons": menu_buttons(titles), "controls": CONTROLS,
        "row": {"position": "fixed", "top": "0px", "height": "32px", "z": "2147483647", "display": "flex",
                "select": "none", "background": "rgb(22, 25, 24)", "color": "rgb(224, 224, 226)", "font": "12px",
                "fullWidth": True},
        "body": ["32px", True], "heights": [True, True], "strip": "none",
    }
    check(got == want, "the row after two calls with the same titles", got, want)

    page.run("window.__zembuSetTitlebarMenus(['Zembu', 'Edit'])")
    got = page.run(ROW_SHAPE)
    check(got["buttons"] == menu_buttons(["Zembu", "Edit"]) and got["rows"] == 1, "new titles replace the old", got)

    # The page's own colours win over the defaults.
    page.run("document.documentElement.style.setProperty('--color-chrome', 'rgb(1, 2, 3)');"
             "document.documentElement.style.setProperty('--color-accent', 'rgb(4, 5, 6)')")
    got = page.run("return [getComputedStyle(%s).backgroundColor, getComputedStyle(%s.querySelector('.brand')).color]"
                   % (ROW, ROW))
    check(got == ["rgb(1, 2, 3)", "rgb(4, 5, 6)"], "theme colours", got)
    page.run("document.documentElement.removeAttribute('style')")

    # Hovered controls; the close control turns red.
    page.run("window.__zembuSetTitlebarMenus(arguments[0])", titles)
    for name, colour in (("minimize", "rgb(48, 50, 53)"), ("close", "rgb(196, 43, 28)")):
        x, y = page.centre("#zembu-desktop-titlebar .control." + name)
        page.mouse(move_to(x, y))
        got = page.run("const c = %s.querySelector('.control.%s'); return [getComputedStyle(c).backgroundColor,"
                       " getComputedStyle(c).color]" % (ROW, name))
        want = [colour, "rgb(255, 255, 255)" if name == "close" else "rgb(224, 224, 226)"]
        check(got == want, "hovered " + name, got, want)
    page.mouse(move_to(600, 400))
    time.sleep(0.3)  # let the picture settle after the hover ends
    screenshot(os.path.join(args.out, "page-scripts-titlebar.png"))

    check(page.run("return window.__zembuSetTitlebarMenus('not a list') === undefined && "
                   "%s.querySelectorAll('.menus > button').length" % ROW) == 0, "titles that are not a list")


def maximize_control(page):
    return page.run("const c = %s.querySelector('.control.maximize');"
                    "return [c.title, c.getAttribute('aria-label'),"
                    " Array.from(c.querySelector('svg').children).map((s) => s.tagName)]" % ROW)


def test_maximized(page, args):
    page.open("main.html")
    check(page.run("window.__zembuSetMaximized(true); return %s === null" % ROW), "maximized mounts the row")
    # The flag given before the row existed shows once it is mounted.
    page.run("window.__zembuSetTitlebarMenus(['File'])")
    check(maximize_control(page) == ["Restore", "Restore", ["rect", "path"]], "restore control",
          maximize_control(page))
    page.run("window.__zembuSetMaximized(false)")
    check(maximize_control(page) == ["Maximize", "Maximize", ["rect"]], "maximize control", maximize_control(page))
    page.run("window.__zembuSetMaximized('true')")
    check(maximize_control(page)[0] == "Maximize", "only true means maximized", maximize_control(page))
    # The shell's own push, as it sends it on every load and resize.
    page.run("window.__zembuSetMaximized?.(true); document.documentElement.classList.toggle('zembu-fullscreen', true)")
    check(maximize_control(page)[0] == "Restore", "pushed state", maximize_control(page))


def test_controls(page, args):
    page.open("main.html")
    page.run("window.__zembuSetTitlebarMenus(['File'])")
    page.reset_calls()
    for action in ("minimize", "maximize", "close"):
        x, y = page.centre("#zembu-desktop-titlebar .control." + action)
        page.mouse(move_to(x, y), *press())
    want = [{"name": "titlebar_window_action", "args": {"action": a}} for a in ("minimize", "maximize", "close")]
    check(page.calls() == want, "control clicks", page.calls(), want)

    # Failures go to the console and the row keeps working.
    page.run("window.__t.answers.titlebar_window_action = {error: 'Untrusted window request'};"
             "window.__t.answers.show_app_menu = {error: 'Invalid menu index'}")
    page.run("%s.querySelector('.control.close').click(); %s.querySelector('.menus > button').click()" % (ROW, ROW))
    wait_for("the console", lambda: len(page.run("return window.__t.errors")) == 2)
    got = page.run("return window.__t.errors")
    check(sorted(got) == ["Zembu title bar: Invalid menu index", "Zembu title bar: Untrusted window request"],
          "errors on the console", got)
    check(page.run("return %s.querySelector('.menus > button').getAttribute('aria-expanded')" % ROW) == "false",
          "a failed menu closes")

    # The empty part of the row moves the window, below the band too.
    page.reset_calls()
    prevented = page.run("return window.__t.fire('mousedown', %s.querySelector('.spacer'), 600, 28)" % ROW)
    check(prevented and page.calls() == [{"name": "start_dragging", "args": {}}], "row drag", page.calls())


def test_menu_keys_and_clicks(page, args):
    page.open("main.html")
    page.run("window.__zembuSetTitlebarMenus(['File', 'Edit', 'View'])")
    page.run("document.getElementById('field').focus()")
    focused = "const a = document.activeElement; return a.id || a.textContent"

    # Each row: keys, then the element that has the focus.
    rows = [([F10], "File"), ([LEFT], "View"), ([RIGHT], "File"), ([RIGHT], "Edit"), ([RIGHT, RIGHT], "File"),
            ([ESCAPE], "field"), ([(SHIFT, F10)], "field"), ([F10, RIGHT], "Edit")]
    for keys, want in rows:
        page.keys(*keys)
        check(page.run(focused) == want, "focus after keys", [repr(k) for k in keys], page.run(focused), want)
        if keys == [F10]:
            ring = page.run("const s = getComputedStyle(document.activeElement);"
                            "return [s.outlineWidth, s.outlineStyle, s.outlineColor, s.outlineOffset]")
            check(ring == ["1px", "solid", ACCENT, "-2px"], "keyboard focus ring", ring)

    # Down opens the focused menu below its button, with the focus back where it was.
    page.reset_calls()
    page.run("window.__t.answers.show_app_menu = 'hold'")
    page.keys(DOWN)
    wait_for("the menu call", lambda: page.calls())
    box = page.run("const r = %s.querySelectorAll('.menus > button')[1].getBoundingClientRect(); return [r.left, r.bottom]"
                   % ROW)
    check(page.calls() == [{"name": "show_app_menu", "args": {"index": 1, "x": box[0], "y": box[1]}}],
          "menu call", page.calls(), box)
    expanded = "return Array.from(%s.querySelectorAll('.menus > button')).map((b) => b.getAttribute('aria-expanded'))" % ROW
    check(page.run(expanded) == ["false", "true", "false"], "open menu", page.run(expanded))
    check(page.run(focused) == "field", "focus during the menu", page.run(focused))
    page.run("window.__t.held.splice(0).forEach((resolve) => resolve(null))")
    wait_for("the menu to close", lambda: page.run(expanded) == ["false", "false", "false"])

    # A pointer click keeps the focus and the selection of the text area.
    page.run("delete window.__t.answers.show_app_menu; const a = document.getElementById('area');"
             "a.focus(); a.setSelectionRange(5, 9)")
    page.reset_calls()
    x, y = page.centre("#zembu-desktop-titlebar .menus > button:nth-child(3)")
    page.mouse(move_to(x, y), *press())
    got = page.run("const a = document.activeElement; return [a.id, a.selectionStart, a.selectionEnd]")
    check(got == ["area", 5, 9], "focus and selection after a menu click", got)
    check([c["name"] for c in page.calls()] == ["show_app_menu"] and page.calls()[0]["args"]["index"] == 2,
          "menu click calls", page.calls())

    # F10 on a page without menus does nothing else.
    page.open("drag.html")
    page.run("document.getElementById('field').focus()")
    page.keys(F10)
    check(page.run(focused) == "field", "F10 without a row", page.run(focused))


def test_recovery_page(page, args):
    page.open("recovery.html")
    got = page.run(ROW_SHAPE)
    check(got is not None and got["buttons"] == [] and got["controls"] == CONTROLS and got["rows"] == 1,
          "the recovery page gets the row", got)


def test_titles_before_the_body(page, args):
    page.open("early.html")
    got = page.run(ROW_SHAPE)
    check(got is not None and got["buttons"] == menu_buttons(["Early"]), "titles sent before the body", got)


def test_windows_renderer(page, args):
    if args.scripts_from == "shell":
        return  # the injected script runs before the page can pose as Windows
    page.open("windows.html")
    check(page.run("return window.__ZEMBU_DESKTOP__.terminalRenderer") == "dom", "renderer on Windows")


def test_page_globals(page, args):
    if args.scripts_from == "shell":
        return  # the injected scripts run before the page can take a census
    page.open("main.html")
    got = sorted(set(page.run("return window.__t.names()")) - set(page.run("return window.__t.before")))
    want = ["__ZEMBU_DESKTOP__", "__zembuSetMaximized", "__zembuSetTitlebarMenus"]
    check(got == want, "globals the main frame scripts define", got, want)


# --- preview frames ----------------------------------------------------------

def messages(page, source=None, kind=None):
    got = page.run("return window.__t.messages")
    return [m["data"] for m in got if (source is None or m["from"] == source) and
            (kind is None or (isinstance(m["data"], dict) and m["data"].get("type") == kind))]


def post(page, frame, data):
    page.run("document.getElementById(arguments[0]).contentWindow.postMessage(arguments[1], '*')", frame, data)


def frame_run(page, frame, script, *args):
    """Runs a function body in a frame's own window, which then is the caller of what it posts."""
    return page.run("const f = document.getElementById(arguments[0]).contentWindow;"
                    "return f.Function('args', arguments[1])(arguments[2])", frame, script, list(args))


def ping_count(page, frame):
    """Pings a frame and waits for the answer; every message posted before it has been handled by then."""
    n = len(messages(page, frame, "ready"))
    post(page, frame, {"zembuPreviewComment": 1, "type": "ping"})
    wait_for("ready from " + frame, lambda: len(messages(page, frame, "ready")) > n)
    return len(messages(page, frame, "ready")) - n


def last_pins(page, frame, after):
    wait_for("pins from " + frame, lambda: len(messages(page, frame, "pins")) > after)
    return messages(page, frame, "pins")[-1]


def box(page, frame, selector):
    return page.run("const r = document.getElementById(arguments[0]).contentDocument.querySelector(arguments[1])"
                    ".getBoundingClientRect(); return {left: r.left, top: r.top, right: r.right, bottom: r.bottom,"
                    " width: r.width, height: r.height}", frame, selector)


def test_preview_frames(page, args):
    page.open("host.html")
    frame_url = page.site.base + "frame.html"
    wait_for("both frames", lambda: len(messages(page, "f1", "ready")) and len(messages(page, "f2", "ready")))
    check(page.run("return [document.getElementById('f1').contentDocument.readyState,"
                   " document.getElementById('f2').contentDocument.readyState]") == ["complete", "complete"],
          "frames loaded")
    check(messages(page, "f1") == [{"zembuPreviewComment": 1, "type": "ready", "pageUrl": frame_url}],
          "one ready per framed document", messages(page, "f1"))
    check(messages(page, "f2", "ready") == [{"zembuPreviewComment": 1, "type": "ready", "pageUrl": frame_url + "?second"}],
          "ready of the second frame", messages(page, "f2"))
    check(page.run("return window.__zembuPreviewComments === undefined") and not messages(page, "self") and
          not messages(page, "other"), "the top-level document stays untouched")
    check(page.run("return document.getElementById('f1').contentWindow.__zembuPreviewComments") is True, "frame guard")

    # Only the parent, with exactly 1, is heard.
    post(page, "f1", {"zembuPreviewComment": True, "type": "ping"})
    post(page, "f1", {"zembuPreviewComment": "1", "type": "ping"})
    post(page, "f1", {"type": "ping"})
    post(page, "f1", "ping")
    post(page, "f1", {"zembuPreviewComment": 1, "type": "unknown"})
    frame_run(page, "f2", "parent.document.getElementById('f1').contentWindow.postMessage("
                          "{zembuPreviewComment: 1, type: 'ping'}, '*')")
    frame_run(page, "f1", "window.postMessage({zembuPreviewComment: 1, type: 'ping'}, '*')")
    check(ping_count(page, "f1") == 1, "only the parent's ping is answered")
    check(not messages(page, "f2", "pins") and len(messages(page, "f2", "ready")) == 1, "the sibling heard nothing")

    # Anchors: bad entries dropped before the first 100 are kept.
    anchors = [{"id": "no-selector", "selector": 5}, {"id": 7, "selector": "#box"}, None]
    anchors += [{"id": "a%d" % i, "selector": "#box", "offsetX": 0.5, "offsetY": 0.5} for i in range(150)]
    overrides = {"a0": {"offsetX": 2}, "a1": {"offsetX": "0.3"}, "a2": {"offsetX": -1, "offsetY": 1},
               "a3": {"selector": "!!bad"}, "a4": {"selector": "#missing"}, "a6": {"offsetY": None},
               "a7": {"selector": "#far"}}
    for a in anchors[3:]:
        a.update(overrides.get(a["id"], {}))
    seen = len(messages(page, "f1", "pins"))
    page.run("const f = document.getElementById('f1').contentWindow; const a = arguments[0];"
             "a[8].offsetX = NaN; a[9].offsetY = Infinity;"  # a5, a6: not finite
             "f.postMessage({zembuPreviewComment: 1, type: 'configure', picking: false, anchors: a}, '*')", anchors)
    pins = last_pins(page, "f1", seen)
    b = box(page, "f1", "#box")
    centre = (b["left"] + b["width"] / 2, b["top"] + b["height"] / 2)
    check(pins["pageUrl"] == frame_url and len(pins["pins"]) == 100 and
          [p["id"] for p in pins["pins"]] == ["a%d" % i for i in range(100)], "the first 100 anchors", pins)
    want = {"a0": {"id": "a0", "visible": True, "x": b["right"], "y": centre[1]},
            "a1": {"id": "a1", "visible": True, "x": centre[0], "y": centre[1]},
            "a2": {"id": "a2", "visible": True, "x": b["left"], "y": b["bottom"]},
            "a3": {"id": "a3", "visible": False}, "a4": {"id": "a4", "visible": False},
            "a5": {"id": "a5", "visible": True, "x": centre[0], "y": centre[1]},
            "a6": {"id": "a6", "visible": True, "x": centre[0], "y": centre[1]},
            "a99": {"id": "a99", "visible": True, "x": centre[0], "y": centre[1]}}
    got = {p["id"]: p for p in pins["pins"] if p["id"] in want}
    check(got == want, "pin positions", got, want)
    far = [p for p in pins["pins"] if p["id"] == "a7"][0]
    check(far["visible"] is False and far["y"] > 400, "an anchor below the viewport is not visible", far)

    # Scrolling and document changes move the pins.
    seen = len(messages(page, "f1", "pins"))
    page.run("document.getElementById('f1').contentWindow.scrollTo(0, 100)")
    pins = last_pins(page, "f1", seen)
    a99 = [p for p in pins["pins"] if p["id"] == "a99"][0]
    check(a99["y"] == centre[1] - 100, "pins after a scroll", a99)
    seen = len(messages(page, "f1", "pins"))
    page.run("const d = document.getElementById('f1').contentDocument; d.body.appendChild(d.createElement('hr'))")
    last_pins(page, "f1", seen)

    # Reveal scrolls the element to the middle.
    seen = len(messages(page, "f1", "pins"))
    post(page, "f1", {"zembuPreviewComment": 1, "type": "reveal", "selector": "#far"})
    pins = last_pins(page, "f1", seen)
    far_box = box(page, "f1", "#far")
    check(abs((far_box["top"] + far_box["bottom"]) / 2 - 200) <= 1, "revealed element centred", far_box)
    far = [p for p in pins["pins"] if p["id"] == "a7"][0]
    check(far["visible"] is True, "the revealed anchor is visible", far)
    post(page, "f1", {"zembuPreviewComment": 1, "type": "reveal", "selector": "!!bad"})
    check(ping_count(page, "f1") == 1, "a bad reveal is harmless")
    page.run("document.getElementById('f1').contentWindow.scrollTo(0, 0)")

    check_picking(page, frame_url)

    # A new document in the frame starts over.
    page.run("document.getElementById('f1').src = '/frame.html?again'")
    wait_for("the new document", lambda: any(m.get("pageUrl") == frame_url + "?again" for m in messages(page, "f1", "ready")))
    check(len([m for m in messages(page, "f1", "ready") if m.get("pageUrl") == frame_url + "?again"]) == 1,
          "one ready for the new document")


# Each row: element selector in the frame, then what the pick reports about it.
PICK_ROWS = [
    (".third", {"selector": "#list > p:nth-of-type(3)", "element": "p \u201cthree lines of text\u201d",
                "source": None, "component": None}),
    ("[data-testid=save]", {"selector": '[data-testid="save"]', "element": "button \u201cSave draft\u201d"}),
    ("#twin:last-of-type", {"selector": "#list > i:nth-of-type(2)", "element": "i \u201ctwin two\u201d"}),
    ("#insp", {"selector": "#insp", "source": "src/App.tsx:12:5", "component": None}),
    ("#tsd-inner", {"selector": "#tsd-inner", "source": "src/Row.tsx:3:1"}),
    ("#list b", {"selector": "#list > div:nth-of-type(2) > b", "source": "src/Cell.vue:8:2"}),
    ("#react-owned", {"source": "src/Card.tsx:7:3", "component": "Card"}),
    ("#react-stack", {"source": "http://127.0.0.1:5173/src/Fancy.tsx:10:4", "component": "FancyInner"}),
]


def check_picking(page, frame_url):
    post(page, "f1", {"zembuPreviewComment": 1, "type": "configure", "picking": True, "anchors": []})
    ping_count(page, "f1")
    outline = ("const e = document.getElementById('f1').contentDocument.querySelector(arguments[0]);"
               "const s = getComputedStyle(e); return [s.outlineWidth, s.outlineStyle, s.outlineColor]")
    hover = ("const d = document.getElementById('f1').contentDocument; const e = d.querySelector(arguments[0]);"
             "e.dispatchEvent(new PointerEvent('pointermove', {bubbles: true, clientX: 1, clientY: 1}))")
    page.run(hover, ".third")
    check(page.run(outline, ".third") == ["2px", "solid", "rgb(139, 92, 246)"], "highlight", page.run(outline, ".third"))
    page.run(hover, "#box")
    check(page.run(outline, ".third")[1] == "none", "the previous element loses the highlight",
          page.run(outline, ".third"))
    check(page.run(outline, "#box") == ["2px", "solid", "rgb(139, 92, 246)"], "highlight moves")

    # A real click on the box: swallowed, reported, and the box's own outline is back.
    x, y = page.centre("#box", "f1")
    page.mouse(move_to(x, y), *press())
    wait_for("the pick", lambda: messages(page, "f1", "pick"))
    pick = messages(page, "f1", "pick")[-1]
    b = box(page, "f1", "#box")
    fx, fy = x - page.run("return document.getElementById('f1').getBoundingClientRect().left"), \
        y - page.run("return document.getElementById('f1').getBoundingClientRect().top")
    want = {"zembuPreviewComment": 1, "type": "pick", "pageUrl": frame_url, "selector": "#box", "x": fx, "y": fy,
            "offsetX": (fx - b["left"]) / b["width"], "offsetY": (fy - b["top"]) / b["height"],
            "element": "div \u201cbox\u201d", "source": None, "component": None}
    check(pick == want, "pick of the box", pick, want)
    check(page.run("return document.getElementById('f1').contentWindow.boxClicks") == 0, "the click was swallowed")
    check(page.run(outline, "#box") == ["1px", "dashed", "rgb(255, 0, 0)"], "own outline restored",
          page.run(outline, "#box"))

    for selector, want in PICK_ROWS:
        n = len(messages(page, "f1", "pick"))
        page.run("const d = document.getElementById('f1').contentDocument; const e = d.querySelector(arguments[0]);"
                 "const r = e.getBoundingClientRect();"
                 "e.dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true, clientX: r.left, clientY: r.top}))",
                 selector)
        wait_for("the pick of " + selector, lambda: len(messages(page, "f1", "pick")) > n)
        pick = messages(page, "f1", "pick")[-1]
        got = {k: pick.get(k) for k in want}
        check(got == want, "pick of " + selector, got, want)
        check(page.run("const d = document.getElementById('f1').contentDocument;"
                       "return d.querySelector(arguments[0]) === d.querySelector(arguments[1])", pick["selector"], selector),
              "the reported selector finds the element", pick["selector"])
        check(pick["offsetX"] == 0 and pick["offsetY"] == 0, "offsets at the top left corner", pick)

    # Picking off: clicks reach the page again.
    post(page, "f1", {"zembuPreviewComment": 1, "type": "configure", "picking": "yes", "anchors": "none"})
    ping_count(page, "f1")
    n = len(messages(page, "f1", "pick"))
    page.mouse(move_to(x, y), *press())
    check(page.run("return document.getElementById('f1').contentWindow.boxClicks") == 1, "clicks pass when not picking")
    check(len(messages(page, "f1", "pick")) == n, "no pick when not picking")


# --- the run -----------------------------------------------------------------

TESTS = [test_chrome_install, test_glass_style, test_drag_region, test_double_click, test_context_menu,
         test_titlebar_row, test_maximized, test_controls, test_menu_keys_and_clicks, test_recovery_page,
         test_titles_before_the_body, test_windows_renderer, test_page_globals, test_preview_frames]


def shell_wrapper(binary, status_file, folder):
    """A launcher that keeps the shell's exit status, for the driver to start."""
    path = os.path.join(folder, "zembu-desktop-launcher")
    with open(path, "w") as f:
        f.write("#!/bin/sh\n'%s' \"$@\"\necho $? > '%s'\n" % (binary, status_file))
    os.chmod(path, 0o755)
    return path


def run(args):
    if not shutil.which("WebKitWebDriver"):
        print("SKIP: WebKitWebDriver is not installed")
        sys.exit(SKIP)
    binary = os.path.abspath(args.binary)
    home = tempfile.mkdtemp(prefix="zembu-page-scripts-")
    site = Site(args.scripts, args.scripts_from == "pages")
    driver = None
    try:
        status_file = os.path.join(home, "shell-status")
        env = base_env(home, "/usr/bin:/bin")
        env["ZEMBU_DESKTOP_URL"] = site.base + "main.html"
        driver = Driver(env)
        driver.start(shell_wrapper(binary, status_file, home))
        page = Page(driver, site)
        wait_for("the first page", lambda: driver.url() == site.base + "main.html")
        selected = [t for t in TESTS if not args.only or t.__name__ in args.only]
        for test in selected:
            print("--", test.__name__, flush=True)
            test(page, args)
        desktop = find_desktop(binary)
        check(desktop is not None, "the shell is gone before the end")
        os.kill(desktop, signal.SIGTERM)
        wait_for("the shell to exit", lambda: not alive(desktop))
        status = wait_for("the shell's exit status", lambda: os.path.exists(status_file) and open(status_file).read().strip())
        check(status == "0", "the shell ended with status " + status)
    finally:
        if driver:
            driver.close()
        site.close()
        desktop = find_desktop(binary)
        if desktop:
            os.kill(desktop, signal.SIGKILL)
        shutil.rmtree(home, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", required=True, help="zembu-desktop")
    p.add_argument("--scripts", required=True, help="the folder of the page scripts")
    p.add_argument("--out", required=True, help="where the screenshot goes")
    p.add_argument("--scripts-from", choices=["pages", "shell"], default="pages",
                   help="pages: the test pages load the scripts; shell: the shell injects them")
    p.add_argument("--only", nargs="*", help="names of the tests to run")
    args = p.parse_args()
    run(args)
    print("PASS", flush=True)


if __name__ == "__main__":
    watch_sanitizer_reports(main)
