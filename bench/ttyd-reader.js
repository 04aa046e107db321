// Reads a ttyd-style terminal server as fast as a `ws` client can: sends the
// init object, counts the bytes of "0" output frames until `expect` bytes
// arrived (or the connection ends), and prints "<bytes> <seconds>".
// Usage: node ttyd-reader.js URL EXPECT_BYTES
const WebSocket = require('ws');

const [url, expectArg] = process.argv.slice(2);
const expect = Number(expectArg);
const ws = new WebSocket(url, ['tty'], { perMessageDeflate: false });
let got = 0;
let start = 0n;

function done() {
  const secs = Number(process.hrtime.bigint() - start) / 1e9;
  console.log(`${got} ${secs.toFixed(3)}`);
  process.exit(0);
}

ws.on('open', () => {
  start = process.hrtime.bigint();
  ws.send(JSON.stringify({ AuthToken: '', columns: 80, rows: 24 }));
});
ws.on('message', (data, isBinary) => {
  if (!isBinary || data.length === 0 || data[0] !== 0x30) return;
  got += data.length - 1;
  if (got >= expect) done();
});
ws.on('close', done);
ws.on('error', (e) => {
  console.error(`ttyd-reader: ${e.message}`);
  process.exit(1);
});
