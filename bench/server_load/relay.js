// The reference: the signaling protocol served by a minimal relay on Node's "ws" package,
// as most projects of this kind run it. One room; ids are counters.
'use strict';
const { WebSocketServer } = require('ws');

const server = new WebSocketServer({ host: '127.0.0.1', port: Number(process.argv[2] || 0), path: '/ws' });
const users = new Map();  // id -> { socket, username }
let nextId = 1;

server.on('listening', () => console.error(`listening on 127.0.0.1:${server.address().port} (ws)`));
server.on('connection', (socket) => {
  let id = null;
  socket.on('message', (data) => {
    let message;
    try { message = JSON.parse(data); } catch { return; }
    if (message.type === 'login') {
      id = String(nextId++);
      const others = [...users].map(([otherId, user]) => ({ id: otherId, username: user.username }));
      users.set(id, { socket, username: message.username });
      socket.send(JSON.stringify({ type: 'login-success', id }));
      socket.send(JSON.stringify({ type: 'existing-users', users: others }));
      const joined = JSON.stringify({ type: 'user-joined', user: { id, username: message.username } });
      for (const [otherId, user] of users) if (otherId !== id) user.socket.send(joined);
    } else if (id && message.targetId) {
      const target = users.get(message.targetId);
      if (target) target.socket.send(JSON.stringify(Object.assign(message, { senderId: id })));
    } else if (id && message.type === 'share-advertise') {
      const text = JSON.stringify(Object.assign(message, { senderId: id }));
      for (const [otherId, user] of users) if (otherId !== id) user.socket.send(text);
    }
  });
  socket.on('close', () => {
    if (!id) return;
    users.delete(id);
    const left = JSON.stringify({ type: 'user-left', userId: id });
    for (const user of users.values()) user.socket.send(left);
  });
});
