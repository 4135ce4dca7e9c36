// Test harness of the EasyEDA Pro extension: loads the stamped index.js into
// a fresh vm context holding a fake `eda`, timers driven by a manual clock, a
// fake `document` and, when asked, a fake WebSocket class; and a fake relay
// that speaks the bridge's side of the protocol (challenge proof,
// registration, chunk joining).
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const nodeCrypto = require('node:crypto');

const SCRIPT = path.join(__dirname, '..', '..', '..', 'src', 'plugins', 'easyeda', 'index.js');
const TOKEN = 'a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90';
const VERSION = '9.8.7';
// Not the default relay port: the script must use the one stamped in.
const PORT = 40123;

function stampedScript(token = TOKEN, version = VERSION, port = PORT) {
  return fs.readFileSync(SCRIPT, 'utf8').split('__TESVO_VERSION__').join(version).split('__TESVO_RELAY_TOKEN__').join(token)
    .split('__TESVO_RELAY_PORT__').join(String(port));
}

// Timers of the loaded script; nothing runs until the test advances time.
class ManualClock {
  constructor() {
    this.now = 0;
    this.nextId = 1;
    this.timers = new Map();
  }
  setTimeout(fn, ms) {
    const id = this.nextId++;
    this.timers.set(id, { due: this.now + Math.max(0, Number(ms) || 0), fn, every: 0 });
    return id;
  }
  setInterval(fn, ms) {
    const id = this.nextId++;
    const every = Math.max(1, Number(ms) || 0);
    this.timers.set(id, { due: this.now + every, fn, every });
    return id;
  }
  clear(id) {
    this.timers.delete(id);
  }
  pending() {
    return [...this.timers.values()];
  }
  // Runs every timer due within ms, in time order, letting promises settle
  // after each.
  async advance(ms) {
    const end = this.now + ms;
    for (;;) {
      // Work already under way may set timers of its own first.
      await settle();
      let nextId = null;
      let next = null;
      for (const [id, t] of this.timers) {
        if (t.due <= end && (next === null || t.due < next.due)) {
          next = t;
          nextId = id;
        }
      }
      if (next === null) break;
      this.now = next.due;
      if (next.every) next.due += next.every;
      else this.timers.delete(nextId);
      next.fn();
    }
    this.now = end;
    await settle();
  }
}

// Lets every pending promise of the script run.
async function settle() {
  for (let i = 0; i < 3; i++) await new Promise((resolve) => setImmediate(resolve));
}

// A fake `eda`: modules given as {module: {method: value or function}}. Every
// call is recorded as [module.method, ...args]; a function is called with the
// arguments, a value is answered as is (a promise for async methods does not
// matter: the script awaits either).
function fakeEda(modules = {}) {
  const calls = [];
  const eda = { __calls: calls };
  for (const [modName, methods] of Object.entries(modules)) {
    if (methods === null) continue;
    const mod = {};
    for (const [method, impl] of Object.entries(methods)) {
      mod[method] = (...args) => {
        calls.push([`${modName}.${method}`, ...args]);
        return typeof impl === 'function' ? impl(...args) : impl;
      };
    }
    eda[modName] = mod;
  }
  return eda;
}

// A host primitive whose fields are reached through getState_ getters.
function prim(fields) {
  const obj = {};
  for (const [k, v] of Object.entries(fields)) obj[`getState_${k}`] = () => v;
  return obj;
}

function fakeDocument() {
  const doc = {
    body: { children: [], textContent: '' },
    querySelectorAll: () => [],
    getElementById: () => null,
    createElement: (tag) => ({ tagName: String(tag).toUpperCase(), children: [], textContent: '' })
  };
  return doc;
}

// The bridge's side of the relay, driven by the frames the script sends.
class FakeRelay {
  // proof: a fixed server_proof in place of the right one; oldProof: answer
  // with the token's HMAC of the plugin's nonce alone, and no server nonce.
  constructor({ token = TOKEN, proof = null, oldProof = false } = {}) {
    this.token = token;
    this.proofOverride = proof;
    this.oldProof = oldProof;
    this.serverNonce = nodeCrypto.randomBytes(32).toString('hex');
    this.lastNonce = null;
    this.received = [];
    this.messages = [];
    this.chunks = new Map();
    this.replies = new Map();
    this.autoAnswer = true;
    this.push = () => {};
  }
  hmac(text) {
    return nodeCrypto.createHmac('sha256', this.token).update(text).digest('hex');
  }
  proofFor(nonce) {
    if (this.proofOverride !== null) return this.proofOverride;
    if (this.oldProof) return this.hmac(nonce);
    return this.hmac(`bridge:${this.serverNonce}:${nonce}`);
  }
  // What the plugin registers with after the challenge of `nonce`.
  pluginProof(nonce = this.lastNonce) {
    return this.hmac(`plugin:${this.serverNonce}:${nonce}`);
  }
  receive(text) {
    this.received.push(text);
    const msg = JSON.parse(text);
    if (msg.method === 'plugin/chunk') {
      const p = msg.params;
      const list = this.chunks.get(p.msg_id) || [];
      list[p.index] = p.data;
      this.chunks.set(p.msg_id, list);
      if (list.filter((x) => x !== undefined).length === p.total) {
        this.chunks.delete(p.msg_id);
        this.handle(JSON.parse(list.join('')), true);
      }
      return;
    }
    this.handle(msg, false);
  }
  handle(msg, chunked) {
    this.messages.push({ msg, chunked });
    if (msg.method === 'plugin/register' || msg.method === 'plugin/status') {
      if (!this.autoAnswer) return;
      const p = msg.params || {};
      if (p.token === undefined && p.token_proof === undefined && typeof p.nonce === 'string') {
        this.lastNonce = p.nonce;
        const result = { status: 'challenge', server_proof: this.proofFor(p.nonce) };
        if (!this.oldProof) result.server_nonce = this.serverNonce;
        this.push({ jsonrpc: '2.0', id: msg.id, result });
      } else if (p.token === this.token || (this.lastNonce !== null && p.token_proof === this.pluginProof())) {
        this.push({ jsonrpc: '2.0', id: msg.id, result: { status: 'registered', app: 'easyeda', session_id: 1 } });
      } else {
        this.push({ jsonrpc: '2.0', id: msg.id, error: { code: -32001, message: 'Unauthorized plugin registration' } });
      }
      return;
    }
    if (msg.id !== undefined && (msg.result !== undefined || msg.error !== undefined)) this.replies.set(String(msg.id), msg);
  }
  sent(method) {
    return this.messages.filter((m) => m.msg.method === method).map((m) => m.msg);
  }
  toolReplies() {
    return this.messages.filter((m) => m.msg.method === undefined && (m.msg.result !== undefined || m.msg.error !== undefined));
  }
  call(id, name, args) {
    const msg = { jsonrpc: '2.0', method: 'tools/call', params: { name } };
    if (id !== undefined) msg.id = id;
    if (args !== undefined) msg.params.arguments = args;
    this.push(msg);
  }
}

// eda.sys_WebSocket over a FakeRelay: open() plays the host opening the
// registered socket.
function fakeSysWebSocket(relay, { registerError = null } = {}) {
  const sys = {
    registerError,
    registered: [],
    closed: [],
    sentFrames: [],
    register(id, url, onMessage, onOpen) {
      if (sys.registerError) throw new Error(sys.registerError);
      sys.registered.push({ id, url, onMessage, onOpen });
    },
    send(id, text) {
      sys.sentFrames.push({ id, text });
      if (sys.current() && sys.current().id === id) relay.receive(text);
    },
    close(id) {
      sys.closed.push(id);
    },
    current() {
      return sys.registered[sys.registered.length - 1];
    },
    open() {
      sys.current().onOpen();
    }
  };
  relay.push = (msg) => {
    const cur = sys.current();
    if (cur) cur.onMessage({ data: JSON.stringify(msg) });
  };
  return sys;
}

// A WebSocket class over a FakeRelay for the plain socket path.
function fakeWebSocketClass(relay) {
  const instances = [];
  class FakeWebSocket {
    constructor(url) {
      this.url = url;
      this.readyState = 0;
      this.sentFrames = [];
      instances.push(this);
      relay.push = (msg) => {
        const cur = instances[instances.length - 1];
        if (cur && cur.readyState === 1 && cur.onmessage) cur.onmessage({ data: JSON.stringify(msg) });
      };
    }
    send(text) {
      this.sentFrames.push(text);
      if (this === instances[instances.length - 1]) relay.receive(text);
    }
    close() {
      if (this.readyState === 3) return;
      this.readyState = 3;
      Promise.resolve().then(() => this.onclose && this.onclose({}));
    }
    open() {
      this.readyState = 1;
      if (this.onopen) this.onopen({});
    }
    serverClose() {
      this.readyState = 3;
      if (this.onclose) this.onclose({});
    }
  }
  FakeWebSocket.instances = instances;
  return FakeWebSocket;
}

// Loads the stamped script. Options: eda (object or undefined for no host),
// WebSocket (class), crypto (false to leave it out), token, version, port.
function loadExtension(options = {}) {
  const clock = new ManualClock();
  const context = {
    console,
    setTimeout: (fn, ms) => clock.setTimeout(fn, ms),
    setInterval: (fn, ms) => clock.setInterval(fn, ms),
    clearTimeout: (id) => clock.clear(id),
    clearInterval: (id) => clock.clear(id),
    document: options.document || fakeDocument()
  };
  if (options.eda !== undefined) context.eda = options.eda;
  if (options.WebSocket) context.WebSocket = options.WebSocket;
  if (options.crypto !== false) context.crypto = { getRandomValues: (a) => nodeCrypto.webcrypto.getRandomValues(a) };
  vm.createContext(context);
  vm.runInContext(stampedScript(options.token, options.version, options.port), context, { filename: 'index.js' });
  const ext = context.edaEsbuildExportName;
  return { context, ext, clock, t: ext.__testing };
}

// A loaded extension on the host socket path with a relay, registered and
// verified: the usual start of a tool test.
async function connectedExtension(modules = {}, relayOptions = {}) {
  const relay = new FakeRelay(relayOptions);
  const eda = fakeEda(modules);
  const sys = fakeSysWebSocket(relay);
  eda.sys_WebSocket = sys;
  const loaded = loadExtension({ eda });
  await loaded.clock.advance(200);
  sys.open();
  await settle();
  return { ...loaded, relay, sys, eda };
}

// Plain data copy of a value made in the script's context, for deepStrictEqual.
function plain(v) {
  return v === undefined ? undefined : JSON.parse(JSON.stringify(v));
}

module.exports = {
  TOKEN,
  VERSION,
  PORT,
  SCRIPT,
  stampedScript,
  ManualClock,
  settle,
  fakeEda,
  prim,
  fakeDocument,
  FakeRelay,
  fakeSysWebSocket,
  fakeWebSocketClass,
  loadExtension,
  connectedExtension,
  plain
};
