/*
 * Checks the text helpers on ASCII case, splitting, prefixes and suffixes, and on cutting UTF-8 to
 * a byte limit without splitting a character.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace tesvo {
namespace {

TEST(Text, ToLowerCopyTouchesOnlyAscii) {
  EXPECT_EQ(toLowerCopy("\xC3\x84"
                        "BC"),
            "\xC3\x84"
            "bc");
  EXPECT_EQ(toLowerCopy("KiCad-CLI_9"), "kicad-cli_9");
}

TEST(Text, SplitKeepsEmptyPieces) {
  EXPECT_EQ(splitString("a;;b;", ';'), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(splitString("", ';'), (std::vector<std::string>{""}));
}

TEST(Text, CutUtf8KeepsWholeCharacters) {
  const std::string euro = "\xe2\x82\xac";  // three bytes
  EXPECT_EQ(cutUtf8("abc", 3), "abc");
  EXPECT_EQ(cutUtf8("abcd", 3), "abc");
  EXPECT_EQ(cutUtf8("a" + euro + "b", 4), "a" + euro);
  // The limit counts bytes: a plus the euro sign takes 4, so a limit of 3 drops the whole sign and
  // leaves 1 byte.
  EXPECT_EQ(cutUtf8("a" + euro + "b", 3), "a");
  EXPECT_EQ(cutUtf8("a" + euro, 1), "a");
  EXPECT_EQ(cutUtf8(euro, 0), "");
}

TEST(Text, Affixes) {
  EXPECT_TRUE(startsWith("kicad_run", "kicad_"));
  EXPECT_FALSE(startsWith("kic", "kicad_"));
  EXPECT_TRUE(endsWith("a.kicad_sch", ".kicad_sch"));
}

}  // namespace
}  // namespace tesvo
