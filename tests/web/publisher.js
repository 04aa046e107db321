// The broadcaster's side of a stream, spoken by a test to the real
// `orvane serve`: the session events a stream start and end post, and a
// relay's connection for one pane (its size, its output, its metadata, and
// the keyboard messages the server hands it).
'use strict';
const assert = require('node:assert');
const path = require('node:path');
const { SOURCE_DIR } = require('./harness');
const WebSocket = require(path.join(SOURCE_DIR, 'tests/peers/node_modules/ws'));

async function sessionEvent(address, body) {
  const res = await fetch(`http://${address}/api/lives/session-event`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  const text = await res.text();
  assert.ok(res.ok, `${body.event}: ${res.status} ${text}`);
  return JSON.parse(text);
}

// Starts the stream; resolves to its join code.
async function startStream(address, streamId) {
  return (await sessionEvent(address, { event: 'start', streamId })).pin;
}

function endStream(address, streamId, message = '', conclusion = '') {
  return sessionEvent(address, { event: 'end', streamId, message, conclusion });
}

class Publisher {
  // Resolves once connected, with the pane's size set.
  static async open(address, streamId, { pane = 'main', columns = 80, rows = 24 } = {}) {
    const ws = new WebSocket(`ws://${address}/api/lives/broadcast/ws?streamId=${streamId}&paneId=${pane}`);
    await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
    const p = new Publisher(ws);
    p.text({ columns, rows });
    return p;
  }

  constructor(ws) {
    this.ws = ws;
    this.keys = []; // the keyboard messages the server handed on
    ws.on('message', (data, binary) => {
      if (!binary) this.keys.push(JSON.parse(String(data)));
    });
  }

  text(obj) {
    this.ws.send(JSON.stringify(obj));
  }

  output(bytes) {
    this.ws.send(Buffer.concat([Buffer.from('0'), Buffer.from(bytes)]));
  }

  // The broadcaster's account of the stream, as the orchestrator sends it.
  about(fields) {
    this.text({ subtype: 'stream_info', type: 'metadata', startedAt: Math.floor(Date.now() / 1000), ...fields });
  }

  close() {
    this.ws.terminate();
  }
}

module.exports = { startStream, endStream, Publisher };
