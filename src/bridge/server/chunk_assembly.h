#pragma once

// Reassembly of "plugin/chunk" pieces: a plugin splits a long message text
// into numbered pieces; the pieces' "data" strings, joined in index order,
// form the JSON text of the whole message. One reassembler per session,
// touched only by that session's thread.

#include <atomic>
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
  std::size_t storedBytes = 0;  // sum of the sizes of parts
};

// Stored piece data is bounded per session (kMaxSessionBytes) and, through a
// counter that all sessions of a server share, in all (kMaxTotalBytes).
class ChunkReassembler {
 public:
  static constexpr int kMaxPieces = 256;
  static constexpr std::size_t kMaxJoinedBytes = 4194304;
  static constexpr std::size_t kMaxOpenAssemblies = 32;
  static constexpr std::size_t kMaxSessionBytes = 16u << 20;
  static constexpr std::size_t kMaxTotalBytes = 64u << 20;

  enum class Outcome {
    Ignored,     // the piece failed the acceptance test
    Stored,      // stored; the message is not complete yet
    Duplicate,   // that piece was already stored; the first data stays
    Complete,    // the last piece arrived; `joined` holds the message text
    TooLarge,    // the pieces exceed 4 MiB; the message is dropped
    OverBudget,  // storing the piece would pass the session's or the total
                 // budget; the message is dropped
  };

  ChunkReassembler() = default;
  ~ChunkReassembler() { clear(); }
  ChunkReassembler(const ChunkReassembler&) = delete;
  ChunkReassembler& operator=(const ChunkReassembler&) = delete;

  // Counts stored bytes also in `sharedBytes` (which must outlive this
  // object); call before the first piece.
  void shareBudget(std::atomic<std::size_t>* sharedBytes) { shared_ = sharedBytes; }

  // Adds one piece from the "params" of a "plugin/chunk" message. Members of
  // the wrong type count as absent; a non-string "data" makes the piece
  // ignored. `key` receives the message's key when the piece was accepted.
  Outcome addPiece(const json& params, std::string& joined);
  Outcome addPiece(const json& params, std::string& joined, std::string& key);

  // Drops every assembly and gives its bytes back.
  void clear();

  std::size_t openAssemblies() const { return chunks_.size(); }
  bool hasAssembly(const std::string& key) const { return chunks_.count(key) != 0; }
  std::size_t storedBytes() const { return storedBytes_; }

 private:
  void release(std::size_t bytes);
  void drop(std::map<std::string, ChunkAssembly>::iterator it);

  std::map<std::string, ChunkAssembly> chunks_;
  std::size_t storedBytes_ = 0;
  std::atomic<std::size_t>* shared_ = nullptr;
};

}  // namespace tesvo
