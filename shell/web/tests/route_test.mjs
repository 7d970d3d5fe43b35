// The page's paths, built and read back, without a browser.
import { test } from "node:test";
import assert from "node:assert/strict";
import { forwardsPath, hostPath, navigate, parseRoute, sessionPath, setRouteHandler } from "../src/route.js";

// As a browser splits a URL the page put in its history.
function parse(path) {
  const url = new URL(path, "http://127.0.0.1:1/");
  return parseRoute(url.pathname, url.search);
}

test("session paths read back as the terminal they name", () => {
  const targets = [
    { host: "local", mux: "tmux", session: "main", pane: "" },
    { host: "me@devbox:2222#24600", mux: "tmux", session: "a.b", pane: "" },
    { host: "devbox", mux: "tmux:/tmp/tmux-1000/work", session: "work 2/x%y", pane: "%3" },
    { host: "devbox", mux: "herdr", session: "ü", pane: "w1:p2" },
    { host: "10.0.0.5:22", mux: "tmux", session: "a..b", pane: "work:1.0" },
  ];
  for (const t of targets) {
    const path = sessionPath(t);
    assert.ok(path.startsWith("/session/"), path);
    // No "." in the path: the server would look for a file.
    assert.doesNotMatch(path.slice(0, path.indexOf("?")), /\./, path);
    assert.deepEqual(parse(path), { name: "session", ...t }, path);
  }
});

test("session paths leave out what is the default", () => {
  assert.equal(sessionPath({ host: "local", mux: "tmux", session: "main" }), "/session/main?host=local");
  assert.equal(sessionPath({ host: "devbox", session: "a.b" }), "/session/a%2Eb?host=devbox");
  assert.equal(sessionPath({ host: "devbox", mux: "herdr", session: "s", pane: "p1" }), "/session/s?host=devbox&mux=herdr&pane=p1");
  assert.deepEqual(parse("/session/main"), { name: "session", host: "local", mux: "tmux", session: "main", pane: "" });
  assert.deepEqual(parse("/session/main//?host=devbox"), { name: "session", host: "devbox", mux: "tmux", session: "main", pane: "" });
  assert.deepEqual(parse("/session/?host=devbox"), { name: "session", host: "devbox", mux: "tmux", session: "", pane: "" });
});

test("a tmux window as a tab has a path of its own", () => {
  const t = { host: "devbox", mux: "tmux:/tmp/tmux-1000/work", session: "w", pane: "", window: 3 };
  assert.equal(sessionPath(t), "/session/w?host=devbox&mux=tmux%3A%2Ftmp%2Ftmux-1000%2Fwork&window=3");
  assert.deepEqual(parse(sessionPath(t)), { name: "session", ...t });
  // A pane view is one pane, whatever window the address names; herdr has no tmux windows.
  for (const path of ["/session/w?host=devbox&pane=%251&window=3", "/session/w?host=devbox&mux=herdr&window=3",
    "/session/w?host=devbox&window=-1", "/session/w?host=devbox&window=x", "/session/w?host=devbox&window="]) {
    assert.equal(parse(path).window, undefined, path);
  }
});

test("host and forward paths", () => {
  assert.equal(hostPath(null), "/");
  assert.equal(hostPath(""), "/");
  assert.equal(hostPath("local"), "/?host=local");
  assert.equal(hostPath("me@devbox:2222#24600"), "/?host=me%40devbox%3A2222%2324600");
  for (const host of ["local", "me@devbox:2222#24600", "a.b-c_d@host.example.com"]) {
    assert.deepEqual(parse(hostPath(host)), { name: "sessions", host });
  }
  assert.deepEqual(parse(hostPath(null)), { name: "sessions", host: null });
  assert.equal(forwardsPath, "/forwards");
  assert.deepEqual(parse(forwardsPath), { name: "forwards" });
});

test("paths the page does not know show the sessions", () => {
  for (const path of ["/nope", "/forwards/", "/forwards/x", "/session", "/sessions/main", "/index.html", "/?host="]) {
    assert.deepEqual(parse(path), { name: "sessions", host: null }, path);
  }
  assert.deepEqual(parse("/anything?host=devbox"), { name: "sessions", host: "devbox" });
});

test("the desktop's chat landing shows the host's sessions, not a session named main", () => {
  assert.deepEqual(parse("/session/main?view=chat"), { name: "sessions", host: null });
  assert.deepEqual(parse("/session/main?view=chat&host=devbox"), { name: "sessions", host: "devbox" });
  assert.deepEqual(parse("/session/main?view=terminal"), { name: "session", host: "local", mux: "tmux", session: "main", pane: "" });
});

test("session paths that are no valid UTF-8 show the sessions instead of throwing", () => {
  for (const path of ["/session/%E0", "/session/%", "/session/a%ZZ", "/session/%C3%28"]) {
    assert.deepEqual(parse(path), { name: "sessions", host: null }, path);
  }
  assert.deepEqual(parse("/session/%E0?host=devbox"), { name: "sessions", host: "devbox" });
});

test("navigating moves the history only when the path changes", () => {
  const calls = [];
  const setPath = (path) => {
    const url = new URL(path, "http://127.0.0.1:1/");
    Object.assign(globalThis.location, { pathname: url.pathname, search: url.search });
  };
  globalThis.location = { pathname: "/", search: "", hash: "" };
  globalThis.history = {
    pushState: (_s, _t, path) => { calls.push(["push", path]); setPath(path); },
    replaceState: (_s, _t, path) => { calls.push(["replace", path]); setPath(path); },
  };
  const shown = [];
  setRouteHandler((r) => shown.push(r));
  try {
    navigate("/forwards");
    navigate("/forwards");
    navigate("/?host=devbox", { replaceState: true });
    navigate(sessionPath({ host: "devbox", session: "main" }));
    assert.deepEqual(calls, [["push", "/forwards"], ["replace", "/?host=devbox"], ["push", "/session/main?host=devbox"]]);
    assert.deepEqual(shown, [
      { name: "forwards" },
      { name: "forwards" },
      { name: "sessions", host: "devbox" },
      { name: "session", host: "devbox", mux: "tmux", session: "main", pane: "" },
    ]);
  } finally {
    setRouteHandler(() => {});
    delete globalThis.location;
    delete globalThis.history;
  }
});
