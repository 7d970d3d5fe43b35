// The page's pure rules, beside the bridge's own for the same inputs.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { ApiError, muxForSocket, muxMissing, muxMissingInOutput, paneNameError, ptyPath, sessionNameError, targetError } from "../src/api.js";
import {
  defaultFamily, familyError, familyFromFileName, fileError, fontId, fontStack, fromBase64, maxFontBytes, toBase64,
} from "../src/fonts.js";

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
  // The size goes only with a pane: a plain terminal is sized by "resize".
  assert.equal(ptyPath({ host: "devbox", session: "main", cols: 80, rows: 24 }), "/gateway/v1/pty?host=devbox&mux=tmux&muxSession=main");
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
