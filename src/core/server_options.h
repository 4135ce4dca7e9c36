#pragma once

// Mapping of the settings record to what the bridge server and the self-update
// controller are built from.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/settings.h"

namespace tesvo {

struct EdaServerOptions {
  std::string listen_host = "0.0.0.0";
  std::int32_t rpc_port = 3892;
  std::int32_t plugin_port = 3893;
  std::string auth_secret;
  std::string allowed_root;
  std::string kicad_binary_path;
  std::string kicad_symbol_dir;
  std::string kicad_footprint_dir;
  std::string freecad_binary_path;
  std::string easyeda_path;
  bool enable_easyeda = true;
  bool enable_kicad = true;
  bool enable_freecad = true;
  bool disallow_exports = false;
  std::int32_t plugin_call_timeout_ms = 60000;
  std::size_t max_request_bytes = 4194304;
  // A main-port connection that has not sent a complete line this long after
  // connecting is closed (0 or less: never).
  std::int32_t first_line_timeout_ms = 30000;
  // Most main-port connections served at once; 0: as many as the descriptor
  // limit allows while keeping kDescriptorReserve descriptors free.
  std::size_t max_connections = 0;
  // A main-port connection that has sent its first line and then stays
  // silent this long between requests is closed (0 or less: never).
  std::int32_t idle_timeout_ms = 300000;
  // A relay connection that has not registered this long after connecting is
  // closed (0 or less: never).
  std::int32_t relay_registration_timeout_ms = 10000;
  // Most heavy calls (solvers, audits) run at once; 0: one per processor core.
  std::size_t max_heavy_calls = 0;
  // Working memory one call may size its large buffers to (grids, rasters,
  // search arrays); a request whose estimate is larger is refused before
  // anything is allocated. 0: 1 GiB.
  std::uint64_t max_call_memory_bytes = std::uint64_t{1} << 30;
  // Documents the computed FreeCAD store keeps, and the bytes of their JSON
  // text (earlier versions included); past either the least recently used
  // documents are dropped.
  std::size_t max_freecad_documents = 256;
  std::size_t max_freecad_document_bytes = std::size_t{64} << 20;
};

// Descriptors the relay port leaves to the main port on top of
// kDescriptorReserve, so a main-port client always finds room.
inline constexpr int kMainPortDescriptorRoom = 32;

// Descriptors kept free below the process's limit: a connection that would
// eat into them is refused at accept.
inline constexpr int kDescriptorReserve = 64;

struct UpdaterConfig {
  std::string applicationId;
  std::string currentVersion;
  std::int64_t currentVersionCode = 0;
  std::string manifestUrl = kDefaultUpdateManifestUrl;
  std::int32_t connectTimeoutMs = 10000;
  std::int32_t transferTimeoutMs = 10000;
};

inline constexpr const char* kUpdaterApplicationId = "com.ulbrik.tesvo";

// Where the main port listens. Without a secret every tool, file-writing ones
// included, would be open to any host that reaches the port, so the port then
// listens on loopback only, whatever listen_host says (the setting itself is
// kept: it takes effect once a secret is set). A loopback address (127.x.y.z)
// is kept as it is.
struct ListenHostChoice {
  std::string host;
  bool loopbackForLackOfSecret = false;  // the configured address was set aside
};

ListenHostChoice chooseListenHost(const std::string& listenHost, const std::string& authSecret);

// The start line that tells why the configured address was set aside.
inline constexpr const char* kNoSecretLoopbackLine =
    "[tesvo] No secret set: listening on 127.0.0.1 only; set a secret to listen on 0.0.0.0";

// listen_host is chooseListenHost's address for the settings' listen_host
// and auth_secret.
EdaServerOptions makeServerOptions(const EdaBridgeSettings& settings);
UpdaterConfig makeUpdaterConfig(const EdaBridgeSettings& settings);

}  // namespace tesvo
