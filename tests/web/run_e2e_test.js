// scripts/run as a new user starts it: no broadcast server configured, a
// fresh home. It starts our own server, the owner starts a broadcast, the
// links open in Chromium (the LAN one too, shared with --share lan) and show
// the pane; when orvane ends the links are printed with how to serve them
// again, and the server is gone with it. Commands other than a broadcast
// start no server, and the server keeps one address across runs.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { Sandbox, waitFor, terminalText, SOURCE_DIR, BINARY_DIR, ORVANE } = require('./harness');

const RUN = path.join(SOURCE_DIR, 'scripts/run');
// The build directory under test; scripts/run builds it (up to date: a no-op).
const BUILD = { ORVANE_BUILD_DIR: BINARY_DIR, CXX: process.env.ORVANE_TEST_CXX || 'g++' };

// The `orvane serve` processes of this sandbox.
const servers = (sb) => sb.processes((argv) => argv[0] === ORVANE && argv[1] === 'serve');

// A loopback port nobody listens on now; with hold, one this process keeps
// listening on until it is closed.
function port({ hold = false } = {}) {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const p = s.address().port;
      if (hold) return resolve({ port: p, close: () => new Promise((r) => s.close(r)) });
      s.close(() => resolve({ port: p }));
    });
  });
}

// What promise resolves to, or null after ms; the timer goes with it, so it
// never holds the test's process.
async function within(promise, ms) {
  let timer;
  const timeout = new Promise((r) => { timer = setTimeout(() => r(null), ms); });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

// scripts/run without a terminal: a broadcast's orvane then stops at once
// ("needs a terminal"), after the server it was given started.
async function runPlain(sb, args, env) {
  const run = sb.spawn(RUN, args, { env: { ...BUILD, ...env } });
  const end = await within(run.exited, 120000);
  assert.ok(end, `scripts/run ${args.join(' ')} ended: ${run.output}`);
  return { code: end.code, output: run.output };
}

test('only a broadcast gets a server, on one address across runs', { timeout: 300000 }, async () => {
  const sb = new Sandbox();
  const orvaneDir = path.join(sb.home, '.orvane');
  const log = path.join(orvaneDir, 'serve.log');
  try {
    const first = await port();
    for (const [args, says] of [[['--version'], /^orvane \d+\.\d+\.\d+$/m], [['doctor'], /^(ok|MISS) +broadcast server: /m]]) {
      const r = await runPlain(sb, args, { ORVANE_SERVE_PORT: String(first.port) });
      assert.match(r.output, says);
      assert.doesNotMatch(r.output, /orvane serve: viewers at/, `scripts/run ${args[0]}: ${r.output}`);
      assert.ok(!fs.existsSync(log), `scripts/run ${args[0]} started no server`);
    }

    // The first port while it is free; with it taken, a free one, kept for
    // the next run while the first stays taken.
    const viewers = (r) => (/orvane serve: viewers at http:\/\/127\.0\.0\.1:(\d+)\//.exec(r.output) || [])[1];
    const env = { ORVANE_SERVE_PORT: String(first.port) };
    const free = await runPlain(sb, [], env);
    assert.strictEqual(viewers(free), String(first.port), free.output);
    assert.match(free.output, /Error: orvane needs a terminal/);
    assert.strictEqual(free.code, 1);
    const holder = await port({ hold: true });
    try {
      const takenEnv = { ORVANE_SERVE_PORT: String(holder.port) };
      fs.writeFileSync(path.join(orvaneDir, 'serve.port'), `${holder.port}\n`);
      const elsewhere = await runPlain(sb, [], takenEnv);
      const other = viewers(elsewhere);
      assert.ok(other && other !== String(holder.port), elsewhere.output);
      assert.strictEqual(fs.readFileSync(path.join(orvaneDir, 'serve.port'), 'utf8'), `${other}\n`);
      const again = await runPlain(sb, [], takenEnv);
      assert.strictEqual(viewers(again), other, again.output);
    } finally {
      await holder.close();
    }
    assert.deepStrictEqual(servers(sb), [], 'every server stopped with its run');
  } finally {
    await sb.close();
  }
});

test('scripts/run serves the broadcast itself, also to the LAN', { timeout: 300000 }, async () => {
  const sb = new Sandbox();
  try {
    const { port: wanted } = await port();
    const run = sb.runOnTerminal(`${RUN} --share lan`, { ...BUILD, ORVANE_SERVE_PORT: String(wanted) });
    const st = await sb.startBroadcast().catch((e) => assert.fail(`${e.message}\n${run.output}`));
    // The owner's side publishes over loopback: the info screen's link.
    const m = /^http:\/\/127\.0\.0\.1:(\d+)\/lives\/([A-Za-z0-9_-]+)$/.exec(st.url);
    assert.ok(m, `a local viewer link: ${st.url}`);
    assert.strictEqual(m[1], String(wanted));
    const shared = new RegExp(`orvane serve: viewers at http://([0-9.]+):${wanted}/ \\(on this machine also http://127\\.0\\.0\\.1:${wanted}/`);
    const lan = (shared.exec(run.output) || [])[1];
    const own = Object.values(os.networkInterfaces()).flat().filter((a) => a.family === 'IPv4' && !a.internal);
    assert.ok(lan && own.some((a) => a.address === lan), `a LAN address of this machine (${JSON.stringify(own)}): ${run.output}`);
    const [serverPid] = await waitFor(() => servers(sb).length === 1 && servers(sb), 5000, 'one orvane serve');
    const log = fs.readFileSync(path.join(sb.home, '.orvane', 'serve.log'), 'utf8');
    assert.match(log, new RegExp(`orvane serve: listening on http://0\\.0\\.0\\.0:${wanted}`));

    // The owner sees the whole link on the info screen.
    const info = `orvane-${st.streamId}:info`;
    await waitFor(() => sb.capture(info).includes(st.url), 10000, () => `the link on the info screen: ${sb.capture(info)}`);

    const pane = `orvane-${st.streamId}:main`;
    await sb.shellReady(pane);
    sb.tmux(['send-keys', '-t', pane, 'printf "e2e-%s\\n" seen', 'Enter']);
    // A viewer elsewhere on the network: the page from the LAN address,
    // reached from it (not loopback), shows the pane.
    const lanLink = `http://${lan}:${wanted}/lives/${st.streamId}`;
    const browser = await sb.launchBrowser();
    const page = await browser.newPage();
    await page.goto(lanLink);
    await waitFor(async () => (await terminalText(page)).includes('e2e-seen'), 15000,
      async () => `the pane's text on the page: ${await terminalText(page)}`);
    fs.mkdirSync(path.join(BINARY_DIR, 'test-artefacts'), { recursive: true });
    await page.screenshot({ path: path.join(BINARY_DIR, 'test-artefacts', 'run-e2e.png') });
    assert.strictEqual((await fetch(st.url)).status, 200, 'the local link opens too');

    // orvane ends (the owner's TERM); scripts/run names the links, says they
    // are served no more and how to serve them again, and stops the server.
    const sessionFile = path.join(sb.home, '.orvane', 'sessions', `${st.streamId}.json`);
    const orchestrator = JSON.parse(fs.readFileSync(sessionFile, 'utf8'));
    process.kill(orchestrator.pid, 'SIGTERM');
    const end = await within(run.exited, 60000);
    assert.ok(end, `scripts/run ended: ${run.output}`);
    assert.ok(run.output.includes("Viewer links of this run:") && run.output.includes(`  ${lanLink}`), run.output);
    assert.match(run.output, /They are not served once orvane has ended: the server stops with it\. To serve them again:/);
    assert.ok(run.output.includes(`${ORVANE} serve --listen 0.0.0.0:${wanted}`), run.output);
    assert.strictEqual(end.code, 0, run.output);
    assert.deepStrictEqual(servers(sb), []);
    assert.throws(() => process.kill(serverPid, 0));
    assert.strictEqual(fs.readFileSync(path.join(sb.home, '.orvane', 'serve.port'), 'utf8'), `${wanted}\n`);
  } finally {
    await sb.close();
  }
});
