// A broadcast server that only counts: accepts one relay connection, counts
// the terminal output bytes of its "0" frames until `expect` arrived (or the
// connection ends) and prints "<bytes> <seconds>", timed from the connection.
// Prints "READY <port>" first. Usage: node relay-sink.js EXPECT_BYTES
const http = require('http');
const { WebSocketServer } = require('ws');

const expect = Number(process.argv[2]);
const server = http.createServer();
const wss = new WebSocketServer({ server, perMessageDeflate: false, maxPayload: 64 << 20 });
wss.on('connection', (ws) => {
  const start = process.hrtime.bigint();
  let got = 0;
  const done = () => {
    const secs = Number(process.hrtime.bigint() - start) / 1e9;
    console.log(`${got} ${secs.toFixed(3)}`);
    process.exit(0);
  };
  ws.on('message', (data, isBinary) => {
    if (!isBinary || data.length === 0 || data[0] !== 0x30) return;
    got += data.length - 1;
    if (got >= expect) done();
  });
  ws.on('close', done);
});
server.listen(0, '127.0.0.1', () => console.log(`READY ${server.address().port}`));
