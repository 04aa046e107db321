// The page's own SHA-256 against the published test vectors and, for every
// length around the padding's block edges, against Node's OpenSSL; its HMAC,
// PBKDF2 and join key and proof against Node's crypto and against the
// server's known answers.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const path = require('node:path');
const { sha256Hex, hmacSha256, pbkdf2Sha256, joinKey, joinProof, JOIN_KEY_ITERATIONS } = require(
  path.join(process.env.ORVANE_SOURCE_DIR || path.join(__dirname, '../..'), 'web/sha256.js'));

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

// --- HMAC, PBKDF2 and the join code ---

const hexOf = (bytes) => Buffer.from(bytes).toString('hex');

test('HMAC matches OpenSSL for keys and messages around the block size', () => {
  const keys = ['', 'k', 'key', 'é-ピン', 'x'.repeat(63), 'x'.repeat(64), 'x'.repeat(65), 'y'.repeat(200),
    Uint8Array.from([0, 255, 0x36, 0x5c])];
  const messages = ['', 'abc', 'm'.repeat(55), 'm'.repeat(56), 'm'.repeat(64), 'm'.repeat(119), 'm'.repeat(300), '🔑\n'];
  for (const k of keys) {
    for (const m of messages) {
      assert.strictEqual(hexOf(hmacSha256(k, m)), crypto.createHmac('sha256', k).update(m).digest('hex'),
        `key of ${k.length}, message of ${m.length}`);
    }
  }
});

test('PBKDF2 matches OpenSSL over iterations, lengths and non-ASCII input', () => {
  const cases = [
    ['password', 'salt', 1, 32],
    ['password', 'salt', 2, 32],
    ['password', 'salt', 4096, 32],
    ['123456', 'orvane join code\nabc', 1000, 32],
    ['', '', 3, 32],
    ['pässwörd', 'sält-ストリーム', 10, 64],
    ['p', 's', 5, 1],
    ['p', 's', 5, 33],
    ['p'.repeat(100), 's'.repeat(100), 7, 100],
  ];
  for (const [p, s, n, len] of cases) {
    assert.strictEqual(hexOf(pbkdf2Sha256(p, s, n, len)), crypto.pbkdf2Sync(p, s, n, len, 'sha256').toString('hex'),
      `${JSON.stringify(p)} ${JSON.stringify(s)} ${n} ${len}`);
  }
});

// The same known answers as tests/internal/serve/joincode_test.cpp (computed
// with Python's hashlib and hmac): the page and the server agree.
const KEY_123456 = '652cf233bb7d0a1d26590122b88f58165da2063b4aa8820175078f26d5562e53';

test('join keys and proofs: the server\'s known answers', () => {
  assert.strictEqual(JOIN_KEY_ITERATIONS, 20000);
  const keys = [
    ['123456', 'a1b2c3d4', KEY_123456],
    ['000000', 'a1b2c3d4', '5185fb83997cc08cacc897b4611d632b5e818108c1d9250e0dc29aee13714612'],
    ['123456', 'f0e1d2c3', '4f2cc7b5a4eb3e8af97c678df5ef70f38d9f925462de8bbaa6cdabcfd5c3f1cd'],
    ['', 'x', '305c831523f87dfcaeca458de3cc7257c80a8b8672a4576a13991a0637b47135'],
    ['4711', 'strom-ß-ストリーム', '11ae691a5a7483c3f2b065f37b2c295977343f06bc741118e878349f81292e88'],
  ];
  for (const [pin, stream, want] of keys) assert.strictEqual(joinKey(pin, stream), want, `${pin} ${stream}`);
  const proofs = [
    ['00112233445566778899aabbccddeeff', '67ed58ab371f0791cb92ccda1daa271fad85b8118a6ff404ab9298d0b6b94608'],
    ['ffeeddccbbaa99887766554433221100', 'dc639d371e2b98a3ad5c8e4f24ade471357683151ced8adf14913f9c4467d3c0'],
    ['', 'bd0656358196211b5b003055b2ced7c758a9bbbe5fa33221fb1d572eea7950a6'],
  ];
  for (const [nonce, want] of proofs) assert.strictEqual(joinProof(KEY_123456, nonce), want, nonce);
});

test('join keys and proofs match Node\'s crypto over PINs, streams and nonces', () => {
  const pairs = [['000000', 'a1b2c3d4'], ['999999', 'stream-ü'], ['042042', '流'], [' 123456', ''], ['ピン', 'x'], ['', 'y']];
  const nonces = ['', 'ab', crypto.randomBytes(16).toString('hex'), 'nonce-ñ', '\n'.repeat(100)];
  for (const [pin, stream] of pairs) {
    const key = joinKey(pin, stream);
    assert.strictEqual(key, crypto.pbkdf2Sync(pin, 'orvane join code\n' + stream, JOIN_KEY_ITERATIONS, 32, 'sha256').toString('hex'),
      `${JSON.stringify(pin)} ${JSON.stringify(stream)}`);
    for (const nonce of nonces) {
      const proof = crypto.createHmac('sha256', Buffer.from(key, 'hex')).update('orvane keyboard\n' + nonce).digest('hex');
      assert.strictEqual(joinProof(key, nonce), proof, `${pin} ${stream} ${JSON.stringify(nonce)}`);
    }
  }
});

test('a proof needs a well-formed key', () => {
  for (const key of ['', KEY_123456.toUpperCase(), KEY_123456.slice(1), KEY_123456 + '00', 'g' + KEY_123456.slice(1), null, 42]) {
    assert.strictEqual(joinProof(key, '00112233445566778899aabbccddeeff'), '', String(key));
  }
});

test('as the page loads it, the script defines sha256Hex and OrvaneCrypto', () => {
  const vm = require('node:vm');
  const fs = require('node:fs');
  const page = vm.createContext({ TextEncoder });
  vm.runInContext(fs.readFileSync(path.join(process.env.ORVANE_SOURCE_DIR || path.join(__dirname, '../..'), 'web/sha256.js'), 'utf8'), page);
  assert.strictEqual(page.sha256Hex('abc'), 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
  assert.strictEqual(page.OrvaneCrypto.joinProof(KEY_123456, '00112233445566778899aabbccddeeff'),
    '67ed58ab371f0791cb92ccda1daa271fad85b8118a6ff404ab9298d0b6b94608');
  assert.strictEqual(page.OrvaneCrypto.JOIN_KEY_ITERATIONS, JOIN_KEY_ITERATIONS);
});
