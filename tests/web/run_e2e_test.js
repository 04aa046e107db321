// scripts/run as a new user starts it: no broadcast server configured, a
// fresh home. It starts our own server, the owner starts a broadcast, the
// link the info screen shows opens in Chromium and shows the pane; when
// orvane ends the links are printed and the server is gone with it.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { Sandbox, waitFor, terminalText, SOURCE_DIR, BINARY_DIR, ORVANE } = require('./harness');

// The `orvane serve` processes of this sandbox.
const servers = (sb) => sb.processes((argv) => argv[0] === ORVANE && argv[1] === 'serve');

test('scripts/run serves the broadcast itself when no server is configured', { timeout: 300000 }, async () => {
  const sb = new Sandbox();
  try {
    // The build directory under test; scripts/run builds it (up to date: a no-op).
    const run = sb.runOnTerminal(path.join(SOURCE_DIR, 'scripts/run'), {
      ORVANE_BUILD_DIR: BINARY_DIR,
      CXX: process.env.ORVANE_TEST_CXX || 'g++',
    });
    const st = await sb.startBroadcast().catch((e) => assert.fail(`${e.message}\n${run.output}`));
    const m = /^http:\/\/(127\.0\.0\.1:\d+)\/lives\/([A-Za-z0-9_-]+)$/.exec(st.url);
    assert.ok(m, `a local viewer link: ${st.url}`);
    assert.match(run.output, new RegExp(`orvane serve: viewers at http://${m[1]}/`));
    const [serverPid] = await waitFor(() => servers(sb).length === 1 && servers(sb), 5000, 'one orvane serve');
    const log = fs.readFileSync(path.join(sb.home, '.orvane', 'serve.log'), 'utf8');
    assert.match(log, /orvane serve: listening on/);

    // The owner sees the whole link on the info screen.
    const info = `orvane-${st.streamId}:info`;
    await waitFor(() => sb.capture(info).includes(st.url), 10000, () => `the link on the info screen: ${sb.capture(info)}`);

    const pane = `orvane-${st.streamId}:main`;
    await sb.shellReady(pane);
    sb.tmux(['send-keys', '-t', pane, 'printf "e2e-%s\\n" seen', 'Enter']);
    const browser = await sb.launchBrowser();
    const page = await browser.newPage();
    await page.goto(st.url);
    await waitFor(async () => (await terminalText(page)).includes('e2e-seen'), 15000,
      async () => `the pane's text on the page: ${await terminalText(page)}`);
    fs.mkdirSync(path.join(BINARY_DIR, 'test-artefacts'), { recursive: true });
    await page.screenshot({ path: path.join(BINARY_DIR, 'test-artefacts', 'run-e2e.png') });

    // orvane ends (the owner's TERM); scripts/run names the link and stops the server.
    const sessionFile = path.join(sb.home, '.orvane', 'sessions', `${st.streamId}.json`);
    const orchestrator = JSON.parse(fs.readFileSync(sessionFile, 'utf8'));
    process.kill(orchestrator.pid, 'SIGTERM');
    const end = await Promise.race([run.exited, new Promise((r) => setTimeout(() => r(null), 60000))]);
    assert.ok(end, `scripts/run ended: ${run.output}`);
    assert.ok(run.output.includes(`http://${m[1]}/lives/${st.streamId}`), run.output);
    assert.strictEqual(end.code, 0, run.output);
    assert.deepStrictEqual(servers(sb), []);
    assert.throws(() => process.kill(serverPid, 0));
  } finally {
    await sb.close();
  }
});
