/*
 * Parses, writes and reads JSON so that malformed text or an unexpected type gives an empty
 * optional, a null pointer or a fallback instead of an exception. The typed getters and their
 * fallback forms all look members up through findMember, which is also where a MemberReadLog
 * active on the thread learns the keys. The writers put "null" in place of a value they cannot
 * write.
 */
#include "common/json_util.h"

#include "common/member_read_log.h"

#include <cmath>
#include <limits>

namespace tesvo {

// One pass over the bytes without recursion and without checking syntax, so unbalanced text can
// pass and is left to the parser. Brackets inside strings do not count. With maxDepth 2, [[1]]
// passes and [[[1]]] stops at the third bracket.
bool jsonNestingWithin(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  const char* p = text.data();
  const char* const end = p + text.size();
  for (; p != end; ++p) {
    const char c = *p;
    if (inString) {
      // Skips the escaped character, so an escaped quote does not end the string. A backslash as
      // the last byte has to leave the loop here, or the loop's own increment would step past the
      // end.
      if (c == '\\') {
        if (++p == end) break;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Surplus closing brackets leave the depth at 0. Going below it would let later opening
      // brackets nest deeper than the bound.
      --depth;
    }
  }
  return true;
}

std::optional<json> parseJson(std::string_view text) {
  // Checked first: nlohmann's parser itself is iterative, but the value it
  // would build could not be copied, compared or written without recursing
  // once per level.
  if (!jsonNestingWithin(text)) return std::nullopt;
  // With exceptions off, a syntax error comes back as a discarded value, which is distinct from a
  // valid JSON null.
  json value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<json> parseRecordWrittenBy(std::string_view text, std::string_view writer) {
  std::optional<json> parsed = parseJson(text);
  if (!parsed || !parsed->is_object() || stringOr(*parsed, "written_by", "") != writer) return std::nullopt;
  return parsed;
}

// Invalid UTF-8 in a string is written as the replacement character; the library's default handler
// would throw on it.
std::string dumpCompact(const json& value) {
  try {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (...) {
    // Only allocation failure can reach here.
    return "null";
  }
}

// Writes directly into out, without a temporary string, in the same form as dumpCompact. It relies
// on nlohmann's detail namespace, which is not public API, so check it when the library is
// updated.
void appendCompact(const json& value, std::string& out) {
  const std::size_t before = out.size();
  try {
    nlohmann::detail::serializer<json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                              json::error_handler_t::replace);
    writer.dump(value, false, false, 0);
  } catch (...) {
    // Part of the value may already have been appended. Cutting back first keeps the earlier text
    // whole and puts a complete null after it.
    out.resize(before);
    out += "null";
  }
}

std::string dumpIndented(const json& value, int indent) {
  try {
    return value.dump(indent, ' ', false, json::error_handler_t::replace);
  } catch (...) {
    return "null";
  }
}

namespace {
thread_local MemberReadLog* tlMemberReadLog = nullptr;
}  // namespace

// Logs nest like a stack, each remembering the one before it. They must end in reverse order on
// the thread that made them, or the thread would keep a pointer to a dead log.
MemberReadLog::MemberReadLog() : previous_(tlMemberReadLog) { tlMemberReadLog = this; }

MemberReadLog::~MemberReadLog() { tlMemberReadLog = previous_; }

void MemberReadLog::note(std::string_view key) {
  if (key != kMemberReadMarker) names_.emplace(key);
}

const json* findMember(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  // The key is noted even when the member is absent, since asking for it is what counts. Objects
  // without the marker are not logged.
  if (tlMemberReadLog != nullptr && obj.find(kMemberReadMarker) != obj.end()) tlMemberReadLog->note(key);
  // The pointer refers into obj and must not outlive it. A member that holds null gives a valid
  // pointer, unlike a missing one.
  return it == obj.end() ? nullptr : &*it;
}

// Fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives -2. Strings and booleans are not
// converted.
std::optional<std::int64_t> asInt64(const json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      auto u = value.get<std::uint64_t>();
      // Anything above 2^63 - 1 would turn negative in the cast.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::optional<double> asNumber(const json& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

std::optional<bool> getBool(const json& obj, std::string_view key) {
  const json* m = findMember(obj, key);
  if (m == nullptr || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

std::optional<std::int64_t> getInt64(const json& obj, std::string_view key) {
  const json* m = findMember(obj, key);
  if (m == nullptr) return std::nullopt;
  return asInt64(*m);
}

std::optional<double> getNumber(const json& obj, std::string_view key) {
  const json* m = findMember(obj, key);
  if (m == nullptr) return std::nullopt;
  return asNumber(*m);
}

std::optional<std::string> getString(const json& obj, std::string_view key) {
  const json* m = findMember(obj, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

bool boolOr(const json& obj, std::string_view key, bool fallback) { return getBool(obj, key).value_or(fallback); }

std::int64_t int64Or(const json& obj, std::string_view key, std::int64_t fallback) {
  return getInt64(obj, key).value_or(fallback);
}

// Two kinds of overflow differ here: 5000000000 fits int64 and is clamped to the int limit, while
// 1e30 does not fit int64 and gives the fallback.
int intOr(const json& obj, std::string_view key, int fallback) {
  auto v = getInt64(obj, key);
  if (!v) return fallback;
  if (*v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (*v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(*v);
}

double numberOr(const json& obj, std::string_view key, double fallback) {
  return getNumber(obj, key).value_or(fallback);
}

// A member that is present but empty is returned as it is; the fallback covers only a missing or
// non-string member.
std::string stringOr(const json& obj, std::string_view key, std::string_view fallback) {
  auto v = getString(obj, key);
  return v ? std::move(*v) : std::string(fallback);
}

}  // namespace tesvo
