// Links swapped while the KiCad tools read: a link at the file's name, or a
// folder link on its way, flipped between a board inside the allowed root and
// one outside it. The read judges the file it opened, so an answer never
// holds the outside board and an edit never writes it over the user's board.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "bridge/kicad/kicad_tool_handler.h"
#include "bridge/server/rpc_server.h"
#include "bridge/server/server_test_support.h"
#include "inspection_test_support.h"

namespace tesvo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string boardWith(const std::string& reference) {
  return "(kicad_pcb (version 20240108) (generator \"pcbnew\")\n  (net 0 \"\")\n"
         "  (footprint \"Connector:Test\" (layer \"F.Cu\") (at 30 20)\n"
         "    (property \"Reference\" \"" +
         reference +
         "\" (at 0 0 0))\n    (pad \"1\" smd rect (at 0 5) (size 1 1) (layers \"F.Cu\") (net 0 \"\")))\n)\n";
}

// Points the link at `link` to one target, then the other, until stopped:
// each change is a new link renamed over the old one, so the name always
// leads somewhere.
class LinkFlipper {
 public:
  LinkFlipper(fs::path link, fs::path a, fs::path b) : link_(std::move(link)), a_(std::move(a)), b_(std::move(b)) {
    fs::create_symlink(a_, link_);
    thread_ = std::thread([this] {
      const fs::path spare = link_.string() + ".next";
      for (bool toB = true; !stop_.load(); toB = !toB) {
        std::error_code ec;
        fs::remove(spare, ec);
        fs::create_symlink(toB ? b_ : a_, spare, ec);
        if (!ec && std::rename(spare.c_str(), link_.c_str()) == 0) flips_.fetch_add(1);
      }
    });
  }
  ~LinkFlipper() { stop(); }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  long flips() const { return flips_.load(); }

 private:
  fs::path link_, a_, b_;
  std::atomic<bool> stop_{false};
  std::atomic<long> flips_{0};
  std::thread thread_;
};

class LinkRaceTest : public testing_support::TempDirTest {
 protected:
  std::unique_ptr<EdaRpcServer> serverWithRoot() {
    EdaServerOptions options = testing_support::loopbackOptions();
    options.allowed_root = (dir_ / "root").string();
    return std::make_unique<EdaRpcServer>(options);
  }
};

constexpr int kRounds = 1500;

// 286 of 3,000 inspections once returned the outside board.
TEST_F(LinkRaceTest, InspectionNeverReturnsTheBoardALinkLedOutTo) {
  put("root/inside.kicad_pcb", boardWith("INSIDE"));
  put("outside/secret.kicad_pcb", boardWith("SECRET"));
  auto server = serverWithRoot();
  const fs::path link = dir_ / "root/b.kicad_pcb";
  LinkFlipper flipper(link, dir_ / "root/inside.kicad_pcb", dir_ / "outside/secret.kicad_pcb");
  int inside = 0, leaked = 0, refused = 0;
  for (int i = 0; i < kRounds; ++i) {
    const json r = handleKiCadTool(*server, "kicad_inspect_project", {{"path", link.string()}});
    const std::string text = r.dump();
    if (text.find("SECRET") != std::string::npos) ++leaked;
    if (text.find("INSIDE") != std::string::npos) ++inside;
    if (!r.value("ok", true)) ++refused;
  }
  flipper.stop();
  EXPECT_EQ(leaked, 0) << inside << " inside, " << refused << " refused, " << flipper.flips() << " flips";
  EXPECT_GT(inside, 0);
}

// A folder link flipped under an edit once made it read the outside board,
// answer with it and write it over the user's board inside the root.
TEST_F(LinkRaceTest, EditNeverCarriesTheOutsideBoardIn) {
  put("root/real/b.kicad_pcb", boardWith("INSIDE"));
  put("outside/b.kicad_pcb", boardWith("SECRET"));
  auto server = serverWithRoot();
  const fs::path folder = dir_ / "root/dir";
  LinkFlipper flipper(folder, dir_ / "root/real", dir_ / "outside");
  int leaked = 0, edited = 0;
  for (int i = 0; i < kRounds / 3; ++i) {
    const json r =
        handleKiCadTool(*server, "kicad_edit_pcb",
                        {{"pcb_path", (folder / "b.kicad_pcb").string()},
                         {"placements", json::array({{{"reference", "INSIDE"}, {"x", 30 + i % 7}, {"y", 20}}})}});
    if (r.dump().find("SECRET") != std::string::npos) ++leaked;
    if (r.value("ok", false)) ++edited;
  }
  flipper.stop();
  std::string kept;
  {
    std::ifstream in(dir_ / "root/real/b.kicad_pcb", std::ios::binary);
    kept.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(leaked, 0) << edited << " edits, " << flipper.flips() << " flips";
  EXPECT_EQ(kept.find("SECRET"), std::string::npos);
  EXPECT_NE(kept.find("INSIDE"), std::string::npos);
  // Nothing was written outside.
  std::ifstream outside(dir_ / "outside/b.kicad_pcb", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(outside), {}), boardWith("SECRET"));
}

// A project whose board is a link out of the root is refused, never answered
// as a project with no board.
TEST_F(LinkRaceTest, ProjectWithABoardOutsideTheRootIsRefused) {
  put("root/p.kicad_sch", "(kicad_sch (version 20231120) (generator \"eeschema\"))\n");
  put("root/p.kicad_pro", "{}\n");
  put("outside/secret.kicad_pcb", boardWith("SECRET"));
  fs::create_symlink(dir_ / "outside/secret.kicad_pcb", dir_ / "root/p.kicad_pcb");
  auto server = serverWithRoot();
  for (const fs::path& asked : {dir_ / "root/p.kicad_pro", dir_ / "root", dir_ / "root/p.kicad_sch"}) {
    const json r = handleKiCadTool(*server, "kicad_inspect_project", {{"path", asked.string()}});
    EXPECT_EQ(r.value("ok", true), false) << asked << " " << r.dump();
    EXPECT_NE(r.value("error", "").find("outside allowed root"), std::string::npos) << r.dump();
    EXPECT_EQ(r.dump().find("SECRET"), std::string::npos);
  }
}

}  // namespace
}  // namespace tesvo
