#pragma once

// Temporary folders and model readers shared by the editing-tool tests.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "kicad/kicad_sch.h"
#include "bridge/kicad/project_inspection.h"

namespace tesvo::edit_test {

namespace fs = std::filesystem;

class TempDir {
 public:
  explicit TempDir(const std::string& tag) {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("tesvo-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

inline void putFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string getFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The records of a KiCad text (schematic or board).
inline KiCadDocument readDocument(const std::string& text) {
  KiCadDocument doc;
  KiCadDocumentTargets targets = doc.targets();
  std::string error;
  if (!loadKicadDocument(text, targets, error)) ADD_FAILURE() << error;
  return doc;
}

inline const KiCadFootprint* footprintOf(const KiCadDocument& doc, const std::string& reference) {
  for (const KiCadFootprint& f : doc.footprints)
    if (f.reference == reference) return &f;
  return nullptr;
}

inline const KiCadPad* padOf(const KiCadFootprint& fp, const std::string& number) {
  for (const KiCadPad& p : fp.pads)
    if (p.number == number) return &p;
  return nullptr;
}

}  // namespace tesvo::edit_test
