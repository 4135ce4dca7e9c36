/*
 * Rebuilds long messages from numbered pieces: a piece is checked, filed under its message's key,
 * and joined with the others in index order once no gap is left. Stored bytes are counted in the
 * assembly, in the session total and, when one is set, in the shared counter, so an assembly must
 * leave through drop or clear to keep these counts in step. Limits are checked before a piece's
 * data is copied.
 */
#include "bridge/server/chunk_assembly.h"

#include <optional>

namespace tesvo {

namespace {

// An unsigned value above INT64_MAX is clamped instead of wrapping negative: a total of 2^63
// becomes INT64_MAX and fails the upper range check.
std::optional<std::int64_t> integerMember(const json& obj, const char* key) {
  const json* v = findMember(obj, key);
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
  }
  return v->get<std::int64_t>();
}

}  // namespace

ChunkReassembler::Outcome ChunkReassembler::addPiece(const json& params, std::string& joined) {
  std::string key;
  return addPiece(params, joined, key);
}

void ChunkReassembler::release(std::size_t bytes) {
  storedBytes_ -= bytes;
  if (shared_ != nullptr) shared_->fetch_sub(bytes);
}

void ChunkReassembler::drop(std::map<std::string, ChunkAssembly>::iterator it) {
  release(it->second.storedBytes);
  chunks_.erase(it);
}

void ChunkReassembler::clear() {
  release(storedBytes_);
  chunks_.clear();
}

ChunkReassembler::Outcome ChunkReassembler::addPiece(const json& params, std::string& joined, std::string& key) {
  joined.clear();
  key.clear();
  std::string msgId = getString(params, "msg_id").value_or("");
  std::string pieceKey = getString(params, "chunk_id").value_or(msgId);
  std::int64_t index = integerMember(params, "index").value_or(-1);
  // An integer "seq" wins over "index" when both are present.
  if (auto seq = integerMember(params, "seq")) index = *seq;
  std::int64_t total = integerMember(params, "total").value_or(0);
  const json* dataMember = findMember(params, "data");
  if (dataMember != nullptr && !dataMember->is_string()) return Outcome::Ignored;

  if (pieceKey.empty() || total < 1 || total > kMaxPieces || index < 0 || index >= total) return Outcome::Ignored;
  key = pieceKey;

  auto it = chunks_.try_emplace(pieceKey).first;
  ChunkAssembly& a = it->second;
  // A fresh assembly has total 0, so its first piece sets it up here. A different total under a
  // known key starts that message over, giving its bytes back first.
  if (a.total != total) {
    release(a.storedBytes);
    a.total = static_cast<int>(total);
    a.parts.assign(static_cast<std::size_t>(total), std::string());
    a.received.assign(static_cast<std::size_t>(total), false);
    a.receivedCount = 0;
    a.storedBytes = 0;
  }
  auto i = static_cast<std::size_t>(index);
  Outcome outcome = Outcome::Duplicate;
  if (!a.received[i]) {
    const std::size_t size = dataMember != nullptr ? dataMember->get_ref<const std::string&>().size() : 0;
    // No message over 4 MiB can complete, and no session or server holds more
    // than its budget of pieces: such a message is dropped as soon as it is known.
    if (a.storedBytes + size > kMaxJoinedBytes) {
      drop(it);
      return Outcome::TooLarge;
    }
    // Adding before checking keeps two sessions from both claiming the last free bytes. On refusal
    // this piece's size is taken back here; drop returns only what was stored earlier.
    const std::size_t before = shared_ != nullptr ? shared_->fetch_add(size) : 0;
    if (storedBytes_ + size > kMaxSessionBytes || before + size > kMaxTotalBytes) {
      if (shared_ != nullptr) shared_->fetch_sub(size);
      drop(it);
      return Outcome::OverBudget;
    }
    storedBytes_ += size;
    a.storedBytes += size;
    if (dataMember != nullptr) a.parts[i] = dataMember->get_ref<const std::string&>();
    a.received[i] = true;
    ++a.receivedCount;
    outcome = Outcome::Stored;
  }

  if (a.receivedCount == a.total) {
    joined.reserve(a.storedBytes);
    for (const std::string& p : a.parts) joined += p;
    drop(it);
    return Outcome::Complete;
  }

  if (chunks_.size() > kMaxOpenAssemblies) drop(chunks_.begin());
  return outcome;
}

}  // namespace tesvo
