// The peer's page: the same xterm.js, fed by the node-pty + ws peer with the
// same acknowledgements, and nothing else.
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";

const term = new Terminal({
  fontSize: 14,
  fontFamily: '"DejaVu Sans Mono", "Liberation Mono", Menlo, Consolas, monospace',
  scrollback: 10000,
});
term.open(document.getElementById("terminal"));
const params = new URLSearchParams(location.search);
// The page's terminal size, so both draw the same cells.
term.resize(Number(params.get("cols")) || 80, Number(params.get("rows")) || 24);
// `ws`: another server of the same protocol (the page's own terminal route).
const ws = new WebSocket(params.get("ws") || `ws://127.0.0.1:${params.get("port")}/?session=${encodeURIComponent(params.get("session"))}`);
ws.binaryType = "arraybuffer";
let processed = 0;
const send = (message) => ws.readyState === WebSocket.OPEN && ws.send(JSON.stringify(message));
ws.onopen = () => {
  send({ type: "ack", bytes: 0 });
  send({ type: "resize", cols: term.cols, rows: term.rows });
};
ws.onmessage = (event) => {
  const bytes = new Uint8Array(event.data);
  window.bench.firstDataAt ??= performance.now();
  term.write(bytes, () => {
    processed += bytes.length;
    send({ type: "ack", bytes: processed });
  });
};
window.bench = { term, input: (data) => send({ type: "input", data }), firstDataAt: undefined };
