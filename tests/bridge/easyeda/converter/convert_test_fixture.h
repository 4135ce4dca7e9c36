// The scratch folder of the easyeda_convert tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "bridge/easyeda/converter/easyeda_conversion.h"
#include "support/temp_dir.h"

namespace tesvo {

namespace fs = std::filesystem;

// Gives a test a temporary folder and helpers to write, read back and name files in it. Both
// helpers open files in binary mode, so line endings pass through unchanged.
class EasyEdaConvertTest : public ::testing::Test {
 protected:
  static void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  static std::string get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  testing::TempDir scratch_{"easyeda-convert"};
  // Must stay declared after scratch_, because members initialise in declaration order.
  fs::path dir_ = scratch_.path();
};

}  // namespace tesvo
