// The broadcast server's side of bench/keystroke-latency.sh. Accepts one
// relay connection, then for ROUNDS rounds types a letter into the pane and
// times until its echo arrives in the relay's output: once as a viewer would
// (a keyboard message to the relay, which types it with tmux), once typed
// locally with `tmux send-keys`, alternating. Prints "READY <port>" first, then
// per way the p50 and p90 in milliseconds, and the ratio of the p50s.
// Usage: node keystroke-server.js ROUNDS PIN_HASH TMUX_TARGET
const http = require('http');
const { execFile } = require('child_process');
const { WebSocketServer } = require('ws');

const [roundsArg, pinHash, target] = process.argv.slice(2);
const rounds = Number(roundsArg);
const server = http.createServer((req, res) => res.end('{}'));  // snapshot posts
const wss = new WebSocketServer({ server, perMessageDeflate: false });

let waiting = null;  // { letter, resolve }
// Escape sequences hold letters of their own; only the text counts.
const escapes = /\x1b(\[[0-9;?]*[ -\/]*[@-~]|\][^\x07\x1b]*(\x07|\x1b\\)|[()][0-9A-Za-z]|.)/g;
function onOutput(raw) {
  const text = raw.replace(escapes, '');
  if (waiting && text.includes(waiting.letter)) {
    const w = waiting;
    waiting = null;
    w.resolve(process.hrtime.bigint());
  }
}

function echoOf(letter, type) {
  return new Promise((resolve) => {
    const start = process.hrtime.bigint();
    waiting = { letter, resolve: (t) => resolve(Number(t - start) / 1e6) };
    type();
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];

wss.on('connection', async (ws) => {
  ws.on('message', (data, isBinary) => {
    if (isBinary && data.length > 0 && data[0] === 0x30) onOutput(data.toString('latin1', 1));
  });
  await sleep(1500);  // the first screen drawn
  const viewer = [], local = [];
  // The pane (cat on a cooked terminal) echoes each letter where the last
  // one ended; the output carries only that change.
  const letters = 'abcdefghijklmnopqrstuvwxyz';
  for (let i = 0; i < rounds; i++) {
    const letter = letters[i % 26];
    await sleep(100);
    viewer.push(await echoOf(letter, () =>
      ws.send(JSON.stringify({ type: 'input', data: letter, pinHash }))));
    await sleep(100);
    local.push(await echoOf(letter, () => execFile('tmux', ['send-keys', '-t', target, '-l', '--', letter])));
  }
  const line = (name, xs) => console.log(`${name} p50 ${pct(xs, 0.5).toFixed(2)} ms, p90 ${pct(xs, 0.9).toFixed(2)} ms`);
  line('viewer key (relay):  ', viewer);
  line('local tmux send-keys:', local);
  console.log(`ratio of p50s: ${(pct(viewer, 0.5) / pct(local, 0.5)).toFixed(3)} (goal: at most 1.05)`);
  process.exit(0);
});
server.listen(0, '127.0.0.1', () => console.log(`READY ${server.address().port}`));
