// The loopback relay port of the companion plugins: accepting sessions, the
// session loop, registration, chunk reassembly, matching of replies to
// relayed calls, sending to a session, and the tables' life.

#include "bridge/server/plugin_relay.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <thread>
#include <vector>

#include "bridge/server/relay_stream.h"
#include "bridge/server/rpc_protocol.h"
#include "bridge/server/relay_token.h"
#include "bridge/server/websocket.h"
#include "common/call_control.h"
#include "common/sha256.h"

namespace tesvo {

namespace {

// Characters of a UTF-8 text (the parser has already checked the encoding).
std::size_t utf8Length(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0u) != 0x80u) ++n;
  }
  return n;
}

// A registration without "token" but with a nonce asks the server to prove
// that it knows the token before the plugin sends it.
std::optional<std::string> challengeNonce(const json& params) {
  if (findMember(params, "token") != nullptr) return std::nullopt;
  const json* nonce = findMember(params, "nonce");
  if (nonce == nullptr || !nonce->is_string()) return std::nullopt;
  const std::string& text = nonce->get_ref<const std::string&>();
  const std::size_t length = utf8Length(text);
  if (length < kRelayNonceMinLength || length > kRelayNonceMaxLength) return std::nullopt;
  return text;
}

// The reply-matching, registration and chunk handlers are PluginRelay's
// members below; what follows here needs none of its state.

// The error text of a reply's non-null "error" member.
std::string replyErrorText(const json& error) {
  if (error.is_object()) {
    // An empty or missing message falls back to the whole error object, so a
    // failed call never ends with an empty text (which would read as success).
    std::string message = getString(error, "message").value_or("");
    if (!message.empty()) return message;
  }
  return dumpCompact(error);
}

// Writes raw bytes under the session's send lock; false when the socket is
// already closed or a send fails.
bool sendRaw(PluginSession& session, std::string_view bytes) {
  std::lock_guard<SendLock> lock(session.sendMutex);
  if (!session.socket.valid()) return false;
  return platform::sendAll(session.socket, bytes) == platform::IoStatus::Ok;
}

// Sends one message (a text frame on a WebSocket session, a line otherwise).
// True when every byte was handed to the socket.
bool sendToPluginSession(const std::shared_ptr<PluginSession>& session, const json& message) {
  if (!session || !session->connected.load()) return false;
  std::lock_guard<SendLock> lock(session->sendMutex);
  if (!session->socket.valid()) return false;
  std::string text = dumpCompact(message);
  if (session->isWebSocket) {
    return platform::sendAll(session->socket, encodeWebSocketFrame(text, kWsOpText)) == platform::IoStatus::Ok;
  }
  text += '\n';
  return platform::sendAll(session->socket, text) == platform::IoStatus::Ok;
}

json helloMessage() {
  return json{{"jsonrpc", "2.0"}, {"method", "server/hello"}, {"params", json{{"service", "tesvo-eda-bridge"}}}};
}

// How long a new connection may stay unregistered before a newer one may
// take its place: far longer than a plugin takes to register.
constexpr std::chrono::milliseconds kUnregisteredGrace{1000};

// Joins a thread the relay started, if it runs (not under the name the
// server's own file uses: the unity builds join the two files).
void joinRelayThread(std::thread& thread) {
  if (thread.joinable()) thread.join();
}

}  // namespace

void PluginRelay::handleRegistration(const std::shared_ptr<PluginSession>& session, const json& id,
                                     const json& params) {
  const std::string expected = token();
  if (std::optional<std::string> nonce = challengeNonce(params); nonce && !expected.empty()) {
    // The proof covers the plugin's nonce and a fresh one of the server's, so
    // no caller gets the token's HMAC of a text it chose alone. The server's
    // nonce is drawn once per session: a plugin that repeats its challenge
    // (a heartbeat before the answer came) gets answers it can all use. The
    // session stays open and unregistered; the plugin then registers with its
    // proof over the server's nonce and its last nonce (or with the token).
    if (session->serverNonce.empty()) session->serverNonce = generateRelayToken();
    if (!session->serverNonce.empty()) {
      json result{{"status", "challenge"},
                  {"server_nonce", session->serverNonce},
                  {"server_proof", relayServerProof(expected, session->serverNonce, *nonce)}};
      session->pluginNonce = std::move(*nonce);
      sendToPluginSession(session, makeRpcResult(id, std::move(result)));
      return;
    }
  }
  bool admitted = false;
  if (const json* proof = findMember(params, "token_proof")) {
    admitted = proof->is_string() && !expected.empty() && !session->serverNonce.empty() &&
               relayTokenMatches(relayPluginProof(expected, session->serverNonce, session->pluginNonce),
                                 proof->get_ref<const std::string&>());
  } else {
    admitted = relayTokenMatches(expected, getString(params, "token").value_or(""));
  }
  if (!admitted) {
    sendToPluginSession(session, makeRpcError(id, kRelayUnauthorizedCode, kRelayUnauthorizedMessage));
    // The session thread sees the flag after this message and closes the socket.
    session->connected.store(false);
    return;
  }

  std::string app;
  if (auto given = getString(params, "app")) {
    app = *given;
  } else {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    app = session->app;
  }
  bool enabled = false;
  {
    // Checked under the table's lock: a bridge switched off at the same time
    // either sees this session registered (and ends it) or refuses it here.
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    enabled = hooks_.bridgeEnabled(app);
    if (enabled) {
      session->app = app;
      session->version = getString(params, "version").value_or("1.0");
      session->activeDocument = getString(params, "active_document").value_or("");
      hooks_.statusChanged();
    }
  }
  if (!enabled) {
    sendToPluginSession(session,
                        makeRpcError(id, kRpcBridgeDisabled, "Bridge '" + app + "' is disabled in tesvo settings"));
    return;
  }
  json result{{"status", "registered"}, {"app", app}, {"session_id", session->id}};
  sendToPluginSession(session, makeRpcResult(id, std::move(result)));
}

void PluginRelay::handleChunk(const std::shared_ptr<PluginSession>& session, const json& params) {
  if (!params.is_object()) return;
  std::string joined;
  std::string key;
  const ChunkReassembler::Outcome outcome = session->chunks.addPiece(params, joined, key);
  // A chunked reply carries its call's id as the message key: a dropped one
  // fails that call at once instead of leaving it to its time-out.
  if (outcome == ChunkReassembler::Outcome::TooLarge) {
    failPendingCall(key, session->id, "Chunked plugin message exceeds 4 MiB");
    return;
  }
  if (outcome == ChunkReassembler::Outcome::OverBudget) {
    failPendingCall(key, session->id,
                    "Chunked plugin messages exceed the memory limit (16 MiB per session, 64 MiB in all)");
    return;
  }
  if (outcome != ChunkReassembler::Outcome::Complete || joined.empty()) return;
  std::optional<json> whole = parseJson(joined);
  if (whole && whole->is_object()) handleMessage(session, *whole);
}

void PluginRelay::completePendingCall(const json& message) {
  const json* idMember = findMember(message, "id");
  if (idMember == nullptr) return;
  std::string callId;
  if (idMember->is_string()) {
    callId = idMember->get<std::string>();
  } else if (idMember->is_number_unsigned()) {
    callId = std::to_string(idMember->get<std::uint64_t>());
  } else if (idMember->is_number_integer()) {
    callId = std::to_string(idMember->get<std::int64_t>());
  }
  std::shared_ptr<PluginPendingCall> call;
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    auto it = pendingCalls_.find(callId);
    if (it == pendingCalls_.end()) return;
    call = it->second;
  }
  // The table's lock is released before the call's own lock is taken.
  {
    std::lock_guard<std::mutex> lock(call->mutex);
    const json* error = findMember(message, "error");
    if (error != nullptr && !error->is_null()) {
      call->error = replyErrorText(*error);
    } else if (const json* result = findMember(message, "result")) {
      call->result = *result;
    }
    call->done = true;
  }
  call->cond.notify_all();
}

// A session has passed the token check once it holds a family: only such
// sessions may answer relayed calls or send chunked messages, so that a peer
// without the token can neither forge a tool result (nor, through its
// "active_document", widen the path sandbox) nor fill memory with pieces.
bool PluginRelay::isRegistered(const PluginSession& session) const {
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  return !session.app.empty();
}

// Ends the oldest session (the lowest id) that has not registered within
// kUnregisteredGrace and is not already ending: its thread wakes and leaves,
// giving its place back. False when there is none.
bool PluginRelay::closeOldestUnregisteredSession() {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  for (const auto& [id, session] : sessions_) {
    if (!session->app.empty() || !session->connected.load()) continue;
    if (now - session->acceptedAt < kUnregisteredGrace) break;  // the later ones are younger still
    session->connected.store(false);
    session->shutdownSocket();
    return true;
  }
  return false;
}

std::string relayServerProof(std::string_view token, std::string_view serverNonce, std::string_view pluginNonce) {
  return hmacSha256Hex(token, "bridge:" + std::string(serverNonce) + ":" + std::string(pluginNonce));
}

std::string relayPluginProof(std::string_view token, std::string_view serverNonce, std::string_view pluginNonce) {
  return hmacSha256Hex(token, "plugin:" + std::string(serverNonce) + ":" + std::string(pluginNonce));
}

void PluginRelay::handleMessage(const std::shared_ptr<PluginSession>& session, const json& message) {
  const json* method = findMember(message, "method");
  if (method == nullptr || !method->is_string()) {
    if (isRegistered(*session)) completePendingCall(message);
    return;
  }
  const json id = replyIdOf(message);
  static const json kNoParams = json::object();
  const json* paramsMember = findMember(message, "params");
  const json& params = paramsMember != nullptr ? *paramsMember : kNoParams;
  const std::string& name = method->get_ref<const std::string&>();
  if (name == "plugin/chunk") {
    if (isRegistered(*session)) handleChunk(session, params);
  } else if (name == "plugin/register" || name == "plugin/status") {
    handleRegistration(session, id, params);
  }
}

RelaySend sendToPluginSessionWithin(const std::shared_ptr<PluginSession>& session, const json& message, int timeoutMs) {
  if (!session || !session->connected.load()) return RelaySend::Failed;
  // The text is made first: the time counts from when the request is ready
  // to go, and is spent waiting for the send lock and sending.
  std::string text = dumpCompact(message);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  std::unique_lock<SendLock> lock(session->sendMutex, deadline);
  if (!lock.owns_lock()) return RelaySend::TimedOut;
  if (!session->socket.valid()) return RelaySend::Failed;
  if (session->isWebSocket) {
    text = encodeWebSocketFrame(text, kWsOpText);
  } else {
    text += '\n';
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return RelaySend::TimedOut;
  std::size_t sent = 0;
  const platform::IoStatus status = platform::sendAllWithin(session->socket, text, static_cast<int>(left), sent);
  if (status == platform::IoStatus::Ok) return RelaySend::Sent;
  // A broken socket: its session's reader sees the end too.
  if (status != platform::IoStatus::TimedOut) return RelaySend::Failed;
  return sent > 0 ? RelaySend::CutShort : RelaySend::TimedOut;
}

void PluginRelay::setToken(const std::string& token) {
  std::lock_guard<std::mutex> lock(tokenMutex_);
  token_ = token;
}

std::string PluginRelay::token() const {
  std::lock_guard<std::mutex> lock(tokenMutex_);
  return token_;
}

void PluginRelay::acceptLoop() {
  while (running_.load()) {
    platform::Socket client;
    platform::PeerAddress peer;
    const platform::IoStatus status = platform::acceptClient(listener_, -1, client, peer);
    if (status != platform::IoStatus::Ok) {
      if (!running_.load()) break;
      // A pause, so the thread does not spin while e.g. descriptors run out.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // Threads of sessions that have ended since the last accept are joined
    // here, so ended sessions never pile up.
    reapFinishedSessions();
    // Relay connections share the main port's budget: they stop short of it,
    // so a main-port client always finds a descriptor and a place.
    if (!platform::leavesDescriptorsFree(client, kDescriptorReserve + kMainPortDescriptorRoom))
      continue;  // closes the client
    if (options_.max_connections != 0) {
      const bool full = hooks_.mainPortConnections() + connections_.load() + 1 >= options_.max_connections;
      // Room is made by closing the connection that has waited longest
      // without registering, so a flood of idle connections never shuts a
      // plugin out; with none such, the new client is closed.
      if (full && !closeOldestUnregisteredSession()) continue;
    }
    connections_.fetch_add(1);  // given back when the session ends
    auto session = std::make_shared<PluginSession>();
    session->id = nextSessionId_.fetch_add(1);
    session->socket = std::move(client);
    session->chunks.shareBudget(&chunkBytes_);
    {
      std::lock_guard<std::mutex> lock(sessionsMutex_);
      sessions_[session->id] = session;
    }
    // stop() joins this thread before it reads the sessions' thread handles.
    try {
      session->thread = std::thread(&PluginRelay::sessionLoop, this, session);
    } catch (const std::system_error&) {
      // No thread (out of resources): drop the session; its socket closes with it.
      session->connected.store(false);
      connections_.fetch_sub(1);
      std::lock_guard<std::mutex> lock(sessionsMutex_);
      sessions_.erase(session->id);
    }
  }
}

void PluginRelay::sessionLoop(std::shared_ptr<PluginSession> session) {
  if (!session) return;
  RelayStreamReader reader;
  std::vector<RelayStreamReader::Action> actions;
  char buf[4096];
  bool ended = false;
  // A connection that does not register in time is closed.
  const bool registrationLimited = options_.relay_registration_timeout_ms > 0;
  const auto registrationDeadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.relay_registration_timeout_ms);
  bool registered = false;
  while (!ended && running_.load() && session->connected.load()) {
    int waitMs = -1;
    if (registrationLimited && !registered && !(registered = isRegistered(*session))) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(registrationDeadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      waitMs = static_cast<int>(left.count());
    }
    std::size_t received = 0;
    const platform::IoStatus status = platform::recvSome(session->socket, buf, sizeof buf, waitMs, received);
    if (status == platform::IoStatus::TimedOut) continue;  // the deadline is looked at above
    if (status != platform::IoStatus::Ok || received == 0) break;
    actions.clear();
    reader.feed(std::string_view(buf, received), actions);
    for (RelayStreamReader::Action& action : actions) {
      if (ended || !session->connected.load()) break;
      switch (action.kind) {
        case RelayStreamReader::Action::Kind::SendHandshake: {
          // Not yet a WebSocket session for senders: the reply goes out raw.
          std::lock_guard<SendLock> lock(session->sendMutex);
          ended =
              !session->socket.valid() || platform::sendAll(session->socket, action.bytes) != platform::IoStatus::Ok;
          if (!ended) session->isWebSocket = true;
        }
          if (!ended) sendToPluginSession(session, helloMessage());
          break;
        case RelayStreamReader::Action::Kind::Message:
          handleMessage(session, action.message);
          break;
        case RelayStreamReader::Action::Kind::Pong:
          sendRaw(*session, action.bytes);  // a failed pong does not end the session
          break;
        case RelayStreamReader::Action::Kind::Close:
          sendRaw(*session, action.bytes);  // the End that follows ends the session
          break;
        case RelayStreamReader::Action::Kind::End:
          ended = true;
          break;
      }
    }
  }
  session->connected.store(false);
  std::string app;
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    app = session->app;
  }
  failPendingCallsOfSession(session->id, pluginNotConnectedText(app, port_.load()));
  session->closeSocket();
  session->chunks.clear();
  connections_.fetch_sub(1);
  // Leave the table; keep a record for the status table, and hand the thread
  // to be joined.
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  auto it = sessions_.find(session->id);
  if (it != sessions_.end() && it->second == session) sessions_.erase(it);
  endedSessions_.push_back(EndedPluginSession{session->id, session->app, session->version, session->activeDocument});
  while (endedSessions_.size() > kMaxEndedSessionRecords) endedSessions_.pop_front();
  finishedSessions_.push_back(session);
}

PluginRelay::PluginRelay(const EdaServerOptions& options, Hooks hooks) : options_(options), hooks_(std::move(hooks)) {}

PluginRelay::~PluginRelay() { stop(); }

void PluginRelay::start(platform::Socket listener, int port) {
  listener_ = std::move(listener);
  port_.store(port);
  running_.store(true);
  try {
    acceptThread_ = std::thread(&PluginRelay::acceptLoop, this);
  } catch (const std::system_error&) {
    running_.store(false);
    listener_.close();
    throw;
  }
}

void PluginRelay::beginStop() {
  running_.store(false);
  failPendingCalls();
}

void PluginRelay::stop() {
  running_.store(false);
  // Wakes the blocked accept; the listener is closed once its thread has been
  // joined, so no descriptor is released while a thread still uses it.
  platform::shutdownBoth(listener_);
  joinRelayThread(acceptThread_);
  listener_.close();

  std::vector<std::shared_ptr<PluginSession>> ended;
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    for (auto& [id, session] : sessions_) {
      if (!session) continue;
      session->connected.store(false);
      session->shutdownSocket();
      ended.push_back(session);
    }
    sessions_.clear();
  }
  for (auto& session : ended) joinRelayThread(session->thread);
  reapFinishedSessions();
  failPendingCalls();
}

void PluginRelay::failPendingCallsOfSession(std::int32_t sessionId, const std::string& error) {
  std::lock_guard<std::mutex> lock(pendingMutex_);
  for (auto& [id, call] : pendingCalls_) {
    if (!call || call->sessionId != sessionId) continue;
    std::lock_guard<std::mutex> callLock(call->mutex);
    if (!call->done) {
      call->error = error;
      call->done = true;
      call->cond.notify_all();
    }
  }
}

void PluginRelay::reapFinishedSessions() {
  std::vector<std::shared_ptr<PluginSession>> finished;
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    finished.swap(finishedSessions_);
  }
  // Each of these threads has left the table and is at most returning.
  for (auto& session : finished) joinRelayThread(session->thread);
}

void PluginRelay::failPendingCall(const std::string& callId, std::int32_t sessionId, const std::string& error) {
  std::lock_guard<std::mutex> lock(pendingMutex_);
  auto it = pendingCalls_.find(callId);
  if (it == pendingCalls_.end() || !it->second || it->second->sessionId != sessionId) return;
  PluginPendingCall& call = *it->second;
  std::lock_guard<std::mutex> callLock(call.mutex);
  if (!call.done) {
    call.error = error;
    call.done = true;
    call.cond.notify_all();
  }
}

void PluginRelay::failPendingCalls() {
  std::lock_guard<std::mutex> lock(pendingMutex_);
  for (auto& [id, call] : pendingCalls_) {
    if (!call) continue;
    std::lock_guard<std::mutex> callLock(call->mutex);
    if (!call->done) {
      call->error = "EdaRpcServer stopped";
      call->done = true;
      call->cond.notify_all();
    }
  }
  pendingCalls_.clear();
}

bool PluginRelay::isPluginConnected(const std::string& app) const {
  if (!hooks_.bridgeEnabled(app)) return false;
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  for (const auto& [id, session] : sessions_) {
    if (session && session->connected.load() && session->app == app) return true;
  }
  return false;
}

std::vector<PluginSessionRecord> PluginRelay::connectedSessions(const std::string& app) const {
  std::vector<PluginSessionRecord> records;
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  for (const auto& [id, session] : sessions_) {
    if (!session || !session->connected.load() || session->app != app) continue;
    records.push_back(PluginSessionRecord{session->id, session->app, session->version, session->activeDocument});
  }
  return records;
}

void PluginRelay::endSessionsOf(const std::string& app) {
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  for (auto& [id, session] : sessions_) {
    if (session && session->app == app && session->connected.load()) {
      session->connected.store(false);
      session->shutdownSocket();
    }
  }
}

std::vector<PluginSessionState> PluginRelay::sessionStates() const {
  std::vector<PluginSessionState> states;
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  for (const auto& [id, session] : sessions_) {
    if (!session) continue;
    states.push_back(PluginSessionState{
        PluginSessionRecord{id, session->app, session->version, session->activeDocument}, session->connected.load()});
  }
  return states;
}

std::vector<std::string> PluginRelay::liveDocumentPaths() const {
  std::vector<std::string> liveDocuments;
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  for (const auto& [id, session] : sessions_) {
    if (session && session->connected.load() && !session->activeDocument.empty()) {
      liveDocuments.push_back(session->activeDocument);
    }
  }
  return liveDocuments;
}

std::map<std::string, std::string> PluginRelay::liveDocuments() const {
  std::map<std::string, std::string> liveDocuments;
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  for (const auto& [id, session] : sessions_) {
    if (!session || !session->connected.load() || session->activeDocument.empty()) continue;
    const std::string& app = session->app;
    if (app == "easyeda" || app == "kicad" || app == "freecad") liveDocuments[app] = session->activeDocument;
  }
  return liveDocuments;
}

std::string PluginRelay::liveDocumentOf(const std::string& app) const {
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  for (const auto& [id, session] : sessions_) {
    if (session && session->connected.load() && session->app == app && !session->activeDocument.empty()) {
      return session->activeDocument;
    }
  }
  return {};
}

std::shared_ptr<PluginSession> PluginRelay::session(std::int32_t id) const {
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::size_t PluginRelay::sessionCount() const {
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  return sessions_.size();
}

std::deque<EndedPluginSession> PluginRelay::endedSessions() const {
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  return endedSessions_;
}

std::size_t PluginRelay::unjoinedSessionCount() const {
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  return finishedSessions_.size();
}

std::size_t PluginRelay::pendingCallCount() const {
  std::lock_guard<std::mutex> lock(pendingMutex_);
  return pendingCalls_.size();
}

void PluginRelay::withSessionRecords(const std::function<void()>& work) const {
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  work();
}

void PluginRelay::insertSession(std::shared_ptr<PluginSession> session) {
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  const std::int32_t id = session->id;
  sessions_[id] = std::move(session);
}

void PluginRelay::eraseSession(std::int32_t id) {
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  sessions_.erase(id);
}

void PluginRelay::insertPendingCall(std::shared_ptr<PluginPendingCall> call) {
  std::lock_guard<std::mutex> lock(pendingMutex_);
  const std::string id = call->id;
  pendingCalls_[id] = std::move(call);
}

}  // namespace tesvo
