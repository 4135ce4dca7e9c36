#pragma once

// The staging folder and the part file of a download, on this platform's
// file system: the folder is this user's alone, the part file is written by
// this download only and never through a link.

#include <cstddef>
#include <string>

namespace selfupdate::detail {

// Creates `folder` (UTF-8) when missing, for this user alone, and insists
// that it is a real folder (no link) nobody else may write into; throws
// std::runtime_error otherwise.
void makePrivateFolder(const std::string& folder);

// The temporary folder when TEMP and TMP are both unset or empty.
std::string fallbackTemporaryFolder();

class PartFile {
 public:
  // Removes a leftover of that name and creates the file anew.
  explicit PartFile(const std::string& path);
  ~PartFile();  // removes the file unless it was renamed
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  bool isOpen() const;
  bool write(const void* data, std::size_t size);
  bool close();
  // Moves the closed, verified file to its final name (replacing one there);
  // throws with the system's text, the part file gone either way.
  void renameTo(const std::string& target);

 private:
  std::string path_;
  void* handle_ = nullptr;  // the open file (a descriptor or a HANDLE)
  int fd_ = -1;
  bool kept_ = false;
};

}  // namespace selfupdate::detail
