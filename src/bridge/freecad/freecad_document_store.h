#pragma once

// The FreeCAD documents the bridge computed itself, by path: the current
// model of each and the one it replaced (for the volumetric comparison),
// most recently used first. Bounded by a number of documents and by the bytes
// of their compact JSON texts (both versions counted); the least recently
// used documents go first, and the most recent one always stays.
//
// One store serves the freecad_ tools of one server (freecadToolHandler).
// Threads: any; every member takes the store's lock.

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/json_util.h"

namespace tesvo {

class FreecadDocumentStore {
 public:
  struct Limits {
    std::size_t maxDocuments = 0;
    std::size_t maxBytes = 0;
  };

  // Stores model as the document of path (non-empty; an empty path stores
  // nothing), moving the model stored there before to the previous one, then
  // drops documents beyond the limits.
  void store(const std::string& path, const json& model, const Limits& limits);
  // The same, but only when write() returns true; write runs under the
  // store's lock, so that a file written beside the store and the store never
  // disagree about which of two concurrent calls came last.
  bool storeIfWritten(const std::string& path, const json& model, const Limits& limits,
                      const std::function<bool()>& write);
  // The current model of path (marked as the most recently used), or nullopt.
  std::optional<json> current(const std::string& path);
  // The members of path's previous model that the volumetric comparison reads
  // ("volume_mm3", "bbox_mm", "bounding_box"), or nullopt when there is none.
  std::optional<json> previousBaseline(const std::string& path) const;

  // Copies of the tables and the counted bytes, for tests.
  std::map<std::string, json> documents() const;
  std::map<std::string, json> previousDocuments() const;
  std::size_t storedBytes() const;

 private:
  void touchLocked(const std::string& path);
  void boundLocked(const Limits& limits);
  void storeLocked(const std::string& path, const json& model, const Limits& limits);

  mutable std::mutex mutex_;
  std::map<std::string, json> documents_;          // mutex_
  std::map<std::string, json> previousDocuments_;  // mutex_
  // The stored documents' paths, most recently used first, and the bytes of
  // each one's compact JSON text (both versions).
  std::list<std::string> use_;                // mutex_
  std::map<std::string, std::size_t> bytes_;  // mutex_
  std::size_t storedBytes_ = 0;               // mutex_
};

}  // namespace tesvo
