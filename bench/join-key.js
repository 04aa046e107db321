// What deriving the join key costs the viewer page, which has no WebCrypto on
// a LAN page over plain HTTP: web/sha256.js's PBKDF2 in Node and in Chromium,
// each beside OpenSSL's (Node's crypto.pbkdf2Sync, what the server runs) in
// the same rounds. Every round is a fresh process or page, so "first" counts
// the JavaScript engine's warm-up as a viewer's one derivation does; "second"
// is the same page again. Chromium runs unthrottled and with its CPU slowed
// 4x, the usual stand-in for a mid-range phone. The goal: the first
// derivation at 4x well under 200 ms.
// Usage: node bench/join-key.js [ROUNDS]  (default 7)
'use strict';
const path = require('path');
const fs = require('fs');
const crypto = require('crypto');
const { execFileSync } = require('child_process');

const root = path.join(__dirname, '..');
const shaPath = path.join(root, 'web/sha256.js');
const rounds = Number(process.argv[2] || 7);
const streamId = 'a1b2c3d4';

if (process.argv[2] === '--child') {
  const { joinKey, JOIN_KEY_ITERATIONS } = require(shaPath);
  const time = (f) => {
    const t = process.hrtime.bigint();
    f();
    return Number(process.hrtime.bigint() - t) / 1e6;
  };
  const first = time(() => joinKey('123456', streamId));
  const second = time(() => joinKey('654321', streamId));
  const openssl = time(() => crypto.pbkdf2Sync('123456', 'orvane join code\n' + streamId, JOIN_KEY_ITERATIONS, 32, 'sha256'));
  process.stdout.write(JSON.stringify({ first, second, openssl }));
  process.exit(0);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${x.toFixed(1)} ms`;

function report(name, samples) {
  const first = median(samples.map((s) => s.first));
  const second = median(samples.map((s) => s.second));
  const openssl = median(samples.map((s) => s.openssl));
  console.log(`${name.padEnd(22)} first ${ms(first).padStart(9)}  second ${ms(second).padStart(9)}  ` +
    `OpenSSL ${ms(openssl).padStart(8)}  first/OpenSSL ${(first / openssl).toFixed(1)}x  second/OpenSSL ${(second / openssl).toFixed(1)}x`);
}

async function main() {
  const { JOIN_KEY_ITERATIONS } = require(shaPath);
  console.log(`join key: PBKDF2-HMAC-SHA256, ${JOIN_KEY_ITERATIONS} iterations; medians of ${rounds} rounds`);

  const node = [];
  for (let r = 0; r < rounds; r++) node.push(JSON.parse(execFileSync(process.execPath, [__filename, '--child'])));
  report(`node ${process.version}`, node);

  const { chromium } = require(path.join(root, 'tests/peers/node_modules/playwright-core'));
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
  try {
    const source = fs.readFileSync(shaPath, 'utf8');
    for (const slowdown of [1, 4]) {
      const samples = [];
      for (let r = 0; r < rounds; r++) {
        const page = await browser.newPage();
        const cdp = await page.context().newCDPSession(page);
        await cdp.send('Emulation.setCPUThrottlingRate', { rate: slowdown });
        await page.setContent('<!doctype html><title>join key</title>');
        await page.addScriptTag({ content: source });
        const s = await page.evaluate((id) => {
          const c = window.OrvaneCrypto;
          let t = performance.now();
          c.joinKey('123456', id);
          const first = performance.now() - t;
          t = performance.now();
          c.joinKey('654321', id);
          return { first, second: performance.now() - t };
        }, streamId);
        const t = process.hrtime.bigint();
        crypto.pbkdf2Sync('123456', 'orvane join code\n' + streamId, JOIN_KEY_ITERATIONS, 32, 'sha256');
        s.openssl = Number(process.hrtime.bigint() - t) / 1e6;
        samples.push(s);
        await page.close();
      }
      report(`chromium, CPU ${slowdown}x`, samples);
    }
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.error(`bench/join-key.js: ${e.message}`);
  process.exit(1);
});
