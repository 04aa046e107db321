// The viewer page at a desktop's size and a phone's, in real headless
// Chromium against the real `orvane serve`, with the test as the broadcaster:
// the terminal stays readable (the box scrolls a pane larger than the page),
// every panel keeps a usable height, the page itself never scrolls sideways,
// and the viewer zooms, fits the width and goes full screen. Screenshots are
// kept under the build's test-artefacts/web/.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { Sandbox, waitFor, BINARY_DIR } = require('./harness');
const { startStream, Publisher } = require('./publisher');

const ARTEFACTS = path.join(BINARY_DIR, 'test-artefacts', 'web');
const SIZES = { desktop: { width: 1440, height: 900 }, phone: { width: 390, height: 844 } };
const READABLE_PX = 12;
const USABLE_PX = 120;

async function screenshot(page, name) {
  fs.mkdirSync(ARTEFACTS, { recursive: true });
  const file = path.join(ARTEFACTS, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  console.log(`screenshot: ${file}`);
}

// What the test measures of the page, in CSS pixels.
function measure(page) {
  return page.evaluate(() => {
    const box = (sel) => {
      const e = document.querySelector(sel);
      const r = e.getBoundingClientRect();
      return { top: r.top + scrollY, left: r.left, right: r.right, height: r.height, width: r.width,
        scrollWidth: e.scrollWidth, clientWidth: e.clientWidth, scrollHeight: e.scrollHeight, clientHeight: e.clientHeight };
    };
    return {
      font: parseFloat(getComputedStyle(document.querySelector('.xterm-rows')).fontSize),
      header: box('.bar'),
      terminal: box('#terminal'),
      screen: box('.xterm-screen'),
      timeline: box('#timeline'),
      chat: box('#chat-lines'),
      pageScrollWidth: document.documentElement.scrollWidth,
      pageClientWidth: document.documentElement.clientWidth,
    };
  });
}

const fontOf = async (page) => (await measure(page)).font;

// A 200 x 50 pane whose rows end with their number, one of them faint.
function widePane() {
  let out = '\x1b[H\x1b[2J';
  for (let r = 1; r <= 50; r++) out += `\x1b[${r};1H` + `row ${r} `.padEnd(190, '.') + `end-${r}`;
  return out + '\x1b[3;1H\x1b[2mfaint text\x1b[0m';
}

async function openViewer(browser, address, stream, size) {
  const page = await browser.newPage({ viewport: SIZES[size] });
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  await page.goto(`http://${address}/lives/${stream}`);
  await waitFor(() => page.evaluate(() => (document.querySelector('.xterm-rows') || {}).textContent || '')
    .then((t) => t.includes('end-50') || t.includes('ready')), 10000, 'the pane on the page');
  return page;
}

// One server and one browser for the file: a pane of 200 x 50 and one of
// 80 x 24.
const sb = new Sandbox();
let address;
let browser;
before(async () => {
  address = await sb.startServer();
  await startStream(address, 'wide');
  const wide = await Publisher.open(address, 'wide', { columns: 200, rows: 50 });
  wide.output(widePane());
  await startStream(address, 'small');
  const small = await Publisher.open(address, 'small', { columns: 80, rows: 24 });
  small.output('ready\r\n');
  browser = await sb.launchBrowser();
});
after(() => sb.close());

test('the terminal stays readable and every panel usable at a desktop\'s and a phone\'s size', { timeout: 90000 }, async () => {
  for (const size of Object.keys(SIZES)) {
    const page = await openViewer(browser, address, 'wide', size);
    const m = await measure(page);
    assert.ok(m.font >= READABLE_PX, `${size}: the terminal's font is ${m.font}px`);
    for (const panel of ['terminal', 'timeline', 'chat'])
      assert.ok(m[panel].height >= USABLE_PX, `${size}: the ${panel} is ${m[panel].height}px high`);
    assert.ok(m.pageScrollWidth <= m.pageClientWidth, `${size}: the page scrolls sideways (${m.pageScrollWidth} > ${m.pageClientWidth})`);
    assert.ok(m.header.height < 48, `${size}: the header takes ${m.header.height}px: more than one line`);
    // 200 columns at a readable size are wider than the box: the box
    // scrolls sideways, the page does not.
    assert.ok(m.terminal.scrollWidth > m.terminal.clientWidth + 100, `${size}: the terminal's box does not scroll sideways`);
    assert.ok(m.screen.width > m.terminal.width, `${size}: the terminal was squeezed into its box`);
    const scrolled = await page.evaluate(() => {
      const box = document.getElementById('terminal');
      box.scrollLeft = box.scrollWidth;
      return box.scrollLeft;
    });
    assert.ok(scrolled > 0, `${size}: the terminal's box does not scroll`);
    if (size === 'phone') {
      // Stacked: the terminal, then the timeline, then the chat.
      assert.ok(m.terminal.top < m.timeline.top && m.timeline.top < m.chat.top, JSON.stringify(m));
      assert.ok(m.timeline.width > 300 && m.chat.width > 300, JSON.stringify(m));
    } else {
      assert.ok(m.timeline.left >= m.terminal.right, `side by side on a desktop: ${JSON.stringify(m)}`);
    }
    // The late joiner's screen keeps the faint text a live viewer saw.
    assert.strictEqual(await page.locator('.xterm-rows .xterm-dim').first().textContent(), 'faint text');
    await screenshot(page, `viewer-${size}`);
    assert.deepStrictEqual(page.errors, []);
    await page.close();
  }

  // A pane that fits gets a larger font, up to a comfortable one.
  const page = await openViewer(browser, address, 'small', 'desktop');
  await waitFor(async () => (await fontOf(page)) === 16, 5000, async () => `16px (it is ${await fontOf(page)}px)`);
  const m = await measure(page);
  assert.ok(m.terminal.scrollWidth <= m.terminal.clientWidth, 'an 80-column pane fits a desktop');
  await page.close();
});

test('the viewer zooms, fits the width and goes full screen, with the buttons and the keys', { timeout: 90000 }, async () => {
  const page = await openViewer(browser, address, 'wide', 'desktop');
  const font = () => fontOf(page);
  // The page lays the terminal out again on the next frame: wait for it.
  const fontBecomes = (px, what) => waitFor(async () => (await font()) === px, 5000,
    async () => `${what || 'the font'} to be ${px}px (it is ${await font()}px)`);
  const sizeLabel = () => page.locator('#zoom-size').textContent();
  await fontBecomes(READABLE_PX);

  await page.getByRole('button', { name: 'A+' }).click();
  await fontBecomes(13);
  await page.keyboard.press('+');
  await fontBecomes(14);
  assert.strictEqual(await sizeLabel(), '14 px');
  await page.keyboard.press('-');
  await page.getByRole('button', { name: 'A−' }).click();
  await fontBecomes(12);
  await page.keyboard.press('-');
  await fontBecomes(11, 'the viewer may choose a size below the automatic one:');
  await page.keyboard.press('0');
  await fontBecomes(READABLE_PX);

  // Fit to the width: all 200 columns in the box, without scrolling it.
  await page.getByRole('button', { name: 'Fit width' }).click();
  await waitFor(async () => (await font()) < READABLE_PX, 5000, 'the fitted size');
  let m = await measure(page);
  assert.ok(m.font < READABLE_PX && m.font >= 6, `fitted font ${m.font}`);
  assert.ok(m.screen.width <= m.terminal.clientWidth, JSON.stringify(m));
  assert.ok(m.terminal.scrollWidth <= m.terminal.clientWidth, 'the fitted terminal scrolls sideways');
  assert.strictEqual(await page.locator('#fit-width').getAttribute('aria-pressed'), 'true');
  // The choice outlives a reload of the page.
  await page.reload();
  await waitFor(async () => (await font()) === m.font, 10000, 'the fitted size after a reload');

  // Keys typed in the terminal are the terminal's: no zoom.
  await page.getByRole('region', { name: 'Terminal' }).click();
  await page.keyboard.press('+');
  await page.keyboard.press('w');
  assert.strictEqual(await font(), m.font);
  await page.locator('#title').click();
  await page.keyboard.press('w');
  await fontBecomes(READABLE_PX, 'w again is the automatic size:');

  // Full screen: the terminal and its tools fill the screen.
  await page.getByRole('button', { name: 'Full screen' }).click();
  await waitFor(() => page.evaluate(() => (document.fullscreenElement || {}).id === 'screen'), 5000, 'full screen');
  m = await measure(page);
  assert.ok(m.font >= READABLE_PX && m.terminal.height > 700, JSON.stringify(m));
  await screenshot(page, 'viewer-full-screen');
  await page.keyboard.press('f');
  await waitFor(() => page.evaluate(() => !document.fullscreenElement), 5000, 'full screen left');
  assert.strictEqual(await page.locator('#full-screen').textContent(), 'Full screen');
  assert.deepStrictEqual(page.errors, []);
});
