// What a viewer's join costs `orvane serve`, as the number already watching
// grows. One publisher registers a stream and prints a screen; viewers then
// join it one after the other (each waits for its hello before the next
// opens, so joins never overlap) and keep reading, and discarding, what
// they are sent. The server's processor time (all its threads, from /proc)
// is read between joins:
//   - while the audience grows to N: the time of the W joins before 100,
//     250, ... N viewers, divided by W, is what a join costs with that many
//     watching;
//   - with the audience held at 100 and then at N: for S seconds the oldest
//     viewer leaves and a new one joins, and the time divided by the joins
//     is what a join (with its leave) costs there. A server may do some of
//     a join's work later, once for several (a viewer count told to everyone
//     once a second, say); a few seconds of joins take in that work however
//     it falls, where a window of 100 fast joins would catch it or miss it.
// Goal: a join with N (default 3,000) watching costs at most 1.5 times one
// with 100 watching, held audiences compared.
// The viewers run in a child process (node ws) that reads the server's
// counters between two joins itself, so no message passing falls inside a
// window. The publisher stays quiet while they join: its output would cost
// the server in proportion to the viewers and the time, not to the joins.
// BASELINE="path/to/another/orvane ..." runs the same joins against those
// builds, round by round alternating with this one (before/after figures).
//
//   node bench/viewer-join.js [path/to/orvane] [N] [W] [rounds] [S]
'use strict';
const { fork } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const WebSocket = require(path.join(__dirname, '../tests/peers/node_modules/ws'));
const { startServer } = require('./serve-process');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const TICK = 100; // clock ticks a second (USER_HZ) on Linux
const LOW = 100; // the audience a join at N is compared with
const MIN_CHURN = 20; // joins at least, however long they take, per held audience

// The process's CPU time: utime+stime in clock ticks (/proc/PID/stat), and
// the nanoseconds its threads ran (/proc/PID/task/*/schedstat), which a
// window of a hundred joins needs: a tick is 10 ms.
function cpu(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const ticks = Number(f[11]) + Number(f[12]);
  let ns = 0;
  try {
    for (const t of fs.readdirSync(`/proc/${pid}/task`)) {
      try {
        ns += Number(fs.readFileSync(`/proc/${pid}/task/${t}/schedstat`, 'utf8').split(' ')[0]);
      } catch {
        // a thread that ended between the listing and the read
      }
    }
  } catch {
    ns = NaN;
  }
  return { ticks, ns, wall: Number(process.hrtime.bigint()) };
}

// ---------------------------------------------------------------- viewers ----
// The child: joins viewers one by one and reads the server's counters at the
// points it is given. Every viewer keeps reading (and discarding) what comes.
if (process.argv[2] === '--viewers') {
  const host = process.argv[3];
  const viewers = [];
  let messages = 0; // everything the viewers received after their hello
  let failed = 0;

  const join = async (stream) => {
    const ws = new WebSocket(`ws://${host}/api/lives/view/ws?streamId=${stream}&paneId=main`);
    const ok = await new Promise((resolve) => {
      let hello = false;
      const timer = setTimeout(() => resolve(false), 30000);
      ws.on('message', (data, isBinary) => {
        if (hello) {
          messages++;
          return;
        }
        if (!isBinary && String(data).includes('"type":"hello"')) {
          hello = true;
          clearTimeout(timer);
          resolve(true);
        }
      });
      ws.on('error', () => {
        clearTimeout(timer);
        resolve(false);
      });
    });
    if (!ok) failed++;
    viewers.push(ws);
  };

  // The oldest viewer leaves and a new one joins, for ms and at least
  // MIN_CHURN times; returns the marks around it.
  const churn = async (cmd, ms) => {
    const start = { joins: 0, ...cpu(cmd.pid) };
    let joins = 0;
    const t0 = Date.now();
    while (joins < MIN_CHURN || Date.now() - t0 < ms) {
      viewers.shift().terminate();
      await join(cmd.stream);
      joins++;
    }
    return { start, end: { joins, ...cpu(cmd.pid) } };
  };

  process.on('message', async (cmd) => {
    if (cmd.op === 'join') {
      const points = new Set(cmd.points);
      const marks = [{ joins: 0, ...cpu(cmd.pid) }];
      const held = {};
      for (let i = 1; i <= cmd.n; i++) {
        await join(cmd.stream);
        if (points.has(i)) marks.push({ joins: i, ...cpu(cmd.pid) });
        if (i === LOW || i === cmd.n) held[i] = await churn(cmd, cmd.churnMs);
      }
      process.send({ op: 'joined', marks, held, failed, messages, viewers: viewers.length });
    } else if (cmd.op === 'exit') {
      for (const ws of viewers) ws.terminate();
      process.exit(0);
    }
  });
  return;
}

// ---------------------------------------------------------------- driver -----
const ORVANE = path.resolve(process.argv[2] || path.join(__dirname, '../build/orvane'));
const N = Number(process.argv[3] || 3000);
const W = Number(process.argv[4] || 100);
const ROUNDS = Number(process.argv[5] || 1);
const CHURN_S = Number(process.argv[6] || 5);
const BASELINES = (process.env.BASELINE || '').split(/\s+/).filter(Boolean).map((b) => path.resolve(b));
if (!(N > LOW && W >= 1 && W <= LOW)) throw new Error(`need N > ${LOW} and 1 <= W <= ${LOW}`);
// The growth windows end at these numbers of viewers.
const POINTS = [LOW, 250, 500, 1000, 2000, 3000, 5000, 10000].filter((p) => p < N).concat([N]);

async function post(host, p, body) {
  const res = await fetch(`http://${host}${p}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  if (!res.ok) throw new Error(`${p}: ${res.status} ${await res.text()}`);
  return res.json().catch(() => ({}));
}

// The relay's side of the pane: its size and a screen of coloured lines.
async function publisher(host, stream) {
  await post(host, '/api/lives/session-event', { event: 'start', streamId: stream });
  const ws = new WebSocket(`ws://${host}/api/lives/broadcast/ws?streamId=${stream}&paneId=main`);
  await new Promise((r, j) => {
    ws.once('open', r);
    ws.once('error', j);
  });
  ws.send(JSON.stringify({ columns: 80, rows: 24 }));
  let s = '0';
  for (let i = 0; i < 30; i++) s += `\x1b[32m[${i}]\x1b[0m compiling src/internal/serve/join_${i}.cpp  ok\r\n`;
  ws.send(Buffer.from(s + '$ '));
  await sleep(200);
  return ws;
}


// The server goes first: were the viewers to leave before it, it would spend
// their leaves' cost, which can be as large as the joins'.
async function stopServer(s) {
  if (s.server.exitCode === null && s.server.signalCode === null) {
    const gone = new Promise((r) => s.server.once('exit', r));
    s.server.kill('SIGTERM');
    const t = setTimeout(() => s.server.kill('SIGKILL'), 5000);
    await gone;
    clearTimeout(t);
  }
  if (s.viewers && s.viewers.exitCode === null) {
    const gone = new Promise((r) => s.viewers.once('exit', r));
    s.viewers.send({ op: 'exit' });
    const t = setTimeout(() => s.viewers.kill('SIGKILL'), 5000);
    await gone;
    clearTimeout(t);
  }
  fs.rmSync(s.data, { recursive: true, force: true });
}

// One run: a fresh server, its publisher, the joins.
async function run(bin) {
  const s = await startServer(bin);
  try {
    const pub = await publisher(s.host, 'join');
    s.viewers = fork(__filename, ['--viewers', s.host]);
    const points = POINTS.flatMap((p) => [p - W, p]).filter((p) => p > 0);
    const r = await new Promise((resolve, reject) => {
      s.viewers.once('message', resolve);
      s.viewers.once('exit', (code) => reject(new Error(`viewers ended (${code})`)));
      s.viewers.send({ op: 'join', n: N, stream: 'join', pid: s.server.pid, points, churnMs: CHURN_S * 1000 });
    });
    pub.terminate();
    return r;
  } finally {
    await stopServer(s);
  }
}

const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');

// CPU ms, tick-counted ms and wall ms a join between marks a and b, summed
// over the rounds (the ns counters; the ticks where those are missing).
function perJoin(pairs) {
  let ns = 0, ticks = 0, wall = 0, joins = 0;
  for (const [a, b] of pairs) {
    ns += b.ns - a.ns;
    ticks += b.ticks - a.ticks;
    wall += b.wall - a.wall;
    joins += b.joins - a.joins;
  }
  const tickMs = (ticks * 1000) / TICK / joins;
  return { ms: Number.isNaN(ns) ? tickMs : ns / 1e6 / joins, tickMs, wallMs: wall / 1e6 / joins, joins };
}

const f3 = (x, w = 8) => x.toFixed(3).padStart(w);

async function main() {
  const bins = [ORVANE, ...BASELINES];
  const runs = bins.map(() => []);
  console.log(`${N} viewers joining one stream one after the other; growth windows of ${W} joins; ` +
    `audiences of ${LOW} and ${N} held ${CHURN_S} s each; ${ROUNDS} round(s), builds alternating; ` +
    `the server and the viewers share the machine's ${os.cpus().length} cores`);
  for (let round = 0; round < ROUNDS; round++) {
    for (const [b, bin] of bins.entries()) {
      const la = load();
      const t0 = Date.now();
      const r = await run(bin);
      runs[b].push(r);
      console.log(`  round ${round + 1} ${bin}: ${((Date.now() - t0) / 1000).toFixed(0)} s, ` +
        `load ${la} before, ${load()} after${r.failed ? `, ${r.failed} joins failed` : ''}`);
    }
  }
  console.log('');
  const per = [];
  for (const [b, bin] of bins.entries()) {
    const rs = runs[b];
    console.log(`${bin}\n  viewers    server CPU a join: threads' ns (ticks)   wall a join`);
    const grow = POINTS.map((p) => ({
      p,
      ...perJoin(rs.map((r) => [r.marks.find((m) => m.joins === p - W), r.marks.find((m) => m.joins === p)])),
    }));
    for (const g of grow)
      console.log(`  ${String(g.p).padStart(7)}    ${f3(g.ms)} ms (${g.tickMs.toFixed(2).padStart(6)} ms)` +
        `          ${g.wallMs.toFixed(2).padStart(7)} ms   growing, the ${W} joins before`);
    const held = [LOW, N].map((p) => ({ p, ...perJoin(rs.map((r) => [r.held[p].start, r.held[p].end])) }));
    for (const h of held)
      console.log(`  ${String(h.p).padStart(7)}    ${f3(h.ms)} ms (${h.tickMs.toFixed(2).padStart(6)} ms)` +
        `          ${h.wallMs.toFixed(2).padStart(7)} ms   held, ${h.joins} leaves and joins`);
    const ratio = held[1].ms / held[0].ms;
    const growRatio = grow[grow.length - 1].ms / grow[0].ms;
    const total = rs.map((r) => (r.marks[r.marks.length - 1].ticks - r.marks[0].ticks -
      (r.held[LOW].end.ticks - r.held[LOW].start.ticks)) / TICK);
    console.log(`  a join at ${N} / at ${LOW}, held: ${ratio.toFixed(2)} (goal <= 1.5); growing: ${growRatio.toFixed(2)}`);
    console.log(`  server CPU over the ${N} growing joins: ${total.map((t) => t.toFixed(2) + ' s').join(', ')} (utime+stime); ` +
      `messages the viewers got after their hello: ${rs.map((r) => r.messages).join(', ')}\n`);
    per.push({ held: held[1].ms, total: total.reduce((a, x) => a + x, 0) / total.length });
  }
  for (let b = 1; b < bins.length; b++)
    console.log(`${ORVANE} / ${bins[b]}: a join at ${N} held ${(per[0].held / per[b].held).toFixed(3)}x, ` +
      `the ${N} growing joins ${(per[0].total / per[b].total).toFixed(3)}x`);
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
