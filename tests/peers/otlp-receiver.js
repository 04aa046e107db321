// A stand-in OTLP/HTTP collector for the tracing tests. Listens on a free port
// of 127.0.0.1, prints "READY <port>", then one JSON line per request:
// {"method","url","headers","body"} with the body parsed when it is JSON.
// A connection that does not speak HTTP (a TLS handshake, say) is printed as
// {"clientError":<code>,"firstByte":<n>}.
// Options: --status N answers every request with N; --hang never answers.
const http = require('http');

const args = process.argv.slice(2);
const status = args.includes('--status') ? Number(args[args.indexOf('--status') + 1]) : 200;
const hang = args.includes('--hang');

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const raw = Buffer.concat(chunks).toString('utf8');
    let body = raw;
    try { body = JSON.parse(raw); } catch (e) {}
    console.log(JSON.stringify({ method: req.method, url: req.url, headers: req.headers, body }));
    if (hang) return;
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(status >= 200 && status < 300 ? '{}' : '{"error":"refused"}');
  });
});

server.on('clientError', (err, socket) => {
  const first = err.rawPacket && err.rawPacket.length ? err.rawPacket[0] : -1;
  console.log(JSON.stringify({ clientError: err.code || String(err), firstByte: first }));
  socket.destroy();
});

server.listen(0, '127.0.0.1', () => console.log('READY ' + server.address().port));
