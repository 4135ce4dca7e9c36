/*
 * Fetches an update package into a staging folder and hands back its path only once size and
 * SHA-256 agree with the manifest. downloadAndVerify derives the folder and file name from the
 * manifest through the helpers above it, then streams the body into a ".part" file while hashing
 * the same bytes. The checks come after the transfer and the rename comes last, so the final name
 * is not given to an unverified download. Failures found here are thrown as std::runtime_error.
 */
#include "selfupdate/package_download.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/sha256.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "selfupdate/staging_file.h"

namespace selfupdate {

namespace {

namespace fs = std::filesystem;
using tesvo::platform::pathFromUtf8;
using tesvo::platform::utf8FromPath;

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

std::string lowerAscii(std::string text) {
  for (char& ch : text)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return text;
}

// An unset variable and an empty one look the same to the caller, which moves on to the next
// candidate for both.
std::string environmentFolder(const char* name) {
  auto value = tesvo::platform::getEnv(name);
  return value ? *value : std::string();
}

using detail::makePrivateFolder;
using detail::PartFile;

}  // namespace

std::string sanitizeFileNamePart(const std::string& text) {
  std::string name;
  name.reserve(text.size());
  for (char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    // Works on bytes, so a two-byte UTF-8 character becomes two underscores. The comparison with
    // 0x20 also catches a NUL, which strchr would otherwise find as the list's terminator.
    const bool bad = byte < 0x20 || byte > 0x7F || std::strchr("\"*/:<>?\\|", ch) != nullptr;
    name.push_back(bad ? '_' : ch);
  }
  // Searches from the start again until no ".." is left: "a....b" becomes "a_..b", then "a__b".
  // Each round shortens the name by one character, so the loop ends.
  for (auto pos = name.find(".."); pos != std::string::npos; pos = name.find("..")) name.replace(pos, 2, "_");
  return name;
}

std::string packageFileName(const std::string& packageUrl, const std::string& appKey) {
  std::string path = packageUrl.substr(0, packageUrl.find('?'));
  path = path.substr(0, path.find('#'));
  const auto slash = path.find_last_of("/\\");
  if (slash != std::string::npos) path = path.substr(slash + 1);
  std::string name = sanitizeFileNamePart(path);
  if (name.empty() || name == ".") {
    const std::string key = sanitizeFileNamePart(appKey);
    name = key.empty() || key == "." ? "package.exe" : key + ".exe";
  }
  return name;
}

std::string stagingKeyFolder(const std::string& appKey) {
  const std::string folder = sanitizeFileNamePart(appKey);
  // "." would name the parent folder itself, so it is replaced just like an empty key.
  return folder.empty() || folder == "." ? "default" : folder;
}

std::string stagingDirectory(const std::string& configured, const std::string& appKey) {
  // A configured folder is used as given, with no subfolder per application.
  if (!configured.empty()) return configured;
  std::string temp = environmentFolder("TEMP");
  if (temp.empty()) temp = environmentFolder("TMP");
  if (temp.empty()) temp = detail::fallbackTemporaryFolder();
  return utf8FromPath(pathFromUtf8(temp) / "selfupdate" / pathFromUtf8(stagingKeyFolder(appKey)));
}

PackageDownloader::PackageDownloader(const std::string& stagingDir, std::shared_ptr<HttpTransport> transport,
                                     int connectTimeoutMs, int transferTimeoutMs)
    : stagingDir_(stagingDir),
      transport_(transport ? std::move(transport) : makeDefaultHttpTransport()),
      connectTimeoutMs_(connectTimeoutMs),
      transferTimeoutMs_(transferTimeoutMs) {}

std::string PackageDownloader::downloadAndVerify(const UpdateManifest& manifest,
                                                 std::function<void(long long, long long)> progress,
                                                 const std::atomic<bool>* cancel) const {
  auto cancelled = [cancel] { return cancel != nullptr && cancel->load(); };
  if (cancelled()) fail("Download cancelled before start");
  // Tested before any folder is created, so a refused URL leaves nothing on disk.
  if (!isHttpsUrl(manifest.packageUrl)) fail(insecureUrlMessage(manifest.packageUrl));

  const std::string appKey = manifest.slug.empty() ? manifest.applicationId : manifest.slug;
  const std::string folder = stagingDirectory(stagingDir_, appKey);
  if (stagingDir_.empty()) {
    // The root (temporary or cache folder) may be shared; the two folders
    // below it are this user's alone.
    const fs::path keyFolder = pathFromUtf8(folder);
    std::error_code ec;
    fs::create_directories(keyFolder.parent_path().parent_path(), ec);
    if (ec) fail("Failed to create staging directory '" + folder + "': " + ec.message());
    // The outer folder has to come first, because the inner one is created within it.
    makePrivateFolder(utf8FromPath(keyFolder.parent_path()));
    makePrivateFolder(folder);
  } else {
    std::error_code ec;
    // Only the parents are created the ordinary way; the configured folder itself is left to
    // makePrivateFolder.
    fs::create_directories(pathFromUtf8(folder).parent_path(), ec);
    if (ec) fail("Failed to create staging directory '" + folder + "': " + ec.message());
    makePrivateFolder(folder);
  }

  const std::string name = packageFileName(manifest.packageUrl, appKey);
  const std::string target = utf8FromPath(pathFromUtf8(folder) / pathFromUtf8(name));
  const std::string partPath = target + ".part";
  PartFile part(partPath);
  if (!part.isOpen()) fail("Failed to open staging file for writing: " + partPath);

  tesvo::Sha256 digest;
  long long received = 0;
  ChunkCallback onChunk = [&](const void* data, std::size_t size, std::int64_t contentLength) {
    if (cancelled()) return false;
    // Bytes are hashed and counted only after a successful write, so digest and received describe
    // what was handed to the staging file.
    if (!part.write(data, size)) return false;
    digest.update(data, size);
    received += static_cast<long long>(size);
    // The server's length is preferred for the total; the manifest's size stands in for it and may
    // be -1, so progress must cope with an unknown total.
    if (progress) progress(received, contentLength > 0 ? contentLength : manifest.sizeBytes);
    return true;
  };
  std::string error;
  const bool completed =
      transport_->getStream(manifest.packageUrl, onChunk, connectTimeoutMs_, transferTimeoutMs_, cancel, &error);
  const bool closed = part.close();

  // Asked before the transfer result, so that a stopped transfer is reported as cancelled and not
  // as a network error. It also discards a download cancelled after its last chunk.
  if (cancelled()) fail("Download cancelled");
  if (!completed) fail("Download failed: " + (error.empty() ? std::string("network transfer error") : error));
  if (!closed) fail("Download failed: could not write the staging file " + partPath);
  // A size of 0 or -1 skips this check and leaves the decision to the digest.
  if (manifest.sizeBytes > 0 && manifest.sizeBytes != received)
    fail("Package size mismatch: expected " + std::to_string(manifest.sizeBytes) + " bytes, received " +
         std::to_string(received) + " bytes");
  const std::string computed = digest.hexDigest();
  // Lowered again because a manifest need not have come from parseUpdateManifest; the match relies
  // on hexDigest giving lower-case digits.
  if (lowerAscii(manifest.sha256) != computed)
    fail("SHA-256 digest mismatch: expected " + manifest.sha256 + ", computed " + computed);
  part.renameTo(target);
  return target;
}

}  // namespace selfupdate
