// The EasyEDA Pro extension package: a ZIP archive of three stored members,
// assembled in memory, and its export to a file.

#include <string>
#include <system_error>

#include "platform/fs.h"
#include "platform/safe_write.h"
#include "plugins/companion_plugins.h"
#include "plugins/plugin_texts.h"

namespace tesvo {

namespace {

constexpr std::uint16_t kZipVersion = 20;
constexpr std::uint16_t kDosTime = 0;
constexpr std::uint16_t kDosDate = 0x5421;  // 2022-01-01

struct ZipEntry {
  std::string name;
  std::string data;
  std::uint32_t crc32 = 0;
  std::uint32_t localHeaderOffset = 0;
};

void appendU16LE(std::vector<std::uint8_t>& bytes, std::uint16_t value) {
  bytes.push_back(static_cast<std::uint8_t>(value & 0xFFu));
  bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

void appendText(std::vector<std::uint8_t>& bytes, std::string_view text) {
  bytes.insert(bytes.end(), text.begin(), text.end());
}

}  // namespace

void appendU32LE(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFFu));
}

std::uint32_t crc32(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char c : data) {
    crc ^= static_cast<std::uint8_t>(c);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::vector<std::uint8_t> buildEextArchive(std::string_view relayToken, int relayPort) {
  const std::string script = stampPluginText(pluginText(PluginText::IndexJs), relayToken, relayPort);
  ZipEntry entries[] = {
      {"extension.json", stampPluginText(pluginText(PluginText::ExtensionJson), relayToken, relayPort)},
      {"index.js", script},
      {"dist/index.js", script},
  };
  std::vector<std::uint8_t> bytes;
  bytes.reserve(65536 + 2 * script.size());
  // The script is stored twice; its CRC is computed once.
  const std::uint32_t scriptCrc = crc32(script);
  for (ZipEntry& entry : entries) {
    entry.localHeaderOffset = static_cast<std::uint32_t>(bytes.size());
    entry.crc32 = entry.data == script ? scriptCrc : crc32(entry.data);
    appendU32LE(bytes, 0x04034B50u);
    appendU16LE(bytes, kZipVersion);
    appendU16LE(bytes, 0);  // flags
    appendU16LE(bytes, 0);  // stored
    appendU16LE(bytes, kDosTime);
    appendU16LE(bytes, kDosDate);
    appendU32LE(bytes, entry.crc32);
    appendU32LE(bytes, static_cast<std::uint32_t>(entry.data.size()));
    appendU32LE(bytes, static_cast<std::uint32_t>(entry.data.size()));
    appendU16LE(bytes, static_cast<std::uint16_t>(entry.name.size()));
    appendU16LE(bytes, 0);  // extra field
    appendText(bytes, entry.name);
    appendText(bytes, entry.data);
  }
  const auto directoryOffset = static_cast<std::uint32_t>(bytes.size());
  for (const ZipEntry& entry : entries) {
    appendU32LE(bytes, 0x02014B50u);
    appendU16LE(bytes, kZipVersion);  // made by
    appendU16LE(bytes, kZipVersion);  // needed
    appendU16LE(bytes, 0);            // flags
    appendU16LE(bytes, 0);            // stored
    appendU16LE(bytes, kDosTime);
    appendU16LE(bytes, kDosDate);
    appendU32LE(bytes, entry.crc32);
    appendU32LE(bytes, static_cast<std::uint32_t>(entry.data.size()));
    appendU32LE(bytes, static_cast<std::uint32_t>(entry.data.size()));
    appendU16LE(bytes, static_cast<std::uint16_t>(entry.name.size()));
    appendU16LE(bytes, 0);  // extra field
    appendU16LE(bytes, 0);  // comment
    appendU16LE(bytes, 0);  // disk number
    appendU16LE(bytes, 0);  // internal attributes
    appendU32LE(bytes, 0);  // external attributes
    appendU32LE(bytes, entry.localHeaderOffset);
    appendText(bytes, entry.name);
  }
  const auto directorySize = static_cast<std::uint32_t>(bytes.size() - directoryOffset);
  appendU32LE(bytes, 0x06054B50u);
  appendU16LE(bytes, 0);  // this disk
  appendU16LE(bytes, 0);  // directory's disk
  appendU16LE(bytes, 3);
  appendU16LE(bytes, 3);
  appendU32LE(bytes, directorySize);
  appendU32LE(bytes, directoryOffset);
  appendU16LE(bytes, 0);  // comment
  return bytes;
}

bool exportEextPackage(const std::string& outPath, const std::string& relayToken, int relayPort, std::string& error) {
  error.clear();
  if (outPath.empty()) {
    error = "Output .eext file path is empty";
    return false;
  }
  if (!isStampableRelayToken(relayToken)) {
    error = kRelayTokenInvalidMessage;
    return false;
  }
  if (!isStampableRelayPort(relayPort)) {
    error = kRelayPortInvalidMessage + std::to_string(relayPort);
    return false;
  }
  const std::filesystem::path path(outPath);
  // Only an earlier export of ours is replaced: a ZIP archive whose first
  // entry is our manifest.
  if (!platform::mayReplaceOwnFile(outPath, 4096, [](std::string_view head) {
        return head.rfind(std::string_view("PK\x03\x04", 4), 0) == 0 &&
               head.find("\"tesvo-easyeda-pro-bridge\"") != std::string_view::npos;
      })) {
    error = platform::refuseForeignFile(outPath, "the tesvo extension export");
    return false;
  }
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      error = "Failed to create parent directory: " + ec.message();
      return false;
    }
  }
  const std::vector<std::uint8_t> bytes = buildEextArchive(relayToken, relayPort);
  const std::string content(bytes.begin(), bytes.end());
  if (fileContentEquals(path, content)) return true;
  // A folder at the path, or one that cannot be opened, fails before any byte is written.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    error = "Failed to open .eext file for writing: " + outPath;
    return false;
  }
  // The archive carries the relay token: readable by the user only. It
  // replaces the old file whole or not at all.
  std::string writeError;
  if (!platform::writeFileAtomically(outPath, content, 0600, writeError)) {
    error = (writeError.rfind("Failed to write content", 0) == 0 ? "Failed to write .eext archive bytes: "
                                                                 : "Failed to open .eext file for writing: ") +
            outPath;
    return false;
  }
  return true;
}

}  // namespace tesvo
