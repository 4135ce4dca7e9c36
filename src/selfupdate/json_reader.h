#pragma once

// The update catalog's own small JSON reader: strict about structure, every
// error an exception whose text names the problem (and, for most structural
// errors, the byte position).

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace selfupdate {

enum class JsonType : std::int32_t { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };

// A parsed value. Every member exists whatever the type; those that do not
// belong to it keep their defaults. Numbers carry both an integer and a
// floating form.
struct JsonValue {
  JsonType type = JsonType::Null;
  bool boolValue = false;
  std::int64_t intValue = 0;
  double numberValue = 0.0;
  std::string stringValue;
  std::vector<JsonValue> arrayValue;
  std::map<std::string, JsonValue> objectValue;
};

// Parser state: the whole input and the index of the next unread byte.
struct JsonCursor {
  std::string_view text;
  std::size_t position = 0;
  // Open arrays and objects around the position; bounded so that hostile
  // input cannot exhaust the stack.
  int depth = 0;
};

// Deepest nesting of arrays and objects the reader accepts.
inline constexpr int kMaxJsonDepth = 512;

// Skips white space, parses one value and leaves the cursor after it. Throws
// std::invalid_argument, or std::out_of_range ("stoll"/"stod") for numbers
// outside the representable range.
JsonValue parseJsonValue(JsonCursor& cursor);
// Called on the opening quotation mark; returns a String value.
JsonValue parseJsonString(JsonCursor& cursor);
// One value surrounded by optional white space, nothing else.
JsonValue parseJsonDocument(std::string_view text);

// The member's text when `object` is an object holding `key` as a String,
// otherwise `fallback`.
std::string stringMember(const JsonValue& object, const std::string& key, const std::string& fallback);

// `text` without leading and trailing space, tab, LF, VT, FF and CR.
std::string trim(const std::string& text);

}  // namespace selfupdate
