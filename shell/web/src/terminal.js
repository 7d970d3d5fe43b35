// One terminal view: xterm.js over the terminal WebSocket. Output bytes are
// acknowledged once xterm has rendered them, so a slow renderer slows the
// stream at its source instead of piling bytes up in the page.
import { Terminal } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import { Unicode11Addon } from "@xterm/addon-unicode11";
import { WebLinksAddon } from "@xterm/addon-web-links";
import { acceleratorText, actionById } from "./actions.js";
import { ptyPath, request } from "./api.js";
import { showContextMenu } from "./context_menu.js";
import { hostLabel } from "./hosts.js";
import { fontSizeLimits } from "./settings.js";
import { BellNotifier, flashBell } from "./terminal_bell.js";
import { hyperlinkHandler, openLink, urlAt, webLinkOptions } from "./terminal_links.js";
import { chosenRenderer, TerminalRenderer } from "./terminal_renderer.js";
import { TerminalSearch } from "./terminal_search.js";
import { pageLines, scrollsTmuxHistory, wheelToLines } from "./terminal_wheel.js";
import { listenOpenFailures, showToast } from "./toast.js";

const backoffMs = [500, 1000, 2000, 4000, 8000, 15000];
// Tries of a dropped link before the page waits for the user.
const maxRetries = 8;
const resizeDebounceMs = 80;
// A ping this often; one unanswered this long means a stalled link (within 5 s).
const pingEveryMs = 1000;
const stalledAfterMs = 3000;

export const terminalThemes = {
  dark: { background: "#141619", foreground: "#e0e0e2", cursor: "#22c55e", selectionBackground: "#3a4a5a" },
  light: { background: "#fbfbfc", foreground: "#1d2030", cursor: "#15803d", selectionBackground: "#c8d7ea" },
};

export function socketUrl(path) {
  return (location.protocol === "https:" ? "wss://" : "ws://") + location.host + path;
}

function describeClose(event) {
  const reason = event.reason ? ": " + event.reason : "";
  if (event.code === 1000) return "the session ended" + reason;
  if (event.code === 1006) return "the connection dropped" + reason;
  return `closed with ${event.code}${reason}`;
}

// Every view not yet disposed, for settings that apply to all of them.
const liveViews = new Set();

export function terminalViews() {
  return [...liveViews];
}

// The renderer setting, applied to every open terminal at once.
export function applyRendererSetting() {
  for (const view of liveViews) view.setRenderer(chosenRenderer());
}

function chordHint(id) {
  const a = actionById(id);
  return a?.accelerator ? acceleratorText(a.accelerator) : "";
}

export class TerminalView {
  // target: {host, mux, session, pane}; onStatus(kind, text) reports the link;
  // onEnded({opened, code, reason, status, message}) hears of every end, and
  // may call halt() to stop the reconnecting. menuItems(): the page's own
  // entries of the right-click menu, [{label, run}]; onActivate(): show this
  // terminal (its bell's notification was clicked).
  // clientSize(): for a tmux pane, the size its tmux client asks for, when
  // that is not the pane's own box (the page draws a whole window's panes).
  constructor(container, target, { fontSize, fontFamily, theme, onStatus, onPaneSize, onEnded, clientSize, menuItems, onActivate } = {}) {
    this.container = container;
    this.target = { ...target };
    this.onStatus = onStatus || (() => {});
    this.onPaneSize = onPaneSize || (() => {});
    this.onEnded = onEnded || (() => {});
    this.menuItems = menuItems || (() => []);
    this.onActivate = onActivate || (() => {});
    this.themeName = terminalThemes[theme] ? theme : "dark";
    this.clientSize = clientSize || null;
    this.disposed = false;
    this.attempt = 0;
    // Every WebSocket opened, for a test to count.
    this.connects = 0;
    this.socket = null;
    this.reconnectTimer = 0;
    this.resizeTimer = 0;
    this.received = 0;
    this.processed = 0;
    this.paneSize = null;

    this.term = new Terminal({
      fontSize: fontSize || fontSizeLimits.initial,
      fontFamily: fontFamily || '"DejaVu Sans Mono", "Liberation Mono", Menlo, Consolas, monospace',
      theme: terminalThemes[theme] || terminalThemes.dark,
      scrollback: 10000,
      cursorBlink: true,
      // The Unicode width tables and the search highlights are proposed API.
      allowProposedApi: true,
      linkHandler: hyperlinkHandler,
    });
    this.fit = new FitAddon();
    this.term.loadAddon(this.fit);
    // Emoji and other wide characters take the two cells tmux gives them;
    // with xterm's older tables the rest of such a line is one cell off.
    this.term.loadAddon(new Unicode11Addon());
    this.term.unicode.activeVersion = "11";
    this.term.open(container);
    this.hoveredLink = null;
    const links = webLinkOptions((url) => (this.hoveredLink = url));
    this.term.loadAddon(new WebLinksAddon(links.handler, links.options));
    // Over the terminal, in xterm's own element, which is positioned
    // whatever layout the page gives the container.
    this.search = new TerminalSearch(this.term, this.term.element, () => this.themeName);
    this.rendering = new TerminalRenderer(this.term, (kind, why) => {
      if (why) console.warn(`Zembu terminal: ${why}; drawing with the standard renderer`);
    });
    this.rendering.use(chosenRenderer());
    this.term.onData((data) => this.send({ type: "input", data }));
    this.term.onBinary((data) => this.send({ type: "input", data }));
    this.term.onResize(({ cols, rows }) => {
      if (!this.serverSized()) this.send({ type: "resize", cols, rows });
    });
    this.term.attachCustomKeyEventHandler((e) => this.key(e));
    this.wheelCarry = 0;
    this.pendingScroll = 0;
    this.scrollFrame = 0;
    this.term.attachCustomWheelEventHandler((e) => this.wheel(e));
    this.bells = 0;
    this.bell = new BellNotifier({
      title: () => `Bell in ${this.target.session} on ${hostLabel(this.target.host)}`,
      onClick: () => {
        window.focus();
        this.onActivate();
        this.focus();
      },
    });
    this.term.onBell(() => {
      this.bells += 1;
      flashBell(container);
      this.bell.ring();
    });
    this.onContextMenu = (e) => this.contextMenu(e);
    container.addEventListener("contextmenu", this.onContextMenu);
    // For automation and benchmarks: the terminal the user works in is the page's current one.
    this.term.textarea?.addEventListener("focus", () => {
      if (!window.zembuClient || this.disposed) return;
      window.zembuClient.terminal = this.term;
      window.zembuClient.view = this;
    });
    listenOpenFailures();
    liveViews.add(this);

    this.observer = new ResizeObserver(() => this.scheduleResize());
    this.observer.observe(container);
    this.fitNow();
    this.connect();
  }

  // A tmux pane keeps its own size and says it; a herdr pane takes ours.
  serverSized() {
    return !!this.target.pane && this.target.mux !== "herdr";
  }

  herdrPane() {
    return !!this.target.pane && this.target.mux === "herdr";
  }

  setTheme(theme) {
    this.themeName = terminalThemes[theme] ? theme : "dark";
    this.term.options.theme = terminalThemes[theme] || terminalThemes.dark;
  }

  // "webgl" or "dom": what draws the terminal now.
  get renderer() {
    return this.rendering.kind;
  }

  // Why the GPU renderer is not in use although chosen, if it failed.
  get rendererFailure() {
    return this.rendering.failure;
  }

  setRenderer(kind) {
    if (!this.disposed) this.rendering.use(kind);
  }

  openSearch() {
    if (!this.disposed) this.search.open();
  }

  // Ctrl+Shift+C and Ctrl+Shift+V copy and paste, as in desktop terminals;
  // Shift+PageUp and Shift+PageDown page through tmux's history.
  key(e) {
    const plain = !e.ctrlKey && !e.altKey && !e.metaKey;
    if (plain && e.shiftKey && (e.code === "PageUp" || e.code === "PageDown") && this.scrollsHistory(false)) {
      if (e.type === "keydown") {
        e.preventDefault();
        this.queueScroll((e.code === "PageUp" ? -1 : 1) * pageLines(this.term.rows));
      }
      return false;
    }
    if (e.type !== "keydown" || !e.ctrlKey || !e.shiftKey) return true;
    if (e.code === "KeyC") {
      this.copySelection();
      return false;
    }
    if (e.code === "KeyV") {
      // The browser's own Ctrl+Shift+V (paste as plain text) would reach
      // xterm's textarea as a paste event and paste a second time.
      e.preventDefault();
      this.pasteClipboard();
      return false;
    }
    return true;
  }

  copySelection() {
    const text = this.term.getSelection();
    if (!text) return;
    if (!navigator.clipboard) {
      showToast("Could not copy: this page has no access to the clipboard");
      return;
    }
    navigator.clipboard.writeText(text).catch((err) => showToast(`Could not copy: ${err?.message || err}`));
  }

  pasteClipboard() {
    if (!navigator.clipboard) {
      showToast("Could not paste: this page has no access to the clipboard");
      return;
    }
    navigator.clipboard.readText()
      .then((t) => t && !this.disposed && this.term.paste(t))
      .catch((err) => showToast(`Could not paste: ${err?.message || err}`));
  }

  scrollsHistory(forWheel) {
    return scrollsTmuxHistory({
      mux: this.target.mux,
      pane: this.target.pane,
      alternate: this.term.buffer.active.type === "alternate",
      mouseTracking: this.term.modes.mouseTrackingMode,
    }, forWheel);
  }

  // On tmux's screen the wheel scrolls tmux's history through the server,
  // instead of xterm's arrow keys walking the shell's.
  wheel(e) {
    if (e.ctrlKey || !this.scrollsHistory(true)) return true;
    e.preventDefault();
    const screen = this.term.element?.querySelector(".xterm-screen");
    const cellHeight = screen ? screen.getBoundingClientRect().height / this.term.rows : 0;
    const { lines, carry } = wheelToLines(e, { cellHeight, rows: this.term.rows }, this.wheelCarry);
    this.wheelCarry = carry;
    if (lines) this.queueScroll(lines);
    return false;
  }

  // One scroll message per frame however many wheel events came in it.
  queueScroll(lines) {
    this.pendingScroll += lines;
    if (this.scrollFrame) return;
    this.scrollFrame = requestAnimationFrame(() => {
      this.scrollFrame = 0;
      const n = this.pendingScroll;
      this.pendingScroll = 0;
      if (n) this.send({ type: "scroll", lines: n });
    });
  }

  // The buffer cell under a point of the window.
  cellAt(x, y) {
    const screen = this.term.element?.querySelector(".xterm-screen");
    if (!screen) return null;
    const r = screen.getBoundingClientRect();
    if (x < r.left || y < r.top || x >= r.right || y >= r.bottom) return null;
    const col = Math.floor(((x - r.left) / r.width) * this.term.cols);
    const row = Math.floor(((y - r.top) / r.height) * this.term.rows);
    return { col, row: row + this.term.buffer.active.viewportY };
  }

  contextMenu(e) {
    if (e.target.closest?.(".terminal-search")) return;
    // An application that takes the mouse (tmux with its mouse option) gets
    // the right button; Shift+right-click still shows ours.
    if (this.term.modes.mouseTrackingMode !== "none" && !e.shiftKey) {
      e.preventDefault();
      return;
    }
    e.preventDefault();
    const cell = this.cellAt(e.clientX, e.clientY);
    // Read from the buffer under the pointer: the links addon's hover may
    // be stale once the screen changed under a resting pointer.
    const link = cell ? urlAt(this.term, cell.col, cell.row) : null;
    const items = [];
    if (this.term.hasSelection()) items.push({ label: "Copy", hint: "Ctrl+Shift+C", run: () => this.copySelection() });
    items.push({ label: "Paste", hint: "Ctrl+Shift+V", run: () => this.pasteClipboard() });
    if (link) items.push({ label: "Open link", run: () => openLink(link) });
    items.push({ label: "Find…", hint: chordHint("find"), run: () => this.openSearch() });
    items.push({ label: "Select all", run: () => this.term.selectAll() });
    const extra = this.menuItems() || [];
    if (extra.length) items.push(null, ...extra.map((i) => ({ label: i.label, run: i.run })));
    showContextMenu(items, { x: e.clientX, y: e.clientY }, { label: "Terminal" });
  }

  setFont(fontSize, fontFamily) {
    if (fontSize) this.term.options.fontSize = fontSize;
    if (fontFamily) {
      // A face that loaded since the last measure keeps its name: xterm
      // measures again only when the option changes.
      if (this.term.options.fontFamily === fontFamily) this.term.options.fontFamily = "monospace";
      this.term.options.fontFamily = fontFamily;
    }
    this.scheduleResize();
  }

  focus() {
    this.term.focus();
  }

  scheduleResize() {
    clearTimeout(this.resizeTimer);
    this.resizeTimer = setTimeout(() => this.fitNow(), resizeDebounceMs);
  }

  fitNow() {
    if (this.disposed) return;
    const dims = (this.serverSized() && this.clientSize?.()) || this.fit.proposeDimensions();
    if (!dims || !Number.isFinite(dims.cols) || !Number.isFinite(dims.rows)) return;
    if (this.serverSized()) {
      // The pane keeps its own size (the size record); the tmux client gets ours.
      this.wanted = { cols: Math.max(1, dims.cols), rows: Math.max(1, dims.rows) };
      this.send({ type: "resize", ...this.wanted });
      return;
    }
    if (dims.cols !== this.term.cols || dims.rows !== this.term.rows) this.fit.fit();
  }

  send(message) {
    if (this.socket && this.socket.readyState === WebSocket.OPEN) this.socket.send(JSON.stringify(message));
  }

  connect() {
    if (this.disposed) return;
    clearTimeout(this.reconnectTimer);
    const generation = (this.generation = (this.generation || 0) + 1);
    this.received = 0;
    this.processed = 0;
    const dims = (this.serverSized() && this.clientSize?.()) || this.fit.proposeDimensions() || {};
    const path = ptyPath({ ...this.target, cols: dims.cols, rows: dims.rows });
    this.path = path;
    this.onStatus("connecting", "Connecting…");
    this.connects += 1;
    const ws = new WebSocket(socketUrl(path));
    ws.binaryType = "arraybuffer";
    this.socket = ws;
    let opened = false;
    let gotData = false;
    this.connectAt ??= performance.now();
    ws.onopen = () => {
      opened = true;
      this.watchLink(ws);
      this.openAt ??= performance.now();
      this.onStatus("open", "Connected");
      this.send({ type: "ack", bytes: 0 });
      if (this.serverSized()) {
        this.fitNow();
      } else {
        this.send({ type: "resize", cols: this.term.cols, rows: this.term.rows });
      }
    };
    ws.onmessage = (event) => {
      if (ws !== this.socket) return;
      this.heard();
      if (typeof event.data === "string") {
        this.control(event.data);
        return;
      }
      if (!gotData) {
        gotData = true;
        this.attempt = 0;
        this.firstDataAt ??= performance.now();
      }
      const bytes = new Uint8Array(event.data);
      this.received += bytes.length;
      this.term.write(bytes, () => {
        if (ws !== this.socket) return;
        this.processed += bytes.length;
        this.send({ type: "ack", bytes: this.processed });
      });
    };
    ws.onclose = (event) => {
      if (ws === this.socket) this.stopWatch();
      if (ws !== this.socket || this.disposed) return;
      this.socket = null;
      if (!opened) {
        this.explainRefusal(generation);
      } else if (this.herdrPane() && event.code === 1000 && event.reason) {
        // herdr said why the pane's control ended (the pane exited, or there
        // is no such pane): coming back would only hear it again.
        const notice = event.reason.startsWith("herdr") ? event.reason : "herdr: " + event.reason;
        this.term.write(`\r\n\x1b[2m${notice}\x1b[0m\r\n`);
        this.halt(`Pane closed: ${event.reason}`);
        this.onEnded({ opened: true, code: event.code, reason: event.reason });
      } else if (event.code === 1000 && event.reason) {
        // The server said why the program ended: coming back would meet it again.
        this.end(event.reason);
        this.onEnded({ opened: true, code: event.code, reason: event.reason, final: true });
      } else {
        this.retryLater(describeClose(event));
        this.onEnded({ opened: true, code: event.code, reason: event.reason });
      }
    };
  }

  // Pings the server; one that answered once and then stays quiet is a
  // stalled link, said until anything arrives again. A server that never
  // answers pings is never called stalled.
  watchLink(ws) {
    this.stopWatch();
    this.pongSeen = false;
    this.pingSince = 0;
    this.stalled = false;
    this.pingTimer = setInterval(() => {
      if (ws !== this.socket || ws.readyState !== WebSocket.OPEN) return;
      const now = performance.now();
      if (!this.pingSince) this.pingSince = now;
      else if (this.pongSeen && !this.stalled && now - this.pingSince >= stalledAfterMs) {
        this.stalled = true;
        this.onStatus("stalled", "Stalled: no answer from the server");
      }
      ws.send(JSON.stringify({ type: "ping" }));
    }, pingEveryMs);
  }

  heard() {
    this.pingSince = 0;
    if (!this.stalled) return;
    this.stalled = false;
    this.onStatus("open", "Connected");
  }

  stopWatch() {
    clearInterval(this.pingTimer);
    this.pingTimer = 0;
    this.stalled = false;
  }

  // A refused upgrade shows no status to the page; the same request without
  // the upgrade gets the server's own answer.
  async explainRefusal(generation) {
    let why = "the terminal could not be opened";
    let status = 0;
    try {
      await request(this.path, { timeoutMs: 20000 });
    } catch (err) {
      if (err.status && err.status !== 400) why = err.message;
      else if (err.status === 400 && !/websocket|upgrade/i.test(err.message)) why = err.message;
      if (why === err.message) status = err.status;
    }
    if (this.disposed || generation !== this.generation) return;
    // The same request would be refused again: a bad name, a missing program.
    if (status === 400 || status === 422) this.halt(`Could not open: ${why}`);
    else this.retryLater(why);
    this.onEnded({ opened: false, status, message: why });
  }

  // Stops reconnecting, and a connection already begun again; the user may
  // still reconnect by hand.
  halt(text) {
    this.stopWatch();
    clearTimeout(this.reconnectTimer);
    this.dropSocket();
    this.onStatus("closed", text);
  }

  dropSocket() {
    if (!this.socket) return;
    const ws = this.socket;
    this.socket = null;
    ws.close(1000);
  }

  // A permanent end: the session is gone, or the host refuses us.
  end(reason) {
    clearTimeout(this.reconnectTimer);
    this.dropSocket();
    this.endReason = reason;
    this.onStatus("ended", /^session ended$/.test(reason) ? "Session ended" : `Session ended: ${reason}`);
  }

  retryLater(why) {
    if (this.disposed) return;
    if (this.attempt >= maxRetries) {
      this.closeReason = why;
      this.halt(`Disconnected: ${why}. Gave up after ${this.attempt} tries`);
      return;
    }
    const delay = backoffMs[Math.min(this.attempt, backoffMs.length - 1)];
    this.attempt += 1;
    this.closeReason = why;
    this.onStatus("closed", `Disconnected: ${why}. Reconnecting in ${Math.ceil(delay / 1000)} s`, delay);
    this.reconnectTimer = setTimeout(() => this.connect(), delay);
  }

  reconnectNow() {
    if (this.socket || this.disposed) return;
    this.attempt = 0;
    this.connect();
  }

  control(text) {
    let record;
    try {
      record = JSON.parse(text);
    } catch {
      return;
    }
    if (record?.type === "pong") {
      this.pongSeen = true;
      return;
    }
    if (record && record.type === "size" && record.cols > 0 && record.rows > 0) {
      this.paneSize = { cols: record.cols, rows: record.rows };
      this.term.resize(record.cols, record.rows);
      this.onPaneSize(this.paneSize);
    }
  }

  // Switches the streamed pane: tmux on the same connection; herdr controls
  // one pane per process, so its stream is opened again for the new pane.
  selectPane(pane) {
    this.target.pane = pane;
    if (!this.herdrPane()) {
      this.send({ type: "select", pane });
      return;
    }
    clearTimeout(this.reconnectTimer);
    this.dropSocket();
    this.term.reset();
    this.attempt = 0;
    this.connect();
  }

  dispose() {
    this.disposed = true;
    liveViews.delete(this);
    cancelAnimationFrame(this.scrollFrame);
    this.bell.dispose();
    this.search.dispose();
    this.rendering.dispose();
    this.container.removeEventListener("contextmenu", this.onContextMenu);
    this.stopWatch();
    clearTimeout(this.reconnectTimer);
    clearTimeout(this.resizeTimer);
    this.observer.disconnect();
    if (this.socket) {
      const ws = this.socket;
      this.socket = null;
      ws.close(1000);
    }
    this.term.dispose();
  }
}
