// A fake broadcast server on `ws` and Node's http: records everything the
// tool sends it as one JSON object per line on stdout, and takes commands on
// stdin. Prints "READY <port>" first.
// Usage: node fake-broadcast.js [--port N] [--listen ADDR] [--tls CERT KEY] [--reply PATH JSON]...
//        [--status PATH CODE]... [--hang PATH]... [--delay PATH MS]...
//   --port listens on N instead of a free port (a restarted server keeps
//   its address); --listen on ADDR instead of 127.0.0.1; --tls speaks https
//   and wss with the certificate chain and key in those PEM files;
//   --reply answers HTTP requests for PATH (query ignored) with JSON instead
//   of {}; --status answers them with that HTTP status instead of 200;
//   --hang records a POST to PATH and never answers it; --delay answers
//   requests for PATH only after MS milliseconds (a slow server).
//
// Records (every one has "ev" and "t", milliseconds since the epoch):
//   {"ev":"connect","url":...}            a WebSocket connection was accepted
//   {"ev":"refused","url":...}            an upgrade was refused (see REFUSE)
//   {"ev":"text","data":...}              a text frame (as a string)
//   {"ev":"binary","b64":...}             a binary frame, base64
//   {"ev":"ping","b64":...} {"ev":"pong","b64":...}
//   {"ev":"close","code":...}             the connection ended
//   {"ev":"post","path":...,"body":...,"type":...}   an HTTP POST (body as a
//                                         string, type its Content-Type; "auth"
//                                         its Authorization, when it has one)
//   {"ev":"reply","path":...}             a REPLY command took effect
// Commands, one per line, payloads in base64, applied to the newest client:
//   TEXT <b64>  BINARY <b64>  PING <b64>  CLOSE <code>  RAW <b64>
//   END (drop the TCP connection)  REFUSE (answer later upgrades with 503)
//   ACCEPT (accept upgrades again)  ENDALL (drop every client's TCP connection)
// and to others:
//   SEND <url prefix> <b64>  a text frame to every client whose URL starts so
//   REPLY <path> <b64>       answer PATH with this JSON from now on (--reply)
const fs = require('fs');
const http = require('http');
const https = require('https');
const readline = require('readline');
const { WebSocketServer } = require('ws');

const b64 = (buf) => Buffer.from(buf).toString('base64');
const log = (obj) => console.log(JSON.stringify({ ...obj, t: Date.now() }));

const replies = new Map();
const hangs = new Set();
const statuses = new Map();
const delays = new Map();
let port = 0;
let listen = '127.0.0.1';
let tls = null;
for (let i = 2; i < process.argv.length; i++) {
  if (process.argv[i] === '--reply') replies.set(process.argv[++i], process.argv[++i]);
  else if (process.argv[i] === '--status') statuses.set(process.argv[++i], Number(process.argv[++i]));
  else if (process.argv[i] === '--hang') hangs.add(process.argv[++i]);
  else if (process.argv[i] === '--delay') delays.set(process.argv[++i], Number(process.argv[++i]));
  else if (process.argv[i] === '--port') port = Number(process.argv[++i]);
  else if (process.argv[i] === '--listen') listen = process.argv[++i];
  else if (process.argv[i] === '--tls') tls = { cert: fs.readFileSync(process.argv[++i]), key: fs.readFileSync(process.argv[++i]) };
}

const onRequest = (req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    if (req.method === 'POST') {
      const rec = { ev: 'post', path: req.url, body: Buffer.concat(chunks).toString('utf8') };
      rec.type = req.headers['content-type'] || '';
      if (req.headers.authorization !== undefined) rec.auth = req.headers.authorization;
      log(rec);
    }
    const path = req.url.split('?')[0];
    if (hangs.has(path)) return;
    const answer = () => {
      res.writeHead(statuses.get(path) || 200, { 'Content-Type': 'application/json' });
      res.end(replies.has(path) ? replies.get(path) : '{}');
    };
    if (delays.has(path)) setTimeout(answer, delays.get(path));
    else answer();
  });
};
const server = tls ? https.createServer(tls, onRequest) : http.createServer(onRequest);
// A refused TLS handshake is the client's to report; it is recorded here.
server.on('tlsClientError', (err) => log({ ev: 'tlsError', message: String(err.message) }));
const wss = new WebSocketServer({ noServer: true, maxPayload: 64 << 20, perMessageDeflate: false });
let refusing = false;
let current = null;
const clients = new Set();

server.on('upgrade', (req, socket, head) => {
  if (refusing) {
    log({ ev: 'refused', url: req.url });
    socket.end('HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    ws.requestUrl = req.url;
    current = ws;
    clients.add(ws);
    log({ ev: 'connect', url: req.url });
    ws.on('message', (data, isBinary) => {
      const buf = Buffer.from(data);
      if (isBinary) log({ ev: 'binary', b64: b64(buf) });
      else log({ ev: 'text', data: buf.toString('utf8') });
    });
    ws.on('ping', (d) => log({ ev: 'ping', b64: b64(d) }));
    ws.on('pong', (d) => log({ ev: 'pong', b64: b64(d) }));
    ws.on('close', (code) => {
      clients.delete(ws);
      log({ ev: 'close', code });
    });
    ws.on('error', () => {});
  });
});

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const [cmd, arg = '', more = ''] = line.split(' ');
  if (cmd === 'SEND') {
    const text = Buffer.from(more, 'base64');
    return void clients.forEach((ws) => ws.requestUrl.startsWith(arg) && ws.send(text, { binary: false }));
  }
  if (cmd === 'REPLY') {
    replies.set(arg, Buffer.from(more, 'base64').toString('utf8'));
    return void log({ ev: 'reply', path: arg });
  }
  const data = Buffer.from(arg, 'base64');
  if (cmd === 'REFUSE') return void (refusing = true);
  if (cmd === 'ACCEPT') return void (refusing = false);
  if (cmd === 'ENDALL') return void clients.forEach((ws) => ws._socket.destroy());
  if (!current) return;
  if (cmd === 'TEXT') current.send(data, { binary: false });
  else if (cmd === 'BINARY') current.send(data, { binary: true });
  else if (cmd === 'PING') current.ping(data);
  else if (cmd === 'CLOSE') current.close(Number(arg));
  else if (cmd === 'RAW') current._socket.write(data);
  else if (cmd === 'END') current._socket.destroy();
});

server.listen(port, listen, () => console.log(`READY ${server.address().port}`));
