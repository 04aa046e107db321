// An HTTP server for the client's tests: answers every request with what it
// received. Listens on a Unix socket when given a path, else on a free port of
// 127.0.0.1, and prints "READY <port-or-path>" once listening.
const http = require('http');
const fs = require('fs');

const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (c) => (body += c));
  req.on('end', () => {
    if (req.url === '/redirect') {
      res.writeHead(302, { Location: '/echo?from=redirect' });
      return res.end();
    }
    if (req.url === '/hang') return; // never answers
    if (req.url === '/status/418') {
      res.writeHead(418, { 'Content-Type': 'text/plain', 'X-Reason': 'teapot' });
      return res.end('short and stout');
    }
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ method: req.method, url: req.url, headers: req.headers, body }));
  });
});

const where = process.argv[2];
if (where) {
  try { fs.unlinkSync(where); } catch (e) {}
  server.listen(where, () => console.log('READY ' + where));
} else {
  server.listen(0, '127.0.0.1', () => console.log('READY ' + server.address().port));
}
