// The engine's socket, straight: 4-byte little-endian length, then JSON; replies by id, events to
// whoever listens.

import { once } from 'node:events';
import net from 'node:net';
import path from 'node:path';

export async function engineSocket(session) {
  const socket = net.connect(path.join(session.env.XDG_RUNTIME_DIR, 'orvane', session.env.ORVANE_PIPE));
  await once(socket, 'connect');
  let buffer = Buffer.alloc(0);
  const waiting = new Map();
  const listeners = new Set();
  let id = 0;
  socket.on('data', (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    while (buffer.length >= 4 && buffer.length >= 4 + buffer.readUInt32LE(0)) {
      const size = buffer.readUInt32LE(0);
      const message = JSON.parse(buffer.subarray(4, 4 + size).toString('utf8'));
      buffer = buffer.subarray(4 + size);
      if (message.method === 'event') for (const l of listeners) l(message.params);
      else {
        waiting.get(message.id)?.(message);
        waiting.delete(message.id);
      }
    }
  });
  return {
    call(method, params = {}) {
      id += 1;
      const text = Buffer.from(JSON.stringify({ id, jsonrpc: '2.0', method, params }));
      const head = Buffer.alloc(4);
      head.writeUInt32LE(text.length);
      socket.write(Buffer.concat([head, text]));
      return new Promise((resolve) => waiting.set(id, resolve));
    },
    listen: (l) => (listeners.add(l), () => listeners.delete(l)),
    close: () => socket.destroy(),
  };
}

