// Load for a signaling server: CLIENTS connections in groups of GROUP relay
// negotiation-sized "offer" messages to one another, each client keeping WINDOW messages
// in flight and sending at most RATE a second (under the server's flood limit). Prints a JSON
// line as it starts and stops measuring, then one with messages relayed per second and relay
// latency percentiles over SECONDS.
'use strict';
const WebSocket = require('ws');

const [address, clients = 1000, group = 6, seconds = 10, window = 4, rate = 90] = process.argv.slice(2);
const CLIENTS = Number(clients), GROUP = Number(group), SECONDS = Number(seconds);
const WINDOW = Number(window), RATE = Number(rate);
const SDP = 'v=0\r\n' + 'a=candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host\r\n'.repeat(40);  // about 2.4 KB
const SDP_TEXT = JSON.stringify(SDP);

// The generator reads relayed offers without parsing them, so that it is not what limits the
// rate: a relay may lay the members out as it likes, but each appears once.
const OFFER_START = Buffer.from('{"type":"offer"');
function numberAfter(data, name) {
  const start = data.indexOf(name) + name.length;
  return parseFloat(data.toString('latin1', start, start + 32));
}
function stringAfter(data, name) {
  const start = data.lastIndexOf(name) + name.length;
  return data.toString('utf8', start, data.indexOf('"', start));
}

const sockets = [];
const ids = [];
const indexOf = new Map();  // id -> client index
let latencies = [];
let relayed = 0;
let measuring = false;

function connect(index) {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(`ws://${address}/ws`);
    socket.on('open', () => socket.send(JSON.stringify({ type: 'login', username: `load${index}`, reconnectId: null })));
    socket.on('error', reject);
    socket.on('message', (data) => {
      if (!data.subarray(0, OFFER_START.length).equals(OFFER_START)) {
        const message = JSON.parse(data.toString());
        if (message.type === 'login-success') { ids[index] = message.id; indexOf.set(message.id, index); resolve(); }
        return;
      }
      if (measuring) { latencies.push(performance.now() - numberAfter(data, '"sentAt":')); relayed++; }
      const sender = indexOf.get(stringAfter(data, '"senderId":"'));
      sockets[sender].inFlight--;
      send(sender);
    });
    socket.inFlight = 0;
    socket.sentThisSecond = 0;
    sockets[index] = socket;
  });
}

function peerOf(index) {
  const base = index - (index % GROUP);
  const size = Math.min(GROUP, CLIENTS - base);
  const other = base + ((index - base + 1 + Math.floor(Math.random() * (size - 1))) % size);
  return ids[other];
}

// Fills client `index`'s window, within its rate; called again as its messages arrive.
function send(index) {
  const socket = sockets[index];
  while (socket.inFlight < WINDOW && socket.sentThisSecond < RATE) {
    socket.send(`{"type":"offer","targetId":${JSON.stringify(peerOf(index))},"payload":{"sdp":${SDP_TEXT},"type":"offer","sentAt":${performance.now()}}}`);
    socket.inFlight++;
    socket.sentThisSecond++;
  }
}

function sendAll() { for (let i = 0; i < CLIENTS; i++) send(i); }

function percentile(sorted, p) { return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))]; }

(async () => {
  for (let i = 0; i < CLIENTS; i += 50) {
    await Promise.all(Array.from({ length: Math.min(50, CLIENTS - i) }, (_, k) => connect(i + k)));
  }
  setInterval(() => { for (const socket of sockets) socket.sentThisSecond = 0; sendAll(); }, 1000);
  sendAll();
  await new Promise((resolve) => setTimeout(resolve, 3000));  // warm up
  console.log(JSON.stringify({ measuring: true }));  // so that the relay's CPU time can be read over the same span
  measuring = true;
  await new Promise((resolve) => setTimeout(resolve, SECONDS * 1000));
  measuring = false;
  console.log(JSON.stringify({ measuring: false }));
  const sorted = latencies.sort((a, b) => a - b);
  console.log(JSON.stringify({
    clients: CLIENTS, messagesPerSecond: relayed / SECONDS,
    p50Ms: percentile(sorted, 0.5), p99Ms: percentile(sorted, 0.99),
  }));
  process.exit(0);
})().catch((error) => { console.error(String(error)); process.exit(1); });
