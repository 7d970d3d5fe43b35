// The page's pure rules, beside the bridge's own for the same inputs.
import { test } from "node:test";
import assert from "node:assert/strict";
import { ApiError, muxForSocket, muxMissing, muxMissingInOutput, paneNameError, ptyPath, sessionNameError, targetError } from "../src/api.js";

test("SSH targets: the bridge's rule", () => {
  const cases = [
    ["devbox", true], ["alice@devbox:2222#24600", true], ["devbox#080", true], ["10.0.0.5:22", true],
    ["a.b-c_d@host.example.com", true], ["devbox:0", false], ["devbox:65536", false], ["devbox#0", false],
    ["devbox#65536", false], ["-oProxyCommand=evil", false], ["-x@devbox", false], ["devbox:22:23", false],
    ["[::1]", false], ["", false], ["_devbox", false], ["dev box", false], ["devbox;rm", false], ["devbox:123456", false],
  ];
  for (const [target, valid] of cases) {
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
