#pragma once

// The six companion plugin texts, carried in the program byte for byte as
// they are in src/plugins/ (embedded at build time; no file is read at run
// time). Only the packing and deployment code reads them.

#include <cstddef>
#include <string_view>

namespace tesvo {

enum class PluginText {
  ExtensionJson,   // easyeda/extension.json
  IndexJs,         // easyeda/index.js
  KiCadInit,       // kicad/__init__.py
  KiCadBridge,     // kicad/KiCadTesvoBridge.py
  FreeCadInitGui,  // freecad/InitGui.py
  FreeCadBridge,   // freecad/TesvoFreeCadBridge.py
};
inline constexpr std::size_t kPluginTextCount = 6;

// The text's bytes (no terminating byte); valid for the whole run.
std::string_view pluginText(PluginText which);

}  // namespace tesvo
