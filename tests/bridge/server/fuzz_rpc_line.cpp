// Seeded random inputs for the main port's request line handler: every line
// must get either no reply (an empty line) or one JSON object or array
// followed by a line feed, and must never end the process. A status line
// answered without a full parse must get the full parse's reply.

#include <cstdio>
#include <filesystem>

#include "bridge/server/rpc_protocol.h"
#include "bridge/server/rpc_server.h"
#include "fuzz_support.h"

int main() {
  using namespace tesvo;
  EdaServerOptions options;
  options.listen_host = "127.0.0.1";
  options.rpc_port = 0;
  options.plugin_port = 0;
  options.allowed_root = std::filesystem::temp_directory_path().string();
  EdaServerOptions withSecret = options;
  withSecret.auth_secret = "fuzz-secret";
  EdaRpcServer open(options);
  EdaRpcServer guarded(withSecret);

  const std::vector<std::string> seeds = {
      R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
      R"({"id":"x","method":"eda/status","auth_token":"fuzz-secret"})",
      R"( {"id" : -12, "params":null ,"auth_token":"fuzz-secret","method":"eda/ping","v":true} )",
      R"([{"id":1,"method":"ping"},{"id":2,"method":"kicad_run_drc","params":{"pcb_path":"/tmp/a.kicad_pcb"}},7])",
      R"({"id":3,"method":"tools/call","params":{"name":"kicad_edit_pcb","arguments":{"_auth_token":"fuzz-secret","pcb_path":"../../etc/passwd","files":["a","C:\\b"]}}})",
      R"({"id":4,"method":"tools/call","params":{"name":"easyeda_invoke_api","arguments":{"api":"sch_x","output_dir":"/tmp"}}})",
      R"({"id":{"a":[1,2]},"method":"eda_calc_pcb_placement","params":{"x":[[[[1]]]]}})",
      R"({"id":null,"method":"freecad_invoke_api","params":{"module":"Part","method":"makeBox"}})",
      "",
      "GET / HTTP/1.1",
  };
  std::string out;
  return fuzz::run("fuzz_rpc_line", seeds, [&](const std::string& line, fuzz::Mutator& m) {
    EdaRpcServer& server = m.below(2) == 0 ? open : guarded;
    bool authorized = false;
    if (!writeRpcLineReply(server, line, out, authorized)) {
      if (!line.empty()) {
        std::fprintf(stderr, "no reply to a non-empty line\n");
        return false;
      }
      return true;
    }
    if (out.empty() || out.back() != '\n') {
      std::fprintf(stderr, "reply without its line feed\n");
      return false;
    }
    const json reply = json::parse(out, nullptr, /*allow_exceptions=*/false);
    if (reply.is_discarded() || !(reply.is_object() || reply.is_array())) {
      std::fprintf(stderr, "reply is not one JSON object or array: %.200s\n", out.c_str());
      return false;
    }
    // A status line answered from the scan gives the full parse's bytes. The
    // report shows live state (the tool probes end during the run), which
    // may change between the two answers: a real difference stays when both
    // are asked again.
    if (scanStatusRequestLine(line)) {
      const std::optional<json> request = parseJson(line);
      if (!request) {
        std::fprintf(stderr, "scanned status line is not JSON: %.200s\n", line.c_str());
        return false;
      }
      std::string scanned = out;
      bool scannedAuthorized = authorized;
      bool same = false;
      for (int attempt = 0; attempt < 3 && !same; ++attempt) {
        if (attempt > 0) writeRpcLineReply(server, line, scanned, scannedAuthorized);
        bool fullAuthorized = false;
        same = dumpCompact(handleRpcRequest(server, *request, &fullAuthorized)) + "\n" == scanned &&
               fullAuthorized == scannedAuthorized;
      }
      if (!same) {
        std::fprintf(stderr, "scanned status line answered unlike its full parse: %.200s\n", line.c_str());
        return false;
      }
    }
    // Status reports and other replies stay far below the input bound.
    if (out.size() > 64u * 1024 * 1024 + line.size() * 4 + 1024 * 1024) {
      std::fprintf(stderr, "reply of %zu bytes\n", out.size());
      return false;
    }
    return true;
  });
}
