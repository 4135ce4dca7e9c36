// Round-trip time of a relayed tool call through a line session and through
// a WebSocket session, and throughput of a 4 MiB reply sent in 256 chunks.

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bridge/server/chunk_assembly.h"
#include "bridge/server/relay_stream.h"
#include "bridge/server/rpc_server.h"
#include "bridge/server/websocket.h"
#include "common/json_util.h"
#include "platform/net.h"

namespace tesvo {
namespace {

// The server and the plugin must hold the same token: startServer sets it and the register message
// sends it.
const std::string kToken(64, 'f');

// A plugin that registers and answers every relayed call on its own thread.
class BenchPlugin {
 public:
  // Line and Chunked both talk in newline-ended JSON; Chunked differs only in how serve() replies.
  enum class Mode { Line, WebSocket, Chunked };

  // Connects, upgrades if needed and registers on the caller's thread, and starts serve() last, so
  // that two threads never read the socket or buf_ at once.
  BenchPlugin(int port, Mode mode, const std::string& app) : mode_(mode) {
    std::string error;
    sock_ = platform::connectTcp("127.0.0.1", port, 5000, error);
    platform::setNoDelay(sock_);
    if (mode_ == Mode::WebSocket) {
      platform::sendAll(sock_,
                        "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
      while (buf_.find("\r\n\r\n") == std::string::npos && readMore()) {
      }
      // Removes only the HTTP header; bytes after it may already belong to the first frame.
      buf_.erase(0, buf_.find("\r\n\r\n") + 4);
      receive();  // hello
    }
    send({{"id", "reg"}, {"method", "plugin/register"}, {"params", {{"app", app}, {"token", kToken}}}});
    // Takes the register reply off the stream, so that serve() does not mistake it for a call.
    receive();
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown ends the read that serve() waits in; receive() then returns nothing, the loop
  // ends and the join can finish.
  ~BenchPlugin() {
    platform::shutdownBoth(sock_);
    thread_.join();
  }

 private:
  void serve() {
    const std::string blob(4 * 1024 * 1024 - 200, 'r');
    while (auto msg = receive()) {
      json id = (*msg)["id"];
      if (mode_ != Mode::Chunked) {
        send({{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"ok", true}}}});
        continue;
      }
      std::string text = json{{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"blob", blob}}}}.dump();
      const std::size_t pieces = 256;
      // Rounds up so that 256 pieces hold the whole text; substr cuts the last one short.
      const std::size_t size = (text.size() + pieces - 1) / pieces;
      for (std::size_t i = 0; i < pieces; ++i) {
        send({{"method", "plugin/chunk"},
              {"params", {{"msg_id", id}, {"index", i}, {"total", pieces}, {"data", text.substr(i * size, size)}}}});
      }
    }
  }
  // Adds whatever bytes arrive to buf_; false means an error or a closed connection.
  bool readMore() {
    char tmp[65536];
    std::size_t n = 0;
    if (platform::recvSome(sock_, tmp, sizeof tmp, -1, n) != platform::IoStatus::Ok || n == 0) return false;
    buf_.append(tmp, n);
    return true;
  }
  // A WebSocket client must mask its frames. In the line form a newline can end the message
  // because dump() escapes those inside strings.
  void send(const json& message) {
    std::string text = message.dump();
    if (mode_ == Mode::WebSocket) {
      platform::sendAll(sock_, encodeMaskedWebSocketFrame(text, kWsOpText, true));
    } else {
      platform::sendAll(sock_, text + "\n");
    }
  }
  // Returns the next whole message in buf_ and reads more only when there is none; bytes past it
  // stay for the next call. Text that does not parse also gives an empty result, which ends
  // serve().
  std::optional<json> receive() {
    while (true) {
      if (mode_ == Mode::WebSocket) {
        std::uint64_t consumed = 0;
        std::uint8_t opcode = 0;
        std::string payload, error;
        if (parseWebSocketFrame(buf_.data(), buf_.size(), consumed, opcode, payload, error)) {
          buf_.erase(0, static_cast<std::size_t>(consumed));
          return parseJson(payload);
        }
      } else if (std::size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return parseJson(line);
      }
      if (!readMore()) return std::nullopt;
    }
  }

  Mode mode_;
  platform::Socket sock_;
  std::string buf_;
  std::thread thread_;
};

// Port 0 lets the system pick free ports, so the plugin must ask pluginPort() for the real one.
std::unique_ptr<EdaRpcServer> startServer() {
  EdaServerOptions options;
  options.listen_host = "127.0.0.1";
  options.rpc_port = 0;
  options.plugin_port = 0;
  auto server = std::make_unique<EdaRpcServer>(options);
  server->setRelayToken(kToken);
  server->start();
  return server;
}

// Sends one call at a time and waits for its reply, so an iteration is one full round trip.
void runCalls(benchmark::State& state, BenchPlugin::Mode mode) {
  auto server = startServer();
  {
    BenchPlugin plugin(server->pluginPort(), mode, "kicad");
    json result;
    std::string error;
    for (auto _ : state) {
      if (!server->callPluginTool("kicad", "kicad_bench", json::object(), result, error, 30000)) {
        state.SkipWithError(error.c_str());
        break;
      }
    }
    // Stops the server while the plugin still exists; the end of the scope then closes the plugin
    // and joins its thread before the server is destroyed.
    server->stop();
  }
}

void BM_RelayedCallLineSession(benchmark::State& state) { runCalls(state, BenchPlugin::Mode::Line); }
void BM_RelayedCallWebSocketSession(benchmark::State& state) { runCalls(state, BenchPlugin::Mode::WebSocket); }
void BM_ChunkedReply4MiB(benchmark::State& state) {
  runCalls(state, BenchPlugin::Mode::Chunked);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4 * 1024 * 1024);
}

// The server's share of a chunked reply, without sockets: the 256 piece
// lines read in 4 KiB pieces, split, parsed, joined and the whole parsed.
void BM_ChunkedReplyDecodeOnly(benchmark::State& state) {
  const std::string text =
      json{{"jsonrpc", "2.0"}, {"id", "plug-1"}, {"result", {{"blob", std::string(4 * 1024 * 1024 - 200, 'r')}}}}
          .dump();
  const std::size_t pieces = 256;
  // The text has 4,194,156 bytes, so size is 16,384 and the last piece holds 16,236.
  const std::size_t size = (text.size() + pieces - 1) / pieces;
  // Built before the loop, so that encoding is not timed.
  std::string wire;
  for (std::size_t i = 0; i < pieces; ++i) {
    wire += json{{"method", "plugin/chunk"},
                 {"params", {{"msg_id", "m"}, {"index", i}, {"total", pieces}, {"data", text.substr(i * size, size)}}}}
                .dump();
    wire += '\n';
  }
  for (auto _ : state) {
    // Fresh objects in each pass, so no partial line or piece carries over.
    RelayStreamReader reader;
    ChunkReassembler chunks;
    std::vector<RelayStreamReader::Action> actions;
    std::string joined;
    std::optional<json> whole;
    // A piece line is about 16 KiB and so spans several feeds, which makes the reader keep partial
    // lines.
    for (std::size_t at = 0; at < wire.size(); at += 4096) {
      actions.clear();
      reader.feed(std::string_view(wire).substr(at, 4096), actions);
      for (auto& action : actions) {
        if (chunks.addPiece(action.message["params"], joined) == ChunkReassembler::Outcome::Complete) {
          whole = parseJson(joined);
        }
      }
    }
    if (!whole) state.SkipWithError("message not reassembled");
    benchmark::DoNotOptimize(whole);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4 * 1024 * 1024);
}

BENCHMARK(BM_ChunkedReplyDecodeOnly)->UseRealTime()->Unit(benchmark::kMillisecond);
// Real time, because the work and the waiting are spread over several threads.
BENCHMARK(BM_RelayedCallLineSession)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RelayedCallWebSocketSession)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChunkedReply4MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tesvo

BENCHMARK_MAIN();
