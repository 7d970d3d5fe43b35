// The page's pure rules, beside the bridge's own for the same inputs.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { ApiError, muxForSocket, muxMissing, muxMissingInOutput, paneNameError, ptyPath, sessionNameError, targetError } from "../src/api.js";
import {
  defaultFamily, familyError, familyFromFileName, fileError, fontId, fontStack, fromBase64, maxFontBytes, toBase64,
} from "../src/fonts.js";
import { bellNotifies, bellNotifyEveryMs } from "../src/terminal_bell.js";
import { openableUrl, urlAt } from "../src/terminal_links.js";
import { pageLines, scrollsTmuxHistory, wheelToLines } from "../src/terminal_wheel.js";

// The same cases the bridge's own tests read.
const sshTargetCases = JSON.parse(readFileSync(new URL("../../../tools/testing/ssh_target_cases.json", import.meta.url), "utf8"));

test("SSH targets: the bridge's rule", () => {
  for (const { target, valid } of sshTargetCases.targets) {
    const err = targetError(target);
    assert.equal(err === null, valid, `${JSON.stringify(target)}: ${err}`);
    if (!valid && target) assert.equal(err, "invalid ssh host " + target);
  }
});

test("session names the bridge refuses", () => {
  for (const bad of ["a b", "x;y", "a|b", "a&b", "$x", "a`b", "a\tb", "a\nb"]) assert.equal(sessionNameError(bad), "invalid muxSession");
  for (const good of ["main", "work-2", "a.b", "ü"]) assert.equal(sessionNameError(good), null);
  assert.match(sessionNameError(""), /enter/);
});

test("terminal addresses: this machine's daemon or the bridge", () => {
  assert.equal(ptyPath({ host: "local", mux: "tmux", session: "main" }), "/v1/pty?mux=tmux&muxSession=main");
  assert.equal(ptyPath({ host: "me@devbox:22#1", mux: "tmux:work", session: "a.b" }),
    "/gateway/v1/pty?host=me%40devbox%3A22%231&mux=tmux%3Awork&muxSession=a.b");
  assert.equal(ptyPath({ host: "devbox", mux: "tmux", session: "main", pane: "%3", cols: 80, rows: 24 }),
    "/gateway/v1/pty?host=devbox&mux=tmux&muxSession=main&pane=%253&cols=80&rows=24");
  // A plain terminal starts at its size too, so it is drawn once.
  assert.equal(ptyPath({ host: "devbox", session: "main", cols: 80, rows: 24 }),
    "/gateway/v1/pty?host=devbox&mux=tmux&muxSession=main&cols=80&rows=24");
});

test("tmux servers from the daemon's listing", () => {
  assert.equal(muxForSocket("/tmp/tmux-1000/default"), "tmux");
  assert.equal(muxForSocket("/tmp/tmux-1000/work"), "tmux:/tmp/tmux-1000/work");
  assert.equal(muxForSocket(""), "tmux");
});

test("pane names the bridge refuses, per multiplexer", () => {
  const cases = [
    ["herdr", "p1", true], ["herdr", "w1:p2", true], ["herdr", "a.b-c_d", true], ["herdr", "x".repeat(128), true],
    ["herdr", "x".repeat(129), false], ["herdr", "a b", false], ["herdr", "a/b", false], ["herdr", "%3", false],
    ["tmux", "%3", true], ["tmux", "work:1.0", true], ["tmux", "a b", true], ["tmux", "x".repeat(257), false],
    ["tmux", "it's", false], ["tmux", "a\tb", false], ["tmux", "a\x7fb", false], ["tmux:work", "%0", true],
  ];
  for (const [mux, pane, valid] of cases) assert.equal(paneNameError(mux, pane), valid ? null : "invalid pane", `${mux} ${JSON.stringify(pane)}`);
  assert.match(paneNameError("herdr", ""), /enter/);
});

test("tmux missing: the daemons' answers and the login shells' words", () => {
  assert.equal(muxMissing(new ApiError("mux binary not found", 422)), true);
  assert.equal(muxMissing(new ApiError("tmux is not installed", 422)), true);
  assert.equal(muxMissing(new ApiError("unknown tmux server a;b", 422)), false);
  assert.equal(muxMissing(new ApiError("mux binary not found", 502)), false);
  assert.equal(muxMissing(null), false);
  for (const [text, missing] of [
    ["bash: line 1: tmux: command not found", true], ["sh: 1: tmux: not found", true], ["zsh:1: command not found: tmux", true],
    ["$ tmux attach\n[exited]", false], ["mytmux: not found", false], ["zsh:1: command not found: tmuxx", false], ["", false],
  ]) assert.equal(muxMissingInOutput(text), missing, text);
});

test("imported fonts: family names from file names", () => {
  const cases = [
    ["DejaVuSansMono.ttf", "DejaVuSansMono"], ["JetBrainsMono-Regular.woff2", "JetBrainsMono"],
    ["my_font-Bold.OTF", "my font Bold"], ["/home/me/fonts/Iosevka Term.woff", "Iosevka Term"],
    ["C:\\fonts\\Hack_regular.ttf", "Hack"], [".ttf", "Imported font"], ["x".repeat(80) + ".ttf", "x".repeat(64)],
  ];
  for (const [file, family] of cases) assert.equal(familyFromFileName(file), family, file);
});

test("imported fonts: which files and names are refused", () => {
  const file = (name, size) => ({ name, size });
  assert.equal(fileError(file("a.ttf", 10)), null);
  assert.equal(fileError(file("A.WOFF2", 10)), null);
  assert.match(fileError(file("notes.txt", 10)), /notes\.txt is not a font file: choose a \.ttf, \.otf, \.woff, \.woff2 file/);
  assert.match(fileError(file("a.otf", 0)), /a\.otf is empty/);
  assert.match(fileError(file("big.ttf", maxFontBytes + 1)), /larger than 20 MiB/);
  assert.equal(familyError("My Font 2"), null);
  assert.match(familyError(""), /Enter a name/);
  assert.match(familyError("jetbrains mono"), /bundled font's name/);
  assert.match(familyError("a\nb"), /control characters/);
});

test("imported fonts: ids the shell accepts, one per family", () => {
  for (const family of ["Iosevka", "a".repeat(64), "ÜÖ", "My Font", "my font"]) {
    const id = fontId(family);
    assert.match(id, /^imported-[a-z0-9-]+-[0-9a-f]{8}$/);
    assert.ok(id.length >= 9 && id.length <= 100, id);
  }
  assert.equal(fontId("My Font"), fontId("my font"));
  assert.notEqual(fontId("My Font"), fontId("My-Font"));
});

test("terminal font stacks and font data", () => {
  assert.equal(fontStack("IBM Plex Mono"),
    '"IBM Plex Mono", "JetBrains Mono", "DejaVu Sans Mono", "Liberation Mono", "Menlo", "Consolas", monospace');
  assert.equal(fontStack(defaultFamily), '"JetBrains Mono", "DejaVu Sans Mono", "Liberation Mono", "Menlo", "Consolas", monospace');
  assert.match(fontStack('A "b" \\c'), /^"A \\"b\\" \\\\c", /);
  const bytes = new Uint8Array(100000).map((_, i) => (i * 7) & 255);
  assert.deepEqual(fromBase64(toBase64(bytes)), bytes);
  assert.equal(toBase64(new Uint8Array([0, 255, 1])), "AP8B");
});

test("the wheel over tmux: deltas to whole lines, the fraction carried", () => {
  const geometry = { cellHeight: 20, rows: 25 };
  // [event, carry before, lines, carry after]
  const cases = [
    [{ deltaY: -100, deltaMode: 0 }, 0, -5, 0],
    [{ deltaY: 100, deltaMode: 0 }, 0, 5, 0],
    [{ deltaY: 30, deltaMode: 0 }, 0, 1, 0.5],
    [{ deltaY: 10, deltaMode: 0 }, 0.5, 1, 0],
    [{ deltaY: 4, deltaMode: 0 }, 0, 0, 0.2],
    // A turn of direction drops what was carried the other way.
    [{ deltaY: -10, deltaMode: 0 }, 0.9, 0, -0.5],
    [{ deltaY: -3, deltaMode: 1 }, 0, -3, 0],
    [{ deltaY: 1.5, deltaMode: 1 }, 0.25, 1, 0.75],
    [{ deltaY: 1, deltaMode: 2 }, 0, 24, 0],
    [{ deltaY: -2, deltaMode: 2 }, 0, -48, 0],
    [{ deltaY: 0, deltaMode: 0 }, 0.5, 0, 0.5],
    [{ deltaY: NaN, deltaMode: 0 }, 0.25, 0, 0.25],
  ];
  for (const [event, carry, lines, after] of cases) {
    const got = wheelToLines(event, geometry, carry);
    assert.equal(got.lines, lines, JSON.stringify({ event, carry }));
    assert.ok(Math.abs(got.carry - after) < 1e-9, `${JSON.stringify({ event, carry })}: carry ${got.carry}, want ${after}`);
  }
  // Unknown cell sizes still scroll, never divide by zero.
  assert.equal(wheelToLines({ deltaY: 3, deltaMode: 0 }, { cellHeight: 0, rows: 10 }).lines, 3);
  // Many small touchpad deltas add up to the lines one large one gives.
  let carry = 0;
  let total = 0;
  for (let i = 0; i < 50; i++) {
    const step = wheelToLines({ deltaY: -2, deltaMode: 0 }, geometry, carry);
    total += step.lines;
    carry = step.carry;
  }
  assert.equal(total, -5);
  assert.equal(pageLines(25), 24);
  assert.equal(pageLines(1), 1);
});

test("when the wheel and Shift+PageUp/PageDown scroll tmux's history", () => {
  const cases = [
    [{ mux: "tmux", pane: "", alternate: true, mouseTracking: "none" }, true, true],
    [{ mux: undefined, pane: undefined, alternate: true, mouseTracking: "none" }, true, true],
    [{ mux: "tmux:work", alternate: true, mouseTracking: "none" }, true, true],
    // tmux's mouse option: the wheel is tmux's as mouse events; the keys still page.
    [{ mux: "tmux", alternate: true, mouseTracking: "vt200" }, false, true],
    [{ mux: "tmux", alternate: true, mouseTracking: "any" }, false, true],
    // xterm's own scrollback: the normal screen, a pane view, herdr.
    [{ mux: "tmux", alternate: false, mouseTracking: "none" }, false, false],
    [{ mux: "tmux", pane: "%3", alternate: true, mouseTracking: "none" }, false, false],
    [{ mux: "herdr", alternate: true, mouseTracking: "none" }, false, false],
    [{ mux: "tmuxish", alternate: true, mouseTracking: "none" }, false, false],
  ];
  for (const [state, wheel, keys] of cases) {
    assert.equal(scrollsTmuxHistory(state, true), wheel, "wheel " + JSON.stringify(state));
    assert.equal(scrollsTmuxHistory(state, false), keys, "keys " + JSON.stringify(state));
  }
});

test("the bell's notifications: only when allowed, unseen, and not too often", () => {
  const base = { enabled: true, permission: "granted", focused: false, hidden: false, lastAt: null, now: 100000 };
  const cases = [
    [{}, true],
    [{ focused: true }, false],
    [{ focused: true, hidden: true }, true],
    [{ hidden: true }, true],
    [{ enabled: false }, false],
    [{ permission: "default" }, false],
    [{ permission: "denied" }, false],
    [{ permission: "unsupported" }, false],
    [{ lastAt: 100000 - bellNotifyEveryMs + 1 }, false],
    [{ lastAt: 100000 - bellNotifyEveryMs }, true],
    [{ lastAt: 0, now: 5000 }, false],
  ];
  for (const [change, want] of cases) assert.equal(bellNotifies({ ...base, ...change }), want, JSON.stringify(change));
});

test("links the terminal opens: web addresses only", () => {
  const cases = [
    ["http://127.0.0.1:8080/a?b=1#c", "http://127.0.0.1:8080/a?b=1#c"], ["https://example.org", "https://example.org/"],
    ["HTTPS://Example.org/x", "https://example.org/x"], ["javascript:alert(1)", null], ["file:///etc/passwd", null],
    ["data:text/html,hi", null], ["ftp://example.org/", null], ["not a url", null], ["", null], ["http://", null],
  ];
  for (const [text, want] of cases) assert.equal(openableUrl(text), want, text);
});

test("the web address under a cell, wrapped lines included", () => {
  // A buffer as xterm's API shows it: lines of `cols` cells, continuations marked wrapped.
  const screen = (cols, rows) => ({
    cols,
    buffer: { active: { getLine: (i) => (i < rows.length ? {
      isWrapped: rows[i].wrapped ?? false,
      translateToString: (trim) => (trim ? rows[i].text.trimEnd() : rows[i].text.padEnd(cols)),
    } : undefined) } },
  });
  const term = screen(20, [
    { text: "see https://a.io/x, ok" },
    { text: "$ curl http://127.0." }, { text: "0.1:9/long/path end", wrapped: true },
    { text: "(http://b.io/p)." },
  ]);
  const cases = [
    [0, 0, null], [4, 0, "https://a.io/x"], [17, 0, "https://a.io/x"], [18, 0, null],
    [7, 1, "http://127.0.0.1:9/long/path"], [3, 2, "http://127.0.0.1:9/long/path"], [16, 2, null],
    [1, 3, "http://b.io/p"], [14, 3, null], [0, 9, null],
  ];
  for (const [col, row, want] of cases) assert.equal(urlAt(term, col, row), want, `${col},${row}`);
});
