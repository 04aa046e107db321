// A viewer of `orvane serve` that keeps up with any rate: it prints text
// messages as they come but only counts binary output, so a test pipe never
// slows it down. Usage: node serve-viewer.js URL [LOCAL_ADDRESS]
// Prints "READY open" (or "READY status <code>" / "READY error <msg>"), then
//   TEXT <message>                    each text message (JSON, one line)
//   SCREEN <base64>                   the binary frame that follows a "screen"
//   OUTPUT <total bytes> <sha256 hex> on the command SUM: the output bytes
//                                     received since the last screen
//   TAIL <base64>                     on the command TAIL: those bytes
// Commands: SUM, TAIL, TEXT <base64>, CLOSE.
const crypto = require('crypto');
const readline = require('readline');
const WebSocket = require('ws');

const options = { perMessageDeflate: false };
// A loopback address of its own (127.0.0.N) makes it another viewer's address.
if (process.argv[3]) options.localAddress = process.argv[3];
const ws = new WebSocket(process.argv[2], options);
let hash = crypto.createHash('sha256');
let total = 0;
let since = [];
let screenNext = false;

ws.on('open', () => {
  console.log('READY open');
  readline.createInterface({ input: process.stdin }).on('line', (line) => {
    const [cmd, arg = ''] = line.split(' ');
    if (cmd === 'SUM') console.log(`OUTPUT ${total} ${hash.copy().digest('hex')}`);
    else if (cmd === 'TAIL') console.log(`TAIL ${Buffer.concat(since).toString('base64')}`);
    else if (cmd === 'TEXT') ws.send(Buffer.from(arg, 'base64'), { binary: false });
    else if (cmd === 'CLOSE') ws.close(1000);
  });
});
ws.on('unexpected-response', (req, res) => {
  console.log(`READY status ${res.statusCode}`);
  req.destroy();
});
ws.on('message', (data, isBinary) => {
  if (!isBinary) {
    const text = data.toString('utf8');
    try {
      if (JSON.parse(text).type === 'screen') screenNext = true;
    } catch (e) {}
    console.log(`TEXT ${text}`);
    return;
  }
  if (screenNext) {
    screenNext = false;
    hash = crypto.createHash('sha256');
    total = 0;
    since = [];
    console.log(`SCREEN ${Buffer.from(data).toString('base64')}`);
    return;
  }
  hash.update(data);
  total += data.length;
  since.push(Buffer.from(data));
});
ws.on('close', (code) => console.log(`CLOSE ${code}`));
ws.on('error', (e) => console.log(`${ws.readyState === WebSocket.CONNECTING ? 'READY error' : 'ERROR'} ${e.message}`));
