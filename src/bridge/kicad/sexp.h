#pragma once

// S-expression engine shared by every KiCad reader and writer: a value-type
// tree, a one-pass parser without recursion, lookups, tolerant number
// conversions and the two text functions the writers use.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tesvo {

// One node: a list (isList, children in text order) or an atom (text with
// quotes removed and escapes resolved). A tree owns all of its nodes.
struct SexpNode {
  bool isList = false;
  std::string text;
  std::vector<SexpNode> children;
};

// Lists nest at most this deep.
inline constexpr std::size_t kSexpMaxDepth = 256;

// Parses the first top-level node of input into root. On failure root is an
// empty atom and error holds the reason; later top-level nodes are checked
// but not kept.
bool parseSexp(std::string_view input, SexpNode& root, std::string& error);

// Text of element 0 when the node is a list whose element 0 is an atom;
// empty text otherwise.
std::string sexpHead(const SexpNode& node);

// First / every element of node that is a list whose head equals name.
const SexpNode* findSexpChild(const SexpNode& node, std::string_view name);
std::vector<const SexpNode*> findSexpChildren(const SexpNode& node, std::string_view name);

// strtol-like base-10 conversion; 0 for no digits or a value outside 32 bits.
std::int32_t parseIntOrZero(std::string_view text);

// strtod-like conversion with '.' as decimal point whatever the locale;
// fallback for no number, out-of-range values and non-finite results.
double parseDoubleOr(std::string_view text, double fallback);

// Inside of a quoted atom: NUL, LF and CR dropped; '"' and '\' escaped.
std::string escapeSexpString(std::string_view text);

// Fixed-point text with at most four decimals and at least one ("1.0",
// "2.54", "-0.0"), '.' as separator whatever the locale.
std::string formatSexpNumber(double value);

// UTF-16 path text to UTF-8. An unpaired surrogate becomes U+FFFD.
std::string pathToUtf8(std::u16string_view widePath);

}  // namespace tesvo
