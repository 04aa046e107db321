// A hostile page in real Chromium, on the owner's machine: served from
// another local port, or opened from disk. It tries everything a page can do
// to the owner's `orvane serve` without asking: post with a form's content
// type, post JSON, open the publishing socket, open the viewer and chat
// sockets. None of it may change anything or connect.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { Sandbox, waitFor } = require('./harness');

// Runs in the page: every attempt, and what came of it.
function attackScript(server, stream) {
  return `
window.results = {};
const server = ${JSON.stringify(server)};
const stream = ${JSON.stringify(stream)};
function socket(name, url) {
  return new Promise((resolve) => {
    let ws;
    try { ws = new WebSocket(url); } catch (e) { return resolve(name + ': threw'); }
    ws.onopen = () => { ws.send(JSON.stringify({ type: 'join', username: 'x', streamId: stream })); resolve(name + ': open'); };
    ws.onerror = () => resolve(name + ': refused');
  });
}
async function post(name, type, mode) {
  try {
    const res = await fetch('http://' + server + '/api/lives/session-event', {
      method: 'POST', mode, headers: { 'Content-Type': type },
      body: JSON.stringify({ event: 'start', streamId: 'from-page' }) });
    return name + ': ' + (res.type === 'opaque' ? 'sent' : res.status);
  } catch (e) { return name + ': blocked'; }
}
(async () => {
  const all = await Promise.all([
    post('plain text post', 'text/plain', 'no-cors'),
    post('form post', 'application/x-www-form-urlencoded', 'no-cors'),
    post('json post', 'application/json', 'cors'),
    socket('publish', 'ws://' + server + '/api/lives/broadcast/ws?streamId=' + stream + '&paneId=main'),
    socket('view', 'ws://' + server + '/api/lives/view/ws?streamId=' + stream + '&paneId=main'),
    socket('chat', 'ws://' + server + '/api/lives/chat/ws'),
  ]);
  window.done = all;
})();
`;
}

test('pages from another local origin or from disk cannot publish, view or chat', { timeout: 120000 }, async () => {
  const sb = new Sandbox();
  let other;
  try {
    const address = await sb.startServer();
    const start = await fetch(`http://${address}/api/lives/session-event`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"event":"start","streamId":"owned"}' });
    assert.strictEqual(start.status, 200);

    const page = `<!doctype html><html><body><script>${attackScript(address, 'owned')}</script></body></html>`;
    other = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(page);
    });
    await new Promise((r) => other.listen(0, '127.0.0.1', r));
    const file = path.join(sb.root, 'attack.html');
    fs.writeFileSync(file, page);

    const browser = await sb.launchBrowser();
    for (const url of [`http://127.0.0.1:${other.address().port}/`, `file://${file}`]) {
      const tab = await browser.newPage();
      await tab.goto(url);
      const done = await waitFor(() => tab.evaluate(() => window.done), 20000, `the attempts of ${url}`);
      // A no-cors post leaves the browser (its answer is opaque to the page);
      // the server refuses it, which the stream list shows below.
      assert.deepStrictEqual(done, [
        'plain text post: sent',
        'form post: sent',
        'json post: blocked',
        'publish: refused',
        'view: refused',
        'chat: refused',
      ], url);
      await tab.close();
    }
    const list = await (await fetch(`http://${address}/api/lives`)).json();
    assert.deepStrictEqual(list.streams.map((s) => s.streamId), ['owned']);
    const owned = await (await fetch(`http://${address}/api/lives/owned`)).json();
    assert.deepStrictEqual(owned.panes, [], 'no page published a pane');
  } finally {
    if (other) other.close();
    await sb.close();
  }
});
