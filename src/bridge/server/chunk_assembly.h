#pragma once

// Reassembly of "plugin/chunk" pieces: a plugin splits a long message text
// into numbered pieces; the pieces' "data" strings, joined in index order,
// form the JSON text of the whole message. One reassembler per session,
// touched only by that session's thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/json_util.h"

namespace tesvo {

struct ChunkAssembly {
  int total = 0;
  std::vector<std::string> parts;
  std::vector<bool> received;
  int receivedCount = 0;
};

class ChunkReassembler {
 public:
  static constexpr int kMaxPieces = 256;
  static constexpr std::size_t kMaxJoinedBytes = 4194304;
  static constexpr std::size_t kMaxOpenAssemblies = 32;

  enum class Outcome {
    Ignored,    // the piece failed the acceptance test
    Stored,     // stored; the message is not complete yet
    Duplicate,  // that piece was already stored; the first data stays
    Complete,   // the last piece arrived; `joined` holds the message text
    TooLarge,   // the last piece arrived but the pieces exceed 4 MiB; dropped
  };

  // Adds one piece from the "params" of a "plugin/chunk" message. Members of
  // the wrong type count as absent; a non-string "data" makes the piece
  // ignored.
  Outcome addPiece(const json& params, std::string& joined);

  std::size_t openAssemblies() const { return chunks_.size(); }
  bool hasAssembly(const std::string& key) const { return chunks_.count(key) != 0; }

 private:
  std::map<std::string, ChunkAssembly> chunks_;
};

}  // namespace tesvo
