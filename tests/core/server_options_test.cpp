/*
 * Turns settings records into the records that the server and the updater start from, and checks
 * the result field by field. One test follows plain copying and the constants added to it, the
 * next the choice of listen host, first through chooseListenHost alone and then through
 * makeServerOptions. The last covers the updater's fallbacks for an empty version and manifest
 * address, which differ on Windows.
 */
#include "core/server_options.h"

#include <gtest/gtest.h>

namespace tesvo {
namespace {

TEST(ServerOptions, CopiesSettingsAndKeepsConstants) {
  EdaBridgeSettings s;
  s.listen_host = "127.0.0.1";
  // Port 0 and port -1 must come through as they are, so the conversion neither checks a range nor
  // puts a default in their place.
  s.rpc_port = 0;
  s.plugin_port = -1;
  s.auth_secret = "tok";
  s.allowed_root = "/work";
  s.kicad_binary_path = "/usr/bin/kicad-cli";
  s.freecad_binary_path = "/usr/bin/freecadcmd";
  s.enable_easyeda = false;
  s.enable_kicad = false;
  s.enable_freecad = true;
  s.disallow_exports = true;
  EdaServerOptions o = makeServerOptions(s);
  EXPECT_EQ(o.listen_host, "127.0.0.1");
  EXPECT_EQ(o.rpc_port, 0);
  EXPECT_EQ(o.plugin_port, -1);
  EXPECT_EQ(o.auth_secret, "tok");
  EXPECT_EQ(o.allowed_root, "/work");
  EXPECT_EQ(o.kicad_binary_path, "/usr/bin/kicad-cli");
  EXPECT_EQ(o.freecad_binary_path, "/usr/bin/freecadcmd");
  EXPECT_EQ(o.kicad_symbol_dir, "");
  EXPECT_EQ(o.kicad_footprint_dir, "");
  EXPECT_EQ(o.easyeda_path, "");
  EXPECT_FALSE(o.enable_easyeda);
  EXPECT_FALSE(o.enable_kicad);
  EXPECT_TRUE(o.enable_freecad);
  EXPECT_TRUE(o.disallow_exports);
  EXPECT_EQ(o.plugin_call_timeout_ms, 60000);
  EXPECT_EQ(o.max_request_bytes, 4194304u);

  // A record made without any settings has its own defaults, open to all interfaces; the loopback
  // rule is applied by makeServerOptions, not here.
  EdaServerOptions defaults;
  EXPECT_EQ(defaults.listen_host, "0.0.0.0");
  EXPECT_EQ(defaults.rpc_port, 3892);
  EXPECT_EQ(defaults.plugin_port, 3893);
}

// Without a secret the main port stays on this host; the settings record is
// left as it is.
TEST(ServerOptions, ListenHostNeedsASecretToLeaveLoopback) {
  struct Case {
    const char* host;
    const char* secret;
    const char* chosen;
    bool setAside;
  };
  // clang-format off
  const Case cases[] = {
      {"0.0.0.0",        "",    "127.0.0.1",      true},
      {"",               "",    "127.0.0.1",      true},
      {"192.168.1.20",   "",    "127.0.0.1",      true},
      {"myhost",         "",    "127.0.0.1",      true},
      {"128.0.0.1",      "",    "127.0.0.1",      true},
      {"127.0.0",        "",    "127.0.0.1",      true},
      {"127.0.0.1.",     "",    "127.0.0.1",      true},
      {"127.0.0.256",    "",    "127.0.0.1",      true},
      {"127.0.0.1",      "",    "127.0.0.1",      false},
      {"127.4.5.6",      "",    "127.4.5.6",      false},
      {"0.0.0.0",        "s3",  "0.0.0.0",        false},
      {"",               "s3",  "",               false},
      {"192.168.1.20",   "s3",  "192.168.1.20",   false},
      {"127.0.0.1",      "s3",  "127.0.0.1",      false},
  };
  // clang-format on
  for (const Case& c : cases) {
    const ListenHostChoice choice = chooseListenHost(c.host, c.secret);
    EXPECT_EQ(choice.host, c.chosen) << c.host << " / " << c.secret;
    EXPECT_EQ(choice.loopbackForLackOfSecret, c.setAside) << c.host << " / " << c.secret;

    EdaBridgeSettings s;
    s.listen_host = c.host;
    s.auth_secret = c.secret;
    const EdaBridgeSettings before = s;
    EXPECT_EQ(makeServerOptions(s).listen_host, c.chosen) << c.host << " / " << c.secret;
    EXPECT_EQ(s, before);
  }
}

TEST(UpdaterOptions, VersionAndAddressFallbacks) {
  // The plain record has time-outs of 10000 ms and no application id; makeUpdaterConfig raises
  // them to 15000 and fills in the id.
  UpdaterConfig fresh;
  EXPECT_EQ(fresh.applicationId, "");
  EXPECT_EQ(fresh.currentVersionCode, 0);
  EXPECT_EQ(fresh.manifestUrl, kDefaultUpdateManifestUrl);
  EXPECT_EQ(fresh.connectTimeoutMs, 10000);
  EXPECT_EQ(fresh.transferTimeoutMs, 10000);

  EdaBridgeSettings s;
  s.version = "";
  s.update_manifest_url = "";
  UpdaterConfig c = makeUpdaterConfig(s);
  EXPECT_EQ(c.applicationId, "com.ulbrik.tesvo");
#ifdef _WIN32
  // Left to the program's version resource.
  EXPECT_EQ(c.currentVersion, "");
  EXPECT_EQ(c.currentVersionCode, 0);
#else
  EXPECT_EQ(c.currentVersion, "1.3.3");
  // The code is major * 10000 + minor * 100 + patch: 1.3.3 gives 10000 + 300 + 3 = 10303.
  EXPECT_EQ(c.currentVersionCode, 10303);
#endif
  EXPECT_EQ(c.manifestUrl, kDefaultUpdateManifestUrl);
  EXPECT_EQ(c.connectTimeoutMs, 15000);
  EXPECT_EQ(c.transferTimeoutMs, 15000);

  s.version = "v2.10.4-beta";
  s.update_manifest_url = "https://example.test/x/";
  c = makeUpdaterConfig(s);
  EXPECT_EQ(c.currentVersion, "v2.10.4-beta");
  // The leading "v" and the "-beta" suffix stay in the text but do not count here: 2 * 10000 + 10
  // * 100 + 4 = 21004.
  EXPECT_EQ(c.currentVersionCode, 21004);
  EXPECT_EQ(c.manifestUrl, "https://example.test/x/");
}

}  // namespace
}  // namespace tesvo
