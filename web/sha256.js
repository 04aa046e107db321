// SHA-256, HMAC-SHA256 and PBKDF2-HMAC-SHA256 over bytes, and the join code's
// key and proof built on them. A page served over plain HTTP on a LAN address
// is not a secure context: crypto.subtle is undefined there, so the page
// carries its own.
//
// The join key is derived once per PIN entry and costs JOIN_KEY_ITERATIONS
// pairs of compressions, so PBKDF2 runs on 32-bit words with the HMAC pads'
// states computed once and no allocation inside the loop. The server derives
// the same key with OpenSSL (src/internal/serve/joincode.cpp); both sides must
// change the labels or the count together.
(function (root) {
  'use strict';

  const JOIN_KEY_ITERATIONS = 20000;
  const JOIN_KEY_LABEL = 'orvane join code\n';
  const JOIN_PROOF_LABEL = 'orvane keyboard\n';

  const K = new Int32Array([
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
  ]);
  const IV = new Int32Array([
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
  ]);

  function utf8(text) {
    if (typeof TextEncoder !== 'undefined') return new TextEncoder().encode(text);
    return Uint8Array.from(Buffer.from(text, 'utf8'));
  }

  function bytesOf(input) {
    return typeof input === 'string' ? utf8(input) : input;
  }

  function hex(bytes) {
    let out = '';
    for (const b of bytes) out += b.toString(16).padStart(2, '0');
    return out;
  }

  // Lowercase hex only, as the server writes it; null for anything else.
  function unhex(text) {
    if (typeof text !== 'string' || text.length % 2 !== 0 || !/^[0-9a-f]*$/.test(text)) return null;
    const out = new Uint8Array(text.length / 2);
    for (let i = 0; i < out.length; i++) out[i] = parseInt(text.substr(i * 2, 2), 16);
    return out;
  }

  // One block: state (8 words) absorbs w[0..15]; w is scratch of 64 words.
  function compress(state, w) {
    for (let i = 16; i < 64; i++) {
      const x = w[i - 15];
      const y = w[i - 2];
      const s0 = ((x >>> 7) | (x << 25)) ^ ((x >>> 18) | (x << 14)) ^ (x >>> 3);
      const s1 = ((y >>> 17) | (y << 15)) ^ ((y >>> 19) | (y << 13)) ^ (y >>> 10);
      w[i] = (w[i - 16] + s0 + w[i - 7] + s1) | 0;
    }
    let a = state[0], b = state[1], c = state[2], d = state[3];
    let e = state[4], f = state[5], g = state[6], h = state[7];
    for (let i = 0; i < 64; i++) {
      const S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
      const t1 = (h + S1 + ((e & f) ^ (~e & g)) + K[i] + w[i]) | 0;
      const S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
      const t2 = (S0 + ((a & b) ^ (a & c) ^ (b & c))) | 0;
      h = g;
      g = f;
      f = e;
      e = (d + t1) | 0;
      d = c;
      c = b;
      b = a;
      a = (t1 + t2) | 0;
    }
    state[0] = (state[0] + a) | 0; state[1] = (state[1] + b) | 0;
    state[2] = (state[2] + c) | 0; state[3] = (state[3] + d) | 0;
    state[4] = (state[4] + e) | 0; state[5] = (state[5] + f) | 0;
    state[6] = (state[6] + g) | 0; state[7] = (state[7] + h) | 0;
  }

  // Absorbs bytes into state as if `prefixBytes` (a multiple of 64) had
  // already been hashed, with the padding and length of the whole.
  function absorb(state, bytes, prefixBytes, w) {
    const total = Math.ceil((bytes.length + 9) / 64) * 64;
    const padded = new Uint8Array(total);
    padded.set(bytes);
    padded[bytes.length] = 0x80;
    const bits = (prefixBytes + bytes.length) * 8;
    const view = new DataView(padded.buffer);
    view.setUint32(total - 8, Math.floor(bits / 0x100000000));
    view.setUint32(total - 4, bits >>> 0);
    for (let off = 0; off < total; off += 64) {
      for (let i = 0; i < 16; i++) w[i] = view.getInt32(off + i * 4);
      compress(state, w);
    }
  }

  function wordsToBytes(words, out, offset, count) {
    for (let i = 0; i < count; i++) {
      const v = words[i >> 2];
      out[offset + i] = (v >>> (24 - 8 * (i & 3))) & 0xff;
    }
  }

  // bytes: Uint8Array. Returns the 32-byte digest.
  function digest(bytes) {
    const state = IV.slice();
    absorb(state, bytes, 0, new Int32Array(64));
    const out = new Uint8Array(32);
    wordsToBytes(state, out, 0, 32);
    return out;
  }

  function sha256Hex(input) {
    return hex(digest(bytesOf(input)));
  }

  // The states after absorbing key^ipad and key^opad: every HMAC under one key
  // starts from these two.
  function hmacStates(key) {
    if (key.length > 64) key = digest(key);
    const w = new Int32Array(64);
    const pads = [];
    for (const pad of [0x36, 0x5c]) {
      const block = new Uint8Array(64);
      for (let i = 0; i < 64; i++) block[i] = (key[i] || 0) ^ pad;
      const view = new DataView(block.buffer);
      for (let i = 0; i < 16; i++) w[i] = view.getInt32(i * 4);
      const state = IV.slice();
      compress(state, w);
      pads.push(state);
    }
    return { inner: pads[0], outer: pads[1] };
  }

  // HMAC of a message whose inner digest has been taken into `words`.
  function finishHmac(states, innerWords, out, w) {
    out.set(states.outer);
    for (let i = 0; i < 8; i++) w[i] = innerWords[i];
    w[8] = 0x80000000 | 0;
    for (let i = 9; i < 15; i++) w[i] = 0;
    w[15] = (64 + 32) * 8;
    compress(out, w);
  }

  function hmacWords(states, message, w) {
    const inner = states.inner.slice();
    absorb(inner, message, 64, w);
    const out = new Int32Array(8);
    finishHmac(states, inner, out, w);
    return out;
  }

  // key, message: strings (taken as UTF-8) or Uint8Array. 32 bytes.
  function hmacSha256(key, message) {
    const words = hmacWords(hmacStates(bytesOf(key)), bytesOf(message), new Int32Array(64));
    const out = new Uint8Array(32);
    wordsToBytes(words, out, 0, 32);
    return out;
  }

  // PBKDF2 with HMAC-SHA256 (RFC 8018). password, salt: strings (UTF-8) or
  // Uint8Array. Returns `length` bytes.
  function pbkdf2Sha256(password, salt, iterations, length) {
    const states = hmacStates(bytesOf(password));
    const saltBytes = bytesOf(salt);
    const w = new Int32Array(64);
    const u = new Int32Array(8);
    const inner = new Int32Array(8);
    const t = new Int32Array(8);
    const first = new Uint8Array(saltBytes.length + 4);
    first.set(saltBytes);
    const out = new Uint8Array(length);
    for (let block = 1, done = 0; done < length; block++, done += 32) {
      new DataView(first.buffer).setUint32(saltBytes.length, block);
      u.set(hmacWords(states, first, w));
      t.set(u);
      // U_j = HMAC(P, U_{j-1}): U is one word-aligned 32-byte message, so
      // both halves are a single block with fixed padding.
      for (let j = 1; j < iterations; j++) {
        inner.set(states.inner);
        for (let i = 0; i < 8; i++) w[i] = u[i];
        w[8] = 0x80000000 | 0;
        for (let i = 9; i < 15; i++) w[i] = 0;
        w[15] = (64 + 32) * 8;
        compress(inner, w);
        finishHmac(states, inner, u, w);
        for (let i = 0; i < 8; i++) t[i] ^= u[i];
      }
      wordsToBytes(t, out, done, Math.min(32, length - done));
    }
    return out;
  }

  // The key a viewer derives from the join code, bound to one stream so that
  // a table of all codes serves one stream only. Lowercase hex.
  function joinKey(pin, streamId) {
    return hex(pbkdf2Sha256(utf8(String(pin)), utf8(JOIN_KEY_LABEL + streamId), JOIN_KEY_ITERATIONS, 32));
  }

  // The proof of the key for one connection's nonce: HMAC under the key's
  // bytes, lowercase hex; '' when the key is not 64 lowercase hex digits.
  function joinProof(keyHex, nonce) {
    const key = unhex(keyHex);
    if (!key || key.length !== 32) return '';
    return hex(hmacSha256(key, utf8(JOIN_PROOF_LABEL + nonce)));
  }

  const api = { sha256Hex, hmacSha256, pbkdf2Sha256, joinKey, joinProof, JOIN_KEY_ITERATIONS };
  if (typeof module === 'object' && module.exports) module.exports = api;
  else {
    root.sha256Hex = sha256Hex;
    root.OrvaneCrypto = api;
  }
})(typeof globalThis !== 'undefined' ? globalThis : this);
