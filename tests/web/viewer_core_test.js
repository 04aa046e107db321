// The page's logic without a browser: what typing becomes for the server and
// the relay, how records read in the timeline, the reconnect delays.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const web = process.env.ORVANE_SOURCE_DIR ? path.join(process.env.ORVANE_SOURCE_DIR, 'web') : path.join(__dirname, '../../web');
const core = require(path.join(web, 'viewer-core.js'));
const { joinKey, joinProof, sha256Hex } = require(path.join(web, 'sha256.js'));

const I = (data) => ({ type: 'input', data });
const K = (key) => ({ type: 'special-key', key });

test('typing becomes input text and the relay\'s named keys', () => {
  const cases = [
    ['ls -la', [I('ls -la')]],
    ['echo hi\r', [I('echo hi'), K('Enter')]],
    ['a\r\nb\n', [I('a'), K('Enter'), I('b'), K('Enter')]],
    ['\x1b', [K('Escape')]],
    ['\t\x7f\b', [K('Tab'), K('BSpace'), K('BSpace')]],
    ['\x03\x04\x1a\x01\x05\x0c', [K('C-c'), K('C-d'), K('C-z'), K('C-a'), K('C-e'), K('C-l')]],
    ['\x1b[A\x1b[B\x1b[C\x1b[D', [K('Up'), K('Down'), K('Right'), K('Left')]],
    // Application cursor mode.
    ['\x1bOA\x1bOD', [K('Up'), K('Left')]],
    // Keys the relay does not allow are dropped, text around them kept.
    ['a\x1b[3~b\x1b[1;5Cc\x02d\x1bOPe', [I('abcde')]],
    // Bracketed paste marks go; the pasted lines stay.
    ['\x1b[200~one\rtwo\x1b[201~', [I('one'), K('Enter'), I('two')]],
    // Alt+x arrives as ESC x.
    ['\x1bx', [K('Escape'), I('x')]],
    ['héllo ピン', [I('héllo ピン')]],
    ['', []],
  ];
  for (const [data, want] of cases) assert.deepStrictEqual(core.keySteps(data), want, JSON.stringify(data));
});

test('long pastes are cut at the relay\'s limit, never inside a character', () => {
  const text = 'é'.repeat(3000) + 'x'; // 6001 bytes
  const steps = core.keySteps(text);
  assert.ok(steps.length >= 2);
  assert.strictEqual(steps.map((s) => s.data).join(''), text);
  for (const s of steps) {
    assert.strictEqual(s.type, 'input');
    assert.ok(Buffer.byteLength(s.data) <= core.MAX_INPUT_BYTES);
    assert.ok(!s.data.includes('\ufffd'));
  }
  // Filled to the limit (an even number of two-byte characters fits exactly).
  assert.strictEqual(Buffer.byteLength(steps[0].data), core.MAX_INPUT_BYTES);
});

test('keyboard messages carry the pane and the connection\'s proof, and nothing of the PIN', () => {
  const proof = joinProof(joinKey('123456', 'a1b2c3d4'), '00112233445566778899aabbccddeeff');
  const cases = [
    ['ok\r', [
      { type: 'input', data: 'ok', paneId: 'pane2', proof },
      { type: 'special-key', key: 'Enter', paneId: 'pane2', proof },
    ]],
    ['\x1b[A\x03', [
      { type: 'special-key', key: 'Up', paneId: 'pane2', proof },
      { type: 'special-key', key: 'C-c', paneId: 'pane2', proof },
    ]],
    ['', []],
  ];
  for (const [data, want] of cases) assert.deepStrictEqual(core.keyboardProofMessages(data, 'pane2', proof), want, JSON.stringify(data));
  const wire = JSON.stringify(core.keyboardProofMessages('ok', 'pane2', proof)[0]);
  assert.strictEqual(wire, `{"type":"input","data":"ok","paneId":"pane2","proof":"${proof}"}`);
  assert.ok(!wire.includes(sha256Hex('123456')), 'no PIN hash travels');
});

test('a long paste with a proof is cut below the limit; every piece carries the proof', () => {
  const text = 'ピ'.repeat(3000); // 9000 bytes
  const msgs = core.keyboardProofMessages(text, 'main', 'p');
  assert.ok(msgs.length >= 3);
  assert.strictEqual(msgs.map((m) => m.data).join(''), text);
  for (const m of msgs) {
    assert.deepStrictEqual(Object.keys(m), ['type', 'data', 'paneId', 'proof']);
    assert.strictEqual(m.proof, 'p');
    assert.ok(Buffer.byteLength(m.data) <= core.MAX_INPUT_BYTES);
  }
});

test('the PIN check carries the proof alone', () => {
  assert.strictEqual(JSON.stringify(core.pinCheck('abc')), '{"type":"pin","proof":"abc"}');
});

test('timeline entries for the records orvane sends', () => {
  const usage = { input_tokens: 10, output_tokens: 5, cache_read_input_tokens: 100, cache_creation_input_tokens: 1 };
  const cases = [
    [{ type: 'metadata', subtype: 'prompt', prompt: 'fix the bug', timestamp: 1700000000, usage },
      { kind: 'prompt', title: 'Prompt', detail: 'fix the bug', usage: 'tokens: 10 in, 5 out, 101 cache', time: 1700000000000 }],
    [{ subtype: 'tool_use', toolName: 'Bash', toolInput: { command: 'make test', description: 'run' } },
      { kind: 'tool_use', title: 'Tool: Bash', detail: 'make test' }],
    [{ subtype: 'tool_use', toolName: 'Edit', toolInput: { file_path: '/src/a.cpp', old_string: 'x' } },
      { kind: 'tool_use', title: 'Tool: Edit', detail: '/src/a.cpp' }],
    [{ subtype: 'tool_use', toolName: 'Other', toolInput: { n: 1 } },
      { kind: 'tool_use', title: 'Tool: Other', detail: '{"n":1}' }],
    [{ subtype: 'tool_use_end', toolName: 'Bash', toolResponse: 'ok' },
      { kind: 'tool_use_end', title: 'Done: Bash', detail: 'ok' }],
    [{ subtype: 'plan', planMarkdown: '1. a\n2. b' }, { kind: 'plan', title: 'Plan', detail: '1. a\n2. b' }],
    [{ subtype: 'assistant_response', text: 'done', usage }, { kind: 'assistant_response', title: 'Answer', detail: 'done' }],
    [{ subtype: 'session_start', source: 'startup' }, { kind: 'session_start', title: 'Claude session (startup)' }],
    [{ subtype: 'subagent_start', agentType: 'explorer' }, { title: 'Subagent started: explorer' }],
    [{ subtype: 'subagent_stop', agentType: 'explorer' }, { title: 'Subagent finished: explorer' }],
    [{ subtype: 'url_detected', url: 'http://localhost:3000/x', context: '', timestamp: 1700000000123, receivedAt: 1700000000200 },
      { kind: 'url_detected', title: 'Link', url: 'http://localhost:3000/x', detail: 'http://localhost:3000/x', time: 1700000000200 }],
    [{ subtype: 'url_detected', url: 'javascript:alert(1)' }, { title: 'Link', url: undefined, detail: 'javascript:alert(1)' }],
    [{ subtype: 'url_detected', url: 'https://claude.ai/oauth', context: 'claude-login' }, { title: 'Login link' }],
    [{ subtype: 'image_share', caption: 'chart', imageData: 'data:image/png;base64,AAAA' },
      { title: 'Image: chart', image: 'data:image/png;base64,AAAA' }],
    [{ subtype: 'image_share', caption: 'x', imageData: 'data:text/html;base64,AAAA' }, { title: 'Image: x', image: undefined }],
    [{ subtype: 'stream_info', owner: 'me', project: 'orvane', workspace: '/w' }, { title: 'Project: me/orvane', detail: '/w' }],
  ];
  for (const [record, want] of cases) {
    const got = core.timelineEntry(record);
    assert.ok(got, JSON.stringify(record));
    for (const [k, v] of Object.entries(want)) assert.deepStrictEqual(got[k], v, `${record.subtype}.${k}`);
  }
});

test('records that are not about the agent\'s work stay out of the timeline', () => {
  for (const r of [null, 'x', { subtype: 'capabilities', keyboard: true }, { type: 'other' }]) {
    assert.strictEqual(core.timelineEntry(r), null, JSON.stringify(r));
  }
});

test('long texts are clipped', () => {
  const e = core.timelineEntry({ subtype: 'prompt', prompt: 'p'.repeat(10000) });
  assert.strictEqual(e.detail.length, 2000);
  assert.ok(e.detail.endsWith('…'));
});

test('the end reads with its conclusion and message', () => {
  assert.deepStrictEqual(core.endEntry('all done', 'success', 5),
    { kind: 'end', title: 'Stream ended (success)', detail: 'all done', usage: '', time: 5 });
  assert.strictEqual(core.endEntry('', '', 0).title, 'Stream ended');
});

test('reconnect delays double up to ten seconds, with jitter below', () => {
  const none = () => 0;
  assert.deepStrictEqual([0, 1, 2, 3, 4, 5, 10].map((a) => core.backoffDelay(a, none)), [500, 1000, 2000, 4000, 8000, 10000, 10000]);
  assert.strictEqual(core.backoffDelay(0, () => 1), 400);
});

test('a stream is ended by its state, or by live false from a server without one', () => {
  const cases = [
    [{ state: 'live', live: true }, false],
    [{ state: 'interrupted', live: false }, false],
    [{ state: 'ended', live: false }, true],
    [{ live: false }, true],
    [{ live: true }, false],
  ];
  for (const [info, want] of cases) assert.strictEqual(core.streamEnded(info), want, JSON.stringify(info));
});

test('the terminal\'s font: readable unless the viewer chooses, within bounds', () => {
  const cases = [
    // mode, the size at which the columns fit the width, the size
    ['auto', 8, 12], ['auto', 13.7, 13], ['auto', 40, 16], ['auto', null, 12], ['auto', NaN, 12],
    ['width', 3, 6], ['width', 8.9, 8], ['width', 50, 32],
    [20, 8, 20], [2, 8, 6], [99, 8, 32], ['nonsense', 20, 12],
  ];
  for (const [mode, fitted, want] of cases) assert.strictEqual(core.fontSize(mode, fitted), want, `${mode} ${fitted}`);
  const steps = [[12, 1, 13], [15, 1, 16], [16, 1, 18], [30, 1, 32], [32, 1, 32], [18, -1, 16], [16, -1, 15], [6, -1, 6]];
  for (const [size, dir, want] of steps) assert.strictEqual(core.zoomStep(size, dir), want, `${size} ${dir}`);
  const saved = [['width', 'width'], ['14', 14], ['6', 6], ['5', 'auto'], ['33', 'auto'], ['12.5', 'auto'], ['', 'auto'],
    [null, 'auto'], ['auto', 'auto'], ['1e1', 'auto']];
  for (const [text, want] of saved) assert.strictEqual(core.zoomMode(text), want, String(text));
});

test('keys outside the terminal zoom, fit and go full screen; others are left alone', () => {
  const cases = [['+', 'in'], ['=', 'in'], ['-', 'out'], ['0', 'auto'], ['w', 'width'], ['f', 'fullscreen'],
    ['W', null], ['F', null], ['a', null], ['Enter', null], ['constructor', null], ['__proto__', null]];
  for (const [key, want] of cases) assert.strictEqual(core.shortcut(key), want, key);
});

test('a stream reads in the list as text, whatever its broadcaster sent', () => {
  const now = 10_000_000;
  const cases = [
    [{ streamId: 's1', owner: 'acme', project: 'rocket', title: 'Launch', state: 'live', viewers: 3, startedAt: now - 125_000, preview: 'a\nb' },
      { name: 'acme/rocket', title: 'Launch', state: 'live', viewers: 3, started: now - 125_000, duration: '2 min', preview: 'a\nb' }],
    [{ streamId: 's2', state: 'ended', startedAt: now - 7_500_000, endedAt: now - 3_000_000 },
      { name: 's2', title: '', state: 'ended', viewers: 0, started: now - 7_500_000, duration: '1 h 15 min', preview: '' }],
    [{ streamId: 's3', project: 'p', live: false, startedAt: 0 },
      { name: 'p', title: '', state: 'ended', viewers: 0, started: null, duration: '', preview: '' }],
    // Marks that reorder or hide text, and controls, are taken out; markup is
    // text like any other; lengths and lines are bounded.
    [{ streamId: 's4', project: 'ab\u202ecd\u0007', title: '<b>x</b>\u2066', state: 'weird', live: true, viewers: -2,
      startedAt: now - 5_000, preview: Array.from({ length: 20 }, (_, i) => `l${i}\u200f`).join('\n') },
      { name: 'abcd', title: '<b>x</b>', state: 'live', viewers: 0, started: now - 5_000, duration: '5 s',
        preview: Array.from({ length: 8 }, (_, i) => `l${i}`).join('\n') }],
    [null, { name: '', title: '', state: 'ended', viewers: 0, started: null, duration: '', preview: '' }],
  ];
  for (const [row, want] of cases) assert.deepStrictEqual(core.listEntry(row, now), want, JSON.stringify(row));
  assert.strictEqual(core.listEntry({ title: 't'.repeat(500) }, now).title.length, 200);
  const durations = [[0, '0 s'], [59_999, '59 s'], [60_000, '1 min'], [3_599_999, '59 min'], [3_600_000, '1 h 00 min'], [-1, ''], [NaN, '']];
  for (const [ms, want] of durations) assert.strictEqual(core.durationText(ms), want, String(ms));
});
