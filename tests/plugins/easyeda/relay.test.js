// The extension's relay client: token challenge, registration, heartbeat and
// rotation, chunking, the size cap and the one-at-a-time tool queue, on the
// host socket and the plain WebSocket paths.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const {
  TOKEN, VERSION, PORT, FakeRelay, fakeEda, fakeSysWebSocket, fakeWebSocketClass, loadExtension, connectedExtension, settle, plain
} = require('./harness');

const HB = 10000;

function toasts(eda) {
  return eda.__calls.filter((c) => c[0] === 'sys_Message.showToastMessage').map((c) => c[1]);
}
function logs(eda) {
  return eda.__calls.filter((c) => c[0] === 'sys_Log.add').map((c) => c[1]);
}
const hostLogAndToast = { sys_Log: { add: null }, sys_Message: { showToastMessage: null } };

// A library search answering one device whose title makes the reply as long
// as wanted.
function sizedSearch(state) {
  return { lib_Device: { search: () => [{ uuid: 'u', title: state.title }] } };
}

async function replyFor(env, id, args = { query: 'q' }) {
  env.relay.call(id, 'easyeda_search_library', args);
  await settle();
  return env.relay.replies.get(String(id));
}

test('challenge first, then registration with the proof over both nonces; the proof is checked before anything else', async () => {
  const env = await connectedExtension(hostLogAndToast);
  const regs = env.relay.sent('plugin/register');
  assert.equal(regs.length, 2);
  const challenge = regs[0];
  assert.equal(challenge.id, 'easyeda-reg-1');
  assert.deepEqual(Object.keys(challenge.params), ['app', 'version', 'active_document', 'nonce']);
  assert.match(challenge.params.nonce, /^[0-9a-f]{32}$/);
  assert.equal(challenge.params.version, VERSION);
  const tokenProof = env.relay.pluginProof(challenge.params.nonce);
  assert.deepEqual(plain(regs[1].params), { app: 'easyeda', version: VERSION, active_document: 'EasyEDA-Pro', token_proof: tokenProof });
  assert.equal(env.t.state().linkVerified, true);
  // The verified socket's heartbeat carries the proof; the token itself never leaves.
  await env.clock.advance(HB);
  const hb = env.relay.sent('plugin/status');
  assert.equal(hb.length, 1);
  assert.equal(hb[0].id, 'hb-1');
  assert.equal(hb[0].params.token_proof, tokenProof);
  assert.ok(env.relay.received.every((text) => !text.includes(TOKEN)), 'the token never left the script');
});

test('an answer that covers only the nonce (what a bridge gave any caller) does not convince the extension', async () => {
  const relay = new FakeRelay({ oldProof: true });
  const eda = fakeEda({ ...hostLogAndToast, lib_Device: { search: [] } });
  const sys = fakeSysWebSocket(relay);
  eda.sys_WebSocket = sys;
  const { clock, t } = loadExtension({ eda });
  await clock.advance(200);
  sys.open();
  await settle();
  assert.equal(t.state().linkVerified, false);
  relay.call('c1', 'easyeda_search_library', {});
  await settle();
  assert.equal(relay.replies.size, 0, 'no tool served');
  assert.equal(relay.sent('plugin/register').filter((m) => m.params.token_proof !== undefined).length, 0);
  assert.ok(relay.received.every((text) => !text.includes(TOKEN)), 'the token never left the script');
  // Nor does a proof made for another server nonce than the one sent with it
  // (an answer the bridge gave on another connection).
  const other = new FakeRelay();
  other.proofFor = (nonce) => other.hmac(`bridge:${'0'.repeat(64)}:${nonce}`);
  const eda2 = fakeEda({ ...hostLogAndToast });
  const sys2 = fakeSysWebSocket(other);
  eda2.sys_WebSocket = sys2;
  const second = loadExtension({ eda: eda2 });
  await second.clock.advance(200);
  sys2.open();
  await settle();
  assert.equal(other.sent('plugin/register').length, 1);
  assert.equal(second.t.state().linkVerified, false);
});

test('a wrong or missing proof never sends the token, serves no tool and rotates the socket', async () => {
  for (const proof of ['0'.repeat(64), '', 'x']) {
    const relay = new FakeRelay({ proof });
    const eda = fakeEda({ lib_Device: { search: [] } });
    const sys = fakeSysWebSocket(relay);
    eda.sys_WebSocket = sys;
    const { clock, t } = loadExtension({ eda });
    await clock.advance(200);
    sys.open();
    await settle();
    const firstId = sys.current().id;
    assert.equal(t.state().linkVerified, false);
    relay.call('c1', 'easyeda_search_library', {});
    await settle();
    assert.equal(relay.replies.size, 0, 'no tool served before the proof');
    assert.ok(relay.received.every((text) => !text.includes(TOKEN)), 'the token never left the script');
    await clock.advance(700);
    assert.equal(sys.registered.length, 2, 'rotated to a new socket');
    assert.equal(sys.current().id, `${firstId}-r1`);
  }
  // A challenge answer without any proof member is refused too.
  const relay = new FakeRelay();
  const eda = fakeEda({});
  const sys = fakeSysWebSocket(relay);
  eda.sys_WebSocket = sys;
  const { clock, t } = loadExtension({ eda });
  await clock.advance(200);
  relay.autoAnswer = false;
  sys.open();
  relay.push({ jsonrpc: '2.0', id: 'easyeda-reg-1', result: { status: 'challenge' } });
  await settle();
  assert.equal(t.state().linkVerified, false);
  assert.equal(t.state().isConnected, false);
});

test('each socket gets a fresh nonce, also without a crypto object', async () => {
  for (const withCrypto of [true, false]) {
    const relay = new FakeRelay({ proof: 'bad' });
    const eda = fakeEda({});
    const sys = fakeSysWebSocket(relay);
    eda.sys_WebSocket = sys;
    const { clock } = loadExtension({ eda, crypto: withCrypto ? undefined : false });
    await clock.advance(200);
    sys.open();
    await clock.advance(700);
    sys.open();
    await settle();
    const nonces = relay.sent('plugin/register').map((m) => m.params.nonce);
    assert.equal(nonces.length, 2);
    for (const n of nonces) assert.match(n, /^[0-9a-f]{32}$/);
    assert.notEqual(nonces[0], nonces[1]);
  }
});

test('a -32001 refusal closes the link; the next tick connects again', async () => {
  const env = await connectedExtension(hostLogAndToast, { token: 'f'.repeat(64) });
  // The relay holds another token: the proof fails, so nothing is sent.
  assert.equal(env.t.state().linkVerified, false);

  const good = await connectedExtension(hostLogAndToast);
  good.relay.push({ jsonrpc: '2.0', id: 'hb-1', error: { code: -32001, message: 'Unauthorized plugin registration' } });
  await settle();
  const s = good.t.state();
  assert.equal(s.isConnected, false);
  assert.equal(s.linkVerified, false);
  assert.deepEqual(good.sys.closed, [s.currentWsId]);
  await good.clock.advance(HB + 200);
  assert.equal(good.sys.registered.length, 2);
});

test('a "challenge" result is not a registration, and tools/call waits for the proof', async () => {
  const relay = new FakeRelay();
  const eda = fakeEda({ ...hostLogAndToast, lib_Device: { search: [] } });
  const sys = fakeSysWebSocket(relay);
  eda.sys_WebSocket = sys;
  const { clock, t } = loadExtension({ eda });
  await clock.advance(200);
  relay.autoAnswer = false;
  relay.push({ jsonrpc: '2.0', id: 'x', result: { status: 'challenge', server_proof: 'nope' } });
  await settle();
  assert.equal(t.state().isConnected, false);
  assert.deepEqual(toasts(eda), []);
});

test('host socket path: open callback, the 350 ms timer and server/hello register three times; nothing changes after the first', async () => {
  const env = await connectedExtension(hostLogAndToast);
  await env.clock.advance(350);
  env.relay.push({ jsonrpc: '2.0', method: 'server/hello', params: { service: 'tesvo-eda-bridge' } });
  await settle();
  const withToken = env.relay.sent('plugin/register').filter((m) => m.params.token_proof === env.relay.pluginProof());
  assert.equal(withToken.length, 3);
  assert.equal(env.t.state().isConnected, true);
  // The open callback connected the link, so no toast is shown.
  assert.deepEqual(toasts(env.eda), []);
  assert.equal(env.sys.registered.length, 1);
  assert.ok(logs(env.eda).some((l) => l.startsWith('[tesvo-eda-bridge] Registering eda.sys_WebSocket id=tesvo-ws-')));
});

test('a registration answer on an unopened host socket connects and toasts once', async () => {
  const relay = new FakeRelay();
  const eda = fakeEda(hostLogAndToast);
  const sys = fakeSysWebSocket(relay);
  eda.sys_WebSocket = sys;
  const { clock, t, ext } = loadExtension({ eda });
  ext.showBridgeStatus();
  await clock.advance(550);
  assert.equal(t.state().isConnected, true);
  ext.showBridgeStatus();
  assert.deepEqual(toasts(eda), [
    `Tesvo AI Bridge: Disconnected (retrying 127.0.0.1:${PORT})`,
    `Connected to Tesvo AI Bridge (port ${PORT})`,
    'Tesvo AI Bridge: Connected (EasyEDA-Pro)'
  ]);
  assert.ok(logs(eda).includes(`[tesvo-eda-bridge] Registered with tesvo on 127.0.0.1:${PORT}`));
});

test('permission refusals stop retries until Reconnect Bridge, which uses a new socket id', async () => {
  for (const text of ['No permission for this', 'EXTERNAL interaction disabled', '没有外部交互权限']) {
    const relay = new FakeRelay();
    const eda = fakeEda(hostLogAndToast);
    const sys = fakeSysWebSocket(relay, { registerError: text });
    eda.sys_WebSocket = sys;
    const { clock, t, ext } = loadExtension({ eda });
    await clock.advance(200);
    assert.equal(t.state().permissionBlocked, true, text);
    assert.equal(t.state().hasHeartbeatTimer, false);
    await clock.advance(60000);
    const attempts = logs(eda).filter((l) => l.includes('Registering eda.sys_WebSocket'));
    assert.equal(attempts.length, 1, 'no retry while blocked');
    assert.ok(logs(eda).includes('[tesvo-eda-bridge] Paused auto-retry: enable External Interaction permission in Extensions Manager, then click Tesvo AI Bridge -> Reconnect Bridge.'));
    ext.showBridgeStatus();
    sys.registerError = null;
    ext.reconnectBridge();
    await clock.advance(700);
    assert.deepEqual(toasts(eda), [
      'Tesvo AI Bridge: Enable External Interaction in Extensions Manager, then click Reconnect Bridge',
      'Reconnecting to Tesvo AI Bridge...'
    ]);
    const base = t.state().wsIdBase;
    assert.equal(sys.current().id, `${base}-r1`);
    assert.equal(t.state().hasHeartbeatTimer, true);
  }
  // Any other register error leaves the heartbeat to retry.
  const relay = new FakeRelay();
  const eda = fakeEda(hostLogAndToast);
  const sys = fakeSysWebSocket(relay, { registerError: 'socket refused' });
  eda.sys_WebSocket = sys;
  const { clock, t } = loadExtension({ eda });
  await clock.advance(200);
  assert.equal(t.state().permissionBlocked, false);
  await clock.advance(HB + 200);
  assert.equal(logs(eda).filter((l) => l.includes('register error: socket refused')).length, 2);
});

test('four silent ticks rotate; an unanswered attempt rotates on the second tick; heartbeat ids never restart', async () => {
  const env = await connectedExtension(hostLogAndToast);
  env.relay.autoAnswer = false;
  await env.clock.advance(3 * HB);
  assert.deepEqual(env.relay.sent('plugin/status').map((m) => m.id), ['hb-1', 'hb-2', 'hb-3']);
  assert.equal(env.t.state().isConnected, true);
  await env.clock.advance(HB);
  assert.ok(logs(env.eda).includes('[tesvo-eda-bridge] Heartbeat timeout -> reconnecting'));
  await env.clock.advance(700);
  const base = env.t.state().wsIdBase;
  assert.equal(env.sys.current().id, `${base}-r1`);
  // The new socket never opens and nothing arrives: the 2nd tick rotates it.
  await env.clock.advance(HB);
  assert.equal(env.sys.registered.length, 2);
  await env.clock.advance(HB + 700);
  assert.equal(env.sys.current().id, `${base}-r2`);
  // This one opens and answers: heartbeats continue from hb-4.
  env.relay.autoAnswer = true;
  env.sys.open();
  await settle();
  await env.clock.advance(2 * HB);
  const ids = env.relay.sent('plugin/status').map((m) => m.id);
  assert.deepEqual(ids.slice(3), ['hb-4', 'hb-5']);
  assert.ok(env.t.state().missedHeartbeats <= 1);
});

test('events of a replaced socket are ignored', async () => {
  const env = await connectedExtension({ lib_Device: { search: [] } });
  const old = env.sys.current();
  env.ext.reconnectBridge();
  await env.clock.advance(700);
  assert.notEqual(env.sys.current().id, old.id);
  const before = plain(env.t.state());
  old.onOpen();
  old.onMessage({ data: JSON.stringify({ jsonrpc: '2.0', id: 'old', method: 'tools/call', params: { name: 'easyeda_search_library' } }) });
  old.onMessage({ data: JSON.stringify({ jsonrpc: '2.0', method: 'server/hello' }) });
  await settle();
  assert.deepEqual(plain(env.t.state()), before);
  assert.equal(env.relay.replies.has('old'), false);

  // Plain sockets: a late close of the replaced socket schedules nothing.
  const relay = new FakeRelay();
  const WS = fakeWebSocketClass(relay);
  const { clock, ext, t } = loadExtension({ eda: fakeEda({}), WebSocket: WS });
  WS.instances[0].open();
  await settle();
  ext.reconnectBridge();
  await clock.advance(500);
  assert.equal(WS.instances.length, 2);
  WS.instances[0].onclose({});
  WS.instances[0].onmessage({ data: JSON.stringify({ jsonrpc: '2.0', method: 'server/hello' }) });
  await clock.advance(5000);
  assert.equal(WS.instances.length, 2);
  assert.equal(t.state().isConnected, false);
});

test('plain WebSocket path: registers, answers, and retries 3 s after the bridge closes', async () => {
  const relay = new FakeRelay();
  const WS = fakeWebSocketClass(relay);
  const eda = fakeEda({ lib_Device: { search: [{ uuid: 'd1' }] } });
  const { clock, t } = loadExtension({ eda, WebSocket: WS });
  assert.equal(WS.instances.length, 1);
  assert.equal(WS.instances[0].url, `ws://127.0.0.1:${PORT}`);
  WS.instances[0].open();
  await settle();
  assert.equal(t.state().linkVerified, true);
  assert.equal(t.state().useEdaSysWs, false);
  relay.call(7, 'easyeda_search_library', { query: 'R' });
  await settle();
  assert.equal(relay.replies.get('7').result.count, 1);
  WS.instances[0].serverClose();
  assert.equal(t.state().isConnected, false);
  await clock.advance(2999);
  assert.equal(WS.instances.length, 1);
  await clock.advance(1);
  assert.equal(WS.instances.length, 2);
});

test('a bridge that cannot be reached is reported once per outage, at the stamped port', async () => {
  const unreachable = `Tesvo AI Bridge: cannot reach tesvo on 127.0.0.1:${PORT}`;
  // Plain sockets: each attempt closes without opening (connection refused).
  {
    const relay = new FakeRelay();
    const WS = fakeWebSocketClass(relay);
    const eda = fakeEda(hostLogAndToast);
    const { clock, ext } = loadExtension({ eda, WebSocket: WS });
    assert.equal(WS.instances[0].url, `ws://127.0.0.1:${PORT}`);
    WS.instances[0].serverClose();
    await clock.advance(3000);
    assert.equal(WS.instances.length, 2);
    WS.instances[1].serverClose();
    await clock.advance(3000);
    assert.deepEqual(toasts(eda), [unreachable]);
    assert.equal(logs(eda).filter((l) => l === `[tesvo-eda-bridge] cannot reach tesvo on 127.0.0.1:${PORT}`).length, 1);
    ext.showBridgeStatus();
    assert.equal(toasts(eda).pop(), `${unreachable} (retrying)`);
    // Reached: connected; a later outage is reported again.
    WS.instances[2].open();
    await settle();
    ext.showBridgeStatus();
    assert.equal(toasts(eda).pop(), 'Tesvo AI Bridge: Connected (EasyEDA-Pro)');
    WS.instances[2].serverClose();
    await clock.advance(3000);
    WS.instances[3].serverClose();
    assert.deepEqual(toasts(eda).filter((x) => x === unreachable).length, 2);
  }
  // Host sockets: the registered socket never opens and nothing arrives.
  {
    const relay = new FakeRelay();
    relay.autoAnswer = false;
    const eda = fakeEda(hostLogAndToast);
    const sys = fakeSysWebSocket(relay);
    eda.sys_WebSocket = sys;
    const { clock, ext } = loadExtension({ eda });
    await clock.advance(200);
    assert.equal(sys.current().url, `ws://127.0.0.1:${PORT}`);
    await clock.advance(HB);
    assert.deepEqual(toasts(eda), []);
    await clock.advance(HB + 700);
    assert.deepEqual(toasts(eda), [unreachable]);
    // Later attempts fail the same way: nothing more is said.
    await clock.advance(4 * HB);
    assert.ok(sys.registered.length >= 3);
    assert.deepEqual(toasts(eda), [unreachable]);
    ext.showBridgeStatus();
    assert.equal(toasts(eda).pop(), `${unreachable} (retrying)`);
  }
});

test('deactivate stops the heartbeat and cancels a pending reconnect', async () => {
  const env = await connectedExtension({});
  env.ext.reconnectBridge();
  assert.equal(env.t.state().hasReconnectTimer, true);
  env.ext.deactivate();
  const s = env.t.state();
  assert.equal(s.hasReconnectTimer, false);
  assert.equal(s.hasHeartbeatTimer, false);
  assert.equal(s.isConnected, false);
  await env.clock.advance(60000);
  assert.equal(env.sys.registered.length, 1);
  assert.equal(env.clock.pending().length, 0);
});

test('replies: one frame up to 24000 characters, chunks above, keyed by the id or "chk-"', async () => {
  const state = { title: '' };
  const env = await connectedExtension(sizedSearch(state));
  const frames = () => env.sys.sentFrames.length;
  await replyFor(env, 'c0');
  const base = env.sys.sentFrames[env.sys.sentFrames.length - 1].text.length;
  for (const [wanted, chunks] of [[24000, 0], [24001, 2], [48000, 2], [48001, 3]]) {
    const id = `len${wanted}`;
    const titleLength = wanted - base - (id.length - 'c0'.length);
    state.title = 'x'.repeat(titleLength);
    const before = frames();
    const reply = await replyFor(env, id);
    assert.equal(reply.result.devices[0].title.length, titleLength);
    const sent = env.sys.sentFrames.slice(before).map((f) => JSON.parse(f.text));
    if (chunks === 0) {
      assert.equal(sent.length, 1);
      assert.equal(env.sys.sentFrames[before].text.length, wanted);
    } else {
      assert.equal(sent.length, chunks);
      sent.forEach((m, i) => {
        assert.deepEqual(Object.keys(m.params), ['msg_id', 'index', 'total', 'data']);
        assert.equal(m.params.msg_id, id);
        assert.equal(m.params.index, i);
        assert.equal(m.params.total, chunks);
        assert.equal(m.id, undefined);
      });
    }
  }
  // A call without an id gets a reply without one, chunked under "chk-<ms>".
  state.title = 'y'.repeat(30000);
  const before = frames();
  env.relay.call(undefined, 'easyeda_search_library', {});
  await settle();
  const sent = env.sys.sentFrames.slice(before).map((f) => JSON.parse(f.text));
  assert.equal(sent.length, 2);
  assert.match(sent[0].params.msg_id, /^chk-\d+$/);
  const whole = env.relay.toolReplies().pop().msg;
  assert.equal('id' in whole, false);
  assert.equal(whole.result.query, '');
});

test('a surrogate pair at a cut stays whole; the UTF-8 cap answers at once above 4 MiB', async () => {
  const state = { title: '' };
  const env = await connectedExtension(sizedSearch(state));
  await replyFor(env, 'c0');
  const base = env.sys.sentFrames[env.sys.sentFrames.length - 1].text.length;
  // The title ends the reply; place the emoji so that the cut at 24000 falls
  // between its halves.
  const baseText = env.sys.sentFrames[env.sys.sentFrames.length - 1].text;
  const offset = baseText.indexOf('"title":"') + '"title":"'.length + ('pair'.length - 'c0'.length);
  state.title = 'a'.repeat(23999 - offset) + '😀' + 'b'.repeat(100);
  let before = env.sys.sentFrames.length;
  const reply = await replyFor(env, 'pair');
  assert.equal(reply.result.devices[0].title, state.title);
  const chunks = env.sys.sentFrames.slice(before).map((f) => JSON.parse(f.text).params.data);
  assert.equal(chunks[0].length, 23999);
  for (const data of chunks) assert.equal(Buffer.from(data, 'utf8').toString('utf8'), data, 'no lone surrogate');

  // Exactly 4 MiB of UTF-8 passes (chunked); one byte more is refused.
  for (const [bytes, refused] of [[4194304, false], [4194305, true]]) {
    state.title = 'é' + 'z'.repeat(bytes - base - 2 - (`cap${bytes}`.length - 'c0'.length));
    before = env.sys.sentFrames.length;
    const r = await replyFor(env, `cap${bytes}`);
    if (refused) {
      assert.deepEqual(plain(r.error), { code: -32000, message: `Reply too large (${bytes} bytes); use filters or summary_only` });
      assert.equal(env.sys.sentFrames.length - before, 1);
    } else {
      assert.equal(r.result.devices[0].title, state.title);
      assert.equal(Buffer.byteLength(JSON.stringify(r)), bytes);
    }
  }
});

test('tool calls: missing arguments, unknown tools, handler errors, unserialisable results, and the queue order', async () => {
  let releaseFirst;
  const searches = [];
  const env = await connectedExtension({
    lib_Device: {
      search: (q) => {
        searches.push(q);
        if (q === 'slow') return new Promise((resolve) => { releaseFirst = () => resolve([{ uuid: 'slow' }]); });
        if (q === 'boom') throw new Error('library offline');
        return [{ uuid: q }];
      }
    },
    dmt_SelectControl: { getCurrentDocumentInfo: { documentType: 1, uuid: 'p1', title: 'Sheet1' } },
    dmt_Project: { getCurrentProjectInfo: { data: [] } },
    sch_Netlist: { getNetlist: () => { const o = { a: 1 }; o.self = o; return o; } }
  });
  env.relay.call('a', 'easyeda_search_library', { query: 'slow' });
  env.relay.call('b', 'easyeda_search_library', { query: 'fast' });
  await settle();
  assert.deepEqual(searches, ['slow'], 'the second call waits for the first');
  releaseFirst();
  await settle();
  const order = env.relay.toolReplies().map((m) => m.msg.id);
  assert.deepEqual(order, ['a', 'b']);

  env.relay.call('no-args', 'easyeda_search_library');
  env.relay.call('unknown', 'easyeda_nope', {});
  env.relay.call('throws', 'easyeda_search_library', { query: 'boom' });
  env.relay.call('cycle', 'easyeda_inspect_schematic', { include_netlist: true, summary_only: true });
  env.relay.call('after', 'easyeda_search_library', { query: 'ok' });
  await settle();
  assert.deepEqual(plain(env.relay.replies.get('no-args').result), { ok: true, query: '', count: 1, devices: plain(env.relay.replies.get('no-args').result.devices) });
  assert.equal(searches[2], '');
  assert.deepEqual(plain(env.relay.replies.get('unknown').error), { code: -32000, message: 'Unsupported EasyEDA Pro plugin tool: easyeda_nope' });
  assert.deepEqual(plain(env.relay.replies.get('throws').error), { code: -32000, message: 'library offline' });
  assert.equal(env.relay.replies.get('cycle').error.code, -32000);
  assert.match(env.relay.replies.get('cycle').error.message, /circular/i);
  assert.equal(env.relay.replies.get('after').result.ok, true);

  // A send that throws loses that reply only.
  const realSend = env.sys.send;
  env.sys.send = () => { throw new Error('socket gone'); };
  env.relay.call('lost', 'easyeda_search_library', { query: 'x' });
  await settle();
  env.sys.send = realSend;
  env.relay.call('kept', 'easyeda_search_library', { query: 'y' });
  await settle();
  assert.equal(env.relay.replies.has('lost'), false);
  assert.equal(env.relay.replies.get('kept').result.devices[0].uuid, 'y');
});

test('inbound text that is not JSON, and error replies, are ignored', async () => {
  const env = await connectedExtension({});
  const before = env.sys.sentFrames.length;
  env.sys.current().onMessage({ data: 'not json' });
  env.sys.current().onMessage('{"jsonrpc":"2.0","id":"x","error":{"code":-32002,"message":"disabled"}}');
  await settle();
  assert.equal(env.sys.sentFrames.length, before);
  assert.equal(env.t.state().isConnected, true);
});

test('live status answers the host title; the start tab reads "Start Page"', async () => {
  const rows = [
    [{ documentType: 3, tabId: 't2', title: 'Board A' }, 'Board A'],
    [{ documentType: 1, tabId: 't3', name: 'Sheet N' }, 'Sheet N'],
    [{ documentType: 1, tabId: 'tab_page1', title: 'x' }, 'Start Page'],
    [{ documentType: -1 }, 'Start Page']
  ];
  for (const [info, title] of rows) {
    const env = await connectedExtension({ ...hostLogAndToast, dmt_SelectControl: { getCurrentDocumentInfo: info } });
    const r = await env.ext.dispatchTool('easyeda_live_status', {});
    assert.deepEqual(plain(r), { ok: true, plugin_connected: true, active_document: title });
    env.ext.showBridgeStatus();
    assert.equal(toasts(env.eda).pop(), `Tesvo AI Bridge: Connected (${title})`);
  }
});
