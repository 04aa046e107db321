// The page's own SHA-256 against the published test vectors and, for every
// length around the padding's block edges, against Node's OpenSSL.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const path = require('node:path');
const { sha256Hex } = require(path.join(process.env.ORVANE_SOURCE_DIR || path.join(__dirname, '../..'), 'web/sha256.js'));

test('known vectors', () => {
  const cases = [
    ['', 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855'],
    ['abc', 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad'],
    ['abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq',
      '248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1'],
    ['abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu',
      'cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1'],
    ['a'.repeat(1000000), 'cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0'],
    // The relay hashes the PIN's bytes as typed.
    ['1234', '03ac674216f3e15c761ee1a5e255f067953623c8b388b4459e13f978d7c846f4'],
  ];
  for (const [input, want] of cases) assert.strictEqual(sha256Hex(input), want, `input of ${input.length} chars`);
});

test('every length across the block edges matches OpenSSL', () => {
  for (let n = 0; n <= 200; n++) {
    const s = 'x'.repeat(n);
    assert.strictEqual(sha256Hex(s), crypto.createHash('sha256').update(s).digest('hex'), `length ${n}`);
  }
});

test('text is hashed as UTF-8', () => {
  for (const s of ['é', 'ピン', '🔑42', 'a\u0000b']) {
    assert.strictEqual(sha256Hex(s), crypto.createHash('sha256').update(s, 'utf8').digest('hex'), s);
  }
});

test('bytes are hashed as they are', () => {
  const bytes = Uint8Array.from([0, 255, 128, 1, 2, 3]);
  assert.strictEqual(sha256Hex(bytes), crypto.createHash('sha256').update(bytes).digest('hex'));
});
