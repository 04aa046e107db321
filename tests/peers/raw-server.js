// A bare TCP server for checking a WebSocket client's handshake byte by byte.
// Prints "READY <port>", then for the current client:
//   REQUEST <base64 of everything up to and including the blank line>
//   EOF (the client closed its side)
// Commands: REPLY <base64> (write bytes), END (drop the connection). A client
// that gets no REPLY waits for ever.
const net = require('net');
const readline = require('readline');

let current = null;
const server = net.createServer((sock) => {
  current = sock;
  let buf = Buffer.alloc(0);
  let seen = false;
  sock.on('data', (d) => {
    if (seen) return;
    buf = Buffer.concat([buf, d]);
    const end = buf.indexOf('\r\n\r\n');
    if (end >= 0) {
      seen = true;
      console.log(`REQUEST ${buf.subarray(0, end + 4).toString('base64')}`);
    }
  });
  sock.on('end', () => console.log('EOF'));
  sock.on('error', () => {});
});

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const [cmd, arg = ''] = line.split(' ');
  if (!current) return;
  if (cmd === 'REPLY') current.write(Buffer.from(arg, 'base64'));
  else if (cmd === 'END') current.destroy();
});

server.listen(0, '127.0.0.1', () => console.log(`READY ${server.address().port}`));
