/*
 * Pins down how the JSON helpers behave on bad input. Parsing gives an empty optional for
 * malformed or too deeply nested text, the compact writers replace invalid UTF-8, and the typed
 * readers give nothing or a fallback when a key is missing or has the wrong type.
 */
#include "common/json_util.h"

#include <gtest/gtest.h>

namespace tesvo {
namespace {

TEST(JsonUtil, ParseRejectsTrailingTextAndSyntaxErrors) {
  EXPECT_TRUE(parseJson("{\"a\":1}").has_value());
  EXPECT_TRUE(parseJson("  [1,2] \n").has_value());
  for (const char* bad : {"", "{", "{\"a\":1} x", "[1,]", "nul", "{\"a\":1}{}"}) {
    EXPECT_FALSE(parseJson(bad).has_value()) << bad;
  }
}

TEST(JsonUtil, ParseRefusesNestingBeyondTheLimit) {
  auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  auto objects = [](std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += "{\"k\":";
    return text + "0" + std::string(n, '}');
  };
  EXPECT_TRUE(parseJson(arrays(kMaxJsonDepth)).has_value());
  EXPECT_TRUE(parseJson(objects(kMaxJsonDepth)).has_value());
  for (std::size_t n : {std::size_t{kMaxJsonDepth} + 1, std::size_t{1000}, std::size_t{100000}, std::size_t{1000000}}) {
    EXPECT_FALSE(parseJson(arrays(n)).has_value()) << n;
    // The wrapper adds a level, so with n = kMaxJsonDepth + 1 this text is two past the limit.
    EXPECT_FALSE(parseJson("{\"a\":" + objects(n) + "}").has_value()) << n;
  }
  // Brackets inside strings, escaped quotes included, do not count.
  const std::string inString = "[\"" + std::string(2000, '[') + "\\\"" + std::string(2000, '{') + "\"]";
  EXPECT_TRUE(parseJson(inString).has_value());
  // Depth is the deepest point, not the number of brackets: two siblings of depth 2 stay within 2.
  EXPECT_TRUE(jsonNestingWithin("[[]][[]]", 2));
  EXPECT_FALSE(jsonNestingWithin("[[[]]]", 2));
  // The scanned text is ["\\"[[]], so the second quote closes the string and the two brackets
  // after it count, giving depth 3.
  EXPECT_TRUE(jsonNestingWithin("[\"\\\\\"[[]]", 3));  // an escaped backslash ends the escape
}

TEST(JsonUtil, RecordsAreOursOnlyWhenTheyNameTheirWriter) {
  struct Row {
    const char* text;
    bool ours;
  };
  // Only an object whose written_by is a string equal to the given writer passes; files may be
  // absent.
  for (const Row& row :
       {Row{R"({"written_by":"tesvo x","files":{}})", true}, Row{R"({"written_by":"tesvo x"})", true},
        Row{R"({"written_by":"tesvo y","files":{}})", false}, Row{R"({"files":{}})", false},
        Row{R"(["written_by","tesvo x"])", false}, Row{R"({"written_by":1})", false}, Row{"not json", false}}) {
    EXPECT_EQ(parseRecordWrittenBy(row.text, "tesvo x").has_value(), row.ours) << row.text;
  }
}

TEST(JsonUtil, AppendCompactAddsToTheBuffer) {
  std::string out = "x";
  appendCompact(json{{"k", std::string("a\xff")}}, out);
  EXPECT_EQ(out, "x{\"k\":\"a\xef\xbf\xbd\"}");
}

TEST(JsonUtil, DumpCompactNeverThrowsOnInvalidUtf8) {
  // Split literals keep the b out of the hex escape, which would otherwise read \xffb as one
  // escape.
  json v = {{"k", std::string("a\xff"
                              "b")},
            {"u", "\xc3\xa4"}};
  std::string text = dumpCompact(v);
  EXPECT_EQ(text,
            "{\"k\":\"a\xef\xbf\xbd"
            "b\",\"u\":\"\xc3\xa4\"}");
}

TEST(JsonUtil, TypedReadersGiveNothingForWrongTypes) {
  // Fractions are cut toward zero, so -7.9 reads as -7. The value of u is 2^64 - 1, past the int64
  // maximum, and gives nothing rather than wrapping.
  json obj = json::parse(R"({"b":true,"i":7,"f":7.9,"nf":-7.9,"s":"x","n":null,"big":1e300,"u":18446744073709551615})");
  EXPECT_EQ(getBool(obj, "b"), true);
  EXPECT_EQ(getBool(obj, "i"), std::nullopt);
  EXPECT_EQ(getInt64(obj, "i"), 7);
  EXPECT_EQ(getInt64(obj, "f"), 7);
  EXPECT_EQ(getInt64(obj, "nf"), -7);
  EXPECT_EQ(getInt64(obj, "s"), std::nullopt);
  EXPECT_EQ(getInt64(obj, "big"), std::nullopt);
  EXPECT_EQ(getInt64(obj, "u"), std::nullopt);
  EXPECT_EQ(getString(obj, "s"), "x");
  EXPECT_EQ(getString(obj, "n"), std::nullopt);
  EXPECT_EQ(getString(obj, "missing"), std::nullopt);
  EXPECT_EQ(intOr(obj, "big", 5), 5);
  EXPECT_EQ(stringOr(json::array(), "s", "d"), "d");
  EXPECT_DOUBLE_EQ(numberOr(obj, "f", 0), 7.9);
  EXPECT_EQ(boolOr(obj, "s", true), true);
}

}  // namespace
}  // namespace tesvo
