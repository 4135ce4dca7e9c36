/*
 * Checks how ChunkReassembler collects the numbered pieces of a message under a key and hands back
 * the joined text once the last gap is filled. Pieces go in through addPiece(), whose Outcome
 * tells whether the piece was stored, repeated, ignored or refused, or completed the message. The
 * rules for single pieces run as scripts of steps through runSteps(); the limits on size, stored
 * bytes and open messages have tests of their own. Reassemblers can share one atomic byte counter,
 * which must outlive them because they give their bytes back to it when destroyed.
 */
#include "bridge/server/chunk_assembly.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tesvo {
namespace {

using Outcome = ChunkReassembler::Outcome;

struct Step {
  json params;
  Outcome outcome;
  std::string joined;  // expected text when Complete
};

// Plays one script against a single reassembler, so each step builds on the pieces stored before
// it. The joined text is compared after every step, which also requires it to stay empty for
// outcomes other than Complete.
void runSteps(const char* name, const std::vector<Step>& steps) {
  ChunkReassembler r;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    std::string joined;
    Outcome got = r.addPiece(steps[i].params, joined);
    // The casts make a failing check print plain numbers for the scoped enum.
    EXPECT_EQ(static_cast<int>(got), static_cast<int>(steps[i].outcome)) << name << " step " << i;
    EXPECT_EQ(joined, steps[i].joined) << name << " step " << i;
  }
}

// index and total are json values, so any JSON type can be passed. data is a C string and
// therefore ends at its first zero byte.
json piece(const char* id, json index, json total, const char* data) {
  return json{{"msg_id", id}, {"index", std::move(index)}, {"total", std::move(total)}, {"data", data}};
}

TEST(ChunkReassembler, RulesTable) {
  runSteps("in order", {{piece("m", 0, 2, "{\"a\":"), Outcome::Stored, ""},
                        {piece("m", 1, 2, "1}"), Outcome::Complete, "{\"a\":1}"}});
  // Pieces are placed by index, not by arrival, so c, a, b still joins to "abc".
  runSteps("out of order", {{piece("m", 2, 3, "c"), Outcome::Stored, ""},
                            {piece("m", 0, 3, "a"), Outcome::Stored, ""},
                            {piece("m", 1, 3, "b"), Outcome::Complete, "abc"}});
  runSteps("duplicate with other data keeps the first", {{piece("m", 0, 2, "a"), Outcome::Stored, ""},
                                                         {piece("m", 0, 2, "X"), Outcome::Duplicate, ""},
                                                         {piece("m", 1, 2, "b"), Outcome::Complete, "ab"}});
  runSteps("total 1 completes at once", {{piece("m", 0, 1, "{}"), Outcome::Complete, "{}"}});
  // total must be 1 to 256 and index 0 to total - 1, with a key that is present and not empty. The
  // last step is the upper edge: index 255 of 256 is accepted.
  runSteps("acceptance limits", {{piece("m", 0, 0, "a"), Outcome::Ignored, ""},
                                 {piece("m", 0, 257, "a"), Outcome::Ignored, ""},
                                 {piece("m", 2, 2, "a"), Outcome::Ignored, ""},
                                 {piece("m", -1, 2, "a"), Outcome::Ignored, ""},
                                 {piece("", 0, 2, "a"), Outcome::Ignored, ""},
                                 {json{{"index", 0}, {"total", 2}, {"data", "a"}}, Outcome::Ignored, ""},
                                 {piece("m", 255, 256, "a"), Outcome::Stored, ""}});
  // The first piece has index 0 but seq 1, so "b" goes into the second place and "a" completes the
  // text in front of it.
  runSteps("seq wins over index",
           {{json{{"msg_id", "m"}, {"index", 0}, {"seq", 1}, {"total", 2}, {"data", "b"}}, Outcome::Stored, ""},
            {json{{"msg_id", "m"}, {"seq", 0}, {"total", 2}, {"data", "a"}}, Outcome::Complete, "ab"}});
  // The two msg_id values differ, yet the pieces meet because both carry chunk_id "k".
  runSteps(
      "chunk_id wins over msg_id",
      {{json{{"msg_id", "x"}, {"chunk_id", "k"}, {"index", 0}, {"total", 2}, {"data", "a"}}, Outcome::Stored, ""},
       {json{{"msg_id", "y"}, {"chunk_id", "k"}, {"index", 1}, {"total", 2}, {"data", "b"}}, Outcome::Complete, "ab"}});
  // Changing the total from 2 to 3 discards what was stored, which is why piece 0 is Stored again
  // rather than reported as Duplicate.
  runSteps("another total starts afresh", {{piece("m", 0, 2, "a"), Outcome::Stored, ""},
                                           {piece("m", 1, 3, "b"), Outcome::Stored, ""},
                                           {piece("m", 0, 3, "a"), Outcome::Stored, ""},
                                           {piece("m", 2, 3, "c"), Outcome::Complete, "abc"}});
  // A wrong type for the key, index, total or data rejects the piece. Only seq is forgiving: when
  // it is not a number, index is used instead.
  runSteps("wrong member types",
           {{json{{"msg_id", "m"}, {"index", "0"}, {"total", 1}, {"data", "a"}}, Outcome::Ignored, ""},
            {json{{"msg_id", "m"}, {"index", 0}, {"total", 1.5}, {"data", "a"}}, Outcome::Ignored, ""},
            {json{{"msg_id", "m"}, {"index", 0}, {"total", 1}, {"data", 5}}, Outcome::Ignored, ""},
            {json{{"msg_id", 7}, {"index", 0}, {"total", 1}, {"data", "a"}}, Outcome::Ignored, ""},
            {json{{"msg_id", "m"}, {"index", 0}, {"seq", "x"}, {"total", 1}, {"data", "a"}}, Outcome::Complete, "a"},
            {json::array(), Outcome::Ignored, ""}});
  runSteps("missing data counts as empty",
           {{json{{"msg_id", "m"}, {"index", 0}, {"total", 1}}, Outcome::Complete, ""}});
}

TEST(ChunkReassembler, JoinedSizeLimit) {
  ChunkReassembler r;
  std::string joined;
  std::string mib(1024 * 1024, 'a');
  // Four pieces of 1 MiB reach the limit of 4 MiB exactly, which is still allowed.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r.addPiece(piece("m", i, 4, mib.c_str()), joined), Outcome::Stored);
  EXPECT_EQ(r.addPiece(piece("m", 3, 4, mib.c_str()), joined), Outcome::Complete);
  EXPECT_EQ(joined.size(), 4u * 1024 * 1024);

  for (int i = 0; i < 3; ++i) r.addPiece(piece("n", i, 4, mib.c_str()), joined);
  // One byte over the limit. The whole message is dropped, not just the last piece, so its stored
  // bytes do not linger.
  EXPECT_EQ(r.addPiece(piece("n", 3, 4, (mib + "x").c_str()), joined), Outcome::TooLarge);
  EXPECT_TRUE(joined.empty());
  EXPECT_FALSE(r.hasAssembly("n"));
}

TEST(ChunkReassembler, StoredBytesStayWithinTheSessionAndSharedBudgets) {
  const std::string mib(1024 * 1024, 'a');
  // key is an optional output of addPiece() that names the message a refusal belongs to.
  std::string joined, key;
  // A message that can no longer fit 4 MiB is dropped at the piece that passes it.
  {
    ChunkReassembler r;
    // The total of 8 keeps the message open at 4 MiB, so the next byte shows that the limit is
    // applied while storing and not only when joining.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r.addPiece(piece("m", i, 8, mib.c_str()), joined), Outcome::Stored);
    EXPECT_EQ(r.addPiece(piece("m", 4, 8, "x"), joined, key), Outcome::TooLarge);
    EXPECT_EQ(key, "m");
    EXPECT_FALSE(r.hasAssembly("m"));
    EXPECT_EQ(r.storedBytes(), 0u);
  }
  // 16 MiB per session, over any number of unfinished messages.
  std::atomic<std::size_t> shared{0};
  {
    ChunkReassembler r;
    // The counter is declared outside this block so that it still exists when the reassembler is
    // destroyed and returns its bytes.
    r.shareBudget(&shared);
    // Four messages with 4 of their 5 pieces, 1 MiB each, fill the 16 MiB without completing any.
    for (int m = 0; m < 4; ++m) {
      const std::string id = "s" + std::to_string(m);
      for (int i = 0; i < 4; ++i) ASSERT_EQ(r.addPiece(piece(id.c_str(), i, 5, mib.c_str()), joined), Outcome::Stored);
    }
    EXPECT_EQ(r.storedBytes(), 16u * 1024 * 1024);
    EXPECT_EQ(r.addPiece(piece("s9", 0, 2, "x"), joined, key), Outcome::OverBudget);
    EXPECT_EQ(key, "s9");
    EXPECT_EQ(shared.load(), 16u * 1024 * 1024);
    // Completing a message gives its bytes back.
    EXPECT_EQ(r.addPiece(piece("s0", 4, 5, ""), joined), Outcome::Complete);
    // The last piece of s0 was empty, so it fitted even with the budget full; 16 - 4 leaves 12
    // MiB.
    EXPECT_EQ(joined.size(), 4u * 1024 * 1024);
    EXPECT_EQ(r.storedBytes(), 12u * 1024 * 1024);
    EXPECT_EQ(shared.load(), 12u * 1024 * 1024);
  }
  EXPECT_EQ(shared.load(), 0u);  // a reassembler gives everything back when it goes
  // 64 MiB over all sessions sharing the counter.
  {
    std::vector<std::unique_ptr<ChunkReassembler>> sessions;
    for (int n = 0; n < 5; ++n) {
      sessions.push_back(std::make_unique<ChunkReassembler>());
      sessions.back()->shareBudget(&shared);
    }
    // Four sessions at their own limit of 16 MiB make up the shared 64 MiB.
    for (int n = 0; n < 4; ++n) {
      for (int m = 0; m < 4; ++m) {
        const std::string id = "k" + std::to_string(m);
        for (int i = 0; i < 4; ++i) sessions[n]->addPiece(piece(id.c_str(), i, 5, mib.c_str()), joined);
      }
    }
    EXPECT_EQ(shared.load(), 64u * 1024 * 1024);
    // The fifth session holds nothing itself, so only the shared counter can refuse this byte.
    EXPECT_EQ(sessions[4]->addPiece(piece("k", 0, 2, "x"), joined), Outcome::OverBudget);
    // Returns 16 MiB to the counter, which makes room for another session's piece.
    sessions[0]->clear();
    EXPECT_EQ(sessions[4]->addPiece(piece("k", 0, 2, "x"), joined), Outcome::Stored);
  }
  EXPECT_EQ(shared.load(), 0u);
}

TEST(ChunkReassembler, ThirtyThirdAssemblyEvictsTheSmallestKey) {
  ChunkReassembler r;
  std::string joined;
  for (int i = 0; i < 32; ++i) {
    // Keys run from k10 to k41. Two digits throughout keep text order equal to number order; "k9"
    // would sort after "k10".
    std::string key = "k" + std::to_string(10 + i);
    r.addPiece(piece(key.c_str(), 0, 2, "a"), joined);
  }
  EXPECT_EQ(r.openAssemblies(), 32u);
  EXPECT_TRUE(r.hasAssembly("k10"));
  r.addPiece(piece("k50", 0, 2, "a"), joined);
  EXPECT_EQ(r.openAssemblies(), 32u);
  EXPECT_FALSE(r.hasAssembly("k10"));
  EXPECT_TRUE(r.hasAssembly("k50"));
  // The newest assembly itself goes when its key sorts first.
  r.addPiece(piece("a0", 0, 2, "a"), joined);
  // Eviction goes by key order and not by age, so a0 is removed by its own arrival while the older
  // k11 stays.
  EXPECT_FALSE(r.hasAssembly("a0"));
  EXPECT_TRUE(r.hasAssembly("k11"));
  // A completed message is removed and evicts nothing.
  EXPECT_EQ(r.addPiece(piece("k11", 1, 2, "b"), joined), Outcome::Complete);
  EXPECT_EQ(joined, "ab");
  // 32 open messages less the completed k11.
  EXPECT_EQ(r.openAssemblies(), 31u);
}

}  // namespace
}  // namespace tesvo
