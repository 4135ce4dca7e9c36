// Large KiCad files take their turn: at most two tool calls work on files
// over 32 MiB at once; the others wait, while small files never wait.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "kicad/kicad_file.h"
#include "bridge/kicad/library_search.h"
#include "support/temp_dir.h"

namespace tesvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LargeReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_ / "big.kicad_pcb") << "(kicad_pcb";
    fs::resize_file(dir_ / "big.kicad_pcb", kKicadLargeFileBytes + 1);  // sparse: cheap to make
    std::ofstream(dir_ / "small.kicad_pcb") << "(kicad_pcb)";
  }
  testing::TempDir scratch_{"large"};
  fs::path dir_ = scratch_.path();
};

// A gate the holders wait at until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [this] { return open; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
};

// Polls until `n` threads wait for a large-read slot (60 s at most: a loaded
// machine may take seconds to get them there).
bool waitUntilWaiting(int n) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (kicadLargeReadsWaiting() != n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  return kicadLargeReadsWaiting() == n;
}

bool waitFor(const std::atomic<bool>& flag, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!flag.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return flag.load();
}

TEST_F(LargeReadTest, AThirdLargeReadWaitsForASlot) {
  const fs::path big = dir_ / "big.kicad_pcb";
  Gate gate;
  std::atomic<int> holding{0};
  std::vector<std::thread> holders;
  for (int k = 0; k < kKicadLargeReadSlots; ++k) {
    holders.emplace_back([&, k] {
      const KicadLargeReadScope scope;
      std::string text, error;
      EXPECT_TRUE(readKicadTextFile(big, text, error)) << error;
      if (k == 0) {
        const KicadLargeReadScope nested;
        EXPECT_TRUE(readKicadTextFile(big, text, error)) << error;  // the slot is the call's: no second wait
      }
      holding.fetch_add(1);
      gate.wait();
    });
  }
  while (holding.load() < kKicadLargeReadSlots) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(kicadLargeReadsWaiting(), 0) << "two slots are free for two reads";

  std::atomic<bool> thirdDone{false}, smallDone{false};
  std::thread third([&] {
    const KicadLargeReadScope scope;
    std::string text, error;
    EXPECT_TRUE(readKicadTextFile(big, text, error)) << error;
    thirdDone.store(true);
  });
  std::thread small([&] {
    std::string text, error;
    EXPECT_TRUE(readKicadTextFile(dir_ / "small.kicad_pcb", text, error)) << error;
    smallDone.store(true);
  });
  EXPECT_TRUE(waitFor(smallDone, 30000ms)) << "a small file never waits";
  // Both slots are held: the third read waits for one.
  EXPECT_TRUE(waitUntilWaiting(1)) << "the third read never waited";
  EXPECT_FALSE(thirdDone.load()) << "both slots are held";
  gate.release();
  EXPECT_TRUE(waitFor(thirdDone, 30000ms)) << "a freed slot lets the third read run";
  for (std::thread& t : holders) t.join();
  third.join();
  small.join();
}

TEST_F(LargeReadTest, ConcurrentLibrarySearchesOverLargeFilesAllEnd) {
  // Files over 256 bytes stand for large ones here.
  struct Threshold {
    Threshold() { setKicadLargeFileBytes(256); }
    ~Threshold() { setKicadLargeFileBytes(kKicadLargeFileBytes); }
  } lowered;
  const fs::path libraries = dir_ / "libs";
  fs::create_directories(libraries);
  for (int f = 0; f < 6; ++f) {
    std::string text = "(kicad_symbol_lib (version 20241209)\n";
    for (int k = 0; k < 8; ++k) {
      const std::string name = "R" + std::to_string(f) + "_" + std::to_string(k);
      text += "  (symbol \"" + name + "\" (property \"Description\" \"resistor " + name + "\" (at 0 0 0)))\n";
    }
    std::ofstream(libraries / ("lib" + std::to_string(f) + ".kicad_sym")) << text << ")\n";
  }
  const nlohmann::json arguments{{"symbol_lib_dir", libraries.string()}, {"query", "resistor"}};
  for (int round = 0; round < 6; ++round) {
    std::atomic<int> done{0};
    std::vector<std::thread> searches;
    for (int k = 0; k < 4; ++k) {
      searches.emplace_back([&] {
        const KicadLargeReadScope call;  // as the tool handler holds it for the call
        const nlohmann::json answer = searchLibrary(arguments);
        EXPECT_EQ(answer.value("ok", false), true) << answer.dump().substr(0, 200);
        EXPECT_GE(answer.value("symbols_count", 0u), 1u) << answer.dump().substr(0, 200);
        done.fetch_add(1);
      });
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (done.load() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    if (done.load() < 4) {
      ADD_FAILURE() << "concurrent searches hung in round " << round;
      std::fflush(nullptr);
      std::_Exit(1);  // the stuck threads cannot be joined
    }
    for (std::thread& t : searches) t.join();
  }
}

}  // namespace
}  // namespace tesvo
