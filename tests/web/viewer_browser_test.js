// The viewer page in real headless Chromium against the real `orvane serve`,
// fed by the real orchestrator broadcasting a pane of a private tmux server
// (no claude on PATH: the pane runs bash).
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { Sandbox, waitFor, terminalText, BINARY_DIR, ORVANE } = require('./harness');

const ARTEFACTS = path.join(BINARY_DIR, 'test-artefacts');

test('a viewer watches, types with the PIN, chats and follows the timeline', { timeout: 180000 }, async () => {
  const sb = new Sandbox();
  try {
    const { address, st, pane } = await sb.liveBroadcast();
    assert.strictEqual(st.url, `http://${address}/lives/${st.streamId}`);
    assert.match(st.pinCode, /^\S+$/, 'the server handed out a PIN');

    // The pane prints a known text; only its output holds it whole.
    sb.tmux(['send-keys', '-t', pane, 'printf "known-%s\\n" text-41', 'Enter']);
    await waitFor(() => sb.capture(pane).includes('known-text-41'), 10000, 'the text in the pane');

    const browser = await sb.launchBrowser();
    const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    // The page runs under the server's Content-Security-Policy: any script,
    // style or connection it would block is a fault of the page.
    await page.addInitScript(() => {
      window.cspViolations = [];
      document.addEventListener('securitypolicyviolation', (e) =>
        window.cspViolations.push(`${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}`));
    });
    page.on('console', (m) => { if (/Content.Security.Policy/i.test(m.text())) errors.push(m.text()); });
    await page.goto(st.url);
    await waitFor(async () => (await terminalText(page)).includes('known-text-41'), 15000,
      async () => `the known text on the page: ${await terminalText(page)}`);

    // Later output arrives live.
    sb.tmux(['send-keys', '-t', pane, 'printf "live-%s\\n" 42', 'Enter']);
    await waitFor(async () => (await terminalText(page)).includes('live-42'), 10000, 'live output on the page');

    // Read-only without the PIN, and with a wrong one; with the right PIN the
    // keys reach the pane. Keys keep their order, so once the last line is
    // there the refused ones would have been too.
    const term = page.getByRole('region', { name: 'Terminal' });
    await term.click();
    await page.keyboard.type('echo no-pin-typed');
    const pinState = () => page.locator('#pin-state').innerText();
    await page.getByLabel('PIN').fill(st.pinCode + '9');
    await page.getByRole('button', { name: 'Type' }).click();
    // The server answers a wrong code, and the page says so.
    await waitFor(async () => (await pinState()) === 'wrong join code', 10000, pinState);
    await term.click();
    await page.keyboard.type('echo wrong-pin-typed');
    await page.getByLabel('PIN').fill(st.pinCode);
    await page.getByRole('button', { name: 'Type' }).click();
    await waitFor(async () => (await pinState()) === 'typing goes to the terminal', 10000, pinState);
    await term.click();
    await page.keyboard.type('printf "typed-%s\\n" 43');
    await page.keyboard.press('Enter');
    await waitFor(() => sb.capture(pane).includes('typed-43'), 10000, () => `typed text in the pane: ${sb.capture(pane)}`);
    const screen = sb.capture(pane);
    assert.ok(!screen.includes('no-pin-typed'), screen);
    assert.ok(!screen.includes('wrong-pin-typed'), screen);
    await waitFor(async () => (await terminalText(page)).includes('typed-43'), 10000, 'the typed command\'s output on the page');

    // A second viewer: both pages count two, and so does the broadcaster.
    const second = await browser.newPage();
    await second.goto(st.url);
    for (const p of [page, second]) {
      await waitFor(async () => (await p.locator('#viewers').textContent()) === '2 viewers', 10000, 'two viewers');
    }
    await waitFor(async () => (await sb.status()).viewers === 2, 10000, 'the broadcaster\'s count of two');

    // Chat: a line sent from one page shows on the other.
    await page.getByLabel('Username').fill('alice');
    await page.getByRole('button', { name: 'Join chat' }).click();
    await second.getByLabel('Username').fill('bob');
    await second.getByRole('button', { name: 'Join chat' }).click();
    await page.getByRole('textbox', { name: 'Message' }).fill('hello from alice');
    await page.getByRole('button', { name: 'Send' }).click();
    for (const p of [page, second]) {
      await waitFor(async () => (await p.getByRole('log', { name: 'Chat lines' }).innerText()).includes('hello from alice'),
        10000, 'the chat line');
    }

    // A prompt reported by the hook shows in the timeline.
    execFileSync(ORVANE, ['hook', 'prompt'], {
      cwd: sb.work,
      env: sb.env,
      input: JSON.stringify({ session_id: 's-1', transcript_path: '', cwd: sb.work, prompt: 'Please build the viewer' }),
    });
    const timeline = page.getByRole('list', { name: 'Timeline' });
    await waitFor(async () => (await timeline.innerText()).includes('Please build the viewer'), 10000, 'the prompt in the timeline');
    await second.close();
    await waitFor(async () => (await page.locator('#viewers').textContent()) === '1 viewer', 10000, 'one viewer again');

    fs.mkdirSync(ARTEFACTS, { recursive: true });
    await page.screenshot({ path: path.join(ARTEFACTS, 'viewer.png') });

    // The end: message and conclusion on the page, the last screen kept,
    // and a page opened afterwards shows the same.
    const stop = await sb.request('POST', '/stop-broadcast', '{"message":"all done here","conclusion":"success"}');
    assert.strictEqual(stop.status, 200, stop.body);
    await waitFor(async () => (await page.getByRole('status').filter({ hasText: 'all done here' }).count()) > 0, 20000, 'the end message');
    assert.match(await timeline.innerText(), /Stream ended \(success\)/);
    assert.ok((await terminalText(page)).includes('typed-43'));
    const late = await browser.newPage();
    await late.goto(st.url);
    await waitFor(async () => (await late.locator('#end').innerText()).includes('all done here'), 10000, 'the end on a late page');
    await waitFor(async () => (await terminalText(late)).includes('typed-43'), 10000, 'the last screen on a late page');
    assert.match(await late.getByRole('list', { name: 'Timeline' }).innerText(), /Please build the viewer/);
    await late.screenshot({ path: path.join(ARTEFACTS, 'viewer-ended.png') });
    assert.deepStrictEqual(errors, []);
    assert.deepStrictEqual(await page.evaluate(() => window.cspViolations), []);
  } finally {
    await sb.close();
  }
});

test('the page reconnects by itself when the server comes back', { timeout: 120000 }, async () => {
  const sb = new Sandbox();
  try {
    const { address, st, pane } = await sb.liveBroadcast();
    const browser = await sb.launchBrowser();
    const page = await browser.newPage();
    await page.goto(st.url);
    await waitFor(async () => (await page.locator('#state').textContent()) === 'live', 15000, 'live');

    // Stop the server and start it again on the same port and data.
    process.kill(sb.server.pid, 'SIGTERM');
    await sb.server.exited;
    await waitFor(async () => (await page.locator('#state').textContent()).startsWith('reconnecting'), 10000, 'reconnecting');
    const server = sb.spawn(ORVANE, ['serve', '--listen', address, '--data', path.join(sb.root, 'data')]);
    await waitFor(() => server.output.includes('listening on'), 15000, () => `the server again: ${server.output}`);
    sb.server = server;

    // The relay reconnects too; new output reaches the page.
    await waitFor(async () => (await page.locator('#state').textContent()) === 'live', 30000, 'live again');
    await waitFor(async () => {
      sb.tmux(['send-keys', '-t', pane, 'printf "back-%s\\n" 44', 'Enter']);
      return waitFor(async () => (await terminalText(page)).includes('back-44'), 3000, 'x').catch(() => false);
    }, 30000, 'output after the restart');
  } finally {
    await sb.close();
  }
});

// The relay's side of one pane, spoken by this test: the stream stays live
// while its broadcaster is away, and the page must say so rather than show a
// frozen screen as if it were live.
test('the page shows the stream interrupted while its broadcaster is away', { timeout: 60000 }, async () => {
  const WebSocket = require(path.join(__dirname, '../peers/node_modules/ws'));
  const sb = new Sandbox();
  try {
    const address = await sb.startServer();
    const streamId = 'away';
    const res = await fetch(`http://${address}/api/lives/session-event`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ event: 'start', streamId }),
    });
    assert.ok(res.ok, `start: ${res.status}`);
    const publish = async (text) => {
      const ws = new WebSocket(`ws://${address}/api/lives/broadcast/ws?streamId=${streamId}&paneId=main`);
      await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
      ws.send(JSON.stringify({ columns: 80, rows: 24 }));
      ws.send(Buffer.from('0' + text));
      return ws;
    };
    let ws = await publish('before-the-break\r\n');

    const browser = await sb.launchBrowser();
    const page = await browser.newPage();
    await page.goto(`http://${address}/lives/${streamId}`);
    const state = () => page.locator('#state').textContent();
    await waitFor(async () => (await state()) === 'live', 15000, 'live');
    await waitFor(async () => (await terminalText(page)).includes('before-the-break'), 10000, 'the output');

    ws.terminate();
    await waitFor(async () => (await state()) === 'interrupted: the broadcaster is away', 10000,
      async () => `interrupted, not ${await state()}`);
    // The last screen stays while the broadcaster is away.
    assert.ok((await terminalText(page)).includes('before-the-break'));
    await page.screenshot({ path: path.join(ARTEFACTS, 'viewer-interrupted.png') });

    ws = await publish('after-the-break\r\n');
    await waitFor(async () => (await state()) === 'live', 10000, 'live again');
    await waitFor(async () => (await terminalText(page)).includes('after-the-break'), 10000, 'output after the break');
    ws.close();
  } finally {
    await sb.close();
  }
});
