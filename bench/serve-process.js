// `orvane serve` for the benches: a build's binary on a free loopback port
// with a data directory of its own, which the caller removes.
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// Resolves to { bin, data, server, host } once the server names its address.
async function startServer(bin) {
  const data = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-bench-'));
  const server = spawn(bin, ['serve', '--listen', '127.0.0.1:0', '--data', data], { stdio: ['ignore', 'pipe', 'inherit'] });
  const s = { bin, data, server };
  s.host = await new Promise((resolve, reject) => {
    let out = '';
    server.stdout.on('data', (d) => {
      out += d;
      const m = /listening on http:\/\/(\S+)/.exec(out);
      if (m) resolve(m[1]);
    });
    server.once('exit', () => reject(new Error('orvane serve ended: ' + out)));
  });
  return s;
}

module.exports = { startServer };
