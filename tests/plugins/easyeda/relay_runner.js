// Runs the extension against a real relay port: loads index.js into a vm
// context with real timers, a fake board and a small RFC 6455 client on
// node's net module (node has no global WebSocket before 22), which either
// stands in for the runtime's WebSocket class ("plain") or carries the host
// socket API eda.sys_WebSocket ("host").
//
// Usage: node relay_runner.js <port> <index.js> <token or -> <plain|host> <tracks on A> <tracks on B>
// A token of "-" loads the script as it is (already stamped, relay port
// included); otherwise the token, a test version and <port> are stamped in.
// The client connects where the script's URL says, as the host would.
'use strict';

const fs = require('node:fs');
const net = require('node:net');
const vm = require('node:vm');
const nodeCrypto = require('node:crypto');

const [port, scriptPath, token, mode, countA, countB] = process.argv.slice(2);
const WS_GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

class NetWebSocket {
  constructor(url) {
    this.url = url;
    this.readyState = 0;
    this.onopen = null;
    this.onmessage = null;
    this.onclose = null;
    this.onerror = null;
    this.buf = Buffer.alloc(0);
    this.fragments = [];
    this.handshaken = false;
    const key = nodeCrypto.randomBytes(16).toString('base64');
    this.accept = nodeCrypto.createHash('sha1').update(key + WS_GUID).digest('base64');
    const target = new URL(url);
    console.log(`runner: connecting to ${url}`);
    this.sock = net.connect(Number(target.port), target.hostname, () => {
      this.sock.write(`GET / HTTP/1.1\r\nHost: ${target.host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
                      `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`);
    });
    this.sock.on('data', (d) => this.onData(d));
    this.sock.on('close', () => this.finish());
    this.sock.on('error', () => {});
  }

  onData(data) {
    this.buf = this.buf.length ? Buffer.concat([this.buf, data]) : data;
    if (!this.handshaken) {
      const end = this.buf.indexOf('\r\n\r\n');
      if (end < 0) return;
      const head = this.buf.subarray(0, end).toString('latin1');
      this.buf = this.buf.subarray(end + 4);
      if (!/^HTTP\/1\.1 101/.test(head) || !head.toLowerCase().includes(`sec-websocket-accept: ${this.accept.toLowerCase()}`)) {
        this.sock.destroy();
        return;
      }
      this.handshaken = true;
      this.readyState = 1;
      if (this.onopen) this.onopen({});
    }
    for (;;) {
      if (this.buf.length < 2) return;
      const b0 = this.buf[0];
      const b1 = this.buf[1];
      let len = b1 & 0x7f;
      let off = 2;
      if (len === 126) {
        if (this.buf.length < 4) return;
        len = this.buf.readUInt16BE(2);
        off = 4;
      } else if (len === 127) {
        if (this.buf.length < 10) return;
        len = Number(this.buf.readBigUInt64BE(2));
        off = 10;
      }
      const masked = (b1 & 0x80) !== 0;
      const maskAt = off;
      if (masked) off += 4;
      if (this.buf.length < off + len) return;
      const payload = Buffer.from(this.buf.subarray(off, off + len));
      if (masked) for (let i = 0; i < len; i++) payload[i] ^= this.buf[maskAt + (i % 4)];
      this.buf = this.buf.subarray(off + len);
      const op = b0 & 0x0f;
      const fin = (b0 & 0x80) !== 0;
      if (op === 0x1 || op === 0x0) {
        this.fragments.push(payload);
        if (fin) {
          const text = Buffer.concat(this.fragments).toString('utf8');
          this.fragments = [];
          if (this.onmessage) this.onmessage({ data: text });
        }
      } else if (op === 0x8) {
        this.close();
      } else if (op === 0x9) {
        this.frame(0xa, payload);
      }
    }
  }

  frame(op, payload) {
    const mask = nodeCrypto.randomBytes(4);
    let head;
    if (payload.length < 126) {
      head = Buffer.from([0x80 | op, 0x80 | payload.length]);
    } else if (payload.length < 65536) {
      head = Buffer.alloc(4);
      head[0] = 0x80 | op;
      head[1] = 0x80 | 126;
      head.writeUInt16BE(payload.length, 2);
    } else {
      head = Buffer.alloc(10);
      head[0] = 0x80 | op;
      head[1] = 0x80 | 127;
      head.writeBigUInt64BE(BigInt(payload.length), 2);
    }
    const body = Buffer.from(payload);
    for (let i = 0; i < body.length; i++) body[i] ^= mask[i % 4];
    this.sock.write(Buffer.concat([head, mask, body]));
  }

  send(text) {
    if (this.readyState !== 1) throw new Error('WebSocket is not open');
    this.frame(0x1, Buffer.from(String(text), 'utf8'));
  }

  close() {
    if (this.readyState >= 2) return;
    if (this.readyState === 1) this.frame(0x8, Buffer.alloc(0));
    this.readyState = 2;
    this.sock.end();
    setTimeout(() => this.sock.destroy(), 200).unref();
  }

  finish() {
    if (this.readyState === 3) return;
    this.readyState = 3;
    if (this.onclose) this.onclose({});
  }
}

// A board of tracks on two nets: track i of net A runs from (i, 0) to (i, 100).
function fakeBoard() {
  const tracks = [];
  const add = (net, count) => {
    for (let i = 0; i < count; i++) {
      tracks.push({ primitiveId: `${net}${i}`, net, layer: 'TopLayer', lineWidth: 10, startX: i, startY: 0, endX: i, endY: 100 });
    }
  };
  add('A', Number(countA));
  add('B', Number(countB));
  const list = (items) => ({ getAll: () => Promise.resolve(items) });
  const lines = [];
  const vias = [{ primitiveId: 'v1', net: 'A', x: 5, y: 5, diameter: 24, holeDiameter: 12 }];
  const violations = [];
  for (let i = 0; i < 250; i++) {
    violations.push({ errorType: i % 2 ? 'Clearance' : 'Track Width', ruleName: 'Default', net1: `N${i}`, x: i, y: -i,
                      primitiveId1: `A${i}`, explanation: { msg: `violation ${i} 间距` } });
  }
  return {
    dmt_SelectControl: { getCurrentDocumentInfo: () => Promise.resolve({ documentType: 3, uuid: 'pcb-1', title: 'Relay board', tabId: 't1' }) },
    dmt_Project: { getCurrentProjectInfo: () => Promise.resolve({ data: [{ pcb: { uuid: 'pcb-1' } }] }) },
    pcb_PrimitiveTrack: list(tracks),
    pcb_PrimitiveComponent: list([]),
    pcb_PrimitiveVia: {
      getAll: () => Promise.resolve(vias),
      create: (net, x, y, drill, diameter) => {
        const via = { primitiveId: `v${vias.length + 1}`, net, x, y, holeDiameter: drill, diameter };
        vias.push(via);
        return Promise.resolve(via);
      }
    },
    pcb_PrimitiveLine: {
      getAll: () => Promise.resolve(lines),
      create: (net, layer, startX, startY, endX, endY, lineWidth) => {
        const line = { primitiveId: `l${lines.length + 1}`, net, layer, startX, startY, endX, endY, lineWidth };
        lines.push(line);
        return Promise.resolve(line);
      }
    },
    pcb_Drc: { check: () => Promise.resolve([{ list: violations }]) },
    sys_Log: { add: (line) => console.log(line) }
  };
}

const eda = fakeBoard();
const context = { console, setTimeout, setInterval, clearTimeout, clearInterval, eda, crypto: nodeCrypto.webcrypto };
if (mode === 'host') {
  const sockets = new Map();
  eda.sys_WebSocket = {
    register(id, url, onMessage, onOpen) {
      const ws = new NetWebSocket(url);
      ws.onopen = () => onOpen();
      ws.onmessage = (ev) => onMessage(ev);
      sockets.set(id, ws);
    },
    send(id, text) {
      const ws = sockets.get(id);
      if (ws) ws.send(text);
    },
    close(id) {
      const ws = sockets.get(id);
      sockets.delete(id);
      if (ws) ws.close();
    }
  };
} else {
  context.WebSocket = NetWebSocket;
}

let source = fs.readFileSync(scriptPath, 'utf8');
if (token !== '-') {
  source = source.split('__TESVO_RELAY_TOKEN__').join(token).split('__TESVO_VERSION__').join('0.0.0-test')
    .split('__TESVO_RELAY_PORT__').join(port);
}
vm.createContext(context);
vm.runInContext(source, context, { filename: 'index.js' });
console.log(`runner: loaded ${mode}`);
