// What the viewer page says of itself, in real headless Chromium against the
// real `orvane serve`, at a desktop's size and a phone's, with the test as the
// broadcaster and as a chat member: a wrong join code is named as such, keys
// typed without a code are said to go nowhere, the chat is read (with each
// line's time) before joining it, and the end of the stream reaches the page
// within 2 s and leaves neither a join code field nor a chat input.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { Sandbox, waitFor, sleep, SOURCE_DIR, BINARY_DIR } = require('./harness');
const { startStream, endStream, Publisher } = require('./publisher');
const WebSocket = require(path.join(SOURCE_DIR, 'tests/peers/node_modules/ws'));

const ARTEFACTS = path.join(BINARY_DIR, 'test-artefacts', 'web');
const SIZES = { desktop: { width: 1440, height: 900 }, phone: { width: 390, height: 844 } };
const END_SHOWN_WITHIN_MS = 2000;

// A chat member of the stream's room, by Node `ws`: what it hears, and lines
// it says under its name.
async function chatMember(address, streamId, username) {
  const ws = new WebSocket(`ws://${address}/api/lives/chat/ws`);
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  const heard = [];
  ws.on('message', (d) => heard.push(JSON.parse(String(d))));
  ws.send(JSON.stringify({ type: 'join', username, streamId }));
  return {
    heard,
    say: async (text) => {
      ws.send(JSON.stringify({ type: 'chat', text }));
      return waitFor(() => heard.find((m) => m.type === 'chat' && m.text === text), 5000, `the line "${text}"`);
    },
    close: () => ws.terminate(),
  };
}

// A different code of six digits.
const wrongCode = (pin) => pin.replace(/\d$/, (d) => String((Number(d) + 1) % 10));

test('the page tells its states honestly, at a desktop\'s and a phone\'s size', { timeout: 90000 }, async () => {
  const sb = new Sandbox();
  try {
    const address = await sb.startServer();
    const browser = await sb.launchBrowser();
    for (const size of Object.keys(SIZES)) {
      const stream = `honest-${size}`;
      const page = await browser.newPage({ viewport: SIZES[size] });
      const errors = [];
      page.on('pageerror', (e) => errors.push(e.message));
      const state = () => page.locator('#state').textContent();
      // The page may be opened before the stream starts: it waits for it,
      // and its chat for the stream's room.
      await page.goto(`http://${address}/lives/${stream}`);
      await waitFor(async () => (await state()) === 'waiting for the stream…', 10000, state);
      const pin = await startStream(address, stream);
      const pub = await Publisher.open(address, stream);
      pub.output('the pane\r\n');
      const ann = await chatMember(address, stream, 'ann');
      const said = await ann.say('said before you came');
      await waitFor(async () => (await state()) === 'live', 15000, 'live');

      // The chat is read without joining: the line said before, with its
      // time as the server stamped it, and a line said now.
      const chatLog = page.getByRole('log', { name: 'Chat lines' });
      await waitFor(async () => (await chatLog.innerText()).includes('said before you came'), 15000, 'the earlier chat line');
      const stamp = await chatLog.locator('li', { hasText: 'said before you came' }).locator('time').getAttribute('datetime');
      assert.strictEqual(stamp, new Date(said.timestamp).toISOString());
      assert.match(await chatLog.locator('li', { hasText: 'said before you came' }).locator('time').textContent(), /\d\d:\d\d/);
      await ann.say('said while you read');
      await waitFor(async () => (await chatLog.innerText()).includes('said while you read'), 10000, 'the live chat line');
      assert.ok(await page.getByRole('button', { name: 'Join chat' }).isVisible(), 'joining is offered, to write');

      // Keys typed without a code, and with a wrong one, are said to go
      // nowhere; the field stays for another try.
      const pinState = page.locator('#pin-state');
      await page.getByRole('region', { name: 'Terminal' }).click();
      await page.keyboard.type('ab');
      assert.match(await pinState.textContent(), /your keys are not sent/);
      await page.getByLabel('PIN').fill(wrongCode(pin));
      await page.getByRole('button', { name: 'Type' }).click();
      await waitFor(async () => (await pinState.textContent()) === 'wrong join code', 10000, () => pinState.textContent());
      assert.match(await pinState.getAttribute('class'), /refused/);
      assert.ok(await page.getByLabel('PIN').isEditable(), 'the code can be tried again');
      await page.getByRole('region', { name: 'Terminal' }).click();
      await page.keyboard.type('cd');
      assert.strictEqual(await pinState.textContent(), 'wrong join code: your keys are not sent');
      await page.getByLabel('PIN').fill(pin);
      await page.getByRole('button', { name: 'Type' }).click();
      await waitFor(async () => (await pinState.textContent()) === 'typing goes to the terminal', 10000, () => pinState.textContent());
      await page.getByRole('region', { name: 'Terminal' }).click();
      await page.keyboard.type('z');
      await waitFor(() => pub.keys.some((k) => k.type === 'input' && k.data === 'z'), 5000, 'the key at the broadcaster');
      assert.deepStrictEqual(pub.keys.map((k) => k.data), ['z'], 'only the keys typed with the right code arrive');

      // Writing needs a name.
      await page.getByLabel('Username').fill('bob');
      await page.getByRole('button', { name: 'Join chat' }).click();
      await page.getByRole('textbox', { name: 'Message' }).fill('hello from bob');
      await page.getByRole('button', { name: 'Send' }).click();
      await waitFor(() => ann.heard.some((m) => m.username === 'bob' && m.text === 'hello from bob'), 5000, 'bob\'s line');

      // The end, measured in the page from just before it was asked for.
      await page.evaluate(() => {
        const el = document.getElementById('state');
        new MutationObserver(() => {
          if (el.textContent === 'ended' && !window.endedAt) window.endedAt = Date.now();
        }).observe(el, { childList: true, characterData: true, subtree: true });
      });
      const asked = await page.evaluate(() => Date.now());
      await endStream(address, stream, 'all done', 'success');
      await waitFor(() => page.evaluate(() => window.endedAt), 10000, 'the ended state');
      const took = (await page.evaluate(() => window.endedAt)) - asked;
      assert.ok(took <= END_SHOWN_WITHIN_MS, `the end took ${took} ms to reach the page`);
      console.log(`${size}: the end reached the page in ${took} ms`);
      for (const p of [page, await browser.newPage({ viewport: SIZES[size] })]) {
        if (p !== page) {
          await p.goto(`http://${address}/lives/${stream}`);
          await waitFor(async () => (await p.locator('#state').textContent()) === 'ended', 10000, 'ended, on a later page');
          await waitFor(async () => (await p.getByRole('log', { name: 'Chat lines' }).innerText()).includes('hello from bob'),
            10000, 'the chat on a later page');
        }
        assert.match(await p.locator('#end').innerText(), /all done/);
        for (const sel of ['#pin-form', '#chat-join', '#chat-send'])
          assert.ok(!(await p.locator(sel).isVisible()), `${sel} on an ended stream`);
        assert.ok(await p.getByRole('log', { name: 'Chat lines' }).isVisible(), 'the chat is still read');
      }
      fs.mkdirSync(ARTEFACTS, { recursive: true });
      const file = path.join(ARTEFACTS, `viewer-ended-${size}.png`);
      await page.screenshot({ path: file, fullPage: true });
      console.log(`screenshot: ${file}`);
      await sleep(100);
      assert.deepStrictEqual(errors, []);
      ann.close();
    }
  } finally {
    await sb.close();
  }
});
