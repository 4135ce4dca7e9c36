#pragma once

// Throw-free access to JSON values. nlohmann's value()/get() throw on a type
// mismatch; a tool argument or a setting of the wrong type must never end the
// process, so every reader of outside JSON goes through these helpers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tesvo {

using json = nlohmann::json;

// Deepest nesting of arrays and objects that outside JSON may have ("[]" is
// one level). Deeper values would overflow a thread's stack in the recursive
// copy, comparison and serialisation of parsed values, so every parse of
// outside text refuses them before building anything, and recursive walks
// over values stop at this depth.
inline constexpr int kMaxJsonDepth = 512;

// Parses text without exceptions. Returns nullopt on any syntax error, when
// text follows the value, or when arrays and objects nest deeper than
// kMaxJsonDepth.
std::optional<json> parseJson(std::string_view text);

// A record file's content parsed, when it is a JSON object whose
// "written_by" is writer (a record of ours); nullopt for anything else.
std::optional<json> parseRecordWrittenBy(std::string_view text, std::string_view writer);

// Whether the arrays and objects of a JSON text nest at most maxDepth deep
// (a linear scan that skips string contents; the text need not be valid).
bool jsonNestingWithin(std::string_view text, int maxDepth = kMaxJsonDepth);

// Compact UTF-8 serialisation that never throws: invalid UTF-8 sequences are
// replaced by U+FFFD. Non-ASCII text stays as UTF-8 bytes.
std::string dumpCompact(const json& value);

// Same, appended to `out` (whose capacity is kept for reuse).
void appendCompact(const json& value, std::string& out);

// Indented serialisation (keys sorted, as nlohmann objects are) that never throws.
std::string dumpIndented(const json& value, int indent);

// The member `key` of `obj` when obj is an object that has it; nullptr otherwise.
const json* findMember(const json& obj, std::string_view key);

// Typed readers: the member's value when it exists and has the right type,
// otherwise nullopt. Integers accept JSON integers and finite floating values
// within range (cut toward zero); booleans accept only true/false.
std::optional<bool> getBool(const json& obj, std::string_view key);
std::optional<std::int64_t> getInt64(const json& obj, std::string_view key);
std::optional<double> getNumber(const json& obj, std::string_view key);
std::optional<std::string> getString(const json& obj, std::string_view key);

// Same with a default for a missing or wrongly typed member.
bool boolOr(const json& obj, std::string_view key, bool fallback);
std::int64_t int64Or(const json& obj, std::string_view key, std::int64_t fallback);
int intOr(const json& obj, std::string_view key, int fallback);  // clamped to int range
double numberOr(const json& obj, std::string_view key, double fallback);
std::string stringOr(const json& obj, std::string_view key, std::string_view fallback);

// Conversions of a single value (not a member).
std::optional<std::int64_t> asInt64(const json& value);
std::optional<double> asNumber(const json& value);

}  // namespace tesvo
