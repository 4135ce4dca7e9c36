/*
 * Keeps current models, replaced models, byte counts and a recency list in step under one mutex.
 * Both ways of storing meet in storeLocked, which sets the old model aside, recounts, marks the
 * path newest and only then evicts. The Locked helpers take no lock, so callers must already hold
 * mutex_.
 */
#include "bridge/freecad/freecad_document_store.h"

#include <algorithm>
#include <utility>

namespace tesvo {

void FreecadDocumentStore::touchLocked(const std::string& path) {
  auto found = std::find(use_.begin(), use_.end(), path);
  if (found == use_.end()) {
    use_.push_front(path);
  } else {
    use_.splice(use_.begin(), use_, found);
  }
}

void FreecadDocumentStore::boundLocked(const Limits& limits) {
  // Stops at one entry, so a lone model larger than maxBytes stays and a maxDocuments of 0 acts
  // like 1.
  while (use_.size() > 1 && (use_.size() > limits.maxDocuments || storedBytes_ > limits.maxBytes)) {
    const std::string& oldest = use_.back();
    documents_.erase(oldest);
    previousDocuments_.erase(oldest);
    if (auto bytes = bytes_.find(oldest); bytes != bytes_.end()) {
      storedBytes_ -= bytes->second;
      bytes_.erase(bytes);
    }
    // Popped last because oldest refers to the string in this list node.
    use_.pop_back();
  }
}

void FreecadDocumentStore::storeLocked(const std::string& path, const json& model, const Limits& limits) {
  auto current = documents_.find(path);
  std::size_t bytes = dumpCompact(model).size();
  if (current != documents_.end()) {
    // Measured before the move below. Successive texts of 100, 120 and 150 bytes count 100, 220,
    // then 270, since the first model is overwritten in previousDocuments_.
    bytes += dumpCompact(current->second).size();
    previousDocuments_[path] = std::move(current->second);
  }
  documents_[path] = model;
  std::size_t& counted = bytes_[path];
  // counted is 0 for a new path and otherwise already part of the total, so the unsigned
  // subtraction cannot wrap.
  storedBytes_ = storedBytes_ - counted + bytes;
  counted = bytes;
  touchLocked(path);
  boundLocked(limits);
}

void FreecadDocumentStore::store(const std::string& path, const json& model, const Limits& limits) {
  if (path.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  storeLocked(path, model, limits);
}

bool FreecadDocumentStore::storeIfWritten(const std::string& path, const json& model, const Limits& limits,
                                          const std::function<bool()>& write) {
  std::lock_guard<std::mutex> lock(mutex_);
  // mutex_ is not recursive, so write must not call back into this store.
  if (!write()) return false;
  storeLocked(path, model, limits);
  return true;
}

std::optional<json> FreecadDocumentStore::current(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = documents_.find(path);
  if (found == documents_.end()) return std::nullopt;
  touchLocked(path);
  return found->second;
}

std::optional<json> FreecadDocumentStore::previousBaseline(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = previousDocuments_.find(path);
  if (found == previousDocuments_.end()) return std::nullopt;
  // The comparison reads only the volume and the extents: copy just those.
  json baseline = json::object();
  // A previous model that is not an object yields an empty baseline, not nullopt.
  if (found->second.is_object()) {
    for (const char* key : {"volume_mm3", "bbox_mm", "bounding_box"}) {
      if (const json* member = findMember(found->second, key)) baseline[key] = *member;
    }
  }
  return baseline;
}

std::map<std::string, json> FreecadDocumentStore::documents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return documents_;
}

std::map<std::string, json> FreecadDocumentStore::previousDocuments() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return previousDocuments_;
}

std::size_t FreecadDocumentStore::storedBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return storedBytes_;
}

}  // namespace tesvo
