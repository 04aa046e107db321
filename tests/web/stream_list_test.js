// The list of streams at `/`, in real headless Chromium against the real
// `orvane serve`, with the test as the broadcasters: each stream's project,
// title, state, viewers, start and duration and a few lines of its screen, as
// text whatever a hostile broadcaster puts there, following the streams
// without a reload, at a desktop's size and a phone's. Screenshots are kept
// under the build's test-artefacts/web/.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { Sandbox, waitFor, SOURCE_DIR, BINARY_DIR } = require('./harness');
const { startStream, endStream, Publisher } = require('./publisher');
const WebSocket = require(path.join(SOURCE_DIR, 'tests/peers/node_modules/ws'));

const ARTEFACTS = path.join(BINARY_DIR, 'test-artefacts', 'web');
const SIZES = { desktop: { width: 1440, height: 900 }, phone: { width: 390, height: 844 } };

// A row of the list as the page shows it.
function rowOf(page, stream) {
  return page.evaluate((id) => {
    const li = document.querySelector(`li[data-stream="${id}"]`);
    if (!li) return null;
    const text = (sel) => (li.querySelector(sel) || {}).textContent || '';
    return {
      name: text('.name'), href: li.querySelector('.name').getAttribute('href'), state: text('.head .state'),
      title: text('.title'), meta: text('.meta'), preview: text('.preview'), elements: li.querySelectorAll('*').length,
    };
  }, stream);
}

test('the list shows what each stream is and follows them without a reload', { timeout: 90000 }, async () => {
  const sb = new Sandbox();
  try {
    const address = await sb.startServer();
    await startStream(address, 'alpha');
    const alpha = await Publisher.open(address, 'alpha', { columns: 100, rows: 10 });
    alpha.about({ owner: 'acme', project: 'rocket', title: 'Launch preparations', workspace: '/w' });
    alpha.output('\x1b[H\x1b[2Jcompiling the engine\r\nall tests pass\r\n$ ');
    await startStream(address, 'beta');
    const beta = await Publisher.open(address, 'beta');
    beta.output('finished work\r\n');
    await endStream(address, 'beta', 'done');
    // A broadcaster who writes markup and reordering marks: the list shows
    // them as the text they are, or not at all.
    await startStream(address, 'gamma');
    const gamma = await Publisher.open(address, 'gamma');
    gamma.about({ project: 'x<b>y</b>', title: '<img src=x onerror="window.pwned=1">\u202eevil' });
    gamma.output('<script>window.pwned=2</script>\r\n<img src=x onerror="window.pwned=3">\u202e!\r\n');

    const browser = await sb.launchBrowser();
    const pages = {};
    for (const size of Object.keys(SIZES)) {
      const page = await browser.newPage({ viewport: SIZES[size] });
      page.errors = [];
      page.on('pageerror', (e) => page.errors.push(e.message));
      await page.goto(`http://${address}/`);
      await page.evaluate(() => { window.notReloaded = true; });
      await waitFor(async () => {
        const r = await rowOf(page, 'alpha');
        return r && r.preview.includes('all tests pass');
      }, 10000, async () => `alpha's row: ${JSON.stringify(await rowOf(page, 'alpha'))}`);
      const a = await rowOf(page, 'alpha');
      assert.strictEqual(a.name, 'acme/rocket');
      assert.strictEqual(a.href, '/lives/alpha');
      assert.strictEqual(a.title, 'Launch preparations');
      assert.strictEqual(a.state, 'live');
      assert.match(a.meta, /^0 viewers · started .+ · for \d+ s$/);
      assert.strictEqual(a.preview, 'compiling the engine\nall tests pass\n$');
      const b = await rowOf(page, 'beta');
      assert.strictEqual(b.name, 'beta', 'a stream without a project goes by its id');
      assert.strictEqual(b.state, 'ended');
      assert.match(b.meta, / · ran \d+ s$/);
      assert.strictEqual(b.preview, 'finished work');
      await waitFor(async () => ((await rowOf(page, 'gamma')) || {}).preview, 10000, 'gamma\'s screen');
      const g = await rowOf(page, 'gamma');
      assert.strictEqual(g.name, 'x<b>y</b>');
      assert.strictEqual(g.title, '<img src=x onerror="window.pwned=1">evil');
      assert.strictEqual(g.preview, '<script>window.pwned=2</script>\n<img src=x onerror="window.pwned=3">!');
      assert.strictEqual(g.elements, (await rowOf(page, 'beta')).elements + 1, 'the title, and no other element, added');
      assert.strictEqual(await page.evaluate(() => window.pwned), undefined);
      // Live streams first, the newest first among the same state.
      const order = await page.evaluate(() => [...document.querySelectorAll('li[data-stream]')].map((li) => li.dataset.stream));
      assert.deepStrictEqual(order, ['gamma', 'alpha', 'beta']);
      const width = await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
      assert.ok(width[0] <= width[1], `${size}: the page scrolls sideways (${width})`);
      pages[size] = page;
    }

    // Followed without a reload: a viewer arrives, the screen changes, a
    // stream starts and another ends.
    const viewer = new WebSocket(`ws://${address}/api/lives/view/ws?streamId=alpha&paneId=main`);
    await new Promise((resolve, reject) => { viewer.once('open', resolve); viewer.once('error', reject); });
    alpha.output('deploying\r\n$ ');
    await startStream(address, 'delta');
    await endStream(address, 'gamma');
    for (const [size, page] of Object.entries(pages)) {
      await waitFor(async () => {
        const a = await rowOf(page, 'alpha');
        const g = await rowOf(page, 'gamma');
        return a && a.meta.startsWith('1 viewer ·') && a.preview.endsWith('deploying\n$') && g && g.state === 'ended' &&
          (await rowOf(page, 'delta'));
      }, 15000, async () => `${size}: the list after the changes: ${JSON.stringify(await rowOf(page, 'alpha'))}`);
      assert.strictEqual(await page.evaluate(() => window.notReloaded), true);
      fs.mkdirSync(ARTEFACTS, { recursive: true });
      const file = path.join(ARTEFACTS, `list-${size}.png`);
      await page.screenshot({ path: file, fullPage: true });
      console.log(`screenshot: ${file}`);
      assert.deepStrictEqual(page.errors, []);
    }
    viewer.terminate();
  } finally {
    await sb.close();
  }
});
