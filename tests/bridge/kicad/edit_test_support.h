#pragma once

// Temporary folders and model readers shared by the editing-tool tests.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kicad/kicad_sch.h"
#include "bridge/kicad/project_inspection.h"
#include "support/temp_dir.h"

namespace tesvo::edit_test {

namespace fs = std::filesystem;

// A scratch folder per test, named after a tag.
using testing::TempDir;

inline void putFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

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
