// Fan-out of `orvane serve` to viewers, measured side by side in one run:
//   1. the broadcaster's rate with 1, 10 and 50 viewers reading (goal: with
//      50 at least 80% of with 1);
//   2. nine viewers' rate beside one stalled viewer, against ten that all
//      read (goal: at least 90%);
//   3. a late joiner's first screen after its connection starts (goal: p99
//      within 100 ms on loopback);
//   4. 1,000 idle viewers: the server's resident memory and CPU (goal: under
//      100 MB and 1% of a core).
// The broadcaster pumps output as fast as the server takes it, a flood by the
// server's rule, so the viewers get the pane's screen once a frame and "per
// viewer" is the rate of those screens.
// The broadcaster is this process, speaking the relay's protocol; the viewers
// run in a child process (node ws), so their work does not slow its sending.
// BASELINE="path/to/another/orvane ..." runs the fan-out part against those
// builds too, round by round beside this one (before/after figures).
//
//   node bench/viewer-fanout.js [path/to/orvane] [seconds per rate run] [parts]
'use strict';
const { fork } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const WebSocket = require(path.join(__dirname, '../tests/peers/node_modules/ws'));
const { startServer: startProcess } = require('./serve-process');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---------------------------------------------------------------- viewers ----
// The child: opens viewers on command and reports what they received.
if (process.argv[2] === '--viewers') {
  const host = process.argv[3];
  let viewers = [];
  process.on('message', async (cmd) => {
    if (cmd.op === 'open') {
      const opened = [];
      for (let i = 0; i < cmd.n; i++) {
        const ws = new WebSocket(`ws://${host}/api/lives/view/ws?streamId=${cmd.stream}&paneId=main`);
        const v = { ws, bytes: 0, screens: 0, stalled: i < (cmd.stalled || 0) };
        ws.on('message', (data, isBinary) => {
          if (isBinary) v.bytes += data.length;
          else if (String(data).includes('"screen"')) v.screens++;
        });
        opened.push(new Promise((resolve, reject) => {
          ws.once('open', () => {
            // A stalled viewer reads nothing more: its socket buffers fill
            // and the server has to cope.
            if (v.stalled) ws._socket.pause();
            resolve();
          });
          ws.once('error', reject);
        }));
        viewers.push(v);
        // Connect in small batches: a thousand at once overflows the backlog.
        if (i % 50 === 49) await Promise.all(opened.slice(-50));
      }
      await Promise.all(opened);
      process.send({ op: 'opened' });
    } else if (cmd.op === 'reset') {
      for (const v of viewers) v.bytes = 0;
      process.send({ op: 'reset' });
    } else if (cmd.op === 'stats') {
      process.send({ op: 'stats', viewers: viewers.map((v) => ({ bytes: v.bytes, screens: v.screens, stalled: v.stalled })) });
    } else if (cmd.op === 'close') {
      for (const v of viewers) v.ws.terminate();
      viewers = [];
      await sleep(300);
      process.send({ op: 'closed' });
    } else if (cmd.op === 'join') {
      // Late joiners, one after the other: time from the connection's start
      // to the screen's bytes.
      const times = [];
      for (let i = 0; i < cmd.n; i++) {
        const t0 = process.hrtime.bigint();
        const ws = new WebSocket(`ws://${host}/api/lives/view/ws?streamId=${cmd.stream}&paneId=main`);
        await new Promise((resolve) => {
          let screen = false;
          let done = false;
          // A join that shows nothing within 5 s counts as 5 s.
          const timer = setTimeout(() => {
            done = true;
            times.push(5000);
            ws.terminate();
            resolve();
          }, 5000);
          ws.on('message', (data, isBinary) => {
            if (!isBinary && String(data).includes('"screen"')) screen = true;
            else if (isBinary && screen && !done) {
              // Frames already read in the same chunk still arrive after terminate().
              done = true;
              clearTimeout(timer);
              times.push(Number(process.hrtime.bigint() - t0) / 1e6);
              ws.terminate();
              resolve();
            }
          });
          ws.on('error', () => {});
        });
        await sleep(5);
      }
      process.send({ op: 'joined', times });
    } else if (cmd.op === 'exit') {
      process.exit(0);
    }
  });
  return;
}

// ---------------------------------------------------------------- driver -----
const ORVANE = path.resolve(process.argv[2] || path.join(__dirname, '../build/orvane'));
const SECONDS = Number(process.argv[3] || 4);
// Which parts to run (comma-separated): fan, stall, late, idle; default all.
const PARTS = new Set((process.argv[4] || 'fan,stall,late,idle').split(','));
const BASELINES = (process.env.BASELINE || '').split(/\s+/).filter(Boolean).map((b) => path.resolve(b));

class Viewers {
  constructor(host) {
    this.child = fork(__filename, ['--viewers', host]);
    this.waiting = [];
    this.child.on('message', (m) => this.waiting.shift()(m));
  }
  call(cmd) {
    return new Promise((r) => {
      this.waiting.push(r);
      this.child.send(cmd);
    });
  }
}

async function post(host, p, body) {
  const res = await fetch(`http://${host}${p}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  if (!res.ok) throw new Error(`${p}: ${res.status} ${await res.text()}`);
  return res.json().catch(() => ({}));
}

// The relay's side of one pane: "0"+output binary frames and the size.
async function publisher(host, stream) {
  await post(host, '/api/lives/session-event', { event: 'start', streamId: stream });
  const ws = new WebSocket(`ws://${host}/api/lives/broadcast/ws?streamId=${stream}&paneId=main`);
  await new Promise((r, j) => { ws.once('open', r); ws.once('error', j); });
  ws.send(JSON.stringify({ columns: 120, rows: 40 }));
  return ws;
}

// A frame of coloured terminal lines, like a busy build log.
function outputFrame(n) {
  let s = '0';
  let i = 0;
  while (s.length < 16384) {
    s += `\x1b[32m[${n}:${i++}]\x1b[0m compiling src/internal/serve/fanout_${i % 97}.cpp -o build/obj/${i}.o  ok\r\n`;
  }
  return Buffer.from(s);
}

// Sends as fast as the server takes it (at most 1 MiB in flight) for ms;
// returns MB/s. With rate set, sends that many bytes a second instead.
async function pump(ws, ms, rate) {
  const frames = Array.from({ length: 16 }, (_, i) => outputFrame(i));
  let sent = 0;
  const t0 = Date.now();
  let k = 0;
  while (Date.now() - t0 < ms && ws.readyState === WebSocket.OPEN) {
    if (ws.bufferedAmount > 1 << 20) {
      await sleep(1);
      continue;
    }
    const f = frames[k++ % frames.length];
    ws.send(f);
    sent += f.length;
    if (rate) {
      const due = t0 + (sent / rate) * 1000;
      if (due > Date.now()) await sleep(due - Date.now());
    } else if (k % 8 === 0) {
      await new Promise((r) => setImmediate(r));
    }
  }
  while (ws.bufferedAmount > 0 && ws.readyState === WebSocket.OPEN) await sleep(1);
  return sent / ((Date.now() - t0) / 1000) / 1e6;
}

function procStat(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const ticks = Number(f[11]) + Number(f[12]);
  const rss = Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;
  return { cpu: ticks / 100, rss };
}

const mbs = (x) => x.toFixed(1).padStart(7) + ' MB/s';
const pct = (x) => (100 * x).toFixed(0) + '%';

// `orvane serve` of the build bin (bench/serve-process.js) and a viewers'
// process for it.
async function startServer(bin) {
  const s = await startProcess(bin);
  s.viewers = new Viewers(s.host);
  return s;
}

async function stopServer(s) {
  if (s.viewers) s.viewers.child.kill();
  if (s.server.exitCode === null && s.server.signalCode === null) {
    s.server.kill('SIGTERM');
    await new Promise((r) => s.server.once('exit', r));
  }
  fs.rmSync(s.data, { recursive: true, force: true });
}

// One fan-out run of n viewers against s: the broadcaster's and a viewer's
// rates and the screens the viewers got.
async function fanRun(s, n, stream) {
  const { host, viewers } = s;
  const ws = await publisher(host, stream);
  await viewers.call({ op: 'open', n, stream });
  await pump(ws, 500); // warm up
  await viewers.call({ op: 'reset' });
  const rate = await pump(ws, SECONDS * 1000);
  await sleep(200);
  const st = (await viewers.call({ op: 'stats' })).viewers;
  const recv = st.reduce((a, v) => a + v.bytes, 0) / n / SECONDS / 1e6;
  const screens = st.reduce((a, v) => a + v.screens, 0);
  await viewers.call({ op: 'close' });
  ws.close();
  await post(host, '/api/lives/session-event', { event: 'end', streamId: stream, message: 'bench', conclusion: 'success' });
  return { rate, recv, screens };
}

async function main() {
  const builds = [];
  try {
    for (const bin of [ORVANE, ...BASELINES]) builds.push(await startServer(bin));
    const { host, server, viewers } = builds[0];
    console.log(`orvane serve at ${host}; ${SECONDS} s per rate run; 2 cores shared by server, broadcaster and viewers\n`);

    // 1. Fan-out, every build in each round, one after the other.
    if (PARTS.has('fan')) {
      const fanRounds = 2;
      const fans = builds.map(() => ({}));
      for (const [round, n] of [1, 10, 50, 1, 10, 50].entries()) {
        for (const [b, s] of builds.entries()) {
          const r = await fanRun(s, n, `fan${round}`);
          const f = (fans[b][n] = fans[b][n] || { rate: 0, recv: 0, screens: 0 });
          f.rate += r.rate / fanRounds;
          f.recv += r.recv / fanRounds;
          f.screens += r.screens / fanRounds;
        }
      }
      for (const [b, s] of builds.entries()) {
        const fan = fans[b];
        console.log(`fan-out of ${s.bin} (mean of 2 alternating rounds)\n                  broadcaster   per viewer   screens a run (joins+resyncs)`);
        for (const n of [1, 10, 50]) console.log(`  ${String(n).padStart(2)} viewers      ${mbs(fan[n].rate)}  ${mbs(fan[n].recv)}   ${fan[n].screens}`);
        console.log(`  broadcaster with 50 / with 1: ${pct(fan[50].rate / fan[1].rate)} (goal >= 80%)\n`);
      }
    }

    // 2. A stalled viewer among ten, at a rate (1.5 MB/s) ten viewers can follow.
    if (PARTS.has('stall')) {
    // Alternating rounds, so that a busy moment of the machine does not fall
    // on one side only.
    const stalled = { 0: { rate: 0, nine: 0 }, 1: { rate: 0, nine: 0 } };
    const rounds = 3;
    for (const [round, s] of [0, 1, 2, 3, 4, 5].map((i) => [i, i % 2])) {
      const stream = `stall${round}`;
      const ws = await publisher(host, stream);
      await viewers.call({ op: 'open', n: 10, stream, stalled: s });
      await pump(ws, 500, 1.5e6);
      await viewers.call({ op: 'reset' });
      const rate = await pump(ws, SECONDS * 1000, 1.5e6);
      await sleep(300);
      const st = (await viewers.call({ op: 'stats' })).viewers;
      const nine = st.slice(1).reduce((a, v) => a + v.bytes, 0) / 9 / SECONDS / 1e6;
      stalled[s].rate += rate / rounds;
      stalled[s].nine += nine / rounds;
      await viewers.call({ op: 'close' });
      ws.close();
      await post(host, '/api/lives/session-event', { event: 'end', streamId: stream, message: 'bench', conclusion: 'success' });
    }
    console.log('stalled viewer (mean of 3 alternating rounds)\n                  broadcaster   nine others (each)');
    console.log(`  none            ${mbs(stalled[0].rate)}  ${mbs(stalled[0].nine)}`);
    console.log(`  one of ten      ${mbs(stalled[1].rate)}  ${mbs(stalled[1].nine)}`);
    console.log(`  nine with a stalled one / without: ${pct(stalled[1].nine / stalled[0].nine)} (goal >= 90%)\n`);
    }

    // 3. Late joiners while the pane is busy (1 MB/s of output).
    if (PARTS.has('late')) {
      const stream = 'late';
      const ws = await publisher(host, stream);
      let joining = true;
      const busy = (async () => {
        while (joining) await pump(ws, 1000, 1e6);
      })();
      await sleep(500);
      const { times } = await viewers.call({ op: 'join', n: 300, stream });
      joining = false;
      await busy;
      times.sort((a, b) => a - b);
      const q = (p) => times[Math.min(times.length - 1, Math.floor(p * times.length))].toFixed(1);
      console.log(`late joiner's first screen (${times.length} joins, pane busy at 1 MB/s): p50 ${q(0.5)} ms, p99 ${q(0.99)} ms, max ${times[times.length - 1].toFixed(1)} ms (goal p99 <= 100 ms)\n`);
      await post(host, '/api/lives/session-event', { event: 'end', streamId: stream, message: 'bench', conclusion: 'success' });
    }

    // 4. A thousand idle viewers.
    if (PARTS.has('idle')) {
      const stream = 'idle';
      const ws = await publisher(host, stream);
      ws.send(Buffer.from('0$ '));
      await sleep(500);
      const before = procStat(server.pid);
      await viewers.call({ op: 'open', n: 1000, stream });
      await sleep(2000);
      const a = procStat(server.pid);
      await sleep(10000);
      const b = procStat(server.pid);
      const st = (await viewers.call({ op: 'stats' })).viewers;
      console.log(`1,000 idle viewers (${st.length} connected): resident ${(before.rss / 1e6).toFixed(1)} MB before, ` +
        `${(b.rss / 1e6).toFixed(1)} MB with them (+${((b.rss - before.rss) / 1e6).toFixed(1)} MB; goal < 100 MB); ` +
        `CPU over 10 s idle ${(100 * (b.cpu - a.cpu) / 10).toFixed(2)}% of a core (goal < 1%)`);
      await viewers.call({ op: 'close' });
      ws.close();
    }
  } finally {
    for (const s of builds) await stopServer(s);
  }
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
