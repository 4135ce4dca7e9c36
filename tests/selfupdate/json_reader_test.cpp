/*
 * Pins down the selfupdate JSON reader: which texts it accepts, the values they decode to and the
 * exact message each malformed text raises. Most checks go through parseJsonDocument, which takes
 * a whole text and throws on failure; errorOf turns that exception into a string so tables of
 * cases can compare it. Number checks sit in a shared function because they run twice, once as the
 * process starts and once under a comma-decimal locale. The remaining tests cover string escapes,
 * object and array structure, the nesting limit and the small helpers for member lookup and
 * trimming.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "selfupdate/json_reader.h"
#include "selfupdate/manifest.h"
#include "support/comma_locale.h"

namespace {

using selfupdate::JsonType;
using selfupdate::JsonValue;
using selfupdate::parseJsonDocument;

// The exception text of parsing `text` as a document, or "" when it parses.
std::string errorOf(const std::string& text, bool* outOfRange = nullptr) {
  // The two exception types are siblings under std::logic_error, so neither handler can catch the
  // other's errors. An exception of another type leaves this function and fails the calling test.
  try {
    parseJsonDocument(text);
  } catch (const std::out_of_range& e) {
    if (outOfRange != nullptr) *outOfRange = true;
    return e.what();
  } catch (const std::invalid_argument& e) {
    if (outOfRange != nullptr) *outOfRange = false;
    return e.what();
  }
  // On success outOfRange is left untouched, so callers preset it to the opposite of what they
  // expect.
  return "";
}

TEST(JsonReader, ErrorTexts) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Positions count from zero, but two kinds of error count differently. A wrong separator is
  // reported one past the offending character: in "[1 2]" the 2 sits at index 3 and the text says
  // 4. Other errors name the character itself, as in "[1,]", where the bracket is at 3. When the
  // input simply ends, both give its length.
  const Case cases[] = {
      {"", "Empty JSON input"},
      {" \n\r\t", "Empty JSON input"},
      {"{} x", "Unexpected trailing characters in JSON"},
      {"nullx", "Unexpected trailing characters in JSON"},
      {"[nullx]", "Expected ',' or ']' in array at position 6"},
      {"-", "Expected digit in number at position 1"},
      {"1.", "Expected digit after decimal point at position 2"},
      {"1e+", "Expected digit in exponent at position 3"},
      {"1ex", "Expected digit in exponent at position 2"},
      {"+1", "Unexpected token parsing JSON at position 0"},
      {"nul", "Invalid null literal in JSON"},
      {"tru", "Invalid boolean value in JSON"},
      {"fals", "Invalid boolean value in JSON"},
      {"\"\\u12\"", "Truncated \\u unicode escape"},
      {"\"\\u12\" ", "Invalid hex in \\u unicode escape"},
      {"\"\\u12G4\"", "Invalid hex in \\u unicode escape"},
      {"\"\\x\"", "Unknown escape character in string: \\x"},
      {"\"ab\\", "Unterminated escape sequence in string"},
      {"\"abc", "Unterminated string in JSON"},
      {"[", "Unterminated array in JSON"},
      {"[ ", "Unterminated array in JSON"},
      {"[1,", "Unterminated array in JSON"},
      {"[1, ", "Unexpected token parsing JSON at position 4"},
      {"[1,]", "Unexpected token parsing JSON at position 3"},
      {"[1 2]", "Expected ',' or ']' in array at position 4"},
      {"[1", "Expected ',' or ']' in array at position 2"},
      {"{\"a\":", "Unexpected token parsing JSON at position 5"},
      {"{", "Unterminated object in JSON"},
      {"{ ", "Unterminated object in JSON"},
      {"{\"a\":1,", "Unterminated object in JSON"},
      {"{\"a\":1, ", "Expected string key in object at position 8"},
      {"{\"a\":1,}", "Expected string key in object at position 7"},
      {"{1:2}", "Expected string key in object at position 1"},
      {"{\"a\" 1}", "Expected ':' after key in object at position 6"},
      {"{\"a\"", "Expected ':' after key in object at position 4"},
      {"{\"a\":}", "Unexpected token parsing JSON at position 5"},
      {"{\"a\":1 \"b\":2}", "Expected ',' or '}' in object at position 8"},
      {"{\"a\":1", "Expected ',' or '}' in object at position 6"},
      {"]", "Unexpected token parsing JSON at position 0"},
  };
  for (const auto& c : cases) {
    // Starts true so that only the invalid_argument handler, which clears it, can satisfy the
    // check below.
    bool range = true;
    EXPECT_EQ(errorOf(c.text, &range), c.error) << c.text;
    EXPECT_FALSE(range) << c.text;
  }
}

// Both forms of each number, and the range errors; run in the C locale and
// in a comma-decimal one, where a locale-bound reader stops at the point.
void checkNumbers() {
  struct Case {
    const char* text;
    std::int64_t intValue;
    double numberValue;
  };
  // A plain integer must fit 64 bits, while a number with a fraction or exponent is read as a
  // double and its integer form cut toward zero, so -2.7 gives -2 and not -3. Leading zeros are
  // accepted.
  const Case cases[] = {
      {"007", 7, 7.0},
      {"-2.7", -2, -2.7},
      {"1.5e3", 1500, 1500.0},
      {"9223372036854775807", INT64_MAX, 9223372036854775807.0},
      {"-9223372036854775808", INT64_MIN, -9223372036854775808.0},
      // A huge floating value saturates its integer form instead of overflowing.
      {"1e300", INT64_MAX, 1e300},
      {"-1e300", INT64_MIN, -1e300},
      {"0.5", 0, 0.5},
      {"2.5e6", 2500000, 2500000.0},
      {"-0.25E+2", -25, -25.0},
  };
  for (const auto& c : cases) {
    const JsonValue v = parseJsonDocument(c.text);
    EXPECT_EQ(v.type, JsonType::Number) << c.text;
    EXPECT_EQ(v.intValue, c.intValue) << c.text;
    EXPECT_DOUBLE_EQ(v.numberValue, c.numberValue) << c.text;
  }
  // One past either end of the 64-bit range, and a far longer run of digits. With no fraction or
  // exponent these raise a range error instead of saturating as 1e300 does.
  for (const char* text : {"9223372036854775808", "-9223372036854775809", "123456789012345678901234567890"}) {
    bool range = false;
    EXPECT_EQ(errorOf(text, &range), "stoll") << text;
    EXPECT_TRUE(range) << text;
  }
  // Too large and too small for a double. The small one is an error as well, not a silent zero.
  for (const char* text : {"1e400", "1e-400"}) {
    bool range = false;
    EXPECT_EQ(errorOf(text, &range), "stod") << text;
    EXPECT_TRUE(range) << text;
  }
}

TEST(JsonReader, NumbersKeepBothForms) { checkNumbers(); }

// The locale object stays in scope to the end of the test, so both the number table and the
// catalog are read during its lifetime. Where it could not take effect the test is skipped, since
// a pass would prove nothing.
TEST(JsonReader, NumbersReadTheSameUnderACommaLocale) {
  tesvo::testing::CommaLocale comma;
  if (!comma.active()) GTEST_SKIP() << comma.why();
  checkNumbers();
  // A catalog entry's size and code, as the update check reads them.
  const std::string catalog =
      R"({"applicationId":"a","versionName":"2.0","versionCode":1.5e3,"packageUrl":"https://h/p",)"
      R"("sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","sizeBytes":2.5e6})";
  // A reader that stopped at the point would yield 1 and 2 here instead of 1500 and 2500000.
  const selfupdate::UpdateManifest m =
      selfupdate::parseUpdateManifest(catalog.data(), catalog.size(), "https://h/version.json", "a");
  EXPECT_EQ(m.versionCode, 1500);
  EXPECT_EQ(m.sizeBytes, 2500000);
}

TEST(JsonReader, StringsDecodeEachEscapeOnItsOwn) {
  struct Case {
    std::string text;
    std::string value;
  };
  const Case cases[] = {
      {"\"\"", ""},
      {"\"\\u00e9\"", "\xC3\xA9"},
      {"\"\\ud83d\\ude00\"", "\xED\xA0\xBD\xED\xB8\x80"},
      {"\"a\tb\"", "a\tb"},
      {"\"\\u0000\"", std::string(1, '\0')},
      {"\"\\\"\\/\\\\\\b\\f\\n\\r\\t\"", "\"/\\\b\f\n\r\t"},
      {"\"\\u0041\\u07FF\"", "A\xDF\xBF"},
      {"\"\xFF\x01raw\"", "\xFF\x01raw"},
  };
  for (const auto& c : cases) {
    const JsonValue v = parseJsonDocument(c.text);
    EXPECT_EQ(v.type, JsonType::String);
    EXPECT_EQ(v.stringValue, c.value) << c.text;
  }
}

TEST(JsonReader, StructureAndLiterals) {
  const JsonValue v = parseJsonDocument(" {\"b\":[true,false,null],\"a\":1,\"a\":2, \"s\":\"x\"} ");
  ASSERT_EQ(v.type, JsonType::Object);
  ASSERT_EQ(v.objectValue.size(), 3u);
  EXPECT_EQ(v.objectValue.begin()->first, "a");  // byte-wise key order
  EXPECT_EQ(v.objectValue.at("a").intValue, 2);  // last duplicate wins
  const auto& list = v.objectValue.at("b").arrayValue;
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(list[0].boolValue);
  EXPECT_EQ(list[1].type, JsonType::Bool);
  EXPECT_FALSE(list[1].boolValue);
  EXPECT_EQ(list[2].type, JsonType::Null);
  EXPECT_EQ(parseJsonDocument("[]").arrayValue.size(), 0u);
  EXPECT_EQ(parseJsonDocument("{ }").type, JsonType::Object);

  // parseJsonValue reads one value and leaves the rest alone, where parseJsonDocument would refuse
  // the trailing text. Two blanks and two digits put the cursor at 4.
  selfupdate::JsonCursor cursor{"  12 rest", 0, 0};
  EXPECT_EQ(selfupdate::parseJsonValue(cursor).intValue, 12);
  EXPECT_EQ(cursor.position, 4u);
}

TEST(JsonReader, NestingIsBounded) {
  // Deep enough to overflow a recursive reader's stack without the limit.
  const std::string deep(100000, '[');
  // Index 512 is the 513th bracket, the first one beyond the limit.
  EXPECT_EQ(errorOf(deep), "JSON nesting too deep at position 512");
  const std::string deepObject = [] {
    std::string s;
    for (int i = 0; i < 600; ++i) s += "{\"a\":";
    return s;
  }();
  // rfind with start 0 can only match at the beginning, so this is a prefix test and the exact
  // position is left open.
  EXPECT_EQ(errorOf(deepObject).rfind("JSON nesting too deep at position ", 0), 0u);
  // 512 levels are still fine.
  const std::string ok = std::string(512, '[') + std::string(512, ']');
  EXPECT_EQ(errorOf(ok), "");
}

TEST(JsonReader, StringMemberAndTrim) {
  const JsonValue v = parseJsonDocument("{\"k\":5,\"e\":\"\",\"s\":\"v\",\"n\":null}");
  // The fallback replaces a member that is absent or not a string, null included, and also serves
  // when the root is not an object. An empty string is a real value and is returned as it is.
  EXPECT_EQ(selfupdate::stringMember(v, "k", "fb"), "fb");
  EXPECT_EQ(selfupdate::stringMember(v, "e", "fb"), "");
  EXPECT_EQ(selfupdate::stringMember(v, "s", "fb"), "v");
  EXPECT_EQ(selfupdate::stringMember(v, "n", "fb"), "fb");
  EXPECT_EQ(selfupdate::stringMember(v, "missing", "fb"), "fb");
  EXPECT_EQ(selfupdate::stringMember(parseJsonDocument("[1]"), "k", "fb"), "fb");

  EXPECT_EQ(selfupdate::trim("\t\v\t\v"), "");
  // Only the ends are trimmed; the two inner blanks survive.
  EXPECT_EQ(selfupdate::trim(" \f a  b \r\n"), "a  b");
  EXPECT_EQ(selfupdate::trim(""), "");
}

}  // namespace
