// Keystroke round trip through the relay, with the redaction of secrets on
// (the default) and off (ORVANE_REDACT=0), alternating in one run. One node
// process plays both ends: the broadcast server sends a key to the relay, the
// relay passes it to the terminal server (played here too), which echoes it
// as output, and the relay sends that back. The goal for on is a median at
// most 1.05x off.
// Usage: node bench/keystroke-redaction.js RELAY_PUMP [ROUNDS] [KEYS]  (defaults 6, 200)
const http = require('http');
const { spawn } = require('child_process');
const { WebSocketServer } = require('ws');

const pump = process.argv[2];
const rounds = Number(process.argv[3] || 6);
const keys = Number(process.argv[4] || 200);
const typed = 'ls -la src && git status && echo done\r';

function session(redact) {
  return new Promise((resolve, reject) => {
    const server = http.createServer((req, res) => {
      if (req.url === '/token') return res.end('{"token":""}');
      res.statusCode = 404;
      res.end();
    });
    const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false, handleProtocols: (p) => (p.has('tty') ? 'tty' : false) });
    let ttyd = null;
    let relay = null;
    server.on('upgrade', (req, sock, head) => {
      wss.handleUpgrade(req, sock, head, (ws) => {
        if (req.url.startsWith('/ws')) {
          ttyd = ws;
          // The terminal echoes every key as output.
          ws.on('message', (data, isBinary) => {
            if (isBinary && data.length > 1 && data[0] === 0x30) ws.send(Buffer.concat([Buffer.from('0'), data.subarray(1)]));
          });
        } else {
          relay = ws;
          run();
        }
      });
    });
    const times = [];
    let child;
    const run = () => {
      let i = 0;
      let sent = 0n;
      const next = () => {
        if (i === keys) {
          child.kill();
          server.close();
          return resolve(times);
        }
        sent = process.hrtime.bigint();
        relay.send(Buffer.from('0' + typed[i % typed.length]), { binary: true });
      };
      relay.on('message', (data, isBinary) => {
        if (!isBinary || data[0] !== 0x30) return;
        times.push(Number(process.hrtime.bigint() - sent) / 1e3);
        i++;
        setImmediate(next);
      });
      next();
    };
    server.listen(0, '127.0.0.1', () => {
      const port = server.address().port;
      child = spawn(pump, [String(port), `127.0.0.1:${port}`], {
        env: { ...process.env, ORVANE_REDACT: redact ? '1' : '0' },
        stdio: ['ignore', 'ignore', 'inherit'],
      });
      child.on('error', reject);
    });
  });
}

const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

(async () => {
  const on = [];
  const off = [];
  for (let r = 0; r < rounds; r++) {
    on.push(...(await session(true)));
    off.push(...(await session(false)));
  }
  const mOn = median(on);
  const mOff = median(off);
  console.log(`keystroke, redaction on:  p50 ${mOn.toFixed(0)} us over ${on.length} keys`);
  console.log(`keystroke, redaction off: p50 ${mOff.toFixed(0)} us`);
  console.log(`ratio on/off:             ${(mOn / mOff).toFixed(3)} (goal: at most 1.05)`);
  process.exit(0);
})();
