// The .eext archive read back by the standard readers: Python's zipfile,
// unzip -t and zipinfo -v.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/process_runner.h"
#include "plugins/companion_plugins.h"
#include "plugins/plugin_texts.h"
#include "support/temp_dir.h"

namespace tesvo {
namespace {

using testing::TempDir;

// Writes one archive with the exporter and hands that same file to three outside programs, so its
// format is judged by code other than the project's own. The export comes first because every
// later step reads its file; run then starts each reader, and its exit code and printed text are
// checked. The archive holds fixed names, a fixed date and uncompressed data, so the output can be
// compared literally.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

ProcessResult run(const std::string& exe, const std::vector<std::string>& args) {
  return runProcess(exe, args, 60000, 1 << 20, {});
}

// Standard readers: Python's zipfile, unzip -t and zipinfo -v.
TEST(EextArchive, StandardReadersAcceptIt) {
  TempDir dir;
  const std::string eext = dir.file("tesvo-easyeda-bridge.eext");
  std::string error;
  ASSERT_TRUE(exportEextPackage(eext, kToken, 40123, error)) << error;

  // Stamped with the token and port of the export, so the byte comparison in Python holds only if
  // both script entries carry the stamped text.
  const std::string script = stampPluginText(pluginText(PluginText::IndexJs), kToken, 40123);
  dir.write("expected_index.js", script);
  const std::string check = dir.write("check.py", R"(import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
infos = z.infolist()
print([i.filename for i in infos])
print(sorted({(i.date_time, i.compress_type) for i in infos}))
manifest = json.loads(z.read("extension.json"))
print(manifest["version"], manifest["entry"], manifest["name"])
expected = open(sys.argv[2], "rb").read()
print(z.read("index.js") == expected, z.read("dist/index.js") == expected)
)");
  ProcessResult py = run("/usr/bin/python3", {check, eext, dir.file("expected_index.js")});
  ASSERT_EQ(py.exitCode, 0) << py.stderrText;
  // The script prints a sorted set of date and method pairs, so three entries that agree collapse
  // into one tuple; its last 0 is zipfile's ZIP_STORED.
  EXPECT_EQ(py.stdoutText,
            "['extension.json', 'index.js', 'dist/index.js']\n"
            "[((2022, 1, 1, 0, 0, 0), 0)]\n"
            "1.3.3 ./dist/index tesvo-easyeda-pro-bridge\n"
            "True True\n");

  ProcessResult test = run("/usr/bin/unzip", {"-t", eext});
  EXPECT_EQ(test.exitCode, 0) << test.stdoutText << test.stderrText;
  EXPECT_NE(test.stdoutText.find("No errors detected in compressed data of " + eext), std::string::npos)
      << test.stdoutText;

  ProcessResult info = run("/usr/bin/zipinfo", {"-v", eext});
  EXPECT_EQ(info.exitCode, 0) << info.stderrText;
  std::size_t stored = 0, dated = 0;
  // The label is 19 characters long, so p + 19 is where its value starts after some padding. The
  // ++p steps past the hit, or find would return it for ever.
  for (std::size_t p = 0; (p = info.stdoutText.find("compression method:", p)) != std::string::npos; ++p) {
    stored += info.stdoutText.compare(info.stdoutText.find_first_not_of(' ', p + 19), 4, "none") == 0;
  }
  for (std::size_t p = 0; (p = info.stdoutText.find("2022 Jan 1 00:00:00", p)) != std::string::npos; ++p) ++dated;
  EXPECT_EQ(stored, 3u) << info.stdoutText;
  EXPECT_EQ(dated, 3u) << info.stdoutText;
  EXPECT_NE(info.stdoutText.find("There is no zipfile comment."), std::string::npos);
  EXPECT_NE(info.stdoutText.find("central directory contains 3 entries."), std::string::npos);
}

}  // namespace
}  // namespace tesvo
