// A companion plugin stand-in on node's built-in WebSocket client: waits for
// the server's hello, registers as "easyeda" with the given relay token and
// answers every relayed tool call with {"ok": true, "echo": <params>}.
// Usage: node --experimental-websocket ws_interop_client.mjs <port> <token> [expect-refusal]
// Exit codes: 0 when the server ends the session after the expected exchange.
const [port, token, mode] = process.argv.slice(2);
const expectRefusal = mode === 'expect-refusal';
let registered = false;
let refused = false;
let answered = 0;

const fail = (why) => {
  console.error(why);
  process.exit(2);
};
setTimeout(() => fail('timed out'), 30000).unref();

const ws = new WebSocket(`ws://127.0.0.1:${port}/`);
ws.onerror = (ev) => console.error('websocket error', ev.message ?? '');
ws.onmessage = async (ev) => {
  const text = typeof ev.data === 'string' ? ev.data : Buffer.from(await ev.data.arrayBuffer()).toString('utf8');
  const msg = JSON.parse(text);
  if (msg.method === 'server/hello') {
    if (msg.params?.service !== 'tesvo-eda-bridge') fail(`unexpected hello ${text}`);
    ws.send(JSON.stringify({jsonrpc: '2.0', id: 'reg', method: 'plugin/register',
                            params: {app: 'easyeda', version: 'node-interop', token}}));
    return;
  }
  if (msg.id === 'reg') {
    if (expectRefusal) {
      if (msg.error?.code !== -32001 || msg.error?.message !== 'Unauthorized plugin registration') {
        fail(`expected a refusal, got ${text}`);
      }
      refused = true;
      return;
    }
    if (msg.result?.status !== 'registered' || msg.result?.app !== 'easyeda') fail(`registration failed: ${text}`);
    registered = true;
    console.log('registered');
    return;
  }
  if (msg.method === 'tools/call') {
    answered += 1;
    ws.send(JSON.stringify({jsonrpc: '2.0', id: msg.id, result: {ok: true, echo: msg.params}}));
  }
};
ws.onclose = () => {
  if (expectRefusal) process.exit(refused ? 0 : 3);
  process.exit(registered && answered > 0 ? 0 : 4);
};
