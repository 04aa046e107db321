// A viewer who joins late gets the pane's current screen at once, including
// what the pane drew before its relay reached the server: the real
// orchestrator broadcasts to the real `orvane serve`, and a Node `ws` viewer
// joins a server that has only what the relay sent since it connected.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { Sandbox, waitFor, SOURCE_DIR, ORVANE } = require('./harness');
const WebSocket = require(path.join(SOURCE_DIR, 'tests/peers/node_modules/ws'));

// The hello, the screen's size and the bytes that draw it, as a viewer
// joining now gets them.
function join(address, streamId) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://${address}/api/lives/view/ws?streamId=${streamId}&paneId=main`);
    const got = { texts: [] };
    const timer = setTimeout(() => { ws.terminate(); reject(new Error(`no screen: ${JSON.stringify(got)}`)); }, 10000);
    ws.on('message', (data, isBinary) => {
      if (!isBinary) {
        const m = JSON.parse(String(data));
        got.texts.push(m);
        if (m.type === 'screen') got.size = m;
        return;
      }
      if (!got.size) return;
      got.bytes = Buffer.from(data).toString('utf8');
      clearTimeout(timer);
      ws.terminate();
      resolve(got);
    });
    ws.on('error', (e) => { clearTimeout(timer); reject(e); });
  });
}

test('a late viewer sees what the pane drew before the relay connected', { timeout: 180000 }, async () => {
  const sb = new Sandbox();
  try {
    const { address, st, pane } = await sb.liveBroadcast();
    // Rows past the 24th and lines past the 80th column: what a screen of a
    // terminal's default size would lose.
    const wide = 'x'.repeat(100);
    sb.tmux(['send-keys', '-t', pane, `clear; for i in $(seq 1 30); do echo "row-$i-${wide}-end"; done`, 'Enter']);
    await waitFor(() => sb.capture(pane).includes(`row-30-${wide}-end`), 10000, () => `the rows in the pane: ${sb.capture(pane)}`);

    // A server that has never seen the pane's output: the relay's next
    // session is all it gets.
    process.kill(sb.server.pid, 'SIGTERM');
    await sb.server.exited;
    const server = sb.spawn(ORVANE, ['serve', '--listen', address, '--data', path.join(sb.root, 'data-fresh')]);
    await waitFor(() => server.output.includes('listening on'), 15000, () => `the fresh server: ${server.output}`);
    sb.server = server;
    const info = async () => (await fetch(`http://${address}/api/lives/${st.streamId}`)).json();
    await waitFor(async () => ((await info().catch(() => ({}))).panes || []).some((p) => p.paneId === 'main' && p.live),
      60000, 'the relay back on the fresh server');

    // The pane drew nothing since; a viewer joining now gets it all, each
    // row where the pane has it. The terminal server's client draws the key
    // bar and the status line below the pane: on a screen of the pane's size
    // they scrolled the first rows away.
    const want = Array.from({ length: 30 }, (_, i) => `row-${i + 1}-${wide}-end`);
    const rows = sb.capture(pane).replace(/\n+$/, '').split('\n').map((l) => l.trimEnd());
    let screen;
    await waitFor(async () => {
      screen = (await (await fetch(`http://${address}/api/lives/${st.streamId}/screen?paneId=main`)).json()).text || '';
      return want.every((w) => screen.includes(w));
    }, 10000, () => `every row on the server's screen: ${screen}`);
    assert.deepStrictEqual(screen.split('\n').slice(0, rows.length).map((l) => l.trimEnd()), rows,
      `the server's screen shows the pane's rows in place: ${screen}`);
    const late = await join(address, st.streamId);
    // The screen is as large as what the terminal server's client draws.
    const client = sb.tmux(['list-clients', '-t', `orvane-${st.streamId}-ttyd-main`, '-F', '#{client_width} #{client_height}']).trim();
    assert.strictEqual(`${late.size.columns} ${late.size.rows}`, client);
    for (const w of want) assert.ok(late.bytes.includes(w), `${w} in the late viewer's screen: ${late.bytes}`);
  } finally {
    await sb.close();
  }
});
