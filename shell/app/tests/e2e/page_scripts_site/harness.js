// Test side of the pages: records what the page scripts ask of the shell,
// lets the test decide the answers, and fires events. Loaded before the
// page scripts when they are included by the page.
window.__t = (() => {
  const t = { calls: [], answers: {}, held: [], errors: [], messages: [] };
  // What the page's first script sees of the desktop object.
  t.desktopAtStart = window.__ZEMBU_DESKTOP__ ? JSON.parse(JSON.stringify(window.__ZEMBU_DESKTOP__)) : null;

  const respond = (name, args) => {
    t.calls.push({ name: String(name), args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
    const answer = t.answers[name];
    if (answer === "hold") return new Promise((resolve) => t.held.push(resolve));
    if (answer && typeof answer === "object" && "error" in answer) return Promise.reject(answer.error);
    return Promise.resolve(null);
  };

  // The shell's entry point is frozen, so its calls are caught on their way
  // out of the page, whichever way the shell carries them; none reaches the
  // shell's commands.
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zembu;
  if (window.__ZEMBU_IPC__ && handler) {
    // A message handler in the page's own script world.
    Object.defineProperty(handler, "postMessage", { configurable: true, value: (m) => respond(m.name, m.args) });
  } else if (!window.__ZEMBU_IPC__) {
    window.__ZEMBU_IPC__ = { invoke: respond };
  }
  // Request and response events on the document, to a handler in a private world.
  window.addEventListener("zembu-ipc-request", (event) => {
    event.stopImmediatePropagation();
    let call;
    try {
      call = JSON.parse(String(event.detail));
    } catch (_) {
      return;
    }
    const answer = (ok, value) => document.dispatchEvent(
      new CustomEvent("zembu-ipc-response", { detail: JSON.stringify({ id: call.id, ok, value }) }));
    respond(call.name, call.args).then((value) => answer(true, value), (error) => answer(false, String(error)));
  }, true);

  const consoleError = console.error.bind(console);
  console.error = (...args) => {
    t.errors.push(args.map(String).join(" "));
    consoleError(...args);
  };

  t.el = (id) => (typeof id === "string" ? document.getElementById(id) : id);

  // Dispatches a mouse event and tells whether a listener cancelled it.
  t.fire = (type, target, x, y, init = {}) => {
    const node = target === "document" ? document : t.el(target);
    const event = new MouseEvent(type, {
      bubbles: true, cancelable: true, composed: true, view: window, clientX: x, clientY: y, button: 0, detail: 1,
      ...init,
    });
    node.dispatchEvent(event);
    return event.defaultPrevented;
  };

  t.select = (id, from, to) => {
    const selection = window.getSelection();
    selection.removeAllRanges();
    if (id === null) return;
    const text = t.el(id).firstChild;
    const range = document.createRange();
    range.setStart(text, from);
    range.setEnd(text, to);
    selection.addRange(range);
  };

  t.names = () => Object.getOwnPropertyNames(window);
  t.before = null;
  return t;
})();
window.__t.before = window.__t.names();
