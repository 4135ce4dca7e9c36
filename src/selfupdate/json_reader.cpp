/*
 * Turns JSON text into a tree of JsonValue by recursive descent and offers small helpers for
 * reading the result. parseJsonDocument puts the text in a JsonCursor and calls parseJsonValue,
 * which picks a parser from the first byte; arrays and objects call back into it for their
 * elements. One cursor is passed by reference through all of them, and on success each parser
 * leaves it just past what it consumed. Any error leaves as an exception, so a caller never gets a
 * partial tree.
 */
#include "selfupdate/json_reader.h"

#include <charconv>
#include <cmath>
#include <system_error>
#include <limits>
#include <stdexcept>

namespace selfupdate {

namespace {

// Marked noreturn so that value-returning parsers may end in a call to it without a return
// statement.
[[noreturn]] void fail(const std::string& text) { throw std::invalid_argument(text); }
[[noreturn]] void failAt(const char* text, std::size_t position) {
  throw std::invalid_argument(std::string(text) + std::to_string(position));
}

bool atEnd(const JsonCursor& c) { return c.position >= c.text.size(); }

void skipWhiteSpace(JsonCursor& c) {
  while (!atEnd(c)) {
    const char ch = c.text[c.position];
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') break;
    ++c.position;
  }
}

bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }

// Truncates toward zero, saturating at the ends of the 64-bit range.
std::int64_t saturatingTruncate(double value) {
  if (std::isnan(value)) return 0;
  // Casting a double outside the int64 range is undefined behaviour, so both ends are tested
  // before the cast. The largest int64, 2^63 - 1, has no exact double, hence the >= test against
  // 2^63 itself.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (value <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

// The subtraction relies on position never passing the end of the text. What follows the literal
// is not looked at: "nullx" matches here, and the caller then fails on the x.
bool matchLiteral(const JsonCursor& c, std::string_view literal) {
  return c.text.size() - c.position >= literal.size() && c.text.substr(c.position, literal.size()) == literal;
}

JsonValue parseNumber(JsonCursor& c) {
  const std::size_t start = c.position;
  bool floating = false;
  if (c.text[c.position] == '-') {
    ++c.position;
    if (atEnd(c) || !isDigit(c.text[c.position])) failAt("Expected digit in number at position ", c.position);
  }
  while (!atEnd(c) && isDigit(c.text[c.position])) ++c.position;
  if (!atEnd(c) && c.text[c.position] == '.') {
    ++c.position;
    if (atEnd(c) || !isDigit(c.text[c.position])) failAt("Expected digit after decimal point at position ", c.position);
    while (!atEnd(c) && isDigit(c.text[c.position])) ++c.position;
    floating = true;
  }
  if (!atEnd(c) && (c.text[c.position] == 'e' || c.text[c.position] == 'E')) {
    ++c.position;
    if (!atEnd(c) && (c.text[c.position] == '+' || c.text[c.position] == '-')) ++c.position;
    if (atEnd(c) || !isDigit(c.text[c.position])) failAt("Expected digit in exponent at position ", c.position);
    while (!atEnd(c) && isDigit(c.text[c.position])) ++c.position;
    floating = true;
  }
  // std::from_chars reads the number the same way in every locale; strtod
  // would take the decimal point from the process locale, which the GUI
  // sets from the user's environment.
  const char* first = c.text.data() + start;
  const char* last = c.text.data() + c.position;
  JsonValue value;
  value.type = JsonType::Number;
  // Plain integers are kept exactly in intValue, and one beyond 64 bits throws:
  // 9223372036854775808 is out of range, while 9223372036854775808.0 takes the other branch and
  // its intValue saturates at 2^63 - 1.
  if (!floating) {
    long long parsed = 0;
    const auto result = std::from_chars(first, last, parsed, 10);
    if (result.ec == std::errc::result_out_of_range) throw std::out_of_range("stoll");
    if (result.ec != std::errc() || result.ptr != last) failAt("Invalid number at position ", start);
    value.intValue = parsed;
    value.numberValue = static_cast<double>(parsed);
  } else {
    double parsed = 0;
    const auto result = std::from_chars(first, last, parsed, std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) throw std::out_of_range("stod");
    if (result.ec != std::errc() || result.ptr != last) failAt("Invalid number at position ", start);
    value.numberValue = parsed;
    value.intValue = saturatingTruncate(parsed);
  }
  return value;
}

int hexDigit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Three bytes are the most needed, since four hex digits reach no higher than 0xFFFF. For example
// 0xE9 becomes C3 A9 (0xE9 >> 6 is 3, the low six bits are 0x29), and 0x20AC becomes E2 82 AC.
void appendUtf8(std::string& out, unsigned unit) {
  if (unit < 0x80) {
    out.push_back(static_cast<char>(unit));
  } else if (unit < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (unit >> 6)));
    out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
    out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
  }
}

// Guards one level of array or object nesting.
class DepthGuard {
 public:
  // Tests before counting: with a limit of 512, the 512th open level is accepted and the 513th
  // throws. A throwing constructor runs no destructor, so the count must not have been raised yet
  // at that point.
  explicit DepthGuard(JsonCursor& c) : c_(c) {
    if (c_.depth >= kMaxJsonDepth) failAt("JSON nesting too deep at position ", c_.position);
    ++c_.depth;
  }
  // Also runs while an exception unwinds, so depth falls back on every way out of parseArray and
  // parseObject.
  ~DepthGuard() { --c_.depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  JsonCursor& c_;
};

JsonValue parseArray(JsonCursor& c) {
  DepthGuard guard(c);
  ++c.position;  // '['
  JsonValue value;
  value.type = JsonType::Array;
  skipWhiteSpace(c);
  if (!atEnd(c) && c.text[c.position] == ']') {
    ++c.position;
    return value;
  }
  for (;;) {
    if (atEnd(c)) fail("Unterminated array in JSON");
    // After a comma the loop comes straight back here and demands a value, so "[1,]" fails inside
    // parseJsonValue on the ']'.
    value.arrayValue.push_back(parseJsonValue(c));
    skipWhiteSpace(c);
    if (atEnd(c)) failAt("Expected ',' or ']' in array at position ", c.position);
    const char ch = c.text[c.position++];
    if (ch == ']') return value;
    if (ch != ',') failAt("Expected ',' or ']' in array at position ", c.position);
  }
}

JsonValue parseObject(JsonCursor& c) {
  DepthGuard guard(c);
  ++c.position;  // '{'
  JsonValue value;
  value.type = JsonType::Object;
  if (atEnd(c)) fail("Unterminated object in JSON");
  skipWhiteSpace(c);
  if (!atEnd(c) && c.text[c.position] == '}') {
    ++c.position;
    return value;
  }
  if (atEnd(c)) fail("Unterminated object in JSON");
  for (;;) {
    skipWhiteSpace(c);
    // Reached again after each comma, so a closing brace there, as in {"a":1,}, is rejected for
    // lack of a key.
    if (atEnd(c) || c.text[c.position] != '"') failAt("Expected string key in object at position ", c.position);
    std::string key = parseJsonString(c).stringValue;
    skipWhiteSpace(c);
    if (atEnd(c)) failAt("Expected ':' after key in object at position ", c.position);
    if (c.text[c.position++] != ':') failAt("Expected ':' after key in object at position ", c.position);
    // A repeated key overwrites the earlier value: {"a":1,"a":2} leaves a = 2.
    value.objectValue[std::move(key)] = parseJsonValue(c);
    skipWhiteSpace(c);
    if (atEnd(c)) failAt("Expected ',' or '}' in object at position ", c.position);
    const char ch = c.text[c.position++];
    if (ch == '}') return value;
    if (ch != ',') failAt("Expected ',' or '}' in object at position ", c.position);
    if (atEnd(c)) fail("Unterminated object in JSON");
  }
}

}  // namespace

// Bytes other than the quotation mark and backslash are copied unchanged, so UTF-8 text in the
// input passes straight through. The first byte is skipped without a test; callers must have
// checked that it is the quotation mark.
JsonValue parseJsonString(JsonCursor& c) {
  ++c.position;  // opening quotation mark
  JsonValue value;
  value.type = JsonType::String;
  std::string& out = value.stringValue;
  for (;;) {
    if (atEnd(c)) fail("Unterminated string in JSON");
    const char ch = c.text[c.position++];
    if (ch == '"') return value;
    if (ch != '\\') {
      out.push_back(ch);
      continue;
    }
    const std::size_t backslash = c.position - 1;
    if (atEnd(c)) fail("Unterminated escape sequence in string");
    const char escape = c.text[c.position++];
    switch (escape) {
      case '"':
      case '/':
      case '\\':
        out.push_back(escape);
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        // The whole escape, backslash and u included, is six bytes. Checking its length from the
        // backslash here lets the loop below read four digits without testing for the end each
        // time.
        if (c.text.size() < backslash + 6) fail("Truncated \\u unicode escape");
        unsigned unit = 0;
        for (int i = 0; i < 4; ++i) {
          const int digit = hexDigit(c.text[c.position++]);
          if (digit < 0) fail("Invalid hex in \\u unicode escape");
          unit = unit * 16 + static_cast<unsigned>(digit);
        }
        appendUtf8(out, unit);
        break;
      }
      default:
        fail(std::string("Unknown escape character in string: \\") + escape);
    }
  }
}

JsonValue parseJsonValue(JsonCursor& c) {
  skipWhiteSpace(c);
  if (atEnd(c)) failAt("Unexpected token parsing JSON at position ", c.position);
  const char ch = c.text[c.position];
  switch (ch) {
    case '{':
      return parseObject(c);
    case '[':
      return parseArray(c);
    case '"':
      return parseJsonString(c);
    case 'n': {
      if (!matchLiteral(c, "null")) fail("Invalid null literal in JSON");
      c.position += 4;
      return JsonValue{};
    }
    case 't':
    case 'f': {
      JsonValue value;
      value.type = JsonType::Bool;
      if (matchLiteral(c, "true")) {
        value.boolValue = true;
        c.position += 4;
      } else if (matchLiteral(c, "false")) {
        // boolValue keeps its default of false, so only the cursor has to move.
        c.position += 5;
      } else {
        fail("Invalid boolean value in JSON");
      }
      return value;
    }
    default:
      if (ch == '-' || isDigit(ch)) return parseNumber(c);
      failAt("Unexpected token parsing JSON at position ", c.position);
  }
}

// The cursor merely views the text, but strings in the returned tree are copies, so the tree may
// outlive the input.
JsonValue parseJsonDocument(std::string_view text) {
  JsonCursor c{text, 0, 0};
  skipWhiteSpace(c);
  if (atEnd(c)) fail("Empty JSON input");
  JsonValue value = parseJsonValue(c);
  skipWhiteSpace(c);
  if (!atEnd(c)) fail("Unexpected trailing characters in JSON");
  return value;
}

// The fallback covers a missing member and one of another type alike; a String member that is
// empty is returned as empty, so callers that need text must test for that.
std::string stringMember(const JsonValue& object, const std::string& key, const std::string& fallback) {
  if (object.type != JsonType::Object) return fallback;
  auto it = object.objectValue.find(key);
  if (it == object.objectValue.end() || it->second.type != JsonType::String) return fallback;
  return it->second.stringValue;
}

std::string trim(const std::string& text) {
  constexpr const char* kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return {};
  // Cannot fail: a non-space character was found above, so first <= last and the length is at
  // least 1.
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace selfupdate
