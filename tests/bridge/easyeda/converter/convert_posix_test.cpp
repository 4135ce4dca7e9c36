// easyeda_convert where POSIX calls make the case: FIFOs and devices as
// input, a file size limit, the input named through a link.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>

#include "convert_test_fixture.h"

namespace tesvo {
namespace {

using json = nlohmann::json;
using EasyEdaConvertPosixTest = EasyEdaConvertTest;

TEST_F(EasyEdaConvertPosixTest, FifosAndDevicesAreNotRead) {
  const std::string open = "Failed to open EasyEDA input file: ";
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  for (const std::string& input : {path("fifo"), std::string("/dev/zero")}) {  // returns at once, no writer needed
    const EasyEdaConversion c = convertEasyEdaFile(input, path("out.kicad_pcb"), "auto");
    EXPECT_EQ(c.error, open + input);
    EXPECT_EQ(c.format, "");
    EXPECT_FALSE(fs::exists(dir_ / "out.kicad_pcb"));
  }
}

TEST_F(EasyEdaConvertPosixTest, FailedWriteKeepsTheOldFile) {
  const json doc = {{"tracks", json::array()}};
  // A write that fails after the file was made: reported, the old file kept.
  put(dir_ / "old.kicad_pcb", "(kicad_pcb (generator \"tesvo-easyeda-converter\"))\n");
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);
  rlimit limit{}, saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  limit.rlim_cur = 64;
  limit.rlim_max = saved.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const EasyEdaConversion c = convertEasyEdaJson(doc, "auto", path("old.kicad_pcb"));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.error, "Failed to write output file: " + path("old.kicad_pcb"));
  EXPECT_FALSE(c.sexp.empty());
  EXPECT_EQ(get(dir_ / "old.kicad_pcb"), "(kicad_pcb (generator \"tesvo-easyeda-converter\"))\n");
}

TEST_F(EasyEdaConvertPosixTest, InputNamedThroughALinkIsNotItsOutput) {
  const json doc = {{"tracks", json::array()}};
  put(dir_ / "in.json", doc.dump());
  fs::create_symlink(dir_ / "in.json", dir_ / "alias.kicad_pcb");
  for (const char* out : {"in.json", "alias.kicad_pcb"}) {
    const json r = handleEasyEdaConvert({{"input_path", path("in.json")}, {"output_path", path(out)}});
    EXPECT_EQ(r["ok"], false) << out;
    EXPECT_EQ(r["error"], "Refusing to overwrite '" + path(out) + "': it is the input being converted");
  }
  EXPECT_EQ(get(dir_ / "in.json"), doc.dump());
}

// The input is judged where the file that was opened really is: a link out
// of the allowed place is refused with the rule's message, whatever it
// pointed to when the path was checked.
TEST_F(EasyEdaConvertPosixTest, InputIsJudgedWhereTheOpenedFileIs) {
  fs::create_directories(dir_ / "root");
  fs::create_directories(dir_ / "outside");
  put(dir_ / "outside" / "secret.json", json{{"tracks", json::array()}}.dump());
  put(dir_ / "root" / "in.json", json{{"tracks", json::array()}}.dump());
  fs::create_symlink(dir_ / "outside" / "secret.json", dir_ / "root" / "link.json");
  const std::string root = fs::canonical(dir_ / "root").string();
  const platform::WriteGuard guard([root](const std::string& p, bool resolved, std::string& error) {
    const std::string where = resolved ? p : platform::resolvePathLeniently(p);
    if (where.rfind(root + "/", 0) == 0) return true;
    error = "outside: " + where;
    return false;
  });
  const EasyEdaConversion refused = convertEasyEdaFile(path("root/link.json"), "", "auto", guard);
  EXPECT_EQ(refused.error, "outside: " + fs::canonical(dir_ / "outside" / "secret.json").string());
  const EasyEdaConversion read = convertEasyEdaFile(path("root/in.json"), "", "auto", guard);
  EXPECT_EQ(read.error, "");
}

}  // namespace
}  // namespace tesvo
