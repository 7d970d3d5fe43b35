// A web terminal built the common way: node-pty runs the command, `ws`
// carries it, and the client's cumulative "ack" messages pause and resume
// the pty (pause above 1 MiB unacknowledged, resume at 256 KiB).
//   node server.js <program> [args...]   prints {"port": N} once listening;
// the WebSocket query parameter `session` is appended to the arguments.
'use strict';
const pty = require('node-pty');
const { WebSocketServer } = require('ws');

const [program, ...baseArgs] = process.argv.slice(2);
const PAUSE = 1 << 20;
const RESUME = 256 << 10;

const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false, maxPayload: 65536 });
wss.on('listening', () => console.log(JSON.stringify({ port: wss.address().port })));
wss.on('connection', (ws, req) => {
  const session = new URL(req.url, 'http://x').searchParams.get('session') || '';
  const term = pty.spawn(program, session ? [...baseArgs, session] : baseArgs, {
    name: 'xterm-256color', cols: 120, rows: 32, cwd: process.cwd(),
    env: { ...process.env, TERM: 'xterm-256color', COLORTERM: 'truecolor' }, encoding: null,
  });
  let sent = 0, acked = 0, enabled = false, paused = false;
  term.onData((data) => {
    ws.send(data, { binary: true });
    sent += data.length;
    if (enabled && !paused && sent - acked > PAUSE) { paused = true; term.pause(); }
  });
  term.onExit(() => ws.close(1000));
  ws.on('message', (raw) => {
    let msg;
    try { msg = JSON.parse(raw.toString()); } catch { return; }
    if (msg.type === 'input' && msg.data) term.write(msg.data);
    else if (msg.type === 'resize' && msg.cols >= 1 && msg.cols <= 500 && msg.rows >= 1 && msg.rows <= 200) term.resize(msg.cols, msg.rows);
    else if (msg.type === 'ack' && msg.bytes >= 0) {
      enabled = true;
      acked = Math.max(acked, msg.bytes);
      if (paused && sent - acked <= RESUME) { paused = false; term.resume(); }
    }
  });
  ws.on('close', () => { try { term.kill(); } catch {} });
});
