// index.js - EasyEDA Pro Desktop Extension for tesvo-eda-bridge
'use strict';

// The whole extension lives in this one function: the relay client that
// connects to the bridge's loopback relay port, proves that the peer holds
// the relay token, registers and answers relayed tool calls, and the tool
// handlers that read the open schematic and board through the host's `eda`
// object. Every host call is guarded, so the script also loads (and answers
// with empty results) outside the host.
var edaEsbuildExportName = (function () {
  var BRIDGE_VERSION = "__TESVO_VERSION__";
  var RELAY_TOKEN = "__TESVO_RELAY_TOKEN__";
  // The relay port is stamped in when the extension is packed, as the
  // version and the token are.
  var DEFAULT_WS_URL = "ws://127.0.0.1:__TESVO_RELAY_PORT__";
  var HEARTBEAT_INTERVAL_MS = 10000;
  var MM_TO_MIL = 39.37007874;
  // The bridge joins at most this many bytes of one chunked message; a longer
  // reply would never arrive, so it is answered with an error instead.
  var MAX_REPLY_BYTES = 4194304;
  var RELAY_REFUSED_CODE = -32001;

  // ---- link state ---------------------------------------------------------
  var wsClient = null;
  var useEdaSysWs = false;
  var wsIdBase = "tesvo-ws-" + Math.random().toString(36).substring(2, 10);
  var wsGeneration = 0;
  var currentWsId = wsIdBase;
  var isConnected = false;
  var isConnecting = false;
  var connectingTicks = 0;
  var hasRegisteredWs = false;
  var permissionBlocked = false;
  var missedHeartbeats = 0;
  var heartbeatSeq = 0;
  var heartbeatTimer = null;
  var reconnectTimer = null;
  var cachedActiveDocument = "EasyEDA-Pro";
  var toolDispatchQueue = Promise.resolve();
  // Relay proof of the current socket: the nonce sent in its challenge and
  // whether the bridge answered it with the right proof (over its own nonce
  // and ours). Tool calls are served only on a verified socket, and it
  // registers with linkTokenProof, its proof over the same nonces; the token
  // itself is never sent.
  var linkSerial = 0;
  var linkNonce = "";
  var linkVerified = false;
  var linkTokenProof = "";
  var linkTarget = DEFAULT_WS_URL;
  // The last connection attempt never opened; said once (log and toast)
  // until the bridge proves itself again.
  var unreachable = false;
  var unreachableReported = false;

  // ---- small utilities ----------------------------------------------------
  function hostPresent() {
    return typeof eda !== "undefined" && eda !== null && (typeof eda === "object" || typeof eda === "function");
  }

  function hostModule(name) {
    if (!hostPresent()) return null;
    var mod;
    try {
      mod = eda[name];
    } catch (e) {
      return null;
    }
    return mod && (typeof mod === "object" || typeof mod === "function") ? mod : null;
  }

  // The module when it has the method, else null.
  function hostWith(moduleName, method) {
    var mod = hostModule(moduleName);
    return mod && typeof mod[method] === "function" ? mod : null;
  }

  function errorText(err) {
    if (err && typeof err === "object" && typeof err.message === "string" && err.message) return err.message;
    return String(err);
  }

  function isPresent(v) {
    return v !== undefined && v !== null;
  }

  function textOf(v) {
    return isPresent(v) ? String(v) : "";
  }

  function numberOf(v, defaultVal) {
    var n = Number(v);
    if (!isPresent(v) || v === "" || !isFinite(n)) return defaultVal === undefined ? 0 : defaultVal;
    return n;
  }

  function roundTo(v, decimals) {
    var f = Math.pow(10, decimals);
    return Math.round(v * f) / f;
  }

  function firstPresent() {
    for (var i = 0; i < arguments.length; i++) {
      if (isPresent(arguments[i])) return arguments[i];
    }
    return undefined;
  }

  function isPlainObject(v) {
    return v !== null && typeof v === "object" && !Array.isArray(v);
  }

  function logDiag(msg) {
    try {
      var log = hostWith("sys_Log", "add");
      if (log) log.add("[tesvo-eda-bridge] " + msg);
    } catch (e) {
      // diagnostics never fail a caller
    }
  }

  function showToast(msg) {
    try {
      var message = hostWith("sys_Message", "showToastMessage");
      if (message) message.showToastMessage(String(msg));
    } catch (e) {
      // a toast never fails a caller
    }
  }

  // ---- SHA-256 and HMAC (the host runtime has no guaranteed crypto) -------
  var SHA256_K = [];
  var SHA256_H0 = [];
  (function buildSha256Constants() {
    var primes = [];
    for (var n = 2; primes.length < 64; n++) {
      var prime = true;
      for (var d = 2; d * d <= n; d++) {
        if (n % d === 0) {
          prime = false;
          break;
        }
      }
      if (prime) primes.push(n);
    }
    var frac32 = function (x) {
      return Math.floor((x - Math.floor(x)) * 4294967296) >>> 0;
    };
    for (var i = 0; i < 64; i++) SHA256_K.push(frac32(Math.cbrt(primes[i])));
    for (var j = 0; j < 8; j++) SHA256_H0.push(frac32(Math.sqrt(primes[j])));
  })();

  function utf8Bytes(text) {
    var s = String(text);
    var out = [];
    for (var i = 0; i < s.length; i++) {
      var c = s.charCodeAt(i);
      if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.length) {
        var low = s.charCodeAt(i + 1);
        if (low >= 0xdc00 && low <= 0xdfff) {
          c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
          i++;
        }
      }
      if (c >= 0xd800 && c <= 0xdfff) c = 0xfffd;
      if (c < 0x80) {
        out.push(c);
      } else if (c < 0x800) {
        out.push(0xc0 | (c >> 6), 0x80 | (c & 63));
      } else if (c < 0x10000) {
        out.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
      } else {
        out.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 63), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
      }
    }
    return out;
  }

  // Size in bytes of the UTF-8 form of a string, from its UTF-16 units (a
  // lone surrogate counts as the three bytes of its replacement character).
  function utf8Length(s) {
    var total = 0;
    for (var i = 0; i < s.length; i++) {
      var c = s.charCodeAt(i);
      if (c < 0x80) {
        total += 1;
      } else if (c < 0x800) {
        total += 2;
      } else if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.length) {
        var low = s.charCodeAt(i + 1);
        if (low >= 0xdc00 && low <= 0xdfff) {
          total += 4;
          i++;
        } else {
          total += 3;
        }
      } else {
        total += 3;
      }
    }
    return total;
  }

  function sha256Bytes(bytes) {
    var h = SHA256_H0.slice();
    var length = bytes.length;
    var padded = bytes.slice();
    padded.push(0x80);
    while (padded.length % 64 !== 56) padded.push(0);
    var bitsHigh = Math.floor(length / 0x20000000);
    var bitsLow = (length * 8) >>> 0;
    padded.push((bitsHigh >>> 24) & 255, (bitsHigh >>> 16) & 255, (bitsHigh >>> 8) & 255, bitsHigh & 255);
    padded.push((bitsLow >>> 24) & 255, (bitsLow >>> 16) & 255, (bitsLow >>> 8) & 255, bitsLow & 255);
    var w = new Array(64);
    for (var block = 0; block < padded.length; block += 64) {
      for (var t = 0; t < 16; t++) {
        var o = block + t * 4;
        w[t] = ((padded[o] << 24) | (padded[o + 1] << 16) | (padded[o + 2] << 8) | padded[o + 3]) >>> 0;
      }
      for (t = 16; t < 64; t++) {
        var x = w[t - 15];
        var y = w[t - 2];
        var s0 = ((x >>> 7) | (x << 25)) ^ ((x >>> 18) | (x << 14)) ^ (x >>> 3);
        var s1 = ((y >>> 17) | (y << 15)) ^ ((y >>> 19) | (y << 13)) ^ (y >>> 10);
        w[t] = (w[t - 16] + s0 + w[t - 7] + s1) >>> 0;
      }
      var a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
      for (t = 0; t < 64; t++) {
        var S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
        var ch = (e & f) ^ (~e & g);
        var temp1 = (k + S1 + ch + SHA256_K[t] + w[t]) >>> 0;
        var S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
        var maj = (a & b) ^ (a & c) ^ (b & c);
        var temp2 = (S0 + maj) >>> 0;
        k = g;
        g = f;
        f = e;
        e = (d + temp1) >>> 0;
        d = c;
        c = b;
        b = a;
        a = (temp1 + temp2) >>> 0;
      }
      h[0] = (h[0] + a) >>> 0;
      h[1] = (h[1] + b) >>> 0;
      h[2] = (h[2] + c) >>> 0;
      h[3] = (h[3] + d) >>> 0;
      h[4] = (h[4] + e) >>> 0;
      h[5] = (h[5] + f) >>> 0;
      h[6] = (h[6] + g) >>> 0;
      h[7] = (h[7] + k) >>> 0;
    }
    var digest = [];
    for (var i = 0; i < 8; i++) digest.push((h[i] >>> 24) & 255, (h[i] >>> 16) & 255, (h[i] >>> 8) & 255, h[i] & 255);
    return digest;
  }

  function hmacSha256Bytes(keyBytes, messageBytes) {
    var key = keyBytes.length > 64 ? sha256Bytes(keyBytes) : keyBytes.slice();
    while (key.length < 64) key.push(0);
    var inner = [];
    var outer = [];
    for (var i = 0; i < 64; i++) {
      inner.push(key[i] ^ 0x36);
      outer.push(key[i] ^ 0x5c);
    }
    return sha256Bytes(outer.concat(sha256Bytes(inner.concat(messageBytes))));
  }

  function toHex(bytes) {
    var out = "";
    for (var i = 0; i < bytes.length; i++) out += (bytes[i] < 16 ? "0" : "") + bytes[i].toString(16);
    return out;
  }

  function hmacSha256Hex(keyText, messageText) {
    return toHex(hmacSha256Bytes(utf8Bytes(keyText), utf8Bytes(messageText)));
  }

  // Compares two texts in time that depends only on their lengths.
  function constantTimeEqual(a, b) {
    if (typeof a !== "string" || typeof b !== "string" || a.length !== b.length) return false;
    var diff = 0;
    for (var i = 0; i < a.length; i++) diff |= a.charCodeAt(i) ^ b.charCodeAt(i);
    return diff === 0;
  }

  // 16 random bytes as 32 hex digits for the relay challenge.
  function freshNonce() {
    var bytes = [];
    try {
      if (typeof crypto !== "undefined" && crypto && typeof crypto.getRandomValues === "function") {
        var buf = crypto.getRandomValues(new Uint8Array(16));
        for (var i = 0; i < 16; i++) bytes.push(buf[i]);
      }
    } catch (e) {
      bytes = [];
    }
    if (bytes.length !== 16) {
      // No secure source in this runtime: the nonce only has to be fresh, the
      // proof's strength comes from the token.
      bytes = [];
      for (var j = 0; j < 16; j++) bytes.push(Math.floor(Math.random() * 256) & 255);
    }
    return toHex(bytes);
  }

  // ---- relay client -------------------------------------------------------
  // HMAC-SHA256 under the token of side:serverNonce:nonce: the bridge answers a
  // challenge with side "bridge", this extension registers with "plugin".
  function relayProof(side, serverNonce, nonce) {
    return hmacSha256Hex(RELAY_TOKEN, side + ":" + serverNonce + ":" + nonce);
  }

  function relayParams(withToken, nonce) {
    var params = { app: "easyeda", version: BRIDGE_VERSION, active_document: cachedActiveDocument };
    if (withToken) params.token_proof = linkTokenProof;
    if (nonce) params.nonce = nonce;
    return params;
  }

  // A new socket: its own serial (events of older sockets are ignored), a
  // fresh challenge nonce, not verified.
  function beginLink() {
    linkSerial += 1;
    linkNonce = freshNonce();
    linkVerified = false;
    linkTokenProof = "";
  }

  function endLink() {
    linkSerial += 1;
    linkVerified = false;
    linkTokenProof = "";
  }

  function closeCurrentSocket() {
    if (useEdaSysWs && hasRegisteredWs) {
      try {
        var sysWs = hostWith("sys_WebSocket", "close");
        if (sysWs) sysWs.close(currentWsId);
      } catch (e) {
        // the host socket may already be gone
      }
    } else if (wsClient) {
      var old = wsClient;
      wsClient = null;
      try {
        old.close();
      } catch (e) {
        // already closed
      }
    }
    wsClient = null;
  }

  function stopHeartbeat() {
    if (heartbeatTimer) {
      try {
        clearInterval(heartbeatTimer);
      } catch (e) {
        // nothing to stop
      }
    }
    heartbeatTimer = null;
  }

  // "127.0.0.1:40000" of "ws://127.0.0.1:40000/".
  function endpointOf(url) {
    var match = /^wss?:\/\/([^\/?#]+)/.exec(String(url));
    return match ? match[1] : String(url);
  }

  function noteUnreachable(target) {
    unreachable = true;
    if (unreachableReported) return;
    unreachableReported = true;
    var text = "cannot reach tesvo on " + endpointOf(target);
    logDiag(text);
    showToast("Tesvo AI Bridge: " + text);
  }

  function isPermissionRefusal(text) {
    var lower = String(text).toLowerCase();
    return String(text).indexOf("权限") >= 0 || lower.indexOf("permission") >= 0 || lower.indexOf("external") >= 0;
  }

  function connectRelay(url) {
    if (permissionBlocked || isConnected || isConnecting) return;
    var target = url || DEFAULT_WS_URL;
    linkTarget = target;
    startHeartbeatLoop(target);
    var sysWs = hostWith("sys_WebSocket", "register");
    if (sysWs) {
      useEdaSysWs = true;
      isConnecting = true;
      connectingTicks = 0;
      missedHeartbeats = 0;
      if (hasRegisteredWs) {
        try {
          if (typeof sysWs.close === "function") sysWs.close(currentWsId);
        } catch (e) {
          // the old socket may already be gone
        }
      }
      hasRegisteredWs = false;
      beginLink();
      var serial = linkSerial;
      setTimeout(function () {
        if (serial !== linkSerial) return;
        var wsId = currentWsId;
        var current = function () {
          return serial === linkSerial && useEdaSysWs && wsId === currentWsId;
        };
        logDiag("Registering eda.sys_WebSocket id=" + wsId + " url=" + target);
        try {
          sysWs.register(
            wsId,
            target,
            function (event) {
              if (current()) onIncomingMessage(event);
            },
            function () {
              if (!current()) return;
              unreachable = false;
              isConnected = true;
              isConnecting = false;
              sendRegistration();
            }
          );
          hasRegisteredWs = true;
          setTimeout(function () {
            if (current() && hasRegisteredWs && !permissionBlocked) sendRegistration();
          }, 350);
        } catch (err) {
          logDiag("eda.sys_WebSocket.register error: " + errorText(err));
          isConnecting = false;
          hasRegisteredWs = false;
          if (isPermissionRefusal(errorText(err))) {
            permissionBlocked = true;
            stopHeartbeat();
            logDiag(
              "Paused auto-retry: enable External Interaction permission in Extensions Manager, then click Tesvo AI Bridge -> Reconnect Bridge."
            );
          }
        }
      }, 200);
      return;
    }
    if (typeof WebSocket !== "function") return;
    useEdaSysWs = false;
    isConnecting = true;
    beginLink();
    var ws;
    try {
      ws = new WebSocket(target);
    } catch (err) {
      logDiag("WebSocket error: " + errorText(err));
      isConnecting = false;
      noteUnreachable(target);
      return;
    }
    wsClient = ws;
    var opened = false;
    ws.onopen = function () {
      if (ws !== wsClient) return;
      opened = true;
      unreachable = false;
      isConnected = true;
      isConnecting = false;
      sendRegistration();
    };
    ws.onmessage = function (event) {
      if (ws !== wsClient) return;
      onIncomingMessage(event);
    };
    ws.onerror = function () {
      // the close event follows
    };
    ws.onclose = function () {
      if (ws !== wsClient) return;
      wsClient = null;
      isConnected = false;
      isConnecting = false;
      endLink();
      if (!opened) noteUnreachable(target);
      if (!reconnectTimer && !permissionBlocked) {
        reconnectTimer = setTimeout(function () {
          reconnectTimer = null;
          connectRelay(target);
        }, 3000);
      }
    };
  }

  function rotateAndReconnect(targetUrl) {
    closeCurrentSocket();
    hasRegisteredWs = false;
    wsGeneration += 1;
    currentWsId = wsIdBase + "-r" + wsGeneration;
    isConnected = false;
    isConnecting = true;
    connectingTicks = 0;
    endLink();
    if (!reconnectTimer && !permissionBlocked) {
      reconnectTimer = setTimeout(function () {
        reconnectTimer = null;
        isConnecting = false;
        connectRelay(targetUrl || DEFAULT_WS_URL);
      }, 500);
    } else {
      isConnecting = false;
    }
  }

  // Closes the link without scheduling anything; the heartbeat's next tick
  // finds it idle and connects again.
  function dropLink() {
    closeCurrentSocket();
    hasRegisteredWs = false;
    isConnected = false;
    isConnecting = false;
    endLink();
  }

  function startHeartbeatLoop(targetUrl) {
    if (heartbeatTimer || permissionBlocked) return;
    var target = targetUrl || DEFAULT_WS_URL;
    heartbeatTimer = setInterval(function () {
      heartbeatTick(target);
    }, HEARTBEAT_INTERVAL_MS);
  }

  function heartbeatTick(target) {
    if (permissionBlocked) {
      stopHeartbeat();
      return;
    }
    if (!isConnected && !isConnecting) {
      connectRelay(target);
      return;
    }
    if (isConnecting && !isConnected) {
      connectingTicks += 1;
      if (connectingTicks >= 2) {
        connectingTicks = 0;
        isConnecting = false;
        // Neither opened nor heard from: nothing answers at the target.
        noteUnreachable(target);
        rotateAndReconnect(target);
      }
      return;
    }
    missedHeartbeats += 1;
    if (missedHeartbeats > 3) {
      logDiag("Heartbeat timeout -> reconnecting");
      isConnected = false;
      isConnecting = false;
      rotateAndReconnect(target);
      return;
    }
    heartbeatSeq += 1;
    var message = {
      jsonrpc: "2.0",
      id: "hb-" + heartbeatSeq,
      method: "plugin/status",
      params: linkVerified ? relayParams(true) : relayParams(false, linkNonce)
    };
    try {
      sendRawJson(message);
    } catch (err) {
      isConnected = false;
      isConnecting = false;
      rotateAndReconnect(target);
    }
  }

  // Until the bridge has proved it holds the token, "registration" is the
  // challenge: the same message with a nonce instead of the token.
  function sendRegistration() {
    try {
      sendRawJson({
        jsonrpc: "2.0",
        id: "easyeda-reg-1",
        method: "plugin/register",
        params: linkVerified ? relayParams(true) : relayParams(false, linkNonce)
      });
    } catch (err) {
      logDiag("sendRegistration failed: " + errorText(err));
    }
  }

  function handleChallengeResult(result) {
    if (linkVerified) return;
    var proof = result.server_proof;
    var serverNonce = result.server_nonce;
    if (
      linkNonce &&
      typeof proof === "string" &&
      typeof serverNonce === "string" &&
      serverNonce.length > 0 &&
      serverNonce.length <= 128 &&
      constantTimeEqual(proof, relayProof("bridge", serverNonce, linkNonce))
    ) {
      linkVerified = true;
      linkTokenProof = relayProof("plugin", serverNonce, linkNonce);
      unreachable = false;
      unreachableReported = false;
      logDiag("Relay proof verified");
      sendRegistration();
      return;
    }
    logDiag("Relay proof is missing or wrong -> reconnecting");
    isConnected = false;
    isConnecting = false;
    rotateAndReconnect(linkTarget);
  }

  function onIncomingMessage(event) {
    var raw = event !== null && typeof event === "object" && "data" in event ? event.data : event;
    var msg;
    try {
      msg = JSON.parse(String(raw));
    } catch (e) {
      return;
    }
    if (!msg || typeof msg !== "object") return;
    missedHeartbeats = 0;
    connectingTicks = 0;
    unreachable = false;
    if (msg.method === "server/hello") {
      isConnected = true;
      isConnecting = false;
      sendRegistration();
      return;
    }
    if (msg.error && typeof msg.error === "object" && msg.error.code === RELAY_REFUSED_CODE) {
      logDiag("The bridge refused the relay token -> closing the link");
      dropLink();
      return;
    }
    var result = msg.result;
    if (result && typeof result === "object") {
      if (result.status === "challenge") {
        handleChallengeResult(result);
        return;
      }
      if (result.registered === true || result.status === "registered") {
        if (linkVerified && !isConnected) {
          isConnected = true;
          isConnecting = false;
          var endpoint = endpointOf(linkTarget);
          logDiag("Registered with tesvo on " + endpoint);
          showToast("Connected to Tesvo AI Bridge (port " + endpoint.split(":").pop() + ")");
        }
        return;
      }
    }
    if (msg.method !== "tools/call" || !msg.params || typeof msg.params !== "object") return;
    if (!linkVerified) {
      logDiag("tools/call ignored: the bridge has not proved the relay token");
      return;
    }
    var hasId = Object.prototype.hasOwnProperty.call(msg, "id");
    var id = msg.id;
    var name = msg.params.name ? String(msg.params.name) : "";
    var args = isPlainObject(msg.params.arguments) ? msg.params.arguments : {};
    toolDispatchQueue = toolDispatchQueue
      .then(function () {
        return runToolCall(hasId, id, name, args);
      })
      .catch(function (err) {
        logDiag("tool reply failed: " + errorText(err));
      });
  }

  function replyEnvelope(hasId, id) {
    var reply = { jsonrpc: "2.0" };
    if (hasId) reply.id = id;
    return reply;
  }

  function sendToolError(hasId, id, message) {
    var reply = replyEnvelope(hasId, id);
    reply.error = { code: -32000, message: String(message) };
    sendRawJson(reply);
  }

  async function runToolCall(hasId, id, name, args) {
    var result;
    try {
      result = await dispatchTool(name, args);
    } catch (err) {
      sendToolError(hasId, id, errorText(err));
      return;
    }
    var reply = replyEnvelope(hasId, id);
    reply.result = result === undefined ? null : result;
    var text;
    try {
      text = JSON.stringify(reply);
    } catch (err) {
      sendToolError(hasId, id, errorText(err));
      return;
    }
    var bytes = utf8Length(text);
    if (bytes > MAX_REPLY_BYTES) {
      sendToolError(hasId, id, "Reply too large (" + bytes + " bytes); use filters or summary_only");
      return;
    }
    sendSerialized(text, hasId ? id : undefined);
  }

  function sendRawJson(obj) {
    return sendSerialized(JSON.stringify(obj), obj ? obj.id : undefined);
  }

  // One frame, or "plugin/chunk" notifications of at most 24000 UTF-16 units
  // each; a cut never separates the two halves of a surrogate pair, which the
  // bridge's strict parser would refuse.
  function sendSerialized(text, messageId) {
    var CHUNK_LIMIT = 24000;
    if (text.length <= CHUNK_LIMIT) return sendRawFrameString(text);
    var cuts = [];
    var pos = 0;
    while (pos < text.length) {
      var end = Math.min(pos + CHUNK_LIMIT, text.length);
      if (end < text.length) {
        var before = text.charCodeAt(end - 1);
        var after = text.charCodeAt(end);
        if (before >= 0xd800 && before <= 0xdbff && after >= 0xdc00 && after <= 0xdfff) end -= 1;
      }
      cuts.push(end);
      pos = end;
    }
    var msgId = isPresent(messageId) ? String(messageId) : "chk-" + Date.now();
    var start = 0;
    for (var index = 0; index < cuts.length; index++) {
      var chunk = {
        jsonrpc: "2.0",
        method: "plugin/chunk",
        params: { msg_id: msgId, index: index, total: cuts.length, data: text.slice(start, cuts[index]) }
      };
      start = cuts[index];
      if (!sendRawFrameString(JSON.stringify(chunk))) return false;
    }
    return true;
  }

  function sendRawFrameString(text) {
    if (useEdaSysWs) {
      var sysWs = hostWith("sys_WebSocket", "send");
      if (!sysWs) return false;
      sysWs.send(currentWsId, text);
      return true;
    }
    if (wsClient && wsClient.readyState === 1) {
      wsClient.send(text);
      return true;
    }
    return false;
  }

  async function resolveActiveDocumentTitle() {
    try {
      var select = hostWith("dmt_SelectControl", "getCurrentDocumentInfo");
      if (select) {
        var info = await select.getCurrentDocumentInfo();
        if (!info || info.documentType === -1 || info.tabId === "tab_page1") {
          cachedActiveDocument = "Start Page";
          return cachedActiveDocument;
        }
        var title = textOf(firstNonEmpty(info.title, info.name, info.uuid));
        if (title) cachedActiveDocument = title;
      }
    } catch (e) {
      // keep the cached title
    }
    return cachedActiveDocument;
  }

  function getActiveDocumentTitle() {
    return cachedActiveDocument;
  }

  function firstNonEmpty() {
    for (var i = 0; i < arguments.length; i++) {
      if (isPresent(arguments[i]) && arguments[i] !== "") return arguments[i];
    }
    return undefined;
  }

  // ---- menu and lifecycle ---------------------------------------------------
  function activate() {
    logDiag("activate() called");
    permissionBlocked = false;
    connectRelay(DEFAULT_WS_URL);
  }

  function deactivate() {
    stopHeartbeat();
    if (reconnectTimer) {
      try {
        clearTimeout(reconnectTimer);
      } catch (e) {
        // nothing pending
      }
      reconnectTimer = null;
    }
    closeCurrentSocket();
    hasRegisteredWs = false;
    isConnected = false;
    isConnecting = false;
    endLink();
  }

  function reconnectBridge() {
    permissionBlocked = false;
    showToast("Reconnecting to Tesvo AI Bridge...");
    rotateAndReconnect(DEFAULT_WS_URL);
  }

  function showBridgeStatus() {
    if (permissionBlocked) {
      showToast("Tesvo AI Bridge: Enable External Interaction in Extensions Manager, then click Reconnect Bridge");
    } else if (isConnected) {
      showToast("Tesvo AI Bridge: Connected (" + cachedActiveDocument + ")");
    } else if (unreachable) {
      showToast("Tesvo AI Bridge: cannot reach tesvo on " + endpointOf(linkTarget) + " (retrying)");
    } else {
      showToast("Tesvo AI Bridge: Disconnected (retrying " + endpointOf(linkTarget) + ")");
    }
  }

  // ---- host access, units and layers ---------------------------------------
  function callGetter(obj, getterName, fallbackProp, fallbackProp2, defaultVal) {
    if (obj === undefined || obj === null) return defaultVal;
    if (getterName) {
      try {
        if (typeof obj[getterName] === "function") {
          var v = obj[getterName]();
          if (v !== undefined && v !== null) return v;
        }
      } catch (e) {
        // fall through to the properties
      }
    }
    var props = [fallbackProp, fallbackProp2];
    for (var i = 0; i < props.length; i++) {
      if (!props[i]) continue;
      var pv;
      try {
        pv = obj[props[i]];
      } catch (e) {
        pv = undefined;
      }
      if (pv !== undefined && pv !== null) return pv;
    }
    return defaultVal;
  }

  function isMmUnits(units) {
    return String(isPresent(units) ? units : "").trim().toLowerCase() === "mm";
  }

  function toCanvasUnits(val, units) {
    var n = val ? Number(val) : 0;
    if (!isFinite(n)) n = 0;
    return isMmUnits(units) ? roundTo(n * MM_TO_MIL, 3) : n;
  }

  function coordToMil(obj, keyCanvas, keyMm, units, defaultVal) {
    var o = obj || {};
    var mm = isMmUnits(units);
    var canvas = keyCanvas ? o[keyCanvas] : undefined;
    if (!mm && isPresent(canvas)) return Number(canvas);
    if (keyMm && isPresent(o[keyMm])) return roundTo(Number(o[keyMm]) * MM_TO_MIL, 4);
    if (isPresent(canvas)) return toCanvasUnits(canvas, units);
    return toCanvasUnits(defaultVal || 0, units);
  }

  var VALUE_FALLBACK_KEYS = ["Value", "value", "Manufacturer Part", "ManufacturerPart", "Part", "Comment", "DeviceName"];

  function resolveEasyEdaValueTemplate(rawVal, otherProp, compObj) {
    var raw = textOf(rawVal).trim();
    if (!(raw.length > 3 && raw.indexOf("={") === 0 && raw.charAt(raw.length - 1) === "}")) return raw;
    var key = raw.slice(2, -1).trim();
    var props = isPlainObject(otherProp) ? otherProp : null;
    if (!props && compObj) {
      var fromComp = callGetter(compObj, "getState_OtherProperty", "otherProperty", "", null);
      if (isPlainObject(fromComp)) props = fromComp;
    }
    if (props) {
      var usable = function (v) {
        var t = textOf(v).trim();
        return t !== "" && t !== raw ? t : "";
      };
      if (Object.prototype.hasOwnProperty.call(props, key)) {
        var exact = usable(props[key]);
        if (exact) return exact;
      }
      var lowerKey = key.toLowerCase();
      var names = Object.keys(props);
      for (var i = 0; i < names.length; i++) {
        if (names[i].toLowerCase() === lowerKey) {
          var loose = usable(props[names[i]]);
          if (loose) return loose;
        }
      }
      for (var j = 0; j < VALUE_FALLBACK_KEYS.length; j++) {
        var t = textOf(props[VALUE_FALLBACK_KEYS[j]]).trim();
        if (t !== "" && t.indexOf("={") !== 0) return t;
      }
    }
    if (compObj) {
      var own = callGetter(compObj, "getState_Value", "value", "", null);
      if (!isPresent(own) || textOf(own).trim() === "") own = callGetter(compObj, "getState_ManufacturerId", "", "", null);
      var ownText = textOf(own).trim();
      if (ownText !== "" && ownText.indexOf("={") !== 0) return ownText;
    }
    return raw;
  }

  function sanitizeProjectInfo(rawProj) {
    if (!rawProj || typeof rawProj !== "object") return {};
    try {
      var copy = JSON.parse(JSON.stringify(rawProj));
      var boards = Array.isArray(copy.data) ? copy.data : [];
      for (var i = 0; i < boards.length; i++) {
        var pages = boards[i] && boards[i].schematic && Array.isArray(boards[i].schematic.page) ? boards[i].schematic.page : [];
        for (var j = 0; j < pages.length; j++) {
          if (pages[j] && typeof pages[j] === "object") delete pages[j].titleBlockData;
        }
      }
      return copy;
    } catch (e) {
      return rawProj;
    }
  }

  function firstBoard(projectInfo) {
    return projectInfo && Array.isArray(projectInfo.data) && projectInfo.data[0] && typeof projectInfo.data[0] === "object"
      ? projectInfo.data[0]
      : null;
  }

  function boardPages(projectInfo) {
    var board = firstBoard(projectInfo);
    return board && board.schematic && Array.isArray(board.schematic.page) ? board.schematic.page : [];
  }

  async function readDocumentInfo() {
    var select = hostWith("dmt_SelectControl", "getCurrentDocumentInfo");
    if (!select) return {};
    try {
      var info = await select.getCurrentDocumentInfo();
      return info && typeof info === "object" ? info : {};
    } catch (e) {
      return {};
    }
  }

  async function ensureDocumentOpen(targetType, targetPageOrUuid, cachedProjInfo) {
    if (!hostPresent()) return { documentInfo: {}, projectInfo: cachedProjInfo };
    var documentInfo = await readDocumentInfo();
    var projectInfo = cachedProjInfo && typeof cachedProjInfo === "object" && cachedProjInfo.data ? cachedProjInfo : null;
    if (!projectInfo) {
      projectInfo = {};
      var project = hostWith("dmt_Project", "getCurrentProjectInfo");
      if (project) {
        try {
          var info = await project.getCurrentProjectInfo();
          if (info && typeof info === "object") projectInfo = info;
        } catch (e) {
          projectInfo = {};
        }
      }
    }
    var given = textOf(targetPageOrUuid).trim();
    var wanted = "";
    var board = firstBoard(projectInfo);
    if (targetType === "pcb") {
      if (given) wanted = given;
      else if (documentInfo.documentType !== 3 && board && board.pcb && board.pcb.uuid) wanted = textOf(board.pcb.uuid);
    } else if (targetType === "schematic") {
      var pages = boardPages(projectInfo);
      if (given) {
        wanted = given;
        for (var i = 0; i < pages.length; i++) {
          var p = pages[i] || {};
          if (p.uuid === given || p.name === given || p.title === given) {
            wanted = textOf(p.uuid) || given;
            break;
          }
        }
      } else if (documentInfo.documentType !== 1 && pages[0] && pages[0].uuid) {
        wanted = textOf(pages[0].uuid);
      }
    }
    var editor = hostWith("dmt_EditorControl", "openDocument");
    if (wanted && wanted !== documentInfo.uuid && editor) {
      try {
        await editor.openDocument(wanted);
        var after = await readDocumentInfo();
        if (after && Object.keys(after).length) documentInfo = after;
      } catch (err) {
        logDiag("openDocument(" + wanted + ") error: " + errorText(err));
      }
    }
    return { documentInfo: documentInfo, projectInfo: projectInfo };
  }

  async function requirePcbDocument(args) {
    var wanted = args && isPresent(args.pcb_uuid) ? String(args.pcb_uuid).trim() : "";
    var opened = await ensureDocumentOpen("pcb", wanted, null);
    var doc = opened.documentInfo || {};
    var title = await resolveActiveDocumentTitle();
    if (doc.documentType !== 3) {
      var type = isPresent(doc.documentType) ? doc.documentType : "unknown";
      var head = wanted ? "PCB document " + wanted + " could not be opened" : "No PCB document is open";
      return {
        ok: false,
        error: head + " (active document: " + title + ", documentType: " + type + "). Open the project and its PCB in EasyEDA Pro.",
        active_document: title
      };
    }
    if (wanted && textOf(doc.uuid) !== wanted) {
      return {
        ok: false,
        error: "Requested PCB " + wanted + " is not active (active PCB: " + textOf(doc.uuid) + "). It may belong to a project that is not open.",
        active_document: title
      };
    }
    return null;
  }

  function normalizeStringArray(raw) {
    if (!raw) return [];
    var out = [];
    if (Array.isArray(raw)) {
      for (var i = 0; i < raw.length; i++) {
        var t = textOf(raw[i]);
        if (t !== "") out.push(t);
      }
      return out;
    }
    if (typeof raw === "string") {
      var parts = raw.split(",");
      for (var j = 0; j < parts.length; j++) {
        var p = parts[j].trim();
        if (p) out.push(p);
      }
      return out;
    }
    return [String(raw)];
  }

  var PCB_LAYER_ROWS = [
    [["F.Cu", "Top", "TopLayer", "1"], "TopLayer", 1],
    [["B.Cu", "Bottom", "BottomLayer", "2"], "BottomLayer", 2],
    [["In1.Cu", "InnerLayer1", "15"], "InnerLayer1", 15],
    [["In2.Cu", "InnerLayer2", "16"], "InnerLayer2", 16],
    [["In3.Cu", "InnerLayer3", "17"], "InnerLayer3", 17],
    [["In4.Cu", "InnerLayer4", "18"], "InnerLayer4", 18],
    [["F.SilkS", "TopSilkLayer", "3"], "TopSilkLayer", 3],
    [["B.SilkS", "BottomSilkLayer", "4"], "BottomSilkLayer", 4],
    [["Edge.Cuts", "BoardOutLine", "11"], "BoardOutLine", 11]
  ];

  function normalizePcbLayer(layerName) {
    var name = layerName ? String(layerName).trim() : "TopLayer";
    for (var i = 0; i < PCB_LAYER_ROWS.length; i++) {
      if (PCB_LAYER_ROWS[i][0].indexOf(name) >= 0) return PCB_LAYER_ROWS[i][1];
    }
    return name;
  }

  function integerPrefix(text) {
    var m = /^\s*(-?\d+)/.exec(String(text));
    return m ? parseInt(m[1], 10) : NaN;
  }

  function resolveEasyEdaCopperLayerId(layerName) {
    if (typeof layerName === "number" && layerName >= 1 && layerName <= 46 && Math.floor(layerName) === layerName) return layerName;
    var name = layerName ? String(layerName).trim() : "TopLayer";
    for (var i = 0; i < 6; i++) {
      if (PCB_LAYER_ROWS[i][0].indexOf(name) >= 0) return PCB_LAYER_ROWS[i][2];
    }
    var inner = /^(?:innerlayer(\d+)|in(\d+)\.cu)$/i.exec(name);
    if (inner) {
      var n = parseInt(inner[1] || inner[2], 10);
      if (n >= 1 && n <= 32) return 14 + n;
    }
    var prefix = integerPrefix(name);
    if (prefix >= 1 && prefix <= 46) return prefix;
    return 1;
  }

  function isCopperNumber(n) {
    return n === 1 || n === 2 || (n >= 15 && n <= 46);
  }

  function isCopperLayer(layerVal) {
    if (typeof layerVal === "number") return isCopperNumber(layerVal);
    var t = textOf(layerVal).trim();
    if (["1", "2", "TopLayer", "BottomLayer", "F.Cu", "B.Cu"].indexOf(t) >= 0) return true;
    if (t.indexOf("InnerLayer") === 0 || t.indexOf(".Cu") > 0) return true;
    return isCopperNumber(integerPrefix(t));
  }

  function isBoardOutlineLayer(layerVal) {
    if (layerVal === 11) return true;
    var t = textOf(layerVal).trim();
    return t === "11" || t === "BoardOutLine" || t === "Edge.Cuts";
  }

  async function extractComponentPins(primitiveId) {
    var pins = [];
    var sch = hostWith("sch_PrimitiveComponent", "getAllPinsByPrimitiveId");
    if (!primitiveId || !sch) return pins;
    try {
      var list = await sch.getAllPinsByPrimitiveId(primitiveId);
      if (!Array.isArray(list)) return pins;
      for (var i = 0; i < list.length; i++) {
        var p = list[i];
        pins.push({
          id: textOf(callGetter(p, "getState_PrimitiveId", "primitiveId", "id", "")),
          number: textOf(callGetter(p, "getState_PinNumber", "pinNumber", "number", "")),
          name: textOf(callGetter(p, "getState_PinName", "pinName", "name", "")),
          x: numberOf(callGetter(p, "getState_X", "x", "", 0)),
          y: numberOf(callGetter(p, "getState_Y", "y", "", 0)),
          rotation: numberOf(callGetter(p, "getState_Rotation", "rotation", "", 0)),
          net: textOf(callGetter(p, "getState_Net", "net", "", "")),
          no_connected: Boolean(callGetter(p, "getState_NoConnected", "noConnected", "no_connected", false))
        });
      }
    } catch (err) {
      logDiag("getAllPinsByPrimitiveId(" + primitiveId + ") error: " + errorText(err));
    }
    return pins;
  }

  async function resolveDeviceArg(c) {
    var req = c || {};
    var device = firstNonEmpty(req.device_uuid, req.uuid);
    var library = firstNonEmpty(req.library_uuid, req.libraryUuid);
    if (device && typeof device === "object") return device;
    var deviceText = textOf(device);
    var libraryText = textOf(library);
    if (deviceText && libraryText) return { uuid: deviceText, libraryUuid: libraryText };
    if (deviceText.length >= 24 && deviceText.indexOf(":") < 0) return deviceText;
    var key = textOf(firstNonEmpty(req.lcsc, req.query, req.value, req.lib_id, deviceText));
    var lib = hostWith("lib_Device", "search");
    if (key && lib) {
      try {
        var hits = await lib.search(key, libraryText || undefined);
        if (Array.isArray(hits)) {
          for (var i = 0; i < hits.length; i++) {
            var hit = hits[i];
            if (!hit || !hit.uuid) continue;
            var hitLibrary = textOf(firstNonEmpty(hit.libraryUuid, hit.library_uuid, libraryText));
            if (hitLibrary) return { uuid: String(hit.uuid), libraryUuid: hitLibrary };
            return String(hit.uuid);
          }
        }
      } catch (err) {
        logDiag("lib_Device.search fallback failed for " + key + ": " + errorText(err));
      }
    }
    return deviceText || textOf(req.lib_id) || "Device:R";
  }

  // ---- library search ---------------------------------------------------------
  function firstField(obj, names, defaultVal) {
    for (var i = 0; i < names.length; i++) {
      var v = obj ? obj[names[i]] : undefined;
      if (isPresent(v) && v !== "") return v;
    }
    return defaultVal;
  }

  async function handleSearchLibrary(args) {
    var query = isPresent(args.query) ? String(args.query) : "";
    var lib = hostWith("lib_Device", "search");
    var result = { ok: true, query: query, count: 0, devices: [] };
    if (!lib) return result;
    var found = await lib.search(query, isPresent(args.library_uuid) ? args.library_uuid : undefined);
    var list = Array.isArray(found) ? found : [];
    for (var i = 0; i < list.length; i++) {
      var d = list[i] || {};
      result.devices.push({
        uuid: textOf(firstField(d, ["uuid"], "")),
        library_uuid: textOf(firstField(d, ["libraryUuid", "library_uuid"], "")),
        symbol_uuid: textOf(firstField(d, ["symbolUuid", "symbol_uuid"], "")),
        footprint_uuid: textOf(firstField(d, ["footprintUuid", "footprint_uuid"], "")),
        title: textOf(firstField(d, ["title", "name"], "")),
        lcsc: textOf(firstField(d, ["supplierPart", "supplierId", "lcsc"], "")),
        footprint: textOf(firstField(d, ["footprintTitle", "package"], "")),
        library_type: textOf(firstField(d, ["jlcpcbPartClass"], "Extended")),
        stock: numberOf(d.stock, 0)
      });
    }
    result.count = result.devices.length;
    return result;
  }

  // ---- schematic inspection ----------------------------------------------------
  function footprintText(fp) {
    if (fp && typeof fp === "object") return textOf(firstNonEmpty(fp.name, fp.title, fp.uuid));
    return textOf(fp);
  }

  function isStartPage(documentInfo) {
    return !documentInfo || !Object.keys(documentInfo).length || documentInfo.documentType === -1 || documentInfo.tabId === "tab_page1";
  }

  function documentTitle(documentInfo, fallback) {
    return textOf(firstNonEmpty(documentInfo.title, documentInfo.name, documentInfo.uuid)) || fallback;
  }

  async function readSchComponents(allPages) {
    var sch = hostWith("sch_PrimitiveComponent", "getAll");
    if (!sch) return [];
    try {
      var list = await sch.getAll(undefined, allPages);
      return Array.isArray(list) ? list : [];
    } catch (err) {
      logDiag("sch_PrimitiveComponent.getAll error: " + errorText(err));
      return [];
    }
  }

  function schComponentKey(c) {
    var uid = textOf(callGetter(c, "getState_UniqueId", "uniqueId", "", ""));
    if (uid) return "uid:" + uid;
    return (
      "id:" +
      [
        textOf(callGetter(c, "getState_PrimitiveId", "primitiveId", "id", "")),
        textOf(callGetter(c, "getState_Designator", "designator", "reference", "")),
        textOf(callGetter(c, "getState_Net", "net", "", "")),
        textOf(callGetter(c, "getState_X", "x", "", "")),
        textOf(callGetter(c, "getState_Y", "y", "", ""))
      ].join(":")
    );
  }

  function activeSetOf(components) {
    var set = new Set();
    for (var i = 0; i < components.length; i++) {
      set.add(schComponentKey(components[i]));
      var ref = textOf(callGetter(components[i], "getState_Designator", "designator", "reference", ""));
      if (ref) set.add(ref);
    }
    return set;
  }

  function wireVertices(line) {
    var points = [];
    if (!Array.isArray(line)) return points;
    if (line.length && typeof line[0] !== "object") {
      for (var i = 0; i + 1 < line.length; i += 2) {
        var x = Number(line[i]);
        var y = Number(line[i + 1]);
        if (isFinite(x) && isFinite(y)) points.push([x, y]);
      }
      return points;
    }
    for (var j = 0; j < line.length; j++) {
      var m = line[j];
      if (Array.isArray(m) && m.length === 2 && isFinite(Number(m[0])) && isFinite(Number(m[1]))) {
        points.push([Number(m[0]), Number(m[1])]);
      } else if (m && typeof m === "object" && isPresent(m.x) && isPresent(m.y)) {
        points.push([Number(m.x), Number(m.y)]);
      }
    }
    return points;
  }

  // Two points match within d; a y reported with the opposite sign matches too.
  function pointsMatch(x1, y1, x2, y2, d) {
    if (Math.abs(x1 - x2) > d) return false;
    return Math.abs(y1 - y2) <= d || Math.abs(Math.abs(y1) - Math.abs(y2)) <= d;
  }

  // Points bucketed by cells of the match distance over (x, |y|): two points
  // that match within that distance lie in neighbouring cells, since a match
  // of y or of -y both mean ||y1| - |y2|| <= d.
  function PointGrid(cell) {
    this.cell = cell;
    this.cells = new Map();
  }
  PointGrid.prototype.key = function (cx, cy) {
    return cx + "," + cy;
  };
  PointGrid.prototype.add = function (x, y, item) {
    var k = this.key(Math.floor(x / this.cell), Math.floor(Math.abs(y) / this.cell));
    var list = this.cells.get(k);
    if (list) list.push(item);
    else this.cells.set(k, [item]);
  };
  // Calls visit(item) for every item near (x, y), some of them farther away.
  PointGrid.prototype.near = function (x, y, visit) {
    var cx = Math.floor(x / this.cell);
    var cy = Math.floor(Math.abs(y) / this.cell);
    for (var dx = -1; dx <= 1; dx++) {
      for (var dy = -1; dy <= 1; dy++) {
        var list = this.cells.get(this.key(cx + dx, cy + dy));
        if (list) for (var i = 0; i < list.length; i++) visit(list[i]);
      }
    }
  };

  var ANCHOR_TYPES = ["netflag", "netport", "netlabel", "power"];

  // Gives unnamed wires and pins the nets that touch them: net flags and
  // named pins anchor nets at their positions, wires take the first anchor on
  // one of their vertices, the nets then spread along touching wires, and
  // pins take the net of a wire or anchor at their position. The rules are
  // those of comparing every pair; the grids only skip pairs too far apart to
  // match, and every choice still goes to the lowest index.
  function hydrateNets(components, wires) {
    var anchors = [];
    var pinAnchors = [];
    for (var i = 0; i < components.length; i++) {
      var c = components[i];
      var type = textOf(c.component_type).toLowerCase();
      var ref = textOf(c.reference);
      if (ANCHOR_TYPES.indexOf(type) >= 0 || ref.indexOf("#") === 0 || ref === "GND" || ref === "VCC") {
        var flagNet = textOf(c.net) || textOf(c.value) || ref;
        if (flagNet) anchors.push({ x: Number(c.x), y: Number(c.y), net: flagNet });
      } else if (textOf(c.net)) {
        anchors.push({ x: Number(c.x), y: Number(c.y), net: textOf(c.net) });
      }
      var pins = Array.isArray(c.pins) ? c.pins : [];
      for (var p = 0; p < pins.length; p++) {
        if (textOf(pins[p].net)) pinAnchors.push({ x: Number(pins[p].x), y: Number(pins[p].y), net: textOf(pins[p].net) });
      }
    }
    anchors = anchors.concat(pinAnchors);
    var anchorGrid = new PointGrid(2.5);
    for (var a = 0; a < anchors.length; a++) anchorGrid.add(anchors[a].x, anchors[a].y, a);

    var vertices = [];
    var nets = [];
    var wireGrid = new PointGrid(2.5);
    for (var w = 0; w < wires.length; w++) {
      var vs = wireVertices(wires[w].line);
      vertices.push(vs);
      nets.push(textOf(wires[w].net));
      for (var k = 0; k < vs.length; k++) wireGrid.add(vs[k][0], vs[k][1], w);
    }

    // Unnamed wires: the first anchor (lowest index) on any vertex.
    for (w = 0; w < wires.length; w++) {
      if (nets[w]) continue;
      var best = -1;
      var vw = vertices[w];
      for (k = 0; k < vw.length; k++) {
        anchorGrid.near(vw[k][0], vw[k][1], function (ai) {
          if ((best < 0 || ai < best) && pointsMatch(vw[k][0], vw[k][1], anchors[ai].x, anchors[ai].y, 2.5)) best = ai;
        });
      }
      if (best >= 0) nets[w] = anchors[best].net;
    }

    // Wires that touch within 2.0, as sorted lists of higher indices.
    var touchGrid = new PointGrid(2.0);
    for (w = 0; w < wires.length; w++) {
      for (k = 0; k < vertices[w].length; k++) touchGrid.add(vertices[w][k][0], vertices[w][k][1], w);
    }
    var higher = [];
    for (w = 0; w < wires.length; w++) {
      var found = new Set();
      var vx = vertices[w];
      for (k = 0; k < vx.length; k++) {
        touchGrid.near(vx[k][0], vx[k][1], function (j) {
          if (j <= w || found.has(j)) return;
          var vj = vertices[j];
          for (var m = 0; m < vj.length; m++) {
            if (pointsMatch(vx[k][0], vx[k][1], vj[m][0], vj[m][1], 2.0)) {
              found.add(j);
              return;
            }
          }
        });
      }
      higher.push(Array.from(found).sort(function (x, y) {
        return x - y;
      }));
    }
    // Passes over the pairs i < j in order: of two touching wires of which
    // exactly one has a net, the other takes it.
    for (var pass = 0; pass < 50; pass++) {
      var changed = false;
      for (var x = 0; x < wires.length; x++) {
        var list = higher[x];
        for (var q = 0; q < list.length; q++) {
          var y = list[q];
          if (!nets[x] === !nets[y]) continue;
          if (nets[x]) nets[y] = nets[x];
          else nets[x] = nets[y];
          changed = true;
        }
      }
      if (!changed) break;
    }
    for (w = 0; w < wires.length; w++) {
      if (!textOf(wires[w].net) && nets[w]) wires[w].net = nets[w];
    }

    // Pins without a net: the first named wire on the pin, else the first anchor.
    for (i = 0; i < components.length; i++) {
      var cpins = Array.isArray(components[i].pins) ? components[i].pins : [];
      for (p = 0; p < cpins.length; p++) {
        var pin = cpins[p];
        if (textOf(pin.net)) continue;
        var px = Number(pin.x);
        var py = Number(pin.y);
        var bestWire = -1;
        wireGrid.near(px, py, function (wi) {
          if (!nets[wi] || (bestWire >= 0 && wi >= bestWire)) return;
          var vv = vertices[wi];
          for (var m = 0; m < vv.length; m++) {
            if (pointsMatch(px, py, vv[m][0], vv[m][1], 2.5)) {
              bestWire = wi;
              return;
            }
          }
        });
        var net = bestWire >= 0 ? nets[bestWire] : "";
        if (!net) {
          var bestAnchor = -1;
          anchorGrid.near(px, py, function (ai) {
            if ((bestAnchor < 0 || ai < bestAnchor) && pointsMatch(px, py, anchors[ai].x, anchors[ai].y, 2.5)) bestAnchor = ai;
          });
          if (bestAnchor >= 0) net = anchors[bestAnchor].net;
        }
        if (net) pin.net = net;
      }
    }
  }

  async function buildSchComponentRecord(c, onActive, readPins, includeOther) {
    var id = textOf(callGetter(c, "getState_PrimitiveId", "primitiveId", "id", ""));
    var otherProp = callGetter(c, "getState_OtherProperty", "otherProperty", "", null);
    var rawValue = callGetter(c, "getState_Name", "value", "name", "");
    var record = {
      id: id,
      unique_id: textOf(callGetter(c, "getState_UniqueId", "uniqueId", "", "")),
      component_type: textOf(callGetter(c, "getState_ComponentType", "componentType", "", "")),
      reference: textOf(callGetter(c, "getState_Designator", "designator", "reference", "")),
      value: resolveEasyEdaValueTemplate(rawValue, otherProp, c),
      footprint: footprintText(callGetter(c, "getState_Footprint", "footprintName", "footprint", "")),
      lcsc: textOf(callGetter(c, "getState_SupplierId", "supplierPart", "supplierId", "")),
      manufacturer: textOf(callGetter(c, "getState_Manufacturer", "manufacturer", "", "")),
      manufacturer_part: textOf(callGetter(c, "getState_ManufacturerId", "manufacturerId", "", "")),
      net: textOf(callGetter(c, "getState_Net", "net", "", "")),
      x: numberOf(callGetter(c, "getState_X", "x", "", 0)),
      y: numberOf(callGetter(c, "getState_Y", "y", "", 0)),
      rotation: numberOf(callGetter(c, "getState_Rotation", "rotation", "", 0)),
      on_active_sheet: onActive,
      pins: readPins ? await extractComponentPins(id) : []
    };
    if (includeOther) {
      record.other_property = isPlainObject(otherProp) ? otherProp : {};
      var rawText = textOf(rawValue).trim();
      if (rawText.indexOf("={") === 0) record.raw_value = rawText;
    }
    return record;
  }

  async function handleInspectSchematic(args) {
    var full = args._full_for_bridge === true;
    var includePins = args.include_pins !== false;
    var includeWires = args.include_wires !== false;
    var includeOther = args.include_other_property === true;
    var includeNetlist = args.include_netlist === true;
    var summaryOnly = args.summary_only === true && !full;
    var allSheets = args.all_sheets !== false;
    var pageArg = textOf(firstPresent(args.page_uuid, args.sheet, args.page)).trim();
    var refFilter = normalizeStringArray(firstPresent(args.references, args.reference, args.ref_filter));
    var netFilter = normalizeStringArray(firstPresent(args.nets, args.net_filter, args.net));
    var typeFilter = normalizeStringArray(firstPresent(args.component_types, args.component_type));
    var hasNetFilter = netFilter.length > 0;

    var targetType = includePins || includeWires || pageArg || hasNetFilter ? "schematic" : "";
    var opened = await ensureDocumentOpen(targetType, pageArg, null);
    var documentInfo = opened.documentInfo || {};
    var rawProject = opened.projectInfo;
    var project = sanitizeProjectInfo(rawProject);
    var inHost = hostPresent();

    if (inHost && isStartPage(documentInfo)) {
      cachedActiveDocument = "Start Page";
      return {
        ok: true,
        active_document: "Start Page",
        project: project,
        document: documentInfo,
        components_count: 0,
        wires_count: 0,
        components: [],
        wires: [],
        netlist: {}
      };
    }
    if (inHost) cachedActiveDocument = documentTitle(documentInfo, "Schematic");

    var componentRecords = [];
    var wireRecords = [];
    var subcircuits = [];
    var netlist = {};
    if (inHost) {
      var activeComponents = documentInfo.documentType === 1 ? await readSchComponents(false) : [];
      var componentList = activeComponents;
      var listIsAll = false;
      if (allSheets) {
        var everyPage = await readSchComponents(true);
        if (everyPage.length) {
          componentList = everyPage;
          listIsAll = true;
        }
      }
      var activeSet = activeSetOf(activeComponents);

      var refOnActive = function () {
        for (var r = 0; r < refFilter.length; r++) if (activeSet.has(refFilter[r])) return true;
        return false;
      };
      var editor = hostWith("dmt_EditorControl", "openDocument");
      if (refFilter.length && (includePins || includeWires) && !pageArg && !refOnActive() && editor) {
        var pages = boardPages(rawProject);
        for (var pg = 0; pg < pages.length; pg++) {
          var page = pages[pg] || {};
          if (!page.uuid || page.uuid === documentInfo.uuid) continue;
          try {
            await editor.openDocument(page.uuid);
          } catch (err) {
            logDiag("openDocument(" + page.uuid + ") error: " + errorText(err));
            continue;
          }
          var after = await readDocumentInfo();
          if (Object.keys(after).length) documentInfo = after;
          cachedActiveDocument = documentTitle(documentInfo, "Schematic");
          activeComponents = await readSchComponents(false);
          activeSet = activeSetOf(activeComponents);
          if (refOnActive()) break;
        }
        if (!listIsAll) componentList = activeComponents;
      }

      var isSchPage = documentInfo.documentType === 1;
      try {
        for (var i = 0; i < componentList.length; i++) {
          var c = componentList[i];
          var ref = textOf(callGetter(c, "getState_Designator", "designator", "reference", ""));
          var type = textOf(callGetter(c, "getState_ComponentType", "componentType", "", ""));
          if (type.toLowerCase() === "subcircuit") {
            subcircuits.push({
              id: textOf(callGetter(c, "getState_PrimitiveId", "primitiveId", "id", "")),
              reference: ref,
              value: resolveEasyEdaValueTemplate(callGetter(c, "getState_Name", "value", "name", ""), null, c),
              footprint: footprintText(callGetter(c, "getState_Footprint", "footprintName", "footprint", ""))
            });
          }
          var onActive = activeSet.size ? activeSet.has(schComponentKey(c)) : isSchPage;
          var isPart = type.toLowerCase() === "part" || (!type && ref.indexOf("#") !== 0 && ref.indexOf("FRAME") !== 0);
          if (!isPart && !onActive) continue;
          var refOk = !refFilter.length || refFilter.indexOf(ref) >= 0;
          var typeOk = !typeFilter.length || typeFilter.indexOf(type) >= 0;
          if (!full && (!refOk || !typeOk)) continue;
          var readPins =
            isPart &&
            onActive &&
            (includePins || hasNetFilter || full) &&
            (refOk || hasNetFilter) &&
            (typeOk || hasNetFilter);
          componentRecords.push(await buildSchComponentRecord(c, onActive, readPins, includeOther));
        }
      } catch (err) {
        logDiag("sch_PrimitiveComponent.getAll error: " + errorText(err));
      }

      if (includeWires || hasNetFilter || summaryOnly || full) {
        var wireModule = hostWith("sch_PrimitiveWire", "getAll");
        if (wireModule) {
          try {
            var wires = await wireModule.getAll();
            wires = Array.isArray(wires) ? wires : [];
            for (var wi = 0; wi < wires.length; wi++) {
              wireRecords.push({
                id: textOf(callGetter(wires[wi], "getState_PrimitiveId", "primitiveId", "id", "")),
                net: textOf(callGetter(wires[wi], "getState_Net", "net", "", "")),
                line: callGetter(wires[wi], "getState_Line", "line", "", [])
              });
            }
          } catch (err) {
            logDiag("sch_PrimitiveWire.getAll error: " + errorText(err));
          }
        }
      }

      if (includeNetlist) {
        var netlistModule = hostWith("sch_Netlist", "getNetlist");
        if (netlistModule) {
          try {
            netlist = await netlistModule.getNetlist("JLCEDA_PRO");
          } catch (err) {
            try {
              netlist = await netlistModule.getNetlist("JLCEDA");
            } catch (err2) {
              netlist = {};
            }
          }
          if (!isPresent(netlist)) netlist = {};
        }
      }
    }

    hydrateNets(componentRecords, wireRecords);

    var keptComponents = componentRecords;
    var keptWires = wireRecords;
    if (!full) {
      keptComponents = [];
      for (var ci = 0; ci < componentRecords.length; ci++) {
        var rec = componentRecords[ci];
        if (refFilter.length && refFilter.indexOf(rec.reference) < 0) continue;
        if (typeFilter.length && typeFilter.indexOf(rec.component_type) < 0) continue;
        if (hasNetFilter) {
          var hit = netFilter.indexOf(rec.net) >= 0 || netFilter.indexOf(rec.value) >= 0;
          for (var pi = 0; !hit && pi < rec.pins.length; pi++) hit = netFilter.indexOf(rec.pins[pi].net) >= 0;
          if (!hit) continue;
        }
        if (!includePins) delete rec.pins;
        keptComponents.push(rec);
      }
      if (hasNetFilter) {
        keptWires = wireRecords.filter(function (wr) {
          return netFilter.indexOf(wr.net) >= 0;
        });
      }
    }

    var namedNets = new Set();
    var unnamed = 0;
    for (var kw = 0; kw < keptWires.length; kw++) {
      if (keptWires[kw].net) namedNets.add(keptWires[kw].net);
      else unnamed += 1;
    }
    for (var kc = 0; kc < keptComponents.length; kc++) {
      if (keptComponents[kc].net) namedNets.add(keptComponents[kc].net);
      var kpins = keptComponents[kc].pins || [];
      for (var kp = 0; kp < kpins.length; kp++) if (kpins[kp].net) namedNets.add(kpins[kp].net);
    }

    var result = {
      ok: true,
      active_document: cachedActiveDocument,
      project: project,
      document: documentInfo,
      components_count: keptComponents.length,
      wires_count: keptWires.length,
      unnamed_wires_count: unnamed,
      named_nets_count: namedNets.size,
      subcircuit_components: subcircuits,
      subcircuit_components_count: subcircuits.length
    };
    if (includeNetlist) result.netlist = netlist;
    if (!summaryOnly) {
      result.components = keptComponents;
      if (includeWires || full) result.wires = keptWires;
      if (!includeNetlist) result.netlist = {};
    }
    return result;
  }

  // ---- PCB inspection -------------------------------------------------------------
  async function readAll(moduleName, argsList) {
    var mod = hostWith(moduleName, "getAll");
    if (!mod) return [];
    try {
      var list = await mod.getAll.apply(mod, argsList || []);
      return Array.isArray(list) ? list : [];
    } catch (err) {
      logDiag(moduleName + ".getAll error: " + errorText(err));
      return [];
    }
  }

  function parsePcbBbox(bbox, units) {
    if (!isPlainObject(bbox)) return null;
    var mm = isMmUnits(units) || isPresent(bbox.min_x_mm) || isPresent(bbox.x_mm) || isPresent(bbox.width_mm);
    var scale = mm ? MM_TO_MIL : 1;
    var edge = function (key) {
      if (isPresent(bbox[key])) return Number(bbox[key]) * scale;
      if (isPresent(bbox[key + "_mm"])) return Number(bbox[key + "_mm"]) * MM_TO_MIL;
      return null;
    };
    var left = firstPresent(edge("min_x"), edge("x"));
    var bottom = firstPresent(edge("min_y"), edge("y"));
    var width = edge("width");
    var height = edge("height");
    var right = firstPresent(edge("max_x"), isPresent(left) && isPresent(width) ? left + width : null);
    var top = firstPresent(edge("max_y"), isPresent(bottom) && isPresent(height) ? bottom + height : null);
    var edges = [left, bottom, right, top];
    for (var i = 0; i < 4; i++) if (!isPresent(edges[i]) || !isFinite(edges[i])) return null;
    return {
      minX: Math.min(left, right),
      maxX: Math.max(left, right),
      minY: Math.min(bottom, top),
      maxY: Math.max(bottom, top)
    };
  }

  function boxContains(box, x, y) {
    return x >= box.minX && x <= box.maxX && y >= box.minY && y <= box.maxY;
  }

  function boxOverlaps(box, minX, minY, maxX, maxY) {
    return maxX >= box.minX && minX <= box.maxX && maxY >= box.minY && minY <= box.maxY;
  }

  function polygonSource(value, keys) {
    if (Array.isArray(value)) return value;
    if (value && typeof value === "object") {
      for (var i = 0; i < keys.length; i++) if (Array.isArray(value[keys[i]])) return value[keys[i]];
    }
    return [];
  }

  // Points of a host polygon token list: "ARC" with its angle is skipped,
  // other words alone; {x, y} objects, [x, y] pairs and two numbers in a row
  // are points.
  function polygonPoints(tokens) {
    var points = [];
    for (var i = 0; i < tokens.length; i++) {
      var t = tokens[i];
      if (typeof t === "string") {
        if (t.toUpperCase() === "ARC") i += 1;
        continue;
      }
      if (typeof t === "number") {
        if (i + 1 < tokens.length && typeof tokens[i + 1] === "number") {
          points.push([t, tokens[i + 1]]);
          i += 1;
        }
        continue;
      }
      if (Array.isArray(t)) {
        if (t.length === 2 && typeof t[0] === "number" && typeof t[1] === "number") points.push([t[0], t[1]]);
        continue;
      }
      if (t && typeof t === "object" && typeof t.x === "number" && typeof t.y === "number") points.push([t.x, t.y]);
    }
    return points;
  }

  function outlineSegmentsFromPoints(id, layer, width, points) {
    var segments = [];
    for (var i = 0; i + 1 < points.length; i++) {
      segments.push({ id: id, layer: layer, width: width, x1: points[i][0], y1: points[i][1], x2: points[i + 1][0], y2: points[i + 1][1] });
    }
    if (points.length >= 3) {
      var first = points[0];
      var last = points[points.length - 1];
      if (Math.hypot(last[0] - first[0], last[1] - first[1]) > 0.001) {
        segments.push({ id: id, layer: layer, width: width, x1: last[0], y1: last[1], x2: first[0], y2: first[1] });
      }
    }
    return segments;
  }

  function lineWidthOf(prim) {
    var w = numberOf(callGetter(prim, "getState_LineWidth", "lineWidth", "width", 0.25), 0.25);
    return w === 0 ? 0.25 : w;
  }

  function segmentOf(prim) {
    return {
      id: textOf(callGetter(prim, "getState_PrimitiveId", "primitiveId", "id", "")),
      net: textOf(callGetter(prim, "getState_Net", "net", "", "")),
      layer: textOf(callGetter(prim, "getState_Layer", "layer", "", "TopLayer")),
      width: lineWidthOf(prim),
      x1: numberOf(callGetter(prim, "getState_StartX", "startX", "x1", 0)),
      y1: numberOf(callGetter(prim, "getState_StartY", "startY", "y1", 0)),
      x2: numberOf(callGetter(prim, "getState_EndX", "endX", "x2", 0)),
      y2: numberOf(callGetter(prim, "getState_EndY", "endY", "y2", 0))
    };
  }

  function outlineOf(seg) {
    return { id: seg.id, layer: seg.layer, width: seg.width, x1: seg.x1, y1: seg.y1, x2: seg.x2, y2: seg.y2 };
  }

  function padShapeFromField(record, field) {
    if (!Array.isArray(field) || field.length < 2) return;
    var kind = textOf(field[0]).toUpperCase();
    if (!record.shape) record.shape = kind;
    var w = 0;
    var h = 0;
    if ((kind === "OVAL" || kind === "RECT" || kind === "ELLIPSE" || kind === "OCTAGON") && field.length >= 3) {
      w = numberOf(field[1]);
      h = numberOf(field[2]);
    } else if (kind === "ROUND" || kind === "CIRCLE") {
      w = numberOf(field[1]);
      h = w;
    } else if (kind === "POLYGON") {
      var pts = [];
      if (Array.isArray(field[1])) {
        pts = polygonPoints(field[1]);
      } else {
        for (var i = 1; i + 1 < field.length; i += 2) {
          if (typeof field[i] === "number" && typeof field[i + 1] === "number") pts.push([field[i], field[i + 1]]);
        }
      }
      if (pts.length >= 3) {
        record.polygon = pts;
        var xs = pts.map(function (p) { return p[0]; });
        var ys = pts.map(function (p) { return p[1]; });
        w = Math.max.apply(null, xs) - Math.min.apply(null, xs);
        h = Math.max.apply(null, ys) - Math.min.apply(null, ys);
      }
    }
    if (record.size_x <= 0 && w > 0) record.size_x = w;
    if (record.size_y <= 0 && h > 0) record.size_y = h;
  }

  function holeFromField(field) {
    if (Array.isArray(field) && field.length >= 2) {
      var kind = textOf(field[0]).toUpperCase();
      if (kind === "SLOT" && field.length >= 3) {
        var a = numberOf(field[1]);
        var b = numberOf(field[2]);
        if (a <= 0) return b;
        if (b <= 0) return a;
        return Math.min(a, b);
      }
      return numberOf(field[1]);
    }
    if (typeof field === "number" && field > 0) return field;
    return 0;
  }

  function padRecord(pad, componentRefById) {
    var id = textOf(callGetter(pad, "getState_PrimitiveId", "primitiveId", "id", ""));
    var padField = callGetter(pad, "getState_Pad", "pad", "", null);
    var number = textOf(callGetter(pad, "getState_PadNumber", "padNumber", "number", ""));
    if (!number && (typeof padField === "string" || typeof padField === "number")) number = String(padField);
    var ref = textOf(callGetter(pad, "getState_Designator", "designator", "reference", ""));
    if (!ref) ref = textOf(callGetter(pad, "getState_ComponentDesignator", "componentDesignator", "ref", ""));
    if (!ref) {
      var e = id.lastIndexOf("e");
      if (e > 0 && /^\d+$/.test(id.slice(e + 1))) ref = componentRefById.get(id.slice(0, e)) || "";
    }
    var record = {
      id: id,
      ref: ref,
      pad: number,
      number: number,
      net: textOf(callGetter(pad, "getState_Net", "net", "", "")),
      x: numberOf(callGetter(pad, "getState_X", "x", "", 0)),
      y: numberOf(callGetter(pad, "getState_Y", "y", "", 0)),
      layer: "",
      rotation: numberOf(callGetter(pad, "getState_Rotation", "rotation", "", 0)),
      size_x: numberOf(callGetter(pad, "getState_Width", "width", "size_x", 0)),
      size_y: numberOf(callGetter(pad, "getState_Height", "height", "size_y", 0)),
      hole_diameter: 0
    };
    var shape = textOf(callGetter(pad, "getState_Shape", "shape", "", ""));
    if (shape) record.shape = shape;
    padShapeFromField(record, padField);
    var hole = numberOf(callGetter(pad, "getState_HoleDiameter", "holeDiameter", "drill", 0));
    if (hole <= 0) hole = holeFromField(callGetter(pad, "getState_Hole", "hole", "", null));
    record.hole_diameter = hole;
    var layer = textOf(callGetter(pad, "getState_Layer", "layer", "", "1"));
    if (hole > 0 && ["1", "2", "TopLayer", "BottomLayer"].indexOf(layer) >= 0) layer = "12";
    record.layer = layer;
    if (record.polygon) {
      // keep "shape" before "polygon" in the record
      var polygon = record.polygon;
      delete record.polygon;
      record.polygon = polygon;
    }
    return record;
  }

  function pourRecord(pour) {
    var raw = callGetter(pour, "getState_ComplexPolygon", "complexPolygon", "polygon", null);
    if (!isPresent(raw)) raw = callGetter(pour, "getState_Polygon", "polygon", "points", null);
    var points = polygonPoints(polygonSource(raw, ["polygon", "points", "source", "Source"]));
    var minX, minY, maxX, maxY;
    if (points.length) {
      minX = maxX = points[0][0];
      minY = maxY = points[0][1];
      for (var i = 1; i < points.length; i++) {
        minX = Math.min(minX, points[i][0]);
        maxX = Math.max(maxX, points[i][0]);
        minY = Math.min(minY, points[i][1]);
        maxY = Math.max(maxY, points[i][1]);
      }
    } else {
      minX = numberOf(callGetter(pour, "getState_X", "x", "", 0));
      minY = numberOf(callGetter(pour, "getState_Y", "y", "", 0));
      maxX = minX + numberOf(callGetter(pour, "getState_Width", "width", "", 0));
      maxY = minY + numberOf(callGetter(pour, "getState_Height", "height", "", 0));
    }
    return {
      id: textOf(callGetter(pour, "getState_PrimitiveId", "primitiveId", "id", "")),
      net: textOf(callGetter(pour, "getState_Net", "net", "", "")),
      layer: textOf(callGetter(pour, "getState_Layer", "layer", "", "TopLayer")),
      x: minX,
      y: minY,
      min_x: minX,
      min_y: minY,
      max_x: maxX,
      max_y: maxY,
      width: maxX - minX,
      height: maxY - minY,
      points: points
    };
  }

  var DESIGN_RULE_MODULES = ["pcb_DesignRule", "pcb_Drc", "dmt_Pcb"];
  var DESIGN_RULE_METHODS = ["getDesignRule", "getDesignRules", "getCurrentDesignRule", "getRule", "getRules", "getRuleConfiguration"];

  async function probeDesignRules() {
    for (var m = 0; m < DESIGN_RULE_MODULES.length; m++) {
      var mod = hostModule(DESIGN_RULE_MODULES[m]);
      if (!mod) continue;
      for (var k = 0; k < DESIGN_RULE_METHODS.length; k++) {
        if (typeof mod[DESIGN_RULE_METHODS[k]] !== "function") continue;
        try {
          var rules = await mod[DESIGN_RULE_METHODS[k]]();
          if (rules && typeof rules === "object") return rules;
        } catch (e) {
          // try the next method
        }
      }
    }
    return null;
  }

  async function handleInspectPcb(args) {
    var full = args._full_for_bridge === true;
    var summaryOnly = args.summary_only === true;
    var includeOther = args.include_other_property === true;
    var inHost = hostPresent();
    if (inHost) {
      var refusal = await requirePcbDocument(args);
      if (refusal) return refusal;
    }
    var refFilter = normalizeStringArray(firstPresent(args.references, args.reference, args.ref_filter));
    var netFilter = normalizeStringArray(firstPresent(args.nets, args.net_filter, args.net));
    var layerFilter = normalizeStringArray(firstPresent(args.layers, args.layer)).map(normalizePcbLayer);
    var box = parsePcbBbox(args.bbox, args.units);
    var filtering = !full && (refFilter.length > 0 || netFilter.length > 0 || layerFilter.length > 0 || box !== null);
    var includeRaw = !summaryOnly && (full || args.include_raw_primitives === true || args.include_primitives === true || filtering);
    var includeSch = !summaryOnly && (full || args.include_schematic_components === true);

    var schComponents = [];
    var schValueByRef = new Map();
    var schList = await readAll("sch_PrimitiveComponent", [undefined, true]);
    for (var s = 0; s < schList.length; s++) {
      var sc = schList[s];
      var scRef = textOf(callGetter(sc, "getState_Designator", "designator", "reference", ""));
      var scValue = resolveEasyEdaValueTemplate(
        callGetter(sc, "getState_Name", "value", "name", ""),
        callGetter(sc, "getState_OtherProperty", "otherProperty", "", null),
        sc
      );
      if (scRef && !schValueByRef.has(scRef)) schValueByRef.set(scRef, scValue);
      schComponents.push({
        reference: scRef,
        value: scValue,
        footprint: footprintText(callGetter(sc, "getState_Footprint", "footprintName", "footprint", "")),
        component_type: textOf(callGetter(sc, "getState_ComponentType", "componentType", "", "part")) || "part"
      });
    }

    var components = [];
    var componentRefById = new Map();
    var pcbComponents = await readAll("pcb_PrimitiveComponent", []);
    for (var pc = 0; pc < pcbComponents.length; pc++) {
      var comp = pcbComponents[pc];
      var otherProp = callGetter(comp, "getState_OtherProperty", "otherProperty", "", null);
      var rawValue = callGetter(comp, "getState_Name", "value", "name", "");
      var reference = textOf(callGetter(comp, "getState_Designator", "designator", "reference", ""));
      var value = resolveEasyEdaValueTemplate(rawValue, otherProp, comp);
      if (value.indexOf("={") === 0 && schValueByRef.has(reference)) value = schValueByRef.get(reference);
      var record = {
        id: textOf(callGetter(comp, "getState_PrimitiveId", "primitiveId", "id", "")),
        reference: reference,
        value: value,
        footprint: footprintText(callGetter(comp, "getState_Footprint", "footprint", "footprintName", "")),
        unique_id: textOf(callGetter(comp, "getState_UniqueId", "uniqueId", "unique_id", "")),
        x: numberOf(callGetter(comp, "getState_X", "x", "", 0)),
        y: numberOf(callGetter(comp, "getState_Y", "y", "", 0)),
        rotation: numberOf(callGetter(comp, "getState_Rotation", "rotation", "", 0)),
        layer: textOf(callGetter(comp, "getState_Layer", "layer", "", "TopLayer")) || "TopLayer"
      };
      if (includeOther) {
        record.other_property = isPlainObject(otherProp) ? otherProp : {};
        var rawText = textOf(rawValue).trim();
        if (rawText.indexOf("={") === 0) record.raw_value = rawText;
      }
      if (record.id) componentRefById.set(record.id, reference);
      components.push(record);
    }

    var pads = [];
    var seenPads = new Set();
    var padHost = [];
    var padModule = hostWith("pcb_PrimitivePad", "getAll");
    if (padModule) {
      var layerIds = [1, 2, 12];
      for (var li = 0; li < layerIds.length; li++) {
        try {
          var onLayer = await padModule.getAll(layerIds[li]);
          if (Array.isArray(onLayer)) padHost = padHost.concat(onLayer);
        } catch (err) {
          logDiag("pcb_PrimitivePad.getAll(" + layerIds[li] + ") error: " + errorText(err));
        }
      }
      if (!padHost.length) padHost = await readAll("pcb_PrimitivePad", []);
    }
    for (var pd = 0; pd < padHost.length; pd++) {
      try {
        var padRec = padRecord(padHost[pd], componentRefById);
        if (padRec.id && seenPads.has(padRec.id)) continue;
        if (padRec.id) seenPads.add(padRec.id);
        pads.push(padRec);
      } catch (err) {
        logDiag("pad read error: " + errorText(err));
      }
    }

    var tracks = [];
    var outline = [];
    var hostTracks = await readAll("pcb_PrimitiveTrack", []);
    for (var t = 0; t < hostTracks.length; t++) {
      var seg = segmentOf(hostTracks[t]);
      if (isBoardOutlineLayer(seg.layer)) outline.push(outlineOf(seg));
      else tracks.push(seg);
    }
    var hostLines = await readAll("pcb_PrimitiveLine", []);
    for (var ln = 0; ln < hostLines.length; ln++) {
      var lineLayer = callGetter(hostLines[ln], "getState_Layer", "layer", "", "TopLayer");
      if (isCopperLayer(lineLayer)) tracks.push(segmentOf(hostLines[ln]));
      else if (isBoardOutlineLayer(lineLayer)) outline.push(outlineOf(segmentOf(hostLines[ln])));
    }
    var polylines = await readAll("pcb_PrimitivePolyline", []);
    for (var pl = 0; pl < polylines.length; pl++) {
      var plLayer = callGetter(polylines[pl], "getState_Layer", "layer", "", "");
      if (!isBoardOutlineLayer(plLayer)) continue;
      var plPoints = polygonPoints(
        polygonSource(callGetter(polylines[pl], "getState_Polygon", "polygon", "points", null), ["polygon", "Source", "source", "points"])
      );
      outline = outline.concat(
        outlineSegmentsFromPoints(
          textOf(callGetter(polylines[pl], "getState_PrimitiveId", "primitiveId", "id", "")),
          textOf(plLayer),
          lineWidthOf(polylines[pl]),
          plPoints
        )
      );
    }
    var arcs = await readAll("pcb_PrimitiveArc", []);
    for (var ar = 0; ar < arcs.length; ar++) {
      var arcLayer = callGetter(arcs[ar], "getState_Layer", "layer", "", "");
      if (!isBoardOutlineLayer(arcLayer)) continue;
      var arcSeg = outlineOf(segmentOf(arcs[ar]));
      if (Math.hypot(arcSeg.x2 - arcSeg.x1, arcSeg.y2 - arcSeg.y1) > 0.001) outline.push(arcSeg);
    }
    var regions = await readAll("pcb_PrimitiveRegion", []);
    for (var rg = 0; rg < regions.length; rg++) {
      var rgLayer = callGetter(regions[rg], "getState_Layer", "layer", "", "");
      if (!isBoardOutlineLayer(rgLayer)) continue;
      var rgPoints = polygonPoints(
        polygonSource(callGetter(regions[rg], "getState_Polygon", "polygon", "points", null), ["polygon", "Source", "source", "points"])
      );
      outline = outline.concat(
        outlineSegmentsFromPoints(textOf(callGetter(regions[rg], "getState_PrimitiveId", "primitiveId", "id", "")), textOf(rgLayer), 0.15, rgPoints)
      );
    }

    var vias = [];
    var hostVias = await readAll("pcb_PrimitiveVia", []);
    for (var v = 0; v < hostVias.length; v++) {
      var diameter = numberOf(callGetter(hostVias[v], "getState_Diameter", "diameter", "", 0.6), 0.6);
      var drill = numberOf(callGetter(hostVias[v], "getState_HoleDiameter", "holeDiameter", "", 0.3), 0.3);
      vias.push({
        id: textOf(callGetter(hostVias[v], "getState_PrimitiveId", "primitiveId", "id", "")),
        net: textOf(callGetter(hostVias[v], "getState_Net", "net", "", "")),
        x: numberOf(callGetter(hostVias[v], "getState_X", "x", "", 0)),
        y: numberOf(callGetter(hostVias[v], "getState_Y", "y", "", 0)),
        diameter: diameter === 0 ? 0.6 : diameter,
        drill: drill === 0 ? 0.3 : drill
      });
    }

    var pours = [];
    var hostPours = await readAll("pcb_PrimitivePour", []);
    for (var po = 0; po < hostPours.length; po++) pours.push(pourRecord(hostPours[po]));

    var designRules = inHost ? await probeDesignRules() : null;

    if (filtering) {
      var layerOk = function (layer) {
        return !layerFilter.length || layerFilter.indexOf(normalizePcbLayer(layer)) >= 0;
      };
      var netOk = function (net) {
        return !netFilter.length || netFilter.indexOf(net) >= 0;
      };
      var refOk = function (ref) {
        return !refFilter.length || refFilter.indexOf(ref) >= 0;
      };
      components = components.filter(function (c) {
        return refOk(c.reference) && layerOk(c.layer) && (!box || boxContains(box, c.x, c.y));
      });
      pads = pads.filter(function (p) {
        var multi = p.layer === "12" || p.layer === "MultiLayer";
        return (
          refOk(p.ref) &&
          netOk(p.net) &&
          (multi || layerOk(p.layer)) &&
          (!box || boxOverlaps(box, p.x - p.size_x / 2, p.y - p.size_y / 2, p.x + p.size_x / 2, p.y + p.size_y / 2))
        );
      });
      tracks = tracks.filter(function (s) {
        return (
          netOk(s.net) &&
          layerOk(s.layer) &&
          (!box || boxOverlaps(box, Math.min(s.x1, s.x2), Math.min(s.y1, s.y2), Math.max(s.x1, s.x2), Math.max(s.y1, s.y2)))
        );
      });
      vias = vias.filter(function (vi) {
        return netOk(vi.net) && (!box || boxContains(box, vi.x, vi.y));
      });
      pours = pours.filter(function (p) {
        return netOk(p.net) && layerOk(p.layer) && (!box || boxOverlaps(box, p.min_x, p.min_y, p.max_x, p.max_y));
      });
    }

    var result = {
      ok: true,
      units: "mil",
      active_document: cachedActiveDocument,
      components_count: components.length,
      pads_count: pads.length,
      tracks_count: tracks.length,
      vias_count: vias.length,
      pours_count: pours.length,
      board_outline: outline
    };
    if (designRules) result.board_design_rules = designRules;
    if (!summaryOnly) result.components = components;
    if (includeSch) result.schematic_components = schComponents;
    if (includeRaw) {
      result.pads = pads;
      result.tracks = tracks;
      result.vias = vias;
      result.pours = pours;
    }
    return result;
  }

  // ---- design rule check and manufacturing export --------------------------------
  var VIOLATION_KEYS = ["primitiveId1", "errorObjId1", "code", "ruleName"];

  function firstArrayMember(obj, names) {
    for (var i = 0; i < names.length; i++) if (Array.isArray(obj[names[i]])) return obj[names[i]];
    return null;
  }

  // Flattens the host's check answer: groups hold lists, summaries hold a
  // count, everything else is a violation. Groups deeper than 64 levels are
  // taken as violations themselves.
  function flattenViolations(list, out, stats, depth) {
    var level = depth || 0;
    for (var i = 0; i < list.length; i++) {
      var item = list[i];
      if (item === null || item === undefined) continue;
      if (isPlainObject(item)) {
        var group = level < 64 ? firstArrayMember(item, ["list", "items", "errors", "violations"]) : null;
        if (group) {
          stats.categories += 1;
          flattenViolations(group, out, stats, level + 1);
          continue;
        }
        var isSummary =
          "count" in item &&
          VIOLATION_KEYS.every(function (k) {
            return !(k in item);
          });
        if (isSummary) {
          stats.categories += 1;
          if (Number(item.count) > 0) out.push(item);
          continue;
        }
      }
      out.push(item);
    }
  }

  function firstText(obj, names) {
    for (var i = 0; i < names.length; i++) if (isPresent(obj[names[i]])) return String(obj[names[i]]);
    return "";
  }

  function violationRecord(v, verbose) {
    var explanation = isPlainObject(v.explanation) ? v.explanation : null;
    var explanationMsg = explanation ? firstText(explanation, ["msg", "str", "brief"]) : "";
    var point = isPlainObject(v.point) ? v.point : null;
    var record = {
      code: firstText(v, ["code", "errCode", "errorCode"]),
      errorType: firstText(v, ["errorType", "type", "category"]),
      ruleName: firstText(v, ["ruleName", "rule"]),
      net1: firstText(v, ["net1", "net"]),
      net2: firstText(v, ["net2"]),
      layer: isPresent(v.layer) ? String(v.layer) : ""
    };
    if (isPresent(v.x)) record.x = numberOf(v.x, 0);
    else if (point) record.x = numberOf(point.x, 0);
    if (isPresent(v.y)) record.y = numberOf(v.y, 0);
    else if (point) record.y = numberOf(point.y, 0);
    record.obj1Type = firstText(v, ["obj1Type", "item1Type"]);
    record.obj2Type = firstText(v, ["obj2Type", "item2Type"]);
    record.primitiveId1 = firstText(v, ["primitiveId1", "id1", "errorObjId1"]);
    record.primitiveId2 = firstText(v, ["primitiveId2", "id2", "errorObjId2"]);
    record.errorObjId1 = firstText(v, ["errorObjId1", "primitiveId1"]);
    record.errorObjId2 = firstText(v, ["errorObjId2", "primitiveId2"]);
    record.msg = explanationMsg || firstText(v, ["msg", "message"]);
    if (verbose) {
      if ("explanation" in v) record.explanation = v.explanation;
      record.raw = v;
    } else if (explanationMsg) {
      record.explanation = { msg: explanationMsg };
    }
    return record;
  }

  function countInto(map, key) {
    map[key] = (map[key] || 0) + 1;
  }

  async function handleRunDrc(args) {
    var target = isPresent(args.target) && String(args.target) !== "" ? String(args.target) : "pcb";
    var full = args._full_for_bridge === true;
    var verbose = args.include_verbose_error === true;
    var pageArg = textOf(firstPresent(args.page_uuid, args.sheet, args.page)).trim();
    var inHost = hostPresent();
    if (target === "schematic") {
      await ensureDocumentOpen("schematic", pageArg, null);
    } else if (inHost) {
      var refusal = await requirePcbDocument(args);
      if (refusal) return refusal;
    }

    var schCheck = hostWith("sch_Drc", "check");
    var pcbCheck = hostWith("pcb_Drc", "check");
    var answer;
    var checked = false;
    if (target === "schematic" && schCheck) {
      answer = await schCheck.check(false, false, true);
      checked = true;
    } else if (pcbCheck) {
      answer = await pcbCheck.check(false, false, true);
      checked = true;
    }

    var raw = [];
    var stats = { categories: 0 };
    var passed = true;
    if (checked && typeof answer === "boolean") {
      passed = answer;
    } else if (Array.isArray(answer)) {
      flattenViolations(answer, raw, stats);
      passed = raw.length === 0;
    } else if (answer && typeof answer === "object") {
      raw = (firstArrayMember(answer, ["violations", "errors", "list"]) || []).slice();
      passed = raw.length === 0;
    }

    var records = [];
    for (var i = 0; i < raw.length; i++) if (isPlainObject(raw[i])) records.push(violationRecord(raw[i], verbose));
    var byType = {};
    var byRule = {};
    var byNet = {};
    for (i = 0; i < records.length; i++) {
      var r = records[i];
      countInto(byType, r.errorType || "Unknown");
      countInto(byRule, r.ruleName || "Unknown");
      if (r.net1) countInto(byNet, r.net1);
      if (r.net2 && r.net2 !== r.net1) countInto(byNet, r.net2);
    }

    var netFilter = normalizeStringArray(firstPresent(args.nets, args.net_filter, args.net));
    var typeFilter = normalizeStringArray(firstPresent(args.error_types, args.error_type)).map(function (t) {
      return t.toLowerCase();
    });
    var filtered = records.filter(function (rec) {
      if (netFilter.length && netFilter.indexOf(rec.net1) < 0 && netFilter.indexOf(rec.net2) < 0) return false;
      if (typeFilter.length) {
        var type = rec.errorType.toLowerCase();
        var rule = rec.ruleName.toLowerCase();
        return typeFilter.some(function (t) {
          return type.indexOf(t) >= 0 || rule.indexOf(t) >= 0;
        });
      }
      return true;
    });
    var maxArg = Number(args.max_violations);
    var cap = typeof args.max_violations === "number" && maxArg > 0 ? Math.floor(maxArg) || 1 : verbose ? 1000 : 200;

    var result = {
      ok: true,
      target: target,
      passed: passed,
      native_passed: passed,
      raw_categories: stats.categories,
      violation_count: records.length,
      filtered_violation_count: filtered.length,
      violation_summary: { by_error_type: byType, by_rule_name: byRule, by_net: byNet },
      violations: []
    };
    if (args.summary_only === true && !full) {
      result.violations_omitted = true;
    } else if (filtered.length > cap) {
      result.violations = filtered.slice(0, cap);
      result.violations_truncated = true;
    } else {
      result.violations = filtered;
    }

    if (target === "schematic") {
      var sch = await handleInspectSchematic({ _full_for_bridge: true, include_pins: true, include_wires: true, page_uuid: pageArg || undefined });
      result.project = isPlainObject(sch.project) ? sch.project : {};
      result.document = isPlainObject(sch.document) ? sch.document : {};
      result.components = sch.components || [];
      result.wires = sch.wires || [];
    } else if (target === "pcb") {
      var board = await handleInspectPcb({ _full_for_bridge: true, pcb_uuid: args.pcb_uuid });
      result.units = board.units || "mil";
      result.pads = board.pads || [];
      result.tracks = board.tracks || [];
      result.vias = board.vias || [];
      result.pours = board.pours || [];
      result.components = board.components || [];
      result.schematic_components = board.schematic_components || [];
    }
    return result;
  }

  var BASE64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

  function base64Of(bytes) {
    var out = "";
    for (var i = 0; i < bytes.length; i += 3) {
      var b0 = bytes[i];
      var b1 = i + 1 < bytes.length ? bytes[i + 1] : 0;
      var b2 = i + 2 < bytes.length ? bytes[i + 2] : 0;
      out += BASE64_ALPHABET.charAt(b0 >> 2) + BASE64_ALPHABET.charAt(((b0 & 3) << 4) | (b1 >> 4));
      out += i + 1 < bytes.length ? BASE64_ALPHABET.charAt(((b1 & 15) << 2) | (b2 >> 6)) : "=";
      out += i + 2 < bytes.length ? BASE64_ALPHABET.charAt(b2 & 63) : "=";
    }
    return out;
  }

  // UTF-8 bytes to text; each maximal malformed part becomes one U+FFFD, as
  // in the WHATWG decoder.
  function utf8Decode(bytes) {
    var out = [];
    var i = 0;
    while (i < bytes.length) {
      var b = bytes[i];
      var need = b < 0x80 ? 0 : b >= 0xc2 && b < 0xe0 ? 1 : b >= 0xe0 && b < 0xf0 ? 2 : b >= 0xf0 && b < 0xf5 ? 3 : -1;
      if (need < 0) {
        out.push(0xfffd);
        i += 1;
        continue;
      }
      var cp = need === 0 ? b : need === 1 ? b & 31 : need === 2 ? b & 15 : b & 7;
      var lower = b === 0xe0 ? 0xa0 : b === 0xf0 ? 0x90 : 0x80;
      var upper = b === 0xed ? 0x9f : b === 0xf4 ? 0x8f : 0xbf;
      var k = 1;
      for (; k <= need; k++) {
        var c = bytes[i + k];
        if (c === undefined || c < lower || c > upper) break;
        cp = (cp << 6) | (c & 63);
        lower = 0x80;
        upper = 0xbf;
      }
      if (k <= need) {
        out.push(0xfffd);
        i += k;
        continue;
      }
      out.push(cp);
      i += need + 1;
    }
    var text = "";
    for (var j = 0; j < out.length; j += 4096) text += String.fromCodePoint.apply(null, out.slice(j, j + 4096));
    return text;
  }

  // The bytes of a file-like answer (Blob, File, ArrayBuffer, typed array),
  // or null for anything else.
  async function bytesOf(value) {
    if (!value || typeof value !== "object") return null;
    var tag = Object.prototype.toString.call(value);
    if (tag === "[object ArrayBuffer]") return Array.prototype.slice.call(new Uint8Array(value));
    if (ArrayBuffer.isView(value)) return Array.prototype.slice.call(new Uint8Array(value.buffer, value.byteOffset, value.byteLength));
    if (typeof value.arrayBuffer === "function") return Array.prototype.slice.call(new Uint8Array(await value.arrayBuffer()));
    return null;
  }

  var EXPORT_OUTPUTS = [
    ["getGerberFile", "gerber_data", true],
    ["getBomFile", "bom_csv", false],
    ["getCplFile", "cpl_csv", false],
    ["getDsnFile", "dsn_content", false]
  ];

  async function handleExportJlcpcb(args) {
    if (hostPresent()) {
      var refusal = await requirePcbDocument(args);
      if (refusal) return refusal;
    }
    var manufacture = hostModule("pcb_ManufactureData");
    if (!manufacture) {
      return { ok: false, error: "EasyEDA Pro manufacture-data API is not available", live_manufacture_api: false };
    }
    var result = { ok: true, live_manufacture_api: true };
    var missing = [];
    for (var i = 0; i < EXPORT_OUTPUTS.length; i++) {
      var method = EXPORT_OUTPUTS[i][0];
      var member = EXPORT_OUTPUTS[i][1];
      var binary = EXPORT_OUTPUTS[i][2];
      if (typeof manufacture[method] !== "function") {
        missing.push(member);
        continue;
      }
      var answer = await manufacture[method]();
      if (typeof answer === "string") {
        if (answer) result[member] = answer;
        else missing.push(member);
        continue;
      }
      var bytes = await bytesOf(answer);
      if (bytes && bytes.length) {
        if (binary) result[member + "_base64"] = base64Of(bytes);
        else result[member] = utf8Decode(bytes);
      } else if (answer && typeof answer === "object" && typeof answer.text === "function" && !binary) {
        var text = await answer.text();
        if (text) result[member] = String(text);
        else missing.push(member);
      } else {
        missing.push(member);
      }
    }
    result.missing_outputs = missing;
    return result;
  }

  // ---- PCB editing and copper pours --------------------------------------------------
  // Default pads of a drawn footprint by its name: [number, offset x, offset
  // y, size x, size y], all in millimetres.
  function defaultPads(footprint) {
    var name = String(footprint || "R_0603").toUpperCase();
    if (name.indexOf("SOT-23") >= 0) {
      return [["1", -0.95, 1.1, 0.6, 0.7], ["2", 0.95, 1.1, 0.6, 0.7], ["3", 0.0, -1.1, 0.6, 0.7]];
    }
    if (name.indexOf("SOIC-8") >= 0 || name.indexOf("SOP-8") >= 0) {
      var pads = [];
      for (var i = 0; i < 4; i++) pads.push([String(i + 1), -2.7, -1.905 + i * 1.27, 1.5, 0.6]);
      for (i = 0; i < 4; i++) pads.push([String(i + 5), 2.7, 1.905 - i * 1.27, 1.5, 0.6]);
      return pads;
    }
    if (name.indexOf("0805") >= 0) return [["1", -1.0, 0.0, 1.0, 1.3], ["2", 1.0, 0.0, 1.0, 1.3]];
    return [["1", -0.8, 0.0, 0.8, 0.9], ["2", 0.8, 0.0, 0.8, 0.9]];
  }

  function extractCreatedPrimitiveId(obj) {
    if (typeof obj === "string") return obj;
    if (obj && typeof obj === "object") return textOf(callGetter(obj, "getState_PrimitiveId", "primitiveId", "id", ""));
    return "";
  }

  // Ids of a list of objects or ids ("id", else "primitive_id"), empty ones dropped.
  function idList(raw) {
    var out = [];
    var list = Array.isArray(raw) ? raw : [];
    for (var i = 0; i < list.length; i++) {
      var item = list[i];
      var id = isPlainObject(item) ? textOf(firstPresent(item.id, item.primitive_id)) : textOf(item);
      if (id) out.push(id);
    }
    return out;
  }

  function childOfComponent(id, componentIds) {
    var e = id.lastIndexOf("e");
    return e > 0 && /^\d+$/.test(id.slice(e + 1)) && componentIds.has(id.slice(0, e));
  }

  // Non-copper line (outline, silkscreen) in the host catalog's one form.
  async function createPlainLine(layerNumber, x1, y1, x2, y2, width) {
    var lines = hostWith("pcb_PrimitiveLine", "create");
    if (!lines) return "";
    try {
      return extractCreatedPrimitiveId(await lines.create("", layerNumber, x1, y1, x2, y2, width, false));
    } catch (err) {
      logDiag("pcb_PrimitiveLine.create error: " + errorText(err));
      return "";
    }
  }

  // A copper segment as a track primitive, else (or when the host put the
  // track on another layer) as a copper line. Answers the new id or "".
  async function createCopperSegment(seg) {
    var tracks = hostWith("pcb_PrimitiveTrack", "create");
    var lines = hostWith("pcb_PrimitiveLine", "create");
    var hasLines = hostModule("pcb_PrimitiveLine") !== null;
    if (tracks) {
      try {
        var created = await tracks.create(seg.net, hasLines ? seg.layerId : seg.layerName, seg.x1, seg.y1, seg.x2, seg.y2, seg.width);
        var id = extractCreatedPrimitiveId(created);
        if (created && hasLines) {
          var reported = callGetter(created, "getState_Layer", "layer", "", null);
          if (isPresent(reported) && isCopperLayer(reported) && resolveEasyEdaCopperLayerId(reported) !== seg.layerId) {
            var trackModule = hostWith("pcb_PrimitiveTrack", "delete");
            if (trackModule && id) await trackModule.delete([id]);
            created = null;
          }
        }
        if (created) return id;
      } catch (err) {
        logDiag("pcb_PrimitiveTrack.create error: " + errorText(err));
      }
    }
    if (lines) {
      try {
        return extractCreatedPrimitiveId(await lines.create(seg.net, seg.layerId, seg.x1, seg.y1, seg.x2, seg.y2, seg.width, false));
      } catch (err) {
        logDiag("pcb_PrimitiveLine.create error: " + errorText(err));
      }
    }
    return "";
  }

  async function deleteFrom(moduleName, ids) {
    var mod = hostWith(moduleName, "delete");
    if (!mod || !ids.length) return false;
    try {
      return (await mod.delete(ids)) !== false;
    } catch (err) {
      return false;
    }
  }

  // Track and line primitives as segment records, each with its module.
  async function readCopperSegments() {
    var out = [];
    var seen = new Set();
    var modules = ["pcb_PrimitiveTrack", "pcb_PrimitiveLine"];
    for (var m = 0; m < modules.length; m++) {
      var list = await readAll(modules[m], []);
      for (var i = 0; i < list.length; i++) {
        var seg = segmentOf(list[i]);
        if (!seg.id || seen.has(seg.id)) continue;
        seen.add(seg.id);
        seg.module = modules[m];
        seg.host = list[i];
        out.push(seg);
      }
    }
    return out;
  }

  function segmentRequest(net, layer, x1, y1, x2, y2, width) {
    return {
      net: textOf(net),
      layerId: resolveEasyEdaCopperLayerId(layer),
      layerName: normalizePcbLayer(layer),
      x1: x1,
      y1: y1,
      x2: x2,
      y2: y2,
      width: width
    };
  }

  function pointsOfRequest(raw, units) {
    var points = [];
    if (!Array.isArray(raw)) return points;
    if (raw.length && typeof raw[0] !== "object") {
      for (var i = 0; i + 1 < raw.length; i += 2) points.push([toCanvasUnits(raw[i], units), toCanvasUnits(raw[i + 1], units)]);
      return points;
    }
    for (var j = 0; j < raw.length; j++) {
      var p = raw[j];
      if (Array.isArray(p)) points.push([toCanvasUnits(p[0], units), toCanvasUnits(p[1], units)]);
      else if (isPlainObject(p)) points.push([coordToMil(p, "x", "x_mm", units, 0), coordToMil(p, "y", "y_mm", units, 0)]);
      else points.push([0, 0]);
    }
    return points;
  }

  async function handleEditPcb(args) {
    var units = args.units;
    var inHost = hostPresent();
    if (inHost) {
      var refusal = await requirePcbDocument(args);
      if (refusal) return refusal;
    }
    var state = {
      placements: 0,
      footprints: 0,
      createdPads: 0,
      modifiedPads: 0,
      deleted: 0,
      skippedChildren: [],
      addedZones: 0,
      pourErrors: [],
      modifiedTracks: 0,
      modifiedTrackIds: [],
      modifiedComponents: 0,
      addedTracks: 0,
      addedVias: 0,
      createdPourIds: [],
      createdTrackIds: [],
      createdViaIds: [],
      splitTrackIds: [],
      rubberBanded: [],
      errors: []
    };

    // Board outline.
    var outline = args.board_outline;
    if (outline && typeof outline === "object") {
      var outlineWidth = toCanvasUnits(0.15, units);
      var segs = [];
      var segList = Array.isArray(outline) ? outline : Array.isArray(outline.lines) && outline.lines.length ? outline.lines : null;
      if (segList) {
        for (var s = 0; s < segList.length; s++) {
          var sg = segList[s] || {};
          segs.push([coordToMil(sg, "x1", "x1_mm", units, 0), coordToMil(sg, "y1", "y1_mm", units, 0), coordToMil(sg, "x2", "x2_mm", units, 0), coordToMil(sg, "y2", "y2_mm", units, 0)]);
        }
      } else {
        var ox = coordToMil(outline, "x", "x_mm", units, 0);
        var oy = coordToMil(outline, "y", "y_mm", units, 0);
        var ow = coordToMil(outline, "width", "width_mm", units, 50);
        var oh = coordToMil(outline, "height", "height_mm", units, 40);
        segs = [[ox, oy, ox + ow, oy], [ox + ow, oy, ox + ow, oy + oh], [ox + ow, oy + oh, ox, oy + oh], [ox, oy + oh, ox, oy]];
      }
      for (s = 0; s < segs.length; s++) await createPlainLine(11, segs[s][0], segs[s][1], segs[s][2], segs[s][3], outlineWidth);
    }

    await applyPlacements(args, units, state);
    await applyComponentUpdates(args, units, state);

    // Pads.
    var padRequests = Array.isArray(args.modify_pads) ? args.modify_pads : [];
    var padModify = hostWith("pcb_PrimitivePad", "modify");
    for (var pr = 0; pr < padRequests.length; pr++) {
      var preq = padRequests[pr];
      if (!isPlainObject(preq)) continue;
      var padId = textOf(firstPresent(preq.id, preq.pad_id));
      var props = {};
      if (isPresent(preq.net)) props.net = preq.net;
      var padNumber = firstPresent(preq.pad_number, preq.number);
      if (isPresent(padNumber)) props.padNumber = padNumber;
      if (isPresent(preq.x) || isPresent(preq.x_mm)) props.x = coordToMil(preq, "x", "x_mm", units, 0);
      if (isPresent(preq.y) || isPresent(preq.y_mm)) props.y = coordToMil(preq, "y", "y_mm", units, 0);
      if (isPresent(preq.layer)) props.layer = normalizePcbLayer(preq.layer);
      if (padId && padModify) {
        try {
          await padModify.modify(padId, props);
        } catch (err) {
          logDiag("pcb_PrimitivePad.modify(" + padId + ") error: " + errorText(err));
        }
      }
      state.modifiedPads += 1;
    }

    // Deletion; a footprint's own primitives are refused.
    var toDelete = idList(args.delete_primitives).concat(idList(args.delete_ids));
    if (toDelete.length) {
      var componentIds = new Set();
      var comps = await readAll("pcb_PrimitiveComponent", []);
      for (var ci = 0; ci < comps.length; ci++) {
        var cid = textOf(callGetter(comps[ci], "getState_PrimitiveId", "primitiveId", "id", ""));
        if (cid) componentIds.add(cid);
      }
      var deletable = [];
      for (var di = 0; di < toDelete.length; di++) {
        if (childOfComponent(toDelete[di], componentIds)) state.skippedChildren.push(toDelete[di]);
        else deletable.push(toDelete[di]);
      }
      var kinds = ["pcb_PrimitiveTrack", "pcb_PrimitiveLine", "pcb_PrimitiveVia", "pcb_PrimitiveComponent", "pcb_PrimitivePad", "pcb_PrimitivePour"];
      if (deletable.length) {
        for (var kd = 0; kd < kinds.length; kd++) await deleteFrom(kinds[kd], deletable);
      }
      state.deleted += deletable.length;
    }

    await applyTracks(args, units, state);
    await applyTrackModifications(args, units, state);
    await applyVias(args, units, state);
    await processZonesAndRebuildPours(args, units, state);

    var zoom = hostWith("dmt_EditorControl", "zoomToAllPrimitives");
    if (zoom) {
      try {
        await zoom.zoomToAllPrimitives();
      } catch (err) {
        // the view is not essential
      }
    }
    var title = await resolveActiveDocumentTitle();
    return {
      ok: true,
      active_document: title,
      updated_placements: state.placements,
      moved_components: state.placements,
      created_footprints: state.footprints,
      placed_components: state.footprints,
      created_pads: state.createdPads,
      modified_pads: state.modifiedPads,
      deleted_primitives: state.deleted,
      skipped_child_primitives: state.skippedChildren,
      added_zones: state.addedZones,
      pour_errors: state.pourErrors,
      modified_tracks: state.modifiedTracks,
      modified_track_ids: state.modifiedTrackIds,
      modified_components: state.modifiedComponents,
      added_tracks: state.addedTracks,
      added_vias: state.addedVias,
      created_pour_ids: state.createdPourIds,
      created_track_ids: state.createdTrackIds,
      created_via_ids: state.createdViaIds,
      split_existing_track_ids: state.splitTrackIds,
      committed_ids: state.createdTrackIds.concat(state.createdViaIds, state.createdPourIds, state.modifiedTrackIds),
      rebuild_pours_requested: args.rebuild_pours === true || state.addedZones > 0,
      rubber_banded_tracks: state.rubberBanded,
      rubber_banded_tracks_count: state.rubberBanded.length,
      errors: state.errors
    };
  }

  async function applyPlacements(args, units, state) {
    var requests = Array.isArray(args.placements) && args.placements.length ? args.placements.slice() : Array.isArray(args.move_components) ? args.move_components.slice() : [];
    if (Array.isArray(args.place_components)) requests = requests.concat(args.place_components);
    if (Array.isArray(args.footprints)) requests = requests.concat(args.footprints);
    if (!requests.length) return;
    var componentModule = hostModule("pcb_PrimitiveComponent");
    var byDesignator = new Map();
    var existing = await readAll("pcb_PrimitiveComponent", []);
    for (var e = 0; e < existing.length; e++) {
      var d = textOf(callGetter(existing[e], "getState_Designator", "designator", "reference", ""));
      if (d && !byDesignator.has(d)) byDesignator.set(d, existing[e]);
    }
    var canModify = componentModule && typeof componentModule.modify === "function";
    var canCreate = componentModule && typeof componentModule.create === "function";
    for (var r = 0; r < requests.length; r++) {
      var req = requests[r];
      if (!isPlainObject(req)) continue;
      var reference = textOf(firstPresent(req.reference, req.ref, req.designator));
      var x = coordToMil(req, "x", "x_mm", units, 0);
      var y = coordToMil(req, "y", "y_mm", units, 0);
      var rawX = numberOf(isPresent(req.x_mm) ? req.x_mm : req.x, 0);
      var rawY = numberOf(isPresent(req.y_mm) ? req.y_mm : req.y, 0);
      var rotation = numberOf(firstPresent(req.rotation_deg, req.rotation), 0);
      var layerName = normalizePcbLayer(req.layer || "TopLayer");
      var found = reference ? byDesignator.get(reference) : undefined;
      var hasDevice = (Array.isArray(req.pads) && req.pads.length) || req.footprint || req.device_uuid || req.uuid || req.lcsc;
      if (found || (canModify && !hasDevice)) {
        await movePlacement(args, req, found, reference, x, y, rotation, layerName, state);
        state.placements += 1;
        continue;
      }
      if ((req.device_uuid || req.uuid || req.lcsc || req.query) && canCreate) {
        var device = await resolveDeviceArg(req);
        var created = await componentModule.create(device, resolveEasyEdaCopperLayerId(layerName), x, y, rotation, req.mirror === true);
        var newId = extractCreatedPrimitiveId(created);
        if (newId && canModify) {
          var props = { designator: reference, x: x, y: y, rotation: rotation, layer: resolveEasyEdaCopperLayerId(layerName) };
          var uid = firstPresent(req.unique_id, req.uniqueId);
          if (isPresent(uid)) props.uniqueId = uid;
          var name = firstPresent(req.value, req.name);
          if (isPresent(name)) props.name = name;
          try {
            await componentModule.modify(newId, props);
          } catch (err) {
            logDiag("pcb_PrimitiveComponent.modify(" + newId + ") error: " + errorText(err));
          }
        }
        state.footprints += 1;
        state.placements += 1;
        continue;
      }
      await drawFootprint(req, units, reference, x, y, rawX, rawY, rotation, layerName, state);
      state.footprints += 1;
      state.placements += 1;
    }
  }

  async function movePlacement(args, req, found, reference, x, y, rotation, layerName, state) {
    var componentModule = hostModule("pcb_PrimitiveComponent");
    var target = found
      ? textOf(callGetter(found, "getState_PrimitiveId", "primitiveId", "id", ""))
      : textOf(firstNonEmpty(req.id, req.primitive_id, reference));
    var oldX = found ? numberOf(callGetter(found, "getState_X", "x", "", x)) : x;
    var oldY = found ? numberOf(callGetter(found, "getState_Y", "y", "", y)) : y;
    var preserve = args.preserve_connections === true || req.preserve_connections === true;
    var oldPads = [];
    if (preserve) {
      var pads = await readAll("pcb_PrimitivePad", []);
      for (var p = 0; p < pads.length; p++) {
        var padRef = textOf(callGetter(pads[p], "getState_ComponentDesignator", "designator", "reference", ""));
        if (padRef !== reference) continue;
        oldPads.push([numberOf(callGetter(pads[p], "getState_X", "x", "", 0)), numberOf(callGetter(pads[p], "getState_Y", "y", "", 0))]);
      }
    }
    if (componentModule && typeof componentModule.modify === "function") {
      await componentModule.modify(target, { x: x, y: y, rotation: rotation, layer: resolveEasyEdaCopperLayerId(layerName) });
    } else if (found) {
      if (typeof found.setState_X === "function") found.setState_X(x);
      if (typeof found.setState_Y === "function") found.setState_Y(y);
    }
    var dx = x - oldX;
    var dy = y - oldY;
    if (!preserve || (Math.abs(dx) <= 0.001 && Math.abs(dy) <= 0.001)) return;
    var anchors = oldPads.length ? oldPads : [[oldX, oldY]];
    var near = function (px, py) {
      for (var a = 0; a < anchors.length; a++) if (Math.hypot(px - anchors[a][0], py - anchors[a][1]) <= 15.0) return true;
      return false;
    };
    var tracks = await readAll("pcb_PrimitiveTrack", []);
    var moduleName = "pcb_PrimitiveTrack";
    if (!tracks.length) {
      tracks = await readAll("pcb_PrimitiveLine", []);
      moduleName = "pcb_PrimitiveLine";
    }
    for (var t = 0; t < tracks.length; t++) {
      var seg = segmentOf(tracks[t]);
      if (!isCopperLayer(callGetter(tracks[t], "getState_Layer", "layer", "", "TopLayer"))) continue;
      var startMoves = near(seg.x1, seg.y1);
      var endMoves = near(seg.x2, seg.y2);
      if (!startMoves && !endMoves) continue;
      var width = numberOf(callGetter(tracks[t], "getState_LineWidth", "lineWidth", "width", 10), 10) || 10;
      var moved = segmentRequest(seg.net, seg.layer, seg.x1 + (startMoves ? dx : 0), seg.y1 + (startMoves ? dy : 0), seg.x2 + (endMoves ? dx : 0), seg.y2 + (endMoves ? dy : 0), width);
      await replaceSegment(seg.id, moduleName, moved, state, function () {
        state.rubberBanded.push({ id: seg.id, net: seg.net, reference: reference, x1: moved.x1, y1: moved.y1, x2: moved.x2, y2: moved.y2 });
      });
    }
  }

  // Creates the replacement first and deletes the old segment only once that
  // worked; a failed replacement keeps the old one and is reported.
  async function replaceSegment(oldId, moduleName, seg, state, onDone) {
    var newId = "";
    var failure = "";
    try {
      newId = await createCopperSegment(seg);
    } catch (err) {
      failure = errorText(err);
    }
    if (!newId) {
      state.errors.push({ id: oldId, error: failure || "the replacement segment could not be created; the original is kept" });
      return "";
    }
    await deleteFrom(moduleName, [oldId]);
    if (onDone) onDone(newId);
    return newId;
  }

  async function drawFootprint(req, units, reference, x, y, rawX, rawY, rotation, layerName, state) {
    var mm = isMmUnits(units);
    // Offsets and sizes of the pad table and of the body are millimetres; the
    // position is the request's.
    var at = function (rawPos, pos, offsetMm) {
      return mm ? toCanvasUnits(rawPos + offsetMm, "mm") : roundTo(pos + toCanvasUnits(offsetMm, "mm"), 3);
    };
    var padRows = [];
    if (Array.isArray(req.pads) && req.pads.length) {
      for (var i = 0; i < req.pads.length; i++) {
        var pd = req.pads[i] || {};
        padRows.push([
          textOf(pd.number) || "1",
          numberOf(firstPresent(pd.rel_x, pd.dx), 0),
          numberOf(firstPresent(pd.rel_y, pd.dy), 0),
          numberOf(pd.size_x, 0) || 0.8,
          numberOf(pd.size_y, 0) || 0.8,
          textOf(pd.net)
        ]);
      }
    } else {
      var table = defaultPads(req.footprint);
      for (var j = 0; j < table.length; j++) padRows.push(table[j].concat([""]));
    }
    var minX = -1.2;
    var maxX = 1.2;
    var minY = -0.8;
    var maxY = 0.8;
    var padModule = hostWith("pcb_PrimitivePad", "create");
    for (var k = 0; k < padRows.length; k++) {
      var row = padRows[k];
      minX = Math.min(minX, row[1] - row[3] / 2 - 0.25);
      maxX = Math.max(maxX, row[1] + row[3] / 2 + 0.25);
      minY = Math.min(minY, row[2] - row[4] / 2 - 0.25);
      maxY = Math.max(maxY, row[2] + row[4] / 2 + 0.25);
      var px = at(rawX, x, row[1]);
      var py = at(rawY, y, row[2]);
      var w = toCanvasUnits(row[3], "mm");
      var h = toCanvasUnits(row[4], "mm");
      if (padModule) {
        try {
          await padModule.create(layerName, row[0], px, py, rotation, w, h, row[5]);
          state.createdPads += 1;
        } catch (err) {
          logDiag("pcb_PrimitivePad.create error: " + errorText(err));
        }
      } else {
        var padTrack = segmentRequest(row[5], layerName, px - w * 0.25, py, px + w * 0.25, py, h);
        var tracks = hostWith("pcb_PrimitiveTrack", "create");
        if (tracks) await tracks.create(padTrack.net, padTrack.layerName, padTrack.x1, padTrack.y1, padTrack.x2, padTrack.y2, padTrack.width);
      }
    }
    var silk = layerName === "BottomLayer" ? 4 : 3;
    var silkWidth = toCanvasUnits(0.12, "mm");
    var x1 = at(rawX, x, minX);
    var x2 = at(rawX, x, maxX);
    var y1 = at(rawY, y, minY);
    var y2 = at(rawY, y, maxY);
    await createPlainLine(silk, x1, y1, x2, y1, silkWidth);
    await createPlainLine(silk, x2, y1, x2, y2, silkWidth);
    await createPlainLine(silk, x2, y2, x1, y2, silkWidth);
    await createPlainLine(silk, x1, y2, x1, y1, silkWidth);
    var text = hostWith("pcb_PrimitiveString", "create");
    if (reference && text) {
      try {
        await text.create("TopSilkLayer", at(rawX, x, 0), at(rawY, y, minY - 1.0), reference);
      } catch (err) {
        // the reference text is decoration
      }
    }
  }

  async function applyComponentUpdates(args, units, state) {
    var requests = Array.isArray(args.modify_components) ? args.modify_components : [];
    var resolveTemplates = args.resolve_value_templates === true;
    if (!requests.length && !resolveTemplates) return;
    var componentModule = hostWith("pcb_PrimitiveComponent", "modify");
    var schValue = new Map();
    var schList = await readAll("sch_PrimitiveComponent", [undefined, true]);
    for (var s = 0; s < schList.length; s++) {
      var sref = textOf(callGetter(schList[s], "getState_Designator", "designator", "reference", ""));
      if (sref && !schValue.has(sref)) {
        schValue.set(sref, resolveEasyEdaValueTemplate(callGetter(schList[s], "getState_Name", "value", "name", ""), callGetter(schList[s], "getState_OtherProperty", "otherProperty", "", null), schList[s]));
      }
    }
    var board = await readAll("pcb_PrimitiveComponent", []);
    var byId = new Map();
    var byRef = new Map();
    var updates = [];
    for (var b = 0; b < board.length; b++) {
      var c = board[b];
      var id = textOf(callGetter(c, "getState_PrimitiveId", "primitiveId", "id", ""));
      var ref = textOf(callGetter(c, "getState_Designator", "designator", "reference", ""));
      if (id) byId.set(id, c);
      if (ref && !byRef.has(ref)) byRef.set(ref, c);
      if (resolveTemplates) {
        var rawName = textOf(callGetter(c, "getState_Name", "name", "value", ""));
        if (rawName.indexOf("={") === 0) {
          var resolved = resolveEasyEdaValueTemplate(rawName, callGetter(c, "getState_OtherProperty", "otherProperty", "", null), c);
          if (resolved.indexOf("={") === 0 && schValue.has(ref)) resolved = schValue.get(ref);
          if (resolved && resolved.indexOf("={") !== 0) updates.push({ id: id, value: resolved });
        }
      }
    }
    updates = updates.concat(requests.filter(isPlainObject));
    for (var u = 0; u < updates.length; u++) {
      var req = updates[u];
      var comp = isPresent(req.id) ? byId.get(String(req.id)) : isPresent(req.reference) ? byRef.get(String(req.reference)) : undefined;
      if (!comp) continue;
      var compId = textOf(callGetter(comp, "getState_PrimitiveId", "primitiveId", "id", ""));
      var patch = {};
      var value = firstPresent(req.value, req.name);
      if (isPresent(value)) {
        patch.name = String(value);
        patch.value = String(value);
        try {
          if (typeof comp.setState_Name === "function") comp.setState_Name(String(value));
        } catch (err) {
          // modify below carries the value too
        }
      }
      var designator = firstPresent(req.designator, isPresent(req.id) ? req.reference : undefined);
      if (isPresent(designator)) patch.designator = String(designator);
      if (isPresent(req.layer)) patch.layer = normalizePcbLayer(req.layer);
      if (isPresent(req.x) || isPresent(req.x_mm)) patch.x = coordToMil(req, "x", "x_mm", units, 0);
      if (isPresent(req.y) || isPresent(req.y_mm)) patch.y = coordToMil(req, "y", "y_mm", units, 0);
      var rot = firstPresent(req.rotation_deg, req.rotation);
      if (isPresent(rot)) patch.rotation = numberOf(rot, 0);
      if (isPlainObject(req.other_property)) {
        patch.otherProperty = req.other_property;
      } else if (isPresent(value)) {
        var other = callGetter(comp, "getState_OtherProperty", "otherProperty", "", null);
        if (isPlainObject(other)) {
          var copy = JSON.parse(JSON.stringify(other));
          copy.Value = String(value);
          patch.otherProperty = copy;
        }
      }
      if (!componentModule) continue;
      try {
        await componentModule.modify(compId, patch);
        state.modifiedComponents += 1;
      } catch (err) {
        logDiag("pcb_PrimitiveComponent.modify(" + compId + ") error: " + errorText(err));
      }
    }
  }

  async function applyTracks(args, units, state) {
    var requests = Array.isArray(args.tracks) ? args.tracks : Array.isArray(args.add_tracks) ? args.add_tracks : [];
    if (!requests.length) return;
    if (!hostModule("pcb_PrimitiveTrack") && !hostModule("pcb_PrimitiveLine")) return;
    var before = new Set();
    var existing = await readCopperSegments();
    for (var e = 0; e < existing.length; e++) before.add(existing[e].id);
    var requested = [];
    var returned = new Set();
    for (var r = 0; r < requests.length; r++) {
      var req = requests[r];
      if (!isPlainObject(req)) continue;
      var layer = req.layer || "TopLayer";
      var width = coordToMil(req, "width", "width_mm", units, 10);
      var points = pointsOfRequest(firstPresent(req.points, req.line), units);
      if (!points.length) {
        points = [
          [coordToMil(req, "x1", "x1_mm", units, 0), coordToMil(req, "y1", "y1_mm", units, 0)],
          [coordToMil(req, "x2", "x2_mm", units, 0), coordToMil(req, "y2", "y2_mm", units, 0)]
        ];
      }
      for (var p = 0; p + 1 < points.length; p++) {
        var a = points[p];
        var b = points[p + 1];
        if (Math.hypot(b[0] - a[0], b[1] - a[1]) < 0.001) continue;
        var seg = segmentRequest(req.net, layer, a[0], a[1], b[0], b[1], width);
        requested.push(seg);
        var id = await createCopperSegment(seg);
        if (id) {
          returned.add(id);
          state.createdTrackIds.push(id);
        }
        state.addedTracks += 1;
      }
    }
    var after = await readCopperSegments();
    var close = function (ax, ay, bx, by) {
      return Math.hypot(ax - bx, ay - by) <= 0.2;
    };
    for (var i = 0; i < after.length; i++) {
      var t = after[i];
      if (before.has(t.id) || returned.has(t.id)) continue;
      var matches = requested.some(function (q) {
        return (close(t.x1, t.y1, q.x1, q.y1) && close(t.x2, t.y2, q.x2, q.y2)) || (close(t.x1, t.y1, q.x2, q.y2) && close(t.x2, t.y2, q.x1, q.y1));
      });
      if (matches) state.createdTrackIds.push(t.id);
      else state.splitTrackIds.push(t.id);
    }
  }

  async function applyTrackModifications(args, units, state) {
    var requests = Array.isArray(args.modify_tracks) ? args.modify_tracks : [];
    if (!requests.length) return;
    var all = await readCopperSegments();
    var byId = new Map();
    for (var i = 0; i < all.length; i++) byId.set(all[i].id, all[i]);
    var listed = new Set();
    for (var r = 0; r < requests.length; r++) {
      var req = requests[r];
      if (!isPlainObject(req)) continue;
      var id = textOf(firstPresent(req.id, req.track_id, req.primitive_id));
      var targets = [];
      if (id) {
        if (byId.has(id)) targets.push(byId.get(id));
      } else if (isPresent(req.net)) {
        var layerWanted = isPresent(req.layer) ? normalizePcbLayer(req.layer) : null;
        var fromWidth = isPresent(req.from_width_mm) ? Number(req.from_width_mm) * MM_TO_MIL : isPresent(req.from_width) ? toCanvasUnits(req.from_width, units) : null;
        targets = all.filter(function (t) {
          if (t.net !== String(req.net)) return false;
          if (layerWanted !== null && normalizePcbLayer(t.layer) !== layerWanted) return false;
          return fromWidth === null || Math.abs(t.width - fromWidth) <= 2.0;
        });
      }
      for (var k = 0; k < targets.length; k++) {
        var t = targets[k];
        var widthArgs = isPresent(req.width) || isPresent(req.width_mm) ? ["width", "width_mm"] : ["to_width", "to_width_mm"];
        var current = t.width || 10;
        var width = coordToMil(req, widthArgs[0], widthArgs[1], units, isMmUnits(units) ? current / MM_TO_MIL : current);
        var net = isPresent(req.net) ? String(req.net) : t.net;
        var layer = isPresent(req.layer) ? req.layer : t.layer;
        var ends = {};
        var keys = ["x1", "y1", "x2", "y2"];
        for (var q = 0; q < keys.length; q++) {
          var key = keys[q];
          ends[key] = isPresent(req[key]) || isPresent(req[key + "_mm"]) ? coordToMil(req, key, key + "_mm", units, 0) : t[key];
        }
        var mod = hostWith(t.module, "modify");
        var done = false;
        var resultId = t.id;
        if (mod) {
          try {
            done = Boolean(await mod.modify(t.id, { lineWidth: width, width: width, net: net, startX: ends.x1, startY: ends.y1, endX: ends.x2, endY: ends.y2 }));
          } catch (err) {
            done = false;
          }
        }
        if (!done) {
          resultId = await replaceSegment(t.id, t.module, segmentRequest(net, layer, ends.x1, ends.y1, ends.x2, ends.y2, width), state, null);
          if (!resultId) continue;
        }
        state.modifiedTracks += 1;
        if (!listed.has(resultId)) {
          listed.add(resultId);
          state.modifiedTrackIds.push(resultId);
        }
      }
    }
  }

  async function applyVias(args, units, state) {
    var requests = Array.isArray(args.vias) ? args.vias : Array.isArray(args.add_vias) ? args.add_vias : [];
    var viaModule = hostWith("pcb_PrimitiveVia", "create");
    if (!requests.length || !viaModule) return;
    var before = new Set();
    var existing = await readAll("pcb_PrimitiveVia", []);
    for (var e = 0; e < existing.length; e++) before.add(textOf(callGetter(existing[e], "getState_PrimitiveId", "primitiveId", "id", "")));
    var listed = new Set();
    for (var r = 0; r < requests.length; r++) {
      var req = requests[r];
      if (!isPlainObject(req)) continue;
      var drill = coordToMil(req, "drill", "drill_mm", units, 12);
      var diameter = isPresent(req.size) || isPresent(req.size_mm) ? coordToMil(req, "size", "size_mm", units, 24) : coordToMil(req, "diameter", "diameter_mm", units, 24);
      var created = await viaModule.create(textOf(req.net), coordToMil(req, "x", "x_mm", units, 0), coordToMil(req, "y", "y_mm", units, 0), drill, diameter);
      var id = extractCreatedPrimitiveId(created);
      if (id && !listed.has(id)) {
        listed.add(id);
        state.createdViaIds.push(id);
      }
      state.addedVias += 1;
    }
    var after = await readAll("pcb_PrimitiveVia", []);
    for (var a = 0; a < after.length; a++) {
      var vid = textOf(callGetter(after[a], "getState_PrimitiveId", "primitiveId", "id", ""));
      if (vid && !before.has(vid) && !listed.has(vid)) {
        listed.add(vid);
        state.createdViaIds.push(vid);
      }
    }
  }

  // Bounding box of the board outline in mil, with the first outline
  // polyline's polygon value; null without any outline point.
  async function getBoardOutlineBboxMil() {
    var points = [];
    var nativePoly = null;
    var lines = await readAll("pcb_PrimitiveLine", []);
    var tracks = await readAll("pcb_PrimitiveTrack", []);
    var both = lines.concat(tracks);
    for (var i = 0; i < both.length; i++) {
      if (!isBoardOutlineLayer(callGetter(both[i], "getState_Layer", "layer", "", ""))) continue;
      var seg = segmentOf(both[i]);
      points.push([seg.x1, seg.y1], [seg.x2, seg.y2]);
    }
    var polylines = await readAll("pcb_PrimitivePolyline", []);
    for (var p = 0; p < polylines.length; p++) {
      if (!isBoardOutlineLayer(callGetter(polylines[p], "getState_Layer", "layer", "", ""))) continue;
      var value = callGetter(polylines[p], "getState_Polygon", "polygon", "points", null);
      if (nativePoly === null && isPresent(value)) nativePoly = value;
      points = points.concat(polygonPoints(polygonSource(value, ["polygon", "points"])));
    }
    if (!points.length) return null;
    var box = { minX: points[0][0], minY: points[0][1], maxX: points[0][0], maxY: points[0][1], nativePoly: nativePoly };
    for (var k = 1; k < points.length; k++) {
      box.minX = Math.min(box.minX, points[k][0]);
      box.minY = Math.min(box.minY, points[k][1]);
      box.maxX = Math.max(box.maxX, points[k][0]);
      box.maxY = Math.max(box.maxY, points[k][1]);
    }
    return box;
  }

  function encodePolygon(points, closed, everyPoint) {
    var list = [points[0][0], points[0][1]];
    var rest = points.slice(1);
    if (closed) rest.push(points[0]);
    for (var i = 0; i < rest.length; i++) {
      if (i === 0 || everyPoint) list.push("L");
      list.push(rest[i][0], rest[i][1]);
    }
    return list;
  }

  async function readPourIds() {
    var ids = new Set();
    var pours = await readAll("pcb_PrimitivePour", []);
    for (var i = 0; i < pours.length; i++) ids.add(textOf(callGetter(pours[i], "getState_PrimitiveId", "primitiveId", "id", "")));
    return ids;
  }

  async function processZonesAndRebuildPours(args, units, state) {
    var zones = [];
    var lists = [args.zones, args.pours, args.copper_pours];
    for (var l = 0; l < lists.length; l++) if (Array.isArray(lists[l])) zones = zones.concat(lists[l]);
    if (!zones.length || !hostPresent()) return;
    var pourModule = hostModule("pcb_PrimitivePour");
    var canCreate = pourModule !== null && typeof pourModule.create === "function";
    var outlineBox = null;
    var math = hostWith("pcb_MathPolygon", "createPolygon");
    for (var z = 0; z < zones.length; z++) {
      var zone = zones[z];
      if (!isPlainObject(zone)) continue;
      var layerText = zone.layer || "TopLayer";
      var net = zone.net || "GND";
      var pointArray = Array.isArray(zone.points) ? zone.points : Array.isArray(zone.polygon) ? zone.polygon : null;
      var hasBox = ["x", "x_mm", "min_x", "min_x_mm", "width", "width_mm"].some(function (k) {
        return isPresent(zone[k]);
      });
      var points;
      var fromOutline = zone.outline_from_board === true || (!pointArray && !hasBox);
      if (fromOutline) {
        if (outlineBox === null) outlineBox = await getBoardOutlineBboxMil();
        var box = outlineBox || { minX: 0, minY: 0, maxX: 3937, maxY: 3937, nativePoly: null };
        var inset = isPresent(zone.margin_mm)
          ? Number(zone.margin_mm) * MM_TO_MIL
          : isPresent(zone.inset_mm)
            ? Number(zone.inset_mm) * MM_TO_MIL
            : isPresent(zone.margin)
              ? toCanvasUnits(zone.margin, units)
              : 15.748;
        points = [[box.minX + inset, box.minY + inset], [box.maxX - inset, box.minY + inset], [box.maxX - inset, box.maxY - inset], [box.minX + inset, box.maxY - inset]];
      } else if (pointArray) {
        points = pointArray.map(function (pt) {
          if (isPlainObject(pt)) return [coordToMil(pt, "x", "x_mm", units, 0), coordToMil(pt, "y", "y_mm", units, 0)];
          if (Array.isArray(pt) && pt.length === 2) return [toCanvasUnits(pt[0], units), toCanvasUnits(pt[1], units)];
          return [0, 0];
        });
      } else {
        var x1, y1, x2, y2;
        if (isPresent(zone.min_x) || isPresent(zone.min_x_mm)) {
          x1 = coordToMil(zone, "min_x", "min_x_mm", units, 0);
          y1 = coordToMil(zone, "min_y", "min_y_mm", units, 0);
          x2 = coordToMil(zone, "max_x", "max_x_mm", units, 0);
          y2 = coordToMil(zone, "max_y", "max_y_mm", units, 0);
        } else {
          x1 = coordToMil(zone, "x", "x_mm", units, 0);
          y1 = coordToMil(zone, "y", "y_mm", units, 0);
          x2 = x1 + coordToMil(zone, "width", "width_mm", units, 0);
          y2 = y1 + coordToMil(zone, "height", "height_mm", units, 0);
        }
        points = [[x1, y1], [x2, y1], [x2, y2], [x1, y2]];
      }
      if (points.length > 1) {
        var first = points[0];
        var last = points[points.length - 1];
        if (Math.hypot(last[0] - first[0], last[1] - first[1]) <= 0.001) points = points.slice(0, -1);
      }
      if (points.length < 3) continue;
      if (!canCreate) {
        state.pourErrors.push({ net: net, layer: layerText, error: "pcb_PrimitivePour.create is not available" });
        continue;
      }
      var before = await readPourIds();
      var candidates = [];
      var encodings = [encodePolygon(points, true, false), encodePolygon(points, true, true), encodePolygon(points, false, false), encodePolygon(points, false, true)];
      for (var en = 0; en < encodings.length; en++) {
        if (math) {
          try {
            var made = await math.createPolygon(encodings[en]);
            if (isPresent(made)) candidates.push(made);
          } catch (err) {
            // the plain list follows
          }
        }
        candidates.push(encodings[en]);
        candidates.push({ polygon: encodings[en], type: "Polygon" });
      }
      if (fromOutline && outlineBox && isPresent(outlineBox.nativePoly)) {
        var native = outlineBox.nativePoly;
        var nativeList = Array.isArray(native) ? native : isPlainObject(native) ? firstPresent(native.polygon, native.points) : null;
        if (math && isPresent(nativeList)) {
          try {
            var nativeMade = await math.createPolygon(nativeList);
            if (isPresent(nativeMade)) candidates.push(nativeMade);
          } catch (err) {
            // the value itself follows
          }
        }
        candidates.push(native);
      }
      var plainPoints = points.map(function (pt) {
        return { x: pt[0], y: pt[1] };
      });
      candidates.push(plainPoints);
      var extended = ["clearance", "clearance_mm", "line_width", "line_width_mm", "fill_method", "pourFillMethod", "preserve_smd_pad", "preserveSmdPad"].some(function (k) {
        return isPresent(zone[k]);
      });
      var fill = firstPresent(zone.fill_method, zone.pourFillMethod);
      var keepSmd = firstPresent(zone.preserve_smd_pad, zone.preserveSmdPad);
      var lineWidth = isPresent(zone.line_width) || isPresent(zone.line_width_mm) ? coordToMil(zone, "line_width", "line_width_mm", units, 10) : undefined;
      var clearance = isPresent(zone.clearance) || isPresent(zone.clearance_mm) ? coordToMil(zone, "clearance", "clearance_mm", units, 10) : undefined;
      var pourName = firstPresent(zone.name, zone.pourName);
      var layerId = resolveEasyEdaCopperLayerId(layerText);
      var createdId = "";
      var lastError = "";
      for (var c = 0; c < candidates.length; c++) {
        var layerArg = c === candidates.length - 1 ? normalizePcbLayer(layerText) : layerId;
        var answer;
        try {
          answer = extended
            ? await pourModule.create(net, layerArg, candidates[c], fill, isPresent(keepSmd) ? Boolean(keepSmd) : undefined, lineWidth, clearance, pourName)
            : await pourModule.create(net, layerArg, candidates[c]);
        } catch (err) {
          lastError = errorText(err);
          answer = null;
        }
        if (isPresent(answer)) {
          createdId = extractCreatedPrimitiveId(answer) || "created";
          break;
        }
        var now = await readPourIds();
        var fresh = "";
        now.forEach(function (id) {
          if (!fresh && id && !before.has(id)) fresh = id;
        });
        if (fresh) {
          createdId = fresh;
          break;
        }
      }
      if (createdId) {
        state.addedZones += 1;
        if (createdId !== "created" && state.createdPourIds.indexOf(createdId) < 0) state.createdPourIds.push(createdId);
      } else {
        state.pourErrors.push({ net: net, layer: layerText, error: lastError || "pcb_PrimitivePour.create returned null/undefined for all polygon candidates" });
      }
    }
    if (pourModule && (args.rebuild_pours === true || state.addedZones > 0)) {
      var methods = ["rebuildAll", "repourAll", "rebuild", "repour", "fillAll"];
      for (var m = 0; m < methods.length; m++) {
        if (typeof pourModule[methods[m]] !== "function") continue;
        try {
          await pourModule[methods[m]]();
          break;
        } catch (err) {
          // try the next method
        }
      }
      var drc = hostWith("pcb_Drc", "rebuildPours");
      if (drc) {
        try {
          await drc.rebuildPours();
        } catch (err) {
          // the bridge rebuilds through the menus as well
        }
      }
    }
  }

  // ---- native auto-route attempt and API passthrough ------------------------------
  var ROUTE_MENU_LABELS = ["Route", "布线"];
  var AUTO_ROUTE_ITEM_LABELS = ["Auto Route...", "Auto Route…", "Auto Route", "Auto Router...", "Auto Router", "自动布线...", "自动布线…", "自动布线"];
  var RUN_BUTTON_LABELS = ["Run", "Run Auto Route", "Auto Route", "执行", "开始布线", "运行"];
  var PROBED_ROUTE_MODULES = ["pcb_Route", "pcb_AutoRoute", "pcb_Router", "sys_Menu", "sys_ShortcutKey", "pcb_Action", "sys_Action", "dmt_Pcb", "dmt_EditorControl"];
  var ALLOWED_PREFIXES = ["eda.sch_", "eda.pcb_", "eda.lib_", "eda.dmt_", "eda.drc_", "eda.sys_Document"];
  var NETLIST_FORMATS = ["JLCEDA", "EasyEDA", "PADS", "Protel2", "Allegro", "DISA"];
  var NETLIST_METHODS = ["eda.pcb_Net.getNetlist", "eda.pcb_Net.setNetlist", "eda.sch_Netlist.getNetlist", "eda.sch_Netlist.setNetlist"];

  function sleepMs(ms) {
    return new Promise(function (resolve) {
      setTimeout(resolve, ms);
    });
  }

  async function countCopperTracks() {
    var count = 0;
    var lines = hostWith("pcb_PrimitiveLine", "getAll");
    if (!lines) return 0;
    try {
      var list = await lines.getAll();
      list = Array.isArray(list) ? list : [];
      for (var i = 0; i < list.length; i++) {
        if (isCopperLayer(callGetter(list[i], "getState_Layer", "layer", "", ""))) count += 1;
      }
    } catch (err) {
      logDiag("countCopperTracks error: " + errorText(err));
    }
    return count;
  }

  function collectAccessibleDocuments() {
    var docs = [];
    var add = function (label, read) {
      try {
        var doc = read();
        if (!doc || typeof doc.querySelectorAll !== "function") return;
        for (var i = 0; i < docs.length; i++) if (docs[i].doc === doc) return;
        docs.push({ label: label, doc: doc });
      } catch (err) {
        // a cross-origin frame cannot be read
      }
    };
    add("document", function () {
      return typeof document !== "undefined" ? document : null;
    });
    add("parent", function () {
      return window.parent.document;
    });
    add("top", function () {
      return window.top.document;
    });
    return docs;
  }

  function normalizedText(node) {
    try {
      return String((node && node.textContent) || "").replace(/\s+/g, " ").trim();
    } catch (err) {
      return "";
    }
  }

  // The first element (in document order) whose collapsed text is one of the
  // labels, then its innermost descendant carrying the same text.
  function findElementByText(doc, selector, labels, exclude) {
    var nodes;
    try {
      nodes = doc.querySelectorAll(selector);
    } catch (err) {
      return null;
    }
    var length = nodes && typeof nodes.length === "number" ? nodes.length : 0;
    for (var i = 0; i < length; i++) {
      var node = nodes[i];
      if (!node || node === exclude) continue;
      var text = normalizedText(node);
      if (!text || text.length > 40 || labels.indexOf(text) < 0) continue;
      var element = node;
      for (;;) {
        var children = element.children || [];
        var next = null;
        for (var k = 0; k < children.length; k++) {
          if (normalizedText(children[k]) === text) {
            next = children[k];
            break;
          }
        }
        if (!next) break;
        element = next;
      }
      return element;
    }
    return null;
  }

  function clickElement(el) {
    var view = null;
    try {
      view = el.ownerDocument && el.ownerDocument.defaultView ? el.ownerDocument.defaultView : null;
    } catch (err) {
      view = null;
    }
    var types = ["mousedown", "mouseup", "click"];
    for (var i = 0; i < types.length; i++) {
      try {
        var Ctor = view && typeof view.MouseEvent === "function" ? view.MouseEvent : typeof MouseEvent === "function" ? MouseEvent : null;
        var event = Ctor ? new Ctor(types[i], { bubbles: true, cancelable: true, view: view }) : { type: types[i], bubbles: true, cancelable: true, view: view };
        el.dispatchEvent(event);
      } catch (err) {
        // the next event may still work
      }
    }
  }

  function probeRouteApis() {
    var apis = {};
    for (var i = 0; i < PROBED_ROUTE_MODULES.length; i++) {
      var mod = hostModule(PROBED_ROUTE_MODULES[i]);
      if (!mod) continue;
      var names = [];
      try {
        for (var key in mod) names.push(key);
      } catch (err) {
        // keep what was listed
      }
      apis[PROBED_ROUTE_MODULES[i]] = names;
    }
    return apis;
  }

  async function handleNativeAutoRoute(args) {
    var limit = Number(args.timeout_ms) || 120000;
    limit = Math.min(600000, Math.max(5000, limit));
    if (!hostPresent()) return { ok: false, triggered: false, error: "EasyEDA Pro eda API is unavailable" };
    var apis = probeRouteApis();
    var refusal = await requirePcbDocument(args);
    if (refusal) {
      var refused = { triggered: false, eda_route_apis: apis };
      for (var key in refusal) refused[key] = refusal[key];
      return refused;
    }
    var before = await countCopperTracks();
    var docs = collectAccessibleDocuments();
    var attempts = [];
    var used = null;
    for (var d = 0; d < docs.length && !used; d++) {
      var doc = docs[d].doc;
      var menu = findElementByText(doc, "[role='menuitem'],[role='button'],button,li,a,span,div", ROUTE_MENU_LABELS, null);
      if (!menu) {
        attempts.push({ document: docs[d].label, stage: "route_menu_not_found" });
        continue;
      }
      clickElement(menu);
      await sleepMs(400);
      var item = findElementByText(doc, "[role='menuitem'],li,a,span,div", AUTO_ROUTE_ITEM_LABELS, menu);
      if (!item) {
        attempts.push({ document: docs[d].label, stage: "auto_route_item_not_found" });
        continue;
      }
      clickElement(item);
      var button = null;
      for (var tries = 0; tries < 25 && !button; tries++) {
        await sleepMs(200);
        button = findElementByText(doc, "button,[role='button']", RUN_BUTTON_LABELS, item);
      }
      if (!button) {
        attempts.push({ document: docs[d].label, stage: "run_button_not_found" });
        continue;
      }
      clickElement(button);
      used = docs[d].label;
    }
    if (!used) {
      return {
        ok: true,
        triggered: false,
        needs_win32_ui_automation: true,
        before_tracks: before,
        accessible_documents: docs.map(function (x) {
          return x.label;
        }),
        eda_route_apis: apis,
        attempts: attempts
      };
    }
    var last = before;
    var stable = 0;
    var changed = false;
    var settled = false;
    for (var elapsed = 0; elapsed < limit; ) {
      await sleepMs(1500);
      elapsed += 1500;
      var count = await countCopperTracks();
      if (count !== last) {
        stable = 0;
        if (count !== before) changed = true;
        last = count;
      } else {
        stable += 1;
        if (changed && stable >= 3) {
          settled = true;
          break;
        }
      }
    }
    return {
      ok: true,
      triggered: true,
      method: "dom",
      document: used,
      before_tracks: before,
      after_tracks: last,
      added_tracks: last - before,
      settled: settled,
      eda_route_apis: apis,
      attempts: attempts
    };
  }

  async function handleInvokeApi(args) {
    var path = textOf(firstPresent(args.api_path, args.api)).trim();
    if (/^(sch_|pcb_|lib_|dmt_|drc_|sys_Document)/.test(path)) path = "eda." + path;
    var allowed = ALLOWED_PREFIXES.some(function (p) {
      return path.indexOf(p) === 0;
    });
    if (!allowed) throw new Error("Disallowed EasyEDA API namespace: " + path);
    var parts = path.split(".");
    if ((parts.length === 2 && parts[0] === "eda") || args.inspect_module === true) {
      var moduleName = parts.length >= 2 ? parts[1] : parts[0];
      var mod = hostModule(moduleName);
      if (!mod) return { ok: true, api_path: path, module: moduleName, simulated: true, methods: [], properties: [] };
      var seen = new Set();
      var methods = [];
      var properties = [];
      var sources = [mod, Object.getPrototypeOf(mod)];
      for (var s = 0; s < sources.length; s++) {
        if (!sources[s] || sources[s] === Object.prototype) continue;
        var names = Object.getOwnPropertyNames(sources[s]);
        for (var n = 0; n < names.length; n++) {
          var name = names[n];
          if (name === "constructor" || seen.has(name)) continue;
          seen.add(name);
          try {
            var value = mod[name];
            if (typeof value === "function") {
              methods.push({ name: name, arity: value.length, header: String(Function.prototype.toString.call(value)).slice(0, 160) });
            } else {
              properties.push(name);
            }
          } catch (err) {
            properties.push(name);
          }
        }
      }
      return { ok: true, api_path: path, module: moduleName, methods: methods, properties: properties };
    }
    if (parts.length !== 3 || parts[0] !== "eda") throw new Error("Expected eda.<module>.<method> format: " + path);
    var callArgs = Array.isArray(args.args) ? args.args.slice() : [];
    if (NETLIST_METHODS.indexOf(path) >= 0) {
      var format = callArgs[0];
      if (!isPresent(format) || format === "" || format === "JLCEDA_PRO" || format === "jlceda_pro" || format === "jlceda") {
        callArgs[0] = "JLCEDA";
      } else if (NETLIST_FORMATS.indexOf(String(format)) < 0) {
        return {
          ok: false,
          api_path: path,
          error: "Invalid EasyEDA Pro netlist format '" + format + "' (allowed: JLCEDA, EasyEDA, PADS, Protel2, Allegro, DISA)"
        };
      }
    }
    if (path.indexOf("eda.sch_Netlist.") === 0 && (await pcbTabActive())) {
      return {
        ok: false,
        api_path: path,
        error: "Blocked eda.sch_Netlist call while PCB tab is active to prevent EasyEDA Pro UI freeze; switch to a schematic tab or use eda.pcb_Net.getNetlist('JLCEDA')"
      };
    }
    var target = hostModule(parts[1]);
    if (!target || typeof target[parts[2]] !== "function") return { ok: true, api_path: path, simulated: true, result: null };
    var result = await target[parts[2]].apply(target, callArgs);
    return { ok: true, api_path: path, result: result };
  }

  async function pcbTabActive() {
    try {
      var info = await readDocumentInfo();
      if (typeof info.documentType === "number") return info.documentType === 3;
      var pcb = hostWith("dmt_Pcb", "getCurrentPcbInfo");
      var sch = hostWith("dmt_Schematic", "getCurrentSchematicInfo");
      var pcbInfo = pcb ? await pcb.getCurrentPcbInfo() : null;
      var schInfo = sch ? await sch.getCurrentSchematicInfo() : null;
      return Boolean(pcbInfo) && !schInfo;
    } catch (err) {
      return false;
    }
  }

  // ---- schematic to PCB synchronisation ------------------------------------------------
  var NON_BOARD_TYPES = ["netflag", "netport", "sheet", "frame", "power", "netlabel"];

  async function hostCallSucceeds(moduleName, method, callArgs) {
    var mod = hostWith(moduleName, method);
    if (!mod) return false;
    try {
      return (await mod[method].apply(mod, callArgs)) !== false;
    } catch (err) {
      logDiag(moduleName + "." + method + " error: " + errorText(err));
      return false;
    }
  }

  async function resolveBoardTemplateValues() {
    var schValue = new Map();
    var schList = await readAll("sch_PrimitiveComponent", [undefined, true]);
    for (var s = 0; s < schList.length; s++) {
      var ref = textOf(callGetter(schList[s], "getState_Designator", "designator", "reference", ""));
      if (ref && !schValue.has(ref)) {
        schValue.set(ref, resolveEasyEdaValueTemplate(callGetter(schList[s], "getState_Name", "value", "name", ""), callGetter(schList[s], "getState_OtherProperty", "otherProperty", "", null), schList[s]));
      }
    }
    var board = await readAll("pcb_PrimitiveComponent", []);
    var modify = hostWith("pcb_PrimitiveComponent", "modify");
    for (var b = 0; b < board.length; b++) {
      var c = board[b];
      var name = textOf(callGetter(c, "getState_Name", "name", "value", ""));
      if (name.indexOf("={") !== 0) continue;
      var resolved = resolveEasyEdaValueTemplate(name, callGetter(c, "getState_OtherProperty", "otherProperty", "", null), c);
      if (resolved.indexOf("={") === 0) resolved = schValue.get(textOf(callGetter(c, "getState_Designator", "designator", "reference", ""))) || resolved;
      if (!resolved || resolved.indexOf("={") === 0) continue;
      try {
        if (modify) await modify.modify(textOf(callGetter(c, "getState_PrimitiveId", "primitiveId", "id", "")), { name: resolved, value: resolved });
        if (typeof c.setState_Name === "function") c.setState_Name(resolved);
      } catch (err) {
        logDiag("template value of the board could not be written: " + errorText(err));
      }
    }
  }

  async function handleSyncSchToPcb(args) {
    var sch = await handleInspectSchematic({ include_pins: true, include_wires: true, _full_for_bridge: true });
    var board = await handleInspectPcb({ _full_for_bridge: true });
    if (board.ok === false) board = {};
    var schComponents = Array.isArray(sch.components) ? sch.components : [];
    var schWires = Array.isArray(sch.wires) ? sch.wires : [];

    var subcircuits = [];
    var unannotated = [];
    var missingFootprints = [];
    var parts = new Map();
    for (var i = 0; i < schComponents.length; i++) {
      var c = schComponents[i];
      var type = textOf(c.component_type).toLowerCase();
      var ref = textOf(c.reference);
      if (type === "subcircuit") {
        subcircuits.push({ reference: ref, id: textOf(c.id), value: textOf(c.value), footprint: textOf(c.footprint), component_type: "subcircuit" });
        continue;
      }
      if (NON_BOARD_TYPES.indexOf(type) >= 0 || ref.indexOf("#") === 0 || ref.indexOf("FRAME") === 0 || ref === "GND" || ref === "VCC") continue;
      if (!ref || ref.indexOf("?") >= 0 || !/\d/.test(ref)) {
        unannotated.push(ref || "<empty>");
        continue;
      }
      if (!textOf(c.footprint)) missingFootprints.push(ref);
      parts.set(ref, c);
    }

    var boardComponents = Array.isArray(board.components) ? board.components : [];
    var boardByRef = new Map();
    var toRemove = [];
    for (var b = 0; b < boardComponents.length; b++) {
      var bc = boardComponents[b];
      if (!bc.reference) continue;
      boardByRef.set(bc.reference, bc);
      if (!parts.has(bc.reference)) toRemove.push({ reference: bc.reference, footprint: textOf(bc.footprint) });
    }
    var toAdd = [];
    var footprintMismatches = [];
    var uniqueIdMismatches = [];
    parts.forEach(function (part, reference) {
      var onBoard = boardByRef.get(reference);
      if (!onBoard) {
        toAdd.push({ reference: reference, value: textOf(part.value), footprint: textOf(part.footprint) });
        return;
      }
      var schFootprint = textOf(part.footprint);
      var pcbFootprint = textOf(onBoard.footprint);
      if (schFootprint && pcbFootprint && schFootprint !== pcbFootprint) {
        footprintMismatches.push({ reference: reference, schematic_footprint: schFootprint, pcb_footprint: pcbFootprint });
      }
      var schUid = textOf(firstNonEmpty(part.unique_id, part.uniqueId));
      var pcbUid = textOf(firstNonEmpty(onBoard.unique_id, onBoard.uniqueId));
      if (schUid && pcbUid && schUid !== pcbUid) {
        uniqueIdMismatches.push({ reference: reference, schematic_id: textOf(part.id), pcb_id: textOf(onBoard.id), schematic_unique_id: schUid, pcb_unique_id: pcbUid });
      }
    });

    var pads = new Map();
    var boardPads = Array.isArray(board.pads) ? board.pads : [];
    for (var p = 0; p < boardPads.length; p++) {
      var pad = boardPads[p];
      var key = textOf(firstNonEmpty(pad.ref, pad.reference)) + ":" + textOf(firstNonEmpty(pad.number, pad.pad));
      if (!pads.has(key)) pads.set(key, pad);
    }
    var padOf = function (reference, pin) {
      return pads.get(reference + ":" + textOf(pin.number)) || pads.get(reference + ":" + textOf(pin.name)) || null;
    };

    var schNets = new Set();
    for (var w = 0; w < schWires.length; w++) if (schWires[w].net) schNets.add(schWires[w].net);
    var padNetDeltas = [];
    for (i = 0; i < schComponents.length; i++) {
      var comp = schComponents[i];
      if (comp.net) schNets.add(comp.net);
      var pins = Array.isArray(comp.pins) ? comp.pins : [];
      for (var k = 0; k < pins.length; k++) {
        if (pins[k].net) schNets.add(pins[k].net);
        if (!comp.reference || !pins[k].net) continue;
        var padFound = padOf(comp.reference, pins[k]);
        if (padFound && textOf(padFound.net) !== pins[k].net) {
          padNetDeltas.push({ reference: comp.reference, pad: textOf(padFound.number), pad_id: textOf(padFound.id), old_net: textOf(padFound.net), new_net: pins[k].net });
        }
      }
    }

    var orphaned = [];
    if (schNets.size) {
      var tracks = Array.isArray(board.tracks) ? board.tracks : [];
      for (var t = 0; t < tracks.length; t++) {
        if (tracks[t].net && !schNets.has(tracks[t].net)) orphaned.push({ id: tracks[t].id, net: tracks[t].net, layer: tracks[t].layer });
      }
    }

    var wireDeltas = [];
    for (w = 0; w < schWires.length; w++) {
      if (schWires[w].net) continue;
      var points = wireVertices(schWires[w].line);
      var delta = null;
      for (i = 0; i < schComponents.length && !delta; i++) {
        var owner = schComponents[i];
        var ownerPins = Array.isArray(owner.pins) ? owner.pins : [];
        for (k = 0; k < ownerPins.length && !delta; k++) {
          var padHit = owner.reference ? padOf(owner.reference, ownerPins[k]) : null;
          if (!padHit || !textOf(padHit.net)) continue;
          for (var q = 0; q < points.length; q++) {
            if (pointsMatch(points[q][0], points[q][1], ownerPins[k].x, ownerPins[k].y, 2.5)) {
              delta = { wire_id: textOf(schWires[w].id), net: textOf(padHit.net), reference: owner.reference, pin: textOf(ownerPins[k].number) };
              break;
            }
          }
        }
      }
      if (delta) wireDeltas.push(delta);
    }

    if (args.dry_run === true) {
      return {
        ok: true,
        dry_run: true,
        synced: false,
        ready_to_sync: unannotated.length === 0 && missingFootprints.length === 0 && subcircuits.length === 0,
        active_document: await resolveActiveDocumentTitle(),
        components_to_add: toAdd,
        components_to_remove: toRemove,
        footprint_mismatches: footprintMismatches,
        unique_id_mismatches: uniqueIdMismatches,
        subcircuit_fatal_errors: subcircuits,
        unnamed_wire_deltas: wireDeltas,
        unannotated_references: unannotated,
        missing_footprints: missingFootprints,
        pad_net_deltas: padNetDeltas,
        orphaned_tracks: orphaned
      };
    }

    var fixedSubcircuits = 0;
    var syncedUids = 0;
    var reconciledWires = 0;
    var appliedPadDeltas = 0;
    if (args.fix_subcircuit_blocks === true) {
      for (i = 0; i < subcircuits.length; i++) {
        if (subcircuits[i].id && (await hostCallSucceeds("sch_PrimitiveComponent", "modify", [subcircuits[i].id, { componentType: "part" }]))) fixedSubcircuits += 1;
      }
    }
    if (args.sync_unique_ids === true) {
      for (i = 0; i < uniqueIdMismatches.length; i++) {
        var m = uniqueIdMismatches[i];
        if (await hostCallSucceeds("pcb_PrimitiveComponent", "modify", [m.pcb_id, { uniqueId: m.schematic_unique_id }])) syncedUids += 1;
      }
    }
    if (args.reconcile_net_names === true) {
      for (i = 0; i < wireDeltas.length; i++) {
        if (await hostCallSucceeds("sch_PrimitiveWire", "modify", [wireDeltas[i].wire_id, { net: wireDeltas[i].net }])) reconciledWires += 1;
      }
      for (i = 0; i < padNetDeltas.length; i++) {
        if (await hostCallSucceeds("pcb_PrimitivePad", "modify", [padNetDeltas[i].pad_id, { net: padNetDeltas[i].new_net }])) appliedPadDeltas += 1;
      }
    }

    var boardUuid = textOf(args.pcb_uuid).trim();
    if (!boardUuid) {
      var project = hostWith("dmt_Project", "getCurrentProjectInfo");
      try {
        var info = project ? await project.getCurrentProjectInfo() : null;
        var first = firstBoard(info);
        if (first && first.pcb && first.pcb.uuid) boardUuid = textOf(first.pcb.uuid);
      } catch (err) {
        boardUuid = "";
      }
    }

    var pushed = false;
    if (args.push_synthesized_netlist === true) {
      var netlist = {};
      for (i = 0; i < schComponents.length; i++) {
        var sc = schComponents[i];
        var scPins = Array.isArray(sc.pins) ? sc.pins : [];
        for (k = 0; k < scPins.length; k++) {
          if (!scPins[k].net || !sc.reference) continue;
          if (!Object.prototype.hasOwnProperty.call(netlist, scPins[k].net)) netlist[scPins[k].net] = [];
          netlist[scPins[k].net].push(sc.reference + "." + (textOf(scPins[k].number) || textOf(scPins[k].name)));
        }
      }
      try {
        var netModule = hostWith("pcb_Net", "setNetlist");
        if (netModule) {
          await netModule.setNetlist("JLCEDA", netlist);
          pushed = true;
        }
        var documentModule = hostWith("pcb_Document", "importChanges");
        if (documentModule) {
          await documentModule.importChanges(boardUuid, true);
          pushed = true;
        }
      } catch (err) {
        logDiag("synthesised netlist push stopped: " + errorText(err));
      }
    }

    var synced = false;
    var dmtPcb = hostWith("dmt_Pcb", "syncFromSchematic");
    var pcbNetlist = hostWith("pcb_Netlist", "updateFromSchematic");
    if (dmtPcb) {
      await dmtPcb.syncFromSchematic(boardUuid);
      synced = true;
    } else if (pcbNetlist) {
      await pcbNetlist.updateFromSchematic();
      synced = true;
    }
    if (synced && args.resolve_value_templates !== false) await resolveBoardTemplateValues();

    return {
      ok: true,
      synced: synced,
      active_document: await resolveActiveDocumentTitle(),
      unique_id_mismatches: uniqueIdMismatches,
      subcircuit_fatal_errors: subcircuits,
      unnamed_wire_deltas: wireDeltas,
      pad_net_deltas: padNetDeltas,
      fixed_subcircuit_blocks: fixedSubcircuits,
      synced_unique_ids: syncedUids,
      reconciled_wires: reconciledWires,
      applied_pad_net_deltas: appliedPadDeltas,
      pushed_synthesized_netlist: pushed
    };
  }

  // ---- schematic editing -------------------------------------------------------------
  // A device for recreating a component: the requested device, else the first
  // library hit for the LCSC part. Never a guess from footprint or value,
  // which could place a different part.
  async function resolveSchComponentToken(req) {
    if (req.device_uuid) return String(req.device_uuid);
    var lib = hostWith("lib_Device", "search");
    if (!req.lcsc || !lib) return false;
    try {
      var hits = await lib.search(String(req.lcsc));
      if (!Array.isArray(hits)) return false;
      for (var i = 0; i < hits.length; i++) {
        if (!hits[i] || !hits[i].uuid) continue;
        var library = textOf(firstNonEmpty(hits[i].libraryUuid, hits[i].library_uuid));
        return library ? { uuid: String(hits[i].uuid), libraryUuid: library } : String(hits[i].uuid);
      }
    } catch (err) {
      logDiag("lib_Device.search failed for " + req.lcsc + ": " + errorText(err));
    }
    return false;
  }

  // Creates the replacement wire first and deletes the old one only once
  // that worked. Answers the new id, or "" with the failure reported.
  async function replaceWire(oldId, line, net, errors) {
    var wires = hostWith("sch_PrimitiveWire", "create");
    var newId = "";
    var failure = "";
    if (wires) {
      try {
        var created = await wires.create(line, net);
        newId = extractCreatedPrimitiveId(created) || (created ? "created" : "");
      } catch (err) {
        failure = errorText(err);
      }
    }
    if (!newId) {
      errors.push({ id: oldId, error: failure || "the replacement wire could not be created; the original is kept" });
      return "";
    }
    await deleteFrom("sch_PrimitiveWire", [oldId]);
    return newId === "created" ? oldId : newId;
  }

  async function handleEditSchematic(args) {
    var units = args.units;
    var result = {
      ok: true,
      active_document: cachedActiveDocument,
      placed_components: 0,
      modified_components: 0,
      modified_pins: 0,
      modified_wires: 0,
      modified_wire_ids: [],
      placed_netflags: 0,
      added_netflags: 0,
      deleted_primitives: 0,
      placed_component_details: [],
      placed_wires: 0,
      placed_labels: 0,
      rubber_banded_wires: [],
      rubber_banded_wires_count: 0,
      errors: []
    };
    if (!hostPresent()) return result;
    await ensureDocumentOpen("schematic", textOf(firstPresent(args.page_uuid, args.sheet, args.page)).trim(), null);
    var components = hostModule("sch_PrimitiveComponent");
    var pinMap = new Map();
    var enterPins = function (reference, pins) {
      for (var i = 0; i < pins.length; i++) {
        var at = { x: pins[i].x, y: pins[i].y };
        if (pins[i].number) pinMap.set(reference + "." + pins[i].number, at);
        if (pins[i].name) pinMap.set(reference + "." + pins[i].name, at);
      }
    };

    // Placements.
    var placements = firstArray(args.add_components, args.components, args.symbols);
    if (placements.length && components && typeof components.create === "function") {
      for (var pi = 0; pi < placements.length; pi++) {
        var req = placements[pi];
        if (!isPlainObject(req) || req.auto_place === true || textOf(req.near_reference)) continue;
        var device = await resolveDeviceArg(req);
        var x = coordToMil(req, "x", "x_mm", units, 0);
        var y = coordToMil(req, "y", "y_mm", units, 0);
        var rotation = numberOf(firstPresent(req.rotation, req.rotation_deg), 0);
        var created = await components.create(device, x, y, req.sub_part_name || undefined, rotation, req.mirror === true);
        var id = extractCreatedPrimitiveId(created);
        var reference = textOf(firstPresent(req.reference, req.ref));
        var value = isPresent(req.value) ? String(req.value) : "";
        var uid = isPresent(req.unique_id) ? String(req.unique_id) : reference ? "uid_" + reference : "";
        if (created && typeof created === "object") {
          try {
            if (reference) {
              if (typeof created.setState_Designator === "function") created.setState_Designator(reference);
              else created.designator = reference;
            }
            if (value) {
              if (typeof created.setState_Name === "function") created.setState_Name(value);
              else if (typeof created.setState_Value === "function") created.setState_Value(value);
            }
          } catch (err) {
            // modify below sets them as well
          }
        }
        if (id && typeof components.modify === "function") {
          var props = {};
          if (reference) props.designator = reference;
          if (value) props.name = value;
          if (uid) props.uniqueId = uid;
          if (isPresent(req.footprint)) props.footprint = req.footprint;
          if (isPresent(req.add_into_bom)) props.addIntoBom = req.add_into_bom;
          if (isPresent(req.add_into_pcb)) props.addIntoPcb = req.add_into_pcb;
          try {
            await components.modify(id, props);
          } catch (err) {
            logDiag("sch_PrimitiveComponent.modify(" + id + ") error: " + errorText(err));
          }
        }
        var pins = await extractComponentPins(id);
        if (reference) enterPins(reference, pins);
        result.placed_component_details.push({ reference: reference, id: id, x: x, y: y, rotation: rotation, pins: pins });
        result.placed_components += 1;
      }
    }

    await modifySchComponents(args, units, result);

    // Pins.
    var pinRequests = Array.isArray(args.modify_pins) ? args.modify_pins : [];
    var pinModule = hostModule("sch_PrimitivePin");
    for (var q = 0; q < pinRequests.length; q++) {
      var preq = pinRequests[q];
      if (!isPlainObject(preq)) continue;
      var pinId = textOf(firstPresent(preq.pin_id, preq.id));
      if (pinId) {
        var flag = firstPresent(preq.no_connected, preq.noConnected);
        var pinProps = { noConnected: isPresent(flag) ? Boolean(flag) : true };
        if (isPresent(preq.y)) {
          pinProps.y = Math.abs(Number(preq.y));
        } else if (pinModule && typeof pinModule.getByPrimitiveId === "function") {
          try {
            var current = await pinModule.getByPrimitiveId(pinId);
            var cy = callGetter(current, "getState_Y", "y", "", null);
            if (isPresent(cy) && isFinite(Number(cy))) pinProps.y = Math.abs(Number(cy));
          } catch (err) {
            // the pin keeps its y
          }
        }
        try {
          if (pinModule && typeof pinModule.modify === "function") await pinModule.modify(pinId, pinProps);
          else if (components && typeof components.modifyPin === "function") await components.modifyPin(pinId, pinProps);
        } catch (err) {
          logDiag("pin " + pinId + " could not be changed: " + errorText(err));
        }
      }
      result.modified_pins += 1;
    }

    // Net flags.
    var flags = Array.isArray(args.add_netflags) ? args.add_netflags : [];
    for (var f = 0; f < flags.length; f++) {
      var freq = flags[f];
      if (!isPlainObject(freq)) continue;
      var kindGiven = textOf(firstPresent(freq.type, freq.identification));
      var net = textOf(firstNonEmpty(freq.net, freq.name, freq.value)) || (kindGiven === "Power" ? "VCC" : "GND");
      var identification = kindGiven || (["GND", "AGND", "PGND"].indexOf(net) >= 0 ? "Ground" : "Power");
      var fx = coordToMil(freq, "x", "x_mm", units, 0);
      var fy = coordToMil(freq, "y", "y_mm", units, 0);
      if (components && typeof components.createNetFlag === "function") {
        try {
          await components.createNetFlag(identification, net, fx, fy, numberOf(freq.rotation, 0), freq.mirror === true);
        } catch (err) {
          logDiag("createNetFlag error: " + errorText(err));
        }
      } else {
        var labels = hostWith("sch_PrimitiveNetLabel", "create");
        if (labels) await labels.create(fx, fy, net);
      }
      result.placed_netflags += 1;
      result.added_netflags += 1;
    }

    // Deletion.
    var doomed = idList(args.delete_primitives).concat(idList(args.delete_ids));
    if (doomed.length) {
      await deleteFrom("sch_PrimitiveComponent", doomed);
      await deleteFrom("sch_PrimitiveWire", doomed);
      result.deleted_primitives = doomed.length;
    }

    // Wires between pins.
    var connections = (Array.isArray(args.connect_pins) ? args.connect_pins : []).filter(isPlainObject);
    if (Array.isArray(args.operations)) {
      connections = connections.concat(
        args.operations.filter(function (op) {
          return isPlainObject(op) && (op.op === "connect_pins" || op.type === "connect_pins");
        })
      );
    }
    connections = connections.filter(function (c) {
      return isPresent(c.from) && isPresent(c.to);
    });
    var wireModule = hostWith("sch_PrimitiveWire", "create");
    if (connections.length) {
      var wantedRefs = new Set();
      for (var cn = 0; cn < connections.length; cn++) {
        [String(connections[cn].from), String(connections[cn].to)].forEach(function (key) {
          if (!pinMap.has(key)) wantedRefs.add(key.split(".")[0]);
        });
      }
      if (wantedRefs.size) {
        var onPage = await readSchComponents(false);
        for (var op = 0; op < onPage.length; op++) {
          var pageRef = textOf(callGetter(onPage[op], "getState_Designator", "designator", "reference", ""));
          if (!wantedRefs.has(pageRef)) continue;
          enterPins(pageRef, await extractComponentPins(textOf(callGetter(onPage[op], "getState_PrimitiveId", "primitiveId", "id", ""))));
        }
      }
      for (cn = 0; cn < connections.length; cn++) {
        var a = pinMap.get(String(connections[cn].from));
        var b = pinMap.get(String(connections[cn].to));
        if (!a || !b || !wireModule) continue;
        var line = a.x === b.x || a.y === b.y ? [a.x, a.y, b.x, b.y] : [a.x, a.y, b.x, a.y, b.x, b.y];
        await wireModule.create(line, isPresent(connections[cn].net) ? String(connections[cn].net) : undefined);
        result.placed_wires += 1;
      }
    }

    // Wires.
    var wireRequests = firstArray(args.add_wires, args.wires);
    for (var wr = 0; wr < wireRequests.length && wireModule; wr++) {
      var wq = wireRequests[wr];
      if (!isPlainObject(wq)) continue;
      var wline;
      if (Array.isArray(wq.points)) {
        wline = wq.points.map(function (v) {
          return toCanvasUnits(v, units);
        });
      } else {
        wline = [coordToMil(wq, "x1", "x1_mm", units, 0), coordToMil(wq, "y1", "y1_mm", units, 0), coordToMil(wq, "x2", "x2_mm", units, 0), coordToMil(wq, "y2", "y2_mm", units, 0)];
      }
      await wireModule.create(wline, isPresent(wq.net) ? String(wq.net) : undefined);
      result.placed_wires += 1;
    }

    // Net labels and power ports.
    var labelRequests = firstArray(args.add_labels, args.labels).concat(firstArray(args.add_power_ports, args.power_ports));
    var labelModule = hostWith("sch_PrimitiveNetLabel", "create");
    for (var lb = 0; lb < labelRequests.length && labelModule; lb++) {
      var lq = labelRequests[lb];
      if (!isPlainObject(lq)) continue;
      await labelModule.create(coordToMil(lq, "x", "x_mm", units, 0), coordToMil(lq, "y", "y_mm", units, 0), textOf(firstNonEmpty(lq.name, lq.net)) || "NET");
      result.placed_labels += 1;
    }

    // Wire modifications.
    var wireMods = Array.isArray(args.modify_wires) ? args.modify_wires : [];
    if (wireMods.length) {
      var wiresById = new Map();
      var allWires = await readAll("sch_PrimitiveWire", []);
      for (var aw = 0; aw < allWires.length; aw++) wiresById.set(textOf(callGetter(allWires[aw], "getState_PrimitiveId", "primitiveId", "id", "")), allWires[aw]);
      var wireModify = hostWith("sch_PrimitiveWire", "modify");
      var listedWires = new Set();
      for (var wm = 0; wm < wireMods.length; wm++) {
        var mq = wireMods[wm];
        if (!isPlainObject(mq)) continue;
        var wireId = textOf(firstPresent(mq.id, mq.wire_id, mq.primitive_id));
        if (!wireId) continue;
        var patch = {};
        if (isPresent(mq.net)) patch.net = mq.net;
        var newLine = Array.isArray(mq.line) ? mq.line : Array.isArray(mq.points) ? mq.points : null;
        if (newLine) patch.line = newLine;
        var answer = false;
        if (wireModify) {
          try {
            answer = await wireModify.modify(wireId, patch);
          } catch (err) {
            answer = false;
          }
        }
        var resultId = "";
        if (answer !== false) {
          resultId = wireId;
        } else if (wiresById.has(wireId)) {
          var old = wiresById.get(wireId);
          resultId = await replaceWire(
            wireId,
            newLine || callGetter(old, "getState_Line", "line", "", []),
            isPresent(mq.net) ? mq.net : callGetter(old, "getState_Net", "net", "", ""),
            result.errors
          );
        }
        if (!resultId) continue;
        result.modified_wires += 1;
        if (!listedWires.has(resultId)) {
          listedWires.add(resultId);
          result.modified_wire_ids.push(resultId);
        }
      }
    }

    var zoom = hostWith("dmt_EditorControl", "zoomToAllPrimitives");
    if (zoom) {
      try {
        await zoom.zoomToAllPrimitives();
      } catch (err) {
        // the view is not essential
      }
    }
    result.rubber_banded_wires_count = result.rubber_banded_wires.length;
    result.active_document = await resolveActiveDocumentTitle();
    return result;
  }

  function firstArray() {
    for (var i = 0; i < arguments.length; i++) if (Array.isArray(arguments[i])) return arguments[i];
    return [];
  }

  async function modifySchComponents(args, units, result) {
    var requests = Array.isArray(args.modify_components) ? args.modify_components : [];
    var components = hostModule("sch_PrimitiveComponent");
    if (!requests.length || !components) return;
    var byDesignator = new Map();
    var all = await readSchComponents(true);
    for (var i = 0; i < all.length; i++) {
      var d = textOf(callGetter(all[i], "getState_Designator", "designator", "reference", ""));
      if (d && !byDesignator.has(d)) byDesignator.set(d, all[i]);
    }
    for (var r = 0; r < requests.length; r++) {
      var req = requests[r];
      if (!isPlainObject(req)) continue;
      var reference = textOf(firstPresent(req.reference, req.designator));
      var found = reference ? byDesignator.get(reference) : undefined;
      var foundId = found ? textOf(callGetter(found, "getState_PrimitiveId", "primitiveId", "id", "")) : "";
      var targetId = textOf(firstNonEmpty(req.id, req.primitive_id, foundId, reference));
      var rotationGiven = firstPresent(req.rotation, req.rotation_deg);
      var footprintGiven = isPresent(req.footprint) && req.footprint !== "";
      var preserve = args.preserve_connections === true || req.preserve_connections === true || isPresent(rotationGiven) || footprintGiven;
      var moveWanted = ["x", "y", "x_mm", "y_mm"].some(function (k) {
        return isPresent(req[k]);
      });
      var oldPins = preserve && (moveWanted || isPresent(rotationGiven) || footprintGiven) ? await extractComponentPins(targetId) : [];
      var props = {};
      var newDesignator = firstPresent(req.designator, req.new_reference);
      if (isPresent(newDesignator)) props.designator = String(newDesignator);
      else if (isPresent(req.id) && reference) props.designator = reference;
      var value = firstPresent(req.value, req.name);
      if (isPresent(value)) props.name = String(value);
      var uid = firstPresent(req.unique_id, req.uniqueId);
      if (isPresent(uid)) props.uniqueId = uid;
      var ctype = firstPresent(req.component_type, req.componentType);
      if (isPresent(ctype)) props.componentType = ctype;
      if (footprintGiven) props.footprint = req.footprint;
      if (isPresent(req.add_into_bom)) props.addIntoBom = Boolean(req.add_into_bom);
      if (isPresent(req.add_into_pcb)) props.addIntoPcb = Boolean(req.add_into_pcb);
      if (isPresent(req.lcsc)) props.supplierId = req.lcsc;
      if (isPresent(req.x) || isPresent(req.x_mm)) props.x = coordToMil(req, "x", "x_mm", units, 0);
      if (isPresent(req.y) || isPresent(req.y_mm)) props.y = coordToMil(req, "y", "y_mm", units, 0);
      if (isPresent(rotationGiven)) props.rotation = numberOf(rotationGiven, 0);
      if (typeof components.modify === "function") {
        try {
          await components.modify(targetId, props);
        } catch (err) {
          logDiag("sch_PrimitiveComponent.modify(" + targetId + ") error: " + errorText(err));
        }
      }

      if (found) {
        var currentRotation = numberOf(callGetter(found, "getState_Rotation", "rotation", "", 0));
        var currentFootprint = footprintText(callGetter(found, "getState_Footprint", "footprintName", "footprint", ""));
        var wantedFootprint = !footprintGiven ? "" : typeof req.footprint === "object" ? textOf(firstNonEmpty(req.footprint.name, req.footprint.uuid)) : String(req.footprint);
        var rotationChanges = isPresent(rotationGiven) && numberOf(rotationGiven, 0) !== currentRotation;
        if (rotationChanges || (wantedFootprint && wantedFootprint !== currentFootprint)) {
          try {
            var newValue = isPresent(value) ? String(value) : textOf(callGetter(found, "getState_Name", "value", "name", ""));
            var newUid = isPresent(uid) ? uid : textOf(callGetter(found, "getState_UniqueId", "uniqueId", "", ""));
            var lcsc = isPresent(req.lcsc) ? req.lcsc : textOf(callGetter(found, "getState_SupplierId", "supplierPart", "supplierId", ""));
            var nx = isPresent(props.x) ? props.x : numberOf(callGetter(found, "getState_X", "x", "", 0));
            var ny = isPresent(props.y) ? props.y : Math.abs(numberOf(callGetter(found, "getState_Y", "y", "", 0)));
            var nrot = isPresent(rotationGiven) ? numberOf(rotationGiven, 0) : currentRotation;
            var device = await resolveSchComponentToken({ device_uuid: req.device_uuid, lcsc: lcsc, footprint: wantedFootprint || currentFootprint, value: newValue, reference: reference });
            if (device && typeof components.create === "function") {
              var created = null;
              var failure = "";
              try {
                created = await components.create(device, nx, ny, undefined, nrot, false, true, true);
              } catch (err) {
                failure = errorText(err);
              }
              var newId = extractCreatedPrimitiveId(created);
              if (newId) {
                // The new part carries the old one's designator, value and id; a part the
                // host will not label is removed again so no anonymous duplicate stays.
                var labelFailure = "";
                if (typeof components.modify === "function") {
                  try {
                    if ((await components.modify(newId, { designator: isPresent(newDesignator) ? String(newDesignator) : reference, name: newValue, uniqueId: newUid })) === false) {
                      labelFailure = "the host refused to label the replacement component";
                    }
                  } catch (err) {
                    labelFailure = errorText(err) || "the host refused to label the replacement component";
                  }
                }
                if (labelFailure) {
                  var removed = await deleteFrom("sch_PrimitiveComponent", [newId]);
                  result.errors.push({
                    id: foundId,
                    error: labelFailure + (removed ? "; the replacement was removed and the original is kept" : "; the unlabelled replacement " + newId + " could not be removed")
                  });
                } else {
                  await deleteFrom("sch_PrimitiveComponent", [foundId]);
                  targetId = newId;
                }
              } else {
                result.errors.push({ id: foundId, error: failure || "the replacement component could not be created; the original is kept" });
              }
            }
          } catch (err) {
            logDiag("component recreation failed: " + errorText(err));
          }
        }
      }

      if (preserve && oldPins.length) {
        try {
          await rubberBandWires(reference, oldPins, await extractComponentPins(targetId), result);
        } catch (err) {
          logDiag("rubber banding failed: " + errorText(err));
        }
      }
      result.modified_components += 1;
    }
  }

  async function rubberBandWires(reference, oldPins, newPins, result) {
    var byKey = new Map();
    for (var i = 0; i < newPins.length; i++) {
      var key = newPins[i].number || newPins[i].name;
      if (key && !byKey.has(key)) byKey.set(key, newPins[i]);
    }
    var pairs = [];
    for (var o = 0; o < oldPins.length; o++) {
      var k = oldPins[o].number || oldPins[o].name;
      if (k && byKey.has(k)) pairs.push({ key: k, from: oldPins[o], to: byKey.get(k) });
    }
    if (!pairs.length) return;
    var wires = await readAll("sch_PrimitiveWire", []);
    for (var w = 0; w < wires.length; w++) {
      var id = textOf(callGetter(wires[w], "getState_PrimitiveId", "primitiveId", "id", ""));
      var points = wireVertices(callGetter(wires[w], "getState_Line", "line", "", []));
      if (points.length < 2) continue;
      var followed = "";
      var ends = [0, points.length - 1];
      for (var e = 0; e < ends.length; e++) {
        var p = points[ends[e]];
        for (var q = 0; q < pairs.length; q++) {
          if (Math.hypot(p[0] - pairs[q].from.x, p[1] - pairs[q].from.y) <= 5.0) {
            points[ends[e]] = [pairs[q].to.x, pairs[q].to.y];
            followed = pairs[q].key;
            break;
          }
        }
      }
      if (!followed) continue;
      var flat = [];
      for (var f = 0; f < points.length; f++) flat.push(points[f][0], points[f][1]);
      var net = textOf(callGetter(wires[w], "getState_Net", "net", "", ""));
      var newId = await replaceWire(id, flat, net, result.errors);
      if (!newId) continue;
      result.rubber_banded_wires.push({
        id: id,
        net: net,
        reference: reference,
        pin: reference + "." + followed,
        x1: points[0][0],
        y1: points[0][1],
        x2: points[points.length - 1][0],
        y2: points[points.length - 1][1]
      });
    }
  }

  // ---- dispatcher -------------------------------------------------------------
  async function dispatchTool(toolName, args) {
    var a = isPlainObject(args) ? args : {};
    switch (toolName) {
      case "easyeda_live_status":
        return { ok: true, plugin_connected: true, active_document: await resolveActiveDocumentTitle() };
      case "easyeda_search_library":
        return handleSearchLibrary(a);
      case "easyeda_inspect_schematic":
        return handleInspectSchematic(a);
      case "easyeda_edit_schematic":
        return handleEditSchematic(a);
      case "easyeda_sync_sch_to_pcb":
        return handleSyncSchToPcb(a);
      case "easyeda_inspect_pcb":
        return handleInspectPcb(a);
      case "easyeda_edit_pcb":
        return handleEditPcb(a);
      case "easyeda_native_autoroute":
        return handleNativeAutoRoute(a);
      case "easyeda_run_drc":
        return handleRunDrc(a);
      case "easyeda_export_jlcpcb":
        return handleExportJlcpcb(a);
      case "easyeda_invoke_api":
        return handleInvokeApi(a);
      default:
        throw new Error("Unsupported EasyEDA Pro plugin tool: " + toolName);
    }
  }

  var exportsObj = {
    activate: activate,
    deactivate: deactivate,
    reconnectBridge: reconnectBridge,
    showBridgeStatus: showBridgeStatus,
    toggleTesvoBridge: reconnectBridge,
    connectRelay: connectRelay,
    dispatchTool: dispatchTool,
    // Reached only by the extension's own tests: the shared helpers and a
    // read-only view of the link state.
    __testing: {
      callGetter: callGetter,
      toCanvasUnits: toCanvasUnits,
      coordToMil: coordToMil,
      resolveEasyEdaValueTemplate: resolveEasyEdaValueTemplate,
      sanitizeProjectInfo: sanitizeProjectInfo,
      ensureDocumentOpen: ensureDocumentOpen,
      requirePcbDocument: requirePcbDocument,
      normalizeStringArray: normalizeStringArray,
      normalizePcbLayer: normalizePcbLayer,
      resolveEasyEdaCopperLayerId: resolveEasyEdaCopperLayerId,
      isCopperLayer: isCopperLayer,
      isBoardOutlineLayer: isBoardOutlineLayer,
      extractComponentPins: extractComponentPins,
      resolveDeviceArg: resolveDeviceArg,
      hydrateNets: hydrateNets,
      base64Of: base64Of,
      utf8Decode: utf8Decode,
      sha256Hex: function (text) {
        return toHex(sha256Bytes(utf8Bytes(text)));
      },
      sha256Bytes: sha256Bytes,
      hmacSha256Bytes: hmacSha256Bytes,
      hmacSha256Hex: hmacSha256Hex,
      utf8Length: utf8Length,
      constantTimeEqual: constantTimeEqual,
      getActiveDocumentTitle: getActiveDocumentTitle,
      state: function () {
        return {
          isConnected: isConnected,
          isConnecting: isConnecting,
          linkVerified: linkVerified,
          permissionBlocked: permissionBlocked,
          currentWsId: currentWsId,
          wsIdBase: wsIdBase,
          missedHeartbeats: missedHeartbeats,
          connectingTicks: connectingTicks,
          heartbeatSeq: heartbeatSeq,
          hasHeartbeatTimer: heartbeatTimer !== null,
          hasReconnectTimer: reconnectTimer !== null,
          useEdaSysWs: useEdaSysWs,
          linkNonce: linkNonce,
          unreachable: unreachable
        };
      }
    }
  };
  if (typeof module !== "undefined" && module && typeof module === "object") {
    try {
      module.exports = exportsObj;
    } catch (e) {
      // no CommonJS here
    }
  }

  try {
    connectRelay(DEFAULT_WS_URL);
  } catch (e) {
    // the host's activate() connects again
  }
  return exportsObj;
})();

function activate(status, arg) {
  return edaEsbuildExportName.activate(status, arg);
}

function deactivate() {
  return edaEsbuildExportName.deactivate();
}

function reconnectBridge() {
  return edaEsbuildExportName.reconnectBridge();
}

function showBridgeStatus() {
  return edaEsbuildExportName.showBridgeStatus();
}

function toggleTesvoBridge() {
  return edaEsbuildExportName.reconnectBridge();
}
