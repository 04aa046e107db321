// The broadcast server's side of bench/keystroke-latency.sh. Accepts one
// relay connection, then for ROUNDS rounds types a letter into the pane and
// times until its echo arrives in the relay's output: once as a viewer would
// (a keyboard message to the relay, which types it with tmux), once typed
// locally into a tmux client attached on a terminal (pty-typist.py), and once
// with `tmux send-keys` started from here, in turn. Prints "READY <port>"
// first, then per way the p50 and p90 in milliseconds, and the ratios.
// Usage: node keystroke-server.js ROUNDS PIN_HASH TMUX_TARGET
const http = require('http');
const { execFile, spawn } = require('child_process');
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

const typist = spawn('python3', [`${__dirname}/pty-typist.py`, target], { stdio: ['pipe', 'ignore', 'inherit'] });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];

wss.on('connection', async (ws) => {
  ws.on('message', (data, isBinary) => {
    if (isBinary && data.length > 0 && data[0] === 0x30) onOutput(data.toString('latin1', 1));
  });
  await sleep(1500);  // the first screen drawn
  const viewer = [], local = [], sendKeys = [];
  // The pane (cat on a cooked terminal) echoes each letter where the last
  // one ended; the output carries only that change. Each way types letters
  // of its own, so a late frame of another way's echo never counts.
  const letters = ['abcdefghijklm', 'nopqrstuvwxyz', 'ABCDEFGHIJKMN'];
  for (let i = 0; i < rounds; i++) {
    const [v, l, k] = letters.map((set) => set[i % set.length]);
    await sleep(100);
    viewer.push(await echoOf(v, () => ws.send(JSON.stringify({ type: 'input', data: v, pinHash }))));
    await sleep(100);
    local.push(await echoOf(l, () => typist.stdin.write(l + '\n')));
    await sleep(100);
    sendKeys.push(await echoOf(k, () => execFile('tmux', ['send-keys', '-t', target, '-l', '--', k])));
  }
  const line = (name, xs) => console.log(`${name} p50 ${pct(xs, 0.5).toFixed(2)} ms, p90 ${pct(xs, 0.9).toFixed(2)} ms`);
  line('viewer key (relay):      ', viewer);
  line('typed in a tmux client:  ', local);
  line('tmux send-keys from here:', sendKeys);
  const ratio = (a, b) => (pct(a, 0.5) / pct(b, 0.5)).toFixed(3);
  // The goal is against typing the key locally with a tmux call, the way the
  // relay must type it: with tmux 3.3a no persistent control client is safe
  // (its server crashes when one starts while sessions come and go), so a
  // key from outside costs a tmux client's start. A key typed into an
  // attached client costs none; that line shows how far off it still is.
  console.log(`viewer / send-keys:       ${ratio(viewer, sendKeys)} (goal: at most 1.05)`);
  console.log(`viewer / attached client: ${ratio(viewer, local)}`);
  typist.kill();
  process.exit(0);
});
server.listen(0, '127.0.0.1', () => console.log(`READY ${server.address().port}`));
