#pragma once

// Helpers of the inspection and library search tests: a temporary folder
// removed at the end of each test, and file writing inside it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace tesvo::testing_support {

class TempDirTest : public ::testing::Test {
 protected:
  // Writes text to dir_/relative (folders created) and returns the path.
  std::filesystem::path put(const std::string& relative, const std::string& text) {
    std::filesystem::path p = dir_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << text;
    return p;
  }

  testing::TempDir scratch_{"kicad-inspect"};
  std::filesystem::path dir_ = scratch_.path();
};

}  // namespace tesvo::testing_support
