// The page's IPC entry point, in every frame. Calls cross to the bridge in the
// private world as DOM events carrying JSON text. Rejections carry the plain
// error string, as the command surface promises.
(() => {
  if (window.__ZEMBU_IPC__) return;
  const pending = new Map();
  let next = 1;
  document.addEventListener("zembu-ipc-response", (event) => {
    let answer;
    try { answer = JSON.parse(String(event.detail)); } catch (_) { return; }
    const call = answer && pending.get(answer.id);
    if (!call) return;
    pending.delete(answer.id);
    if (answer.ok) call.resolve(answer.value); else call.reject(String(answer.value));
  });
  const invoke = (name, args) => new Promise((resolve, reject) => {
    const id = next++;
    let detail;
    try {
      detail = JSON.stringify({ id, name: String(name), args: args === undefined ? {} : args });
    } catch (error) {
      reject(String(error));
      return;
    }
    pending.set(id, { resolve, reject });
    document.dispatchEvent(new CustomEvent("zembu-ipc-request", { detail }));
  });
  Object.defineProperty(window, "__ZEMBU_IPC__", { value: Object.freeze({ invoke }), enumerable: false });
})();
