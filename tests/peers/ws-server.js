// A WebSocket server built on `ws`, driven by line commands on stdin, that
// reports on stdout what it receives. Usage:
//   node ws-server.js [--host ADDR] [--tls CERT KEY]
// Prints "READY <port>". Reports, per event of the current client:
//   CONNECTED <protocol|-> <url>
//   MSG <text|binary> <length> <sha256-hex> <base64 or "-" when over 4096 bytes>
//   PING <base64>   PONG <base64>   CLOSE <code>
// Commands (payloads in base64):
//   TEXT <b64>  BINARY <b64>  PING <b64>  CLOSE <code>  TEXT_PART <b64> and
//   BINARY_PART <b64> (a fragment with FIN clear: TEXT or BINARY ends the
//   message with a continuation frame, PING between goes in between)  RAW <b64> (bytes
//   straight onto the socket)  END (drop the TCP connection)  ECHO (send every
//   message back with its type)
const fs = require('fs');
const http = require('http');
const https = require('https');
const crypto = require('crypto');
const readline = require('readline');
const { WebSocketServer } = require('ws');

let host = '127.0.0.1';
let tls = null;
for (let i = 2; i < process.argv.length; i++) {
  if (process.argv[i] === '--host') host = process.argv[++i];
  else if (process.argv[i] === '--tls') tls = { cert: fs.readFileSync(process.argv[++i]), key: fs.readFileSync(process.argv[++i]) };
}

const server = tls ? https.createServer(tls) : http.createServer();
const wss = new WebSocketServer({
  server,
  maxPayload: 64 << 20,
  handleProtocols: (protocols) => (protocols.size ? protocols.values().next().value : false),
});
let current = null;
let echo = false;
const b64 = (buf) => Buffer.from(buf).toString('base64');

wss.on('connection', (ws, req) => {
  current = ws;
  console.log(`CONNECTED ${ws.protocol || '-'} ${req.url}`);
  ws.on('message', (data, isBinary) => {
    const buf = Buffer.from(data);
    const hash = crypto.createHash('sha256').update(buf).digest('hex');
    console.log(`MSG ${isBinary ? 'binary' : 'text'} ${buf.length} ${hash} ${buf.length > 4096 ? '-' : b64(buf)}`);
    if (echo) ws.send(buf, { binary: isBinary });
  });
  ws.on('ping', (d) => console.log(`PING ${b64(d)}`));
  ws.on('pong', (d) => console.log(`PONG ${b64(d)}`));
  ws.on('close', (code) => console.log(`CLOSE ${code}`));
  ws.on('error', (e) => console.log(`ERROR ${e.message}`));
});

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const [cmd, arg = ''] = line.split(' ');
  const data = Buffer.from(arg, 'base64');
  if (cmd === 'ECHO') return void (echo = true);
  if (!current) return;
  if (cmd === 'TEXT') current.send(data, { binary: false });
  else if (cmd === 'BINARY') current.send(data, { binary: true });
  else if (cmd === 'TEXT_PART') current.send(data, { binary: false, fin: false });
  else if (cmd === 'BINARY_PART') current.send(data, { binary: true, fin: false });
  else if (cmd === 'PING') current.ping(data);
  else if (cmd === 'CLOSE') current.close(Number(arg));
  else if (cmd === 'RAW') current._socket.write(data);
  else if (cmd === 'END') current._socket.destroy();
});

server.listen(0, host, () => console.log(`READY ${server.address().port}`));
