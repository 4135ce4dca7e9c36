// The scratch folder of the KiCad file tests.
#pragma once

#include "kicad/kicad_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/temp_dir.h"

namespace tesvo {

namespace fs = std::filesystem;

class KicadFileTest : public ::testing::Test {
 protected:
  // Binary mode keeps line ends as given, and the temporary stream closes before put returns.
  static void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  static std::string get(const fs::path& p) {
    std::string text, error;
    EXPECT_TRUE(readKicadTextFile(p, text, error)) << error;
    return text;
  }
  // Counts direct children, dot files included, so a leftover temporary file or the record of
  // backups shows up.
  std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }
  testing::TempDir scratch_{"kicad-file"};
  // Initialised from scratch_, so it must stay declared after it.
  fs::path dir_ = scratch_.path();
};

}  // namespace tesvo
