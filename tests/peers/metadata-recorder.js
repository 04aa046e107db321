// An HTTP server that records every request as one JSON line on stdout:
// {"method":..,"path":..,"headers":{..},"body":..}. Prints "READY <port>" once
// listening on 127.0.0.1. Usage: node metadata-recorder.js [status|hang]
// answers every request with that status (200 by default), or never answers.
// A line "MODE <status|hang>" on stdin changes the answer from then on; the
// recorder answers "MODE <status|hang>" once it has.
const http = require('http');
const readline = require('readline');

let mode = process.argv[2] || '200';

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    console.log(JSON.stringify({ method: req.method, path: req.url, headers: req.headers, body }));
    if (mode === 'hang') return;
    res.writeHead(Number(mode), { 'Content-Type': 'application/json' });
    res.end(mode === '200' ? '{}' : '{"error":"refused"}');
  });
});

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const m = /^MODE (\S+)$/.exec(line);
  if (m) {
    mode = m[1];
    console.log(`MODE ${mode}`);
  }
});

server.listen(0, '127.0.0.1', () => console.log(`READY ${server.address().port}`));
