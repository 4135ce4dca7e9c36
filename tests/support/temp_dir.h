#pragma once

// The tests' one temporary folder: a new, empty folder made for one test (or
// one program) and removed with everything in it when the object goes, also
// entries a test made read-only. Nothing is kept after a failure.
//
// The name is "tesvo-<tag>-<process id>-<count>-<random>", and the folder is
// made only if no such entry exists yet, so test programs running in parallel
// (ctest -j) and the tests of one program never share one. It lies under the
// system's temporary folder unless another parent is given.
//
// Paths in this program are UTF-8 text; on Windows a std::string path is read
// in the ANSI code page instead, so everything that passes a path as text here
// goes through char8_t both ways and a temporary folder whose name is not ASCII
// (a user name such as "Jörg" in %TEMP%) works too. path() is the folder as
// std::filesystem sees it; utf8(), file() and write() give UTF-8 text.

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace tesvo::testing {

// UTF-8 text of a path and the path of UTF-8 text.
inline std::string utf8Path(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}
inline std::filesystem::path pathOfUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

class TempDir {
 public:
  // tag names the folder so that one left behind by a killed test says whose
  // it was; parent is the folder to make it in (the system's temporary folder
  // when empty). Throws std::runtime_error when no folder can be made.
  explicit TempDir(std::string_view tag = "test", const std::filesystem::path& parent = {}) {
    std::error_code ec;
    const std::filesystem::path base = parent.empty() ? std::filesystem::temp_directory_path(ec) : parent;
    if (ec) throw std::runtime_error("no temporary folder: " + ec.message());
    static std::atomic<unsigned> made{0};
    std::random_device random;
    const std::string stem = "tesvo-" + std::string(tag) + "-" + std::to_string(processId()) + "-";
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string name = stem + std::to_string(++made) + "-" + std::to_string(random() % 1000000u);
      const std::filesystem::path candidate = base / name;
      // create_directory is false for an entry that already exists.
      if (std::filesystem::create_directory(candidate, ec) && !ec) {
        path_ = candidate;
        return;
      }
    }
    throw std::runtime_error("cannot make a temporary folder in " + utf8Path(base) +
                             (ec ? ": " + ec.message() : std::string()));
  }
  ~TempDir() { removeTree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string utf8() const { return utf8Path(path_); }
  // The UTF-8 path of `name` (UTF-8, may hold folders) inside the folder.
  std::string file(std::string_view name) const { return utf8Path(path_ / pathOfUtf8(name)); }

  // Writes `content` to `name` inside the folder (its folders made) and
  // returns its UTF-8 path; executable adds the owner's rights to run it.
  std::string write(std::string_view name, const std::string& content, bool executable = false) const {
    const std::filesystem::path p = path_ / pathOfUtf8(name);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    if (executable)
      std::filesystem::permissions(p, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
    return utf8Path(p);
  }

 private:
  static long long processId() {
#ifdef _WIN32
    return ::_getpid();
#else
    return ::getpid();
#endif
  }

  // Removes the tree; when that fails, gives the owner back full rights on
  // every folder and write rights on every file below (links are not
  // followed) and tries once more. Never throws.
  static void removeTree(const std::filesystem::path& root) {
    if (root.empty()) return;
    std::error_code ec;
    if (std::filesystem::remove_all(root, ec) != static_cast<std::uintmax_t>(-1) && !ec) return;
    restoreRights(root, 0);
    std::filesystem::remove_all(root, ec);
  }
  static void restoreRights(const std::filesystem::path& folder, int depth) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ec);
    if (depth > 64) return;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::file_status status = it->symlink_status(ec);
      if (ec) break;
      if (fs::is_directory(status)) {
        restoreRights(it->path(), depth + 1);
      } else if (!fs::is_symlink(status)) {
        fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ec);
        ec.clear();
      }
    }
  }

  std::filesystem::path path_;
};

// The whole content of the file at a UTF-8 path; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(pathOfUtf8(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tesvo::testing
