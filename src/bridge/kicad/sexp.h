#pragma once

// S-expression engine shared by every KiCad reader and writer: a value-type
// tree, a one-pass parser without recursion, lookups, tolerant number
// conversions and the two text functions the writers use.

#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tesvo {

struct SexpNode;

// The elements of a list: a compact sequence of nodes owned by value (like a
// vector, but 12 bytes, so a parsed 70 MB board stays within a few times its
// size). Iterators and references stay valid until the list grows.
class SexpNodeList {
 public:
  using value_type = SexpNode;
  using size_type = std::size_t;
  using iterator = SexpNode*;
  using const_iterator = const SexpNode*;

  SexpNodeList() noexcept = default;
  SexpNodeList(const SexpNodeList& other);
  SexpNodeList(SexpNodeList&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  SexpNodeList& operator=(const SexpNodeList& other);
  SexpNodeList& operator=(SexpNodeList&& other) noexcept;
  ~SexpNodeList();

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept;
  SexpNode* data() noexcept { return data_; }
  const SexpNode* data() const noexcept { return data_; }
  iterator begin() noexcept { return data_; }
  iterator end() noexcept;
  const_iterator begin() const noexcept { return data_; }
  const_iterator end() const noexcept;
  SexpNode& operator[](std::size_t i) noexcept;
  const SexpNode& operator[](std::size_t i) const noexcept;
  SexpNode& front() noexcept;
  const SexpNode& front() const noexcept;
  SexpNode& back() noexcept;
  const SexpNode& back() const noexcept;

  void reserve(std::size_t n);
  void clear() noexcept;
  template <typename... Args>
  SexpNode& emplace_back(Args&&... args);
  void push_back(const SexpNode& node);
  void push_back(SexpNode&& node);

 private:
  void growFor(std::size_t n);
  // The capacity lives in a header just before the elements.
  SexpNode* data_ = nullptr;
  std::uint32_t size_ = 0;
};

// One node: a list (isList, children in text order) or an atom (text with
// quotes removed and escapes resolved). A tree owns all of its nodes.
// begin and end are the node's byte offsets in the parsed text (a list from
// its '(' to just after its ')', a quoted atom with its quotes); a node made
// in code has both 0.
struct SexpNode {
  std::string text;
  [[no_unique_address]] SexpNodeList children;
  bool isList = false;  // placed after children: it fits the list's spare bytes
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
};

inline SexpNodeList::iterator SexpNodeList::end() noexcept { return data_ + size_; }
inline SexpNodeList::const_iterator SexpNodeList::end() const noexcept { return data_ + size_; }
inline SexpNode& SexpNodeList::operator[](std::size_t i) noexcept { return data_[i]; }
inline const SexpNode& SexpNodeList::operator[](std::size_t i) const noexcept { return data_[i]; }
inline SexpNode& SexpNodeList::front() noexcept { return data_[0]; }
inline const SexpNode& SexpNodeList::front() const noexcept { return data_[0]; }
inline SexpNode& SexpNodeList::back() noexcept { return data_[size_ - 1]; }
inline const SexpNode& SexpNodeList::back() const noexcept { return data_[size_ - 1]; }

template <typename... Args>
SexpNode& SexpNodeList::emplace_back(Args&&... args) {
  if (size_ == capacity()) growFor(static_cast<std::size_t>(size_) + 1);
  SexpNode* slot = new (data_ + size_) SexpNode{std::forward<Args>(args)...};
  ++size_;
  return *slot;
}

// Lists nest at most this deep.
inline constexpr std::size_t kSexpMaxDepth = 256;

// Parses the first top-level node of input into root. On failure root is an
// empty atom and error holds the reason; later top-level nodes are checked
// but not kept. Input longer than 4 GiB is refused (offsets are 32 bits).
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
