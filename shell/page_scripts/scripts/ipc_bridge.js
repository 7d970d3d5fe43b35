// In the shell's private script world of every frame: the only script that
// reaches the native message handler. It passes the page's calls on with its
// own frame's address and hands the answers back as DOM events.
(() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.zembu;
  if (!handler) return;
  document.addEventListener("zembu-ipc-request", (event) => {
    let call;
    try { call = JSON.parse(String(event.detail)); } catch (_) { return; }
    if (!call || typeof call.id !== "number") return;
    const answer = (ok, value) => document.dispatchEvent(
      new CustomEvent("zembu-ipc-response", { detail: JSON.stringify({ id: call.id, ok, value }) }));
    handler.postMessage({ name: String(call.name), args: call.args === undefined ? {} : call.args,
                          frameUrl: String(location.href), top: window === window.top })
      .then((value) => answer(true, value === undefined ? null : value),
            (error) => answer(false, error && typeof error.message === "string" ? error.message : String(error)));
  });
})();
