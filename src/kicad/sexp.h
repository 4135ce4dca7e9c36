#pragma once

// S-expression engine shared by every KiCad reader and writer: a compact
// tree of views into the parsed text, a one-pass parser without recursion, lookups, tolerant number
// conversions and the two text functions the writers use.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tesvo {

// One node of a parsed tree: a list (isList, elements in text order) or an
// atom (text with quotes removed and escapes resolved). A node is a 16-byte
// handle into the storage of the SexpTree it came from: copies are cheap and
// stay valid as long as that tree lives. An atom's text is a view into the
// tree's own copy of the parsed text; only an atom holding an escape has an
// unescaped copy of its own. begin() is the node's byte offset in the parsed
// text (a list at its '(', a quoted atom at its opening quote); sexpEnd gives
// the offset just after it. A default node is an empty atom.
class SexpNode;

// The elements of a list: a view of contiguous nodes.
class SexpChildren {
 public:
  using value_type = SexpNode;
  using size_type = std::size_t;
  using iterator = const SexpNode*;
  using const_iterator = const SexpNode*;

  SexpChildren() noexcept = default;
  SexpChildren(const SexpNode* data, std::size_t size) noexcept : data_(data), size_(size) {}
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const SexpNode* data() const noexcept { return data_; }
  const SexpNode* begin() const noexcept { return data_; }
  const SexpNode* end() const noexcept;
  const SexpNode& operator[](std::size_t i) const noexcept;
  const SexpNode& front() const noexcept;
  const SexpNode& back() const noexcept;

 private:
  const SexpNode* data_ = nullptr;
  std::size_t size_ = 0;
};

class SexpNode {
 public:
  SexpNode() noexcept = default;

  bool isList() const noexcept { return (info_ & kList) != 0; }
  // An atom's text; empty for a list.
  std::string_view text() const noexcept {
    if (isList()) return {};
    return {static_cast<const char*>(data_), static_cast<std::size_t>(info_ & kSizeMask)};
  }
  // A list's elements; none for an atom.
  SexpChildren children() const noexcept {
    if (!isList()) return {};
    return {static_cast<const SexpNode*>(data_), static_cast<std::size_t>(info_ & kSizeMask)};
  }
  std::uint32_t begin() const noexcept { return begin_; }
  // True for an atom written in quotes.
  bool quoted() const noexcept { return (info_ & (kList | kQuoted)) == kQuoted; }
  // True for a list kept as its head alone (kSexpOpaqueHead).
  bool opaque() const noexcept { return (info_ & (kList | kQuoted)) == (kList | kQuoted); }

 private:
  friend class SexpParser;
  static constexpr std::uint32_t kList = 1u << 31;
  static constexpr std::uint32_t kQuoted = 1u << 30;  // on a list: opaque
  static constexpr std::uint32_t kEscaped = 1u << 29;
  static constexpr std::uint32_t kSizeMask = kEscaped - 1;
  friend std::uint32_t sexpEnd(const SexpNode& node, std::string_view source) noexcept;

  const void* data_ = nullptr;  // a list's elements, or an atom's characters
  std::uint32_t info_ = 0;      // the flags above and the element count / text length
  std::uint32_t begin_ = 0;
};
static_assert(sizeof(SexpNode) == 16);

inline const SexpNode* SexpChildren::end() const noexcept { return data_ + size_; }
inline const SexpNode& SexpChildren::operator[](std::size_t i) const noexcept { return data_[i]; }
inline const SexpNode& SexpChildren::front() const noexcept { return data_[0]; }
inline const SexpNode& SexpChildren::back() const noexcept { return data_[size_ - 1]; }

// A parsed document: its root node (the tree is the root) with the text it
// was parsed from and the storage of every node. Move-only; moving keeps
// every node and view valid.
class SexpTree : public SexpNode {
 public:
  SexpTree() noexcept;
  SexpTree(SexpTree&& other) noexcept;
  SexpTree& operator=(SexpTree&& other) noexcept;
  SexpTree(const SexpTree&) = delete;
  SexpTree& operator=(const SexpTree&) = delete;
  ~SexpTree();

  // The text the tree was parsed from (empty for an empty tree).
  std::string_view source() const noexcept;
  // Back to an empty atom with no storage.
  void clear() noexcept;
  // Empties the tree and hands over the text it was parsed from.
  std::string takeSource() noexcept;
  // Frees every node, keeping the text: the tree becomes an empty atom
  // whose source() is still the text it was parsed from.
  void dropNodes() noexcept;

 private:
  friend class SexpParser;
  struct Storage;
  std::unique_ptr<Storage> storage_;
};

// An element of a tree's root that an edit left as it was: node, standing at
// offset `at` of the edited text.
struct SexpKeptElement {
  std::uint32_t at = 0;
  const SexpNode* node = nullptr;
};

// Offset just after node in source, the text its tree was parsed from: after
// a list's ')', an atom's last byte or closing quote.
std::uint32_t sexpEnd(const SexpNode& node, std::string_view source) noexcept;

// A list with this head below the top level (the computed fill of a board's
// zone, tens of MB in a large board, which no reader looks into) is kept as
// its head alone: children() holds only the head, its span is the whole
// list's. Inside it only quoting, nesting and balance are checked.
inline constexpr std::string_view kSexpOpaqueHead = "filled_polygon";

// Lists nest at most this deep.
inline constexpr std::size_t kSexpMaxDepth = 256;

// Parses the first top-level node of input into tree, which keeps input as
// its source (pass an rvalue to keep a large text without a copy). On failure
// tree is empty and error holds the reason; later top-level nodes are checked
// but not kept. Input of 4 GiB or more is refused (offsets are 32 bits), and
// so is an atom or list longer than 512 Mi bytes or elements. Throws
// CallCancelled when this thread's call is cancelled meanwhile.
bool parseSexp(std::string input, SexpTree& tree, std::string& error);

// Parses input, the text of an edit of base's source, as parseSexp does, but
// takes base's nodes for each kept element (sorted by offset) that stands
// byte for byte at its offset directly inside the root list instead of
// parsing it again; base's storage moves into tree, base is left empty. The
// tree reads as the parse of input would, except that a reused node's
// begin() is its offset in base's source: a tree to read records from, not
// to splice. A base that needed the tolerant reading is parsed again whole.
// On success tree has taken input over; on failure input is left as it was.
bool parseSexpReusing(std::string& input, SexpTree&& base, const std::vector<SexpKeptElement>& kept, SexpTree& tree,
                      std::string& error);

// Parses gaps, the text of an edit of base's source without the root
// elements the edit left as they were, each of which stands as base's node
// at its offset in gaps (SexpTextEdit::gapsAround). tree reads as the parse
// of the whole edited text would (a node's begin() is its offset in gaps or
// in base's source: a tree to read records from, not to splice) and holds
// base's nodes: base must outlive it. False, with error set, where the text
// does not parse or a kept element does not stand directly inside the root
// list, and for a base that needed the tolerant reading: then the whole
// edited text is to be parsed instead.
bool parseSexpAround(std::string gaps, const SexpTree& base, const std::vector<SexpKeptElement>& kept, SexpTree& tree,
                     std::string& error);

// Text of element 0 when the node is a list whose element 0 is an atom;
// empty text otherwise.
std::string_view sexpHead(const SexpNode& node) noexcept;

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

// Inside of a quoted atom as KiCad writes it: NUL dropped; LF and CR as \n
// and \r, which the parser reads back as the line ends; '"' and '\' escaped.
std::string escapeKicadText(std::string_view text);

// Fixed-point text with at most four decimals and at least one ("1.0",
// "2.54", "-0.0"), '.' as separator whatever the locale.
std::string formatSexpNumber(double value);

// UTF-16 path text to UTF-8. An unpaired surrogate becomes U+FFFD.
std::string pathToUtf8(std::u16string_view widePath);

}  // namespace tesvo
