#include "bridge/server/chunk_assembly.h"

#include <optional>

namespace tesvo {

namespace {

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
  joined.clear();
  std::string msgId = getString(params, "msg_id").value_or("");
  std::string key = getString(params, "chunk_id").value_or(msgId);
  std::int64_t index = integerMember(params, "index").value_or(-1);
  if (auto seq = integerMember(params, "seq")) index = *seq;
  std::int64_t total = integerMember(params, "total").value_or(0);
  const json* dataMember = findMember(params, "data");
  if (dataMember != nullptr && !dataMember->is_string()) return Outcome::Ignored;

  if (key.empty() || total < 1 || total > kMaxPieces || index < 0 || index >= total) return Outcome::Ignored;

  ChunkAssembly& a = chunks_[key];
  if (a.total != total) {
    a.total = static_cast<int>(total);
    a.parts.assign(static_cast<std::size_t>(total), std::string());
    a.received.assign(static_cast<std::size_t>(total), false);
    a.receivedCount = 0;
  }
  auto i = static_cast<std::size_t>(index);
  Outcome outcome = Outcome::Duplicate;
  if (!a.received[i]) {
    if (dataMember != nullptr) a.parts[i] = dataMember->get_ref<const std::string&>();
    a.received[i] = true;
    ++a.receivedCount;
    outcome = Outcome::Stored;
  }

  if (a.receivedCount == a.total) {
    std::size_t size = 0;
    for (const std::string& p : a.parts) size += p.size();
    bool fits = size <= kMaxJoinedBytes;
    if (fits) {
      joined.reserve(size);
      for (const std::string& p : a.parts) joined += p;
    }
    chunks_.erase(key);
    return fits ? Outcome::Complete : Outcome::TooLarge;
  }

  if (chunks_.size() > kMaxOpenAssemblies) chunks_.erase(chunks_.begin());
  return outcome;
}

}  // namespace tesvo
