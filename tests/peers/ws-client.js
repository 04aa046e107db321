// A WebSocket client built on `ws`, driven by line commands on stdin.
// Usage: node ws-client.js URL [PROTOCOL]
// Prints "READY open <protocol|->" once connected (or "READY error <msg>"), then:
//   MSG <text|binary> <base64>   PING <base64>   PONG <base64>   CLOSE <code>
//   ERROR <message>
// Commands (payloads in base64): TEXT <b64>  BINARY <b64>  PING <b64>
//   TEXT_PART <b64> and BINARY_PART <b64> (a fragment with FIN clear: TEXT or
//   BINARY ends the message, PING between goes in between)
//   CLOSE <code>  END (drop the TCP connection without a close frame)
//   RAW <b64> (bytes straight onto the socket)  ECHO (send every message back
//   with its type instead of printing it; answered with "ECHOING")
const readline = require('readline');
const WebSocket = require('ws');

const [url, protocol] = process.argv.slice(2);
const ws = new WebSocket(url, protocol ? [protocol] : [], { perMessageDeflate: false });
const b64 = (buf) => Buffer.from(buf).toString('base64');
let echo = false;

ws.on('open', () => {
  console.log(`READY open ${ws.protocol || '-'}`);
  readline.createInterface({ input: process.stdin }).on('line', command);
});
ws.on('unexpected-response', (req, res) => {
  console.log(`READY status ${res.statusCode}`);
  req.destroy();
});
ws.on('message', (data, isBinary) => {
  if (echo) return void ws.send(data, { binary: isBinary });
  console.log(`MSG ${isBinary ? 'binary' : 'text'} ${b64(data)}`);
});
ws.on('ping', (d) => console.log(`PING ${b64(d)}`));
ws.on('pong', (d) => console.log(`PONG ${b64(d)}`));
ws.on('close', (code) => console.log(`CLOSE ${code}`));
ws.on('error', (e) => console.log(`${ws.readyState === WebSocket.CONNECTING ? 'READY error' : 'ERROR'} ${e.message}`));

function command(line) {
  const [cmd, arg = ''] = line.split(' ');
  const data = Buffer.from(arg, 'base64');
  if (cmd === 'TEXT') ws.send(data, { binary: false });
  else if (cmd === 'BINARY') ws.send(data, { binary: true });
  else if (cmd === 'TEXT_PART') ws.send(data, { binary: false, fin: false });
  else if (cmd === 'BINARY_PART') ws.send(data, { binary: true, fin: false });
  else if (cmd === 'PING') ws.ping(data);
  else if (cmd === 'CLOSE') ws.close(Number(arg));
  else if (cmd === 'END') ws._socket.destroy();
  else if (cmd === 'RAW') ws._socket.write(data);
  else if (cmd === 'ECHO') {
    echo = true;
    console.log('ECHOING');
  }
}
