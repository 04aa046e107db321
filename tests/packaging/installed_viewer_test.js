// The installed tree of a package build (ORVANE_TEST_BIN is its bin/orvane,
// scripts/check-package sets it): its `orvane serve` serves the viewer page
// from share/orvane/web, and in real Chromium that page shows a live pane
// which the installed orchestrator broadcasts (tmux, and orvane-ttyd from
// the same bin/, unless a ttyd is on PATH).
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { Sandbox, waitFor, terminalText, ORVANE } = require('../web/harness');

test('the installed orvane serve shows a live pane in the browser', { timeout: 120000 }, async () => {
  const prefix = path.dirname(path.dirname(ORVANE));
  assert.ok(process.env.ORVANE_TEST_BIN, 'ORVANE_TEST_BIN names the installed orvane');
  for (const f of ['xterm.js', 'xterm.css', 'viewer.html']) {
    assert.ok(fs.existsSync(path.join(prefix, 'share/orvane/web', f)), `${f} installed in ${prefix}/share/orvane/web`);
  }
  const sb = new Sandbox();
  try {
    const { st, pane } = await sb.liveBroadcast();
    const browser = await sb.launchBrowser();
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    const missing = [];
    page.on('response', (r) => { if (r.status() >= 400) missing.push(`${r.status()} ${r.url()}`); });
    await page.goto(st.url);
    await waitFor(async () => (await page.locator('#state').textContent()) === 'live', 15000,
      async () => `live, not ${await page.locator('#state').textContent()}`);

    // Output after the page joined reaches it live, through the terminal.
    sb.tmux(['send-keys', '-t', pane, 'printf "installed-%s\\n" 24', 'Enter']);
    await waitFor(async () => (await terminalText(page)).includes('installed-24'), 15000,
      async () => `the pane's output on the page: ${await terminalText(page)}`);
    assert.strictEqual(await page.locator('.xterm').count(), 1, 'the page drew its terminal with xterm.js');
    assert.deepStrictEqual(errors, []);
    assert.deepStrictEqual(missing, []);
  } finally {
    await sb.close();
  }
});
