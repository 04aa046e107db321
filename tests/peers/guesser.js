// Viewers guessing a stream's join code from many addresses at once.
// Usage: node guesser.js URL ADDRESSES GUESSES
// From each of 127.0.0.2 .. 127.0.0.(ADDRESSES+1) it opens a viewer
// connection and sends GUESSES keyboard messages with proofs that cannot be
// right, one after the other's answer, and then waits for the server to
// close (closing first would race the server's own close); then prints one line:
//   DONE <answers "wrong join code"> <connections closed by the server>
// and READY open first (for the harness).
const WebSocket = require('ws');

const [url, addresses, guesses] = [process.argv[2], Number(process.argv[3]), Number(process.argv[4])];
let wrong = 0;
let closed = 0;
let finished = 0;
console.log('READY open');

function guess(address) {
  const ws = new WebSocket(url, { perMessageDeflate: false, localAddress: address });
  let sent = 0;
  let giveUp = null;
  const next = () => {
    // A server that fails to close is caught by the count, not by a hang.
    if (sent >= guesses) {
      giveUp = setTimeout(() => ws.close(1000), 3000);
      return;
    }
    sent++;
    ws.send(JSON.stringify({ type: 'input', data: 'x', paneId: '', proof: '0'.repeat(64) }));
  };
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    const m = JSON.parse(data.toString('utf8'));
    if (m.type === 'hello') return next();
    if (m.type === 'pin' && m.error === 'wrong join code') {
      wrong++;
      next();
    }
  });
  ws.on('close', (code) => {
    clearTimeout(giveUp);
    if (code === 1008) closed++;
    if (++finished === addresses) console.log(`DONE ${wrong} ${closed}`);
  });
  ws.on('error', () => {});
}

for (let i = 0; i < addresses; i++) guess(`127.0.0.${i + 2}`);
