/*
 * Turns S-expression text, such as KiCad files hold, into a tree of nodes and supplies helpers for
 * searching that tree and for reading and writing its values. Parsing makes two passes over the
 * same bytes: the first counts the elements of each list, the second builds nodes into storage
 * reserved from those counts. Both passes must open lists in the same order, because the counts
 * are matched by position alone. A strict parse comes first, and a more lenient one is tried only
 * after one particular failure. The node list manages its own memory block, with the capacity
 * stored just ahead of the elements.
 */
#include "bridge/kicad/sexp.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace tesvo {

namespace {

inline bool isSexpSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A quote or parenthesis ends a bare word even without a space, so ab"c" reads as two atoms, ab
// and c.
inline bool endsBareAtom(unsigned char c) {
  return isSexpSpace(c) || c == '"' || c == '(' || c == ')';
}

// Skips a quoted atom starting after its opening quote; returns the position
// after the closing quote, or npos when the input ends first.
std::size_t skipQuoted(std::string_view in, std::size_t pos) {
  const std::size_t n = in.size();
  while (pos < n) {
    char c = in[pos];
    // A backslash takes the next byte with it, so \" does not close the atom. A backslash as the
    // last input byte leaves the atom unterminated.
    if (c == '\\') {
      if (pos + 1 >= n) return std::string_view::npos;
      pos += 2;
    } else if (c == '"') {
      return pos + 1;
    } else {
      ++pos;
    }
  }
  return std::string_view::npos;
}

// First pass: the number of elements of every list, in the order the lists
// open, so the second pass can reserve exactly. Malformed input is left to
// the second pass, which reports it.
std::vector<std::uint32_t> countListElements(std::string_view in, bool tolerant) {
  // Each entry is added when its list opens and raised as elements arrive: (a (b c) d) gives 3 for
  // the outer list and 2 for the inner one. The stack holds indices, not pointers, since this
  // vector may reallocate.
  std::vector<std::uint32_t> counts;
  std::vector<std::size_t> open;  // indices into counts
  open.reserve(kSexpMaxDepth + 1);
  std::uint32_t topLevel = 0;
  auto bump = [&] {
    if (open.empty()) ++topLevel;
    else ++counts[open.back()];
  };
  const std::size_t n = in.size();
  std::size_t pos = 0;
  while (pos < n) {
    unsigned char c = static_cast<unsigned char>(in[pos]);
    if (isSexpSpace(c)) {
      ++pos;
    } else if (c == '(') {
      if (open.size() >= kSexpMaxDepth) return counts;
      bump();
      open.push_back(counts.size());
      counts.push_back(0);
      ++pos;
    } else if (c == ')') {
      if (open.empty()) return counts;
      open.pop_back();
      ++pos;
    } else if (c == '"') {
      bump();
      pos = skipQuoted(in, pos + 1);
      if (pos == std::string_view::npos) return counts;
    } else {
      // The same test as in parseSexpText, where the stack has one extra entry at its bottom. If
      // the two differed, later counts would go to the wrong lists.
      if (tolerant && pos > 0 && in[pos - 1] == ')' && !open.empty()) {
        // A word glued to a ')' opens a list (see parseSexp).
        if (open.size() >= kSexpMaxDepth) return counts;
        bump();
        open.push_back(counts.size());
        counts.push_back(0);
      }
      // Counts the word itself, which belongs to the list just opened if there is one, and
      // otherwise to the enclosing list.
      bump();
      while (pos < n && !endsBareAtom(static_cast<unsigned char>(in[pos]))) ++pos;
    }
  }
  return counts;
}

}  // namespace

// ---- SexpNodeList ----

namespace {
constexpr std::size_t kListHeader = sizeof(std::uint64_t);  // keeps elements 8-byte aligned
static_assert(alignof(SexpNode) <= kListHeader);

// Returns raw storage with no nodes constructed in it. The pointer lies kListHeader bytes into the
// block, so it must be released through freeNodes, which steps back to the real start.
SexpNode* allocateNodes(std::size_t capacity) {
  if (capacity > UINT32_MAX) throw std::length_error("S-expression list too long");
  char* raw = static_cast<char*>(::operator new(kListHeader + capacity * sizeof(SexpNode)));
  *reinterpret_cast<std::uint64_t*>(raw) = capacity;
  return reinterpret_cast<SexpNode*>(raw + kListHeader);
}

void freeNodes(SexpNode* data) noexcept {
  if (data != nullptr) ::operator delete(reinterpret_cast<char*>(data) - kListHeader);
}
}  // namespace

// Null data means no block and so no header to read; that case has to be tested first.
std::size_t SexpNodeList::capacity() const noexcept {
  if (data_ == nullptr) return 0;
  return static_cast<std::size_t>(*reinterpret_cast<const std::uint64_t*>(reinterpret_cast<const char*>(data_) - kListHeader));
}

// The copy gets a block of exactly the source's size, and an empty source needs no allocation. If
// copying a node throws, the destructor will not run for this unfinished object, so the nodes
// built so far and the block are released here.
SexpNodeList::SexpNodeList(const SexpNodeList& other) {
  if (other.size_ == 0) return;
  SexpNode* fresh = allocateNodes(other.size_);
  std::uint32_t built = 0;
  try {
    for (; built < other.size_; ++built) new (fresh + built) SexpNode(other.data_[built]);
  } catch (...) {
    for (std::uint32_t i = 0; i < built; ++i) fresh[i].~SexpNode();
    freeNodes(fresh);
    throw;
  }
  data_ = fresh;
  size_ = other.size_;
}

SexpNodeList& SexpNodeList::operator=(const SexpNodeList& other) {
  if (this != &other) {
    // Copying before touching the current nodes keeps this list unchanged if the copy throws, and
    // also works when other is nested inside one of our own nodes.
    SexpNodeList copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SexpNodeList& SexpNodeList::operator=(SexpNodeList&& other) noexcept {
  if (this != &other) {
    // Take other's nodes first: other may be one of our own elements.
    SexpNode* oldData = data_;
    std::uint32_t oldSize = size_;
    data_ = other.data_;
    size_ = other.size_;
    // Other must be empty before the old nodes are destroyed: if it lives inside one of them, its
    // destructor would otherwise free the block just taken over.
    other.data_ = nullptr;
    other.size_ = 0;
    for (std::uint32_t i = 0; i < oldSize; ++i) oldData[i].~SexpNode();
    freeNodes(oldData);
  }
  return *this;
}

SexpNodeList::~SexpNodeList() { clear(); }

// Releases the block as well as the nodes, so capacity falls to zero and earlier reservations are
// lost.
void SexpNodeList::clear() noexcept {
  for (std::uint32_t i = 0; i < size_; ++i) data_[i].~SexpNode();
  freeNodes(data_);
  data_ = nullptr;
  size_ = 0;
}

// Never shrinks. Growing moves every node to a new block, so pointers and references to elements
// become invalid while size_ stays the same.
void SexpNodeList::reserve(std::size_t n) {
  if (n <= capacity()) return;
  SexpNode* fresh = allocateNodes(n);
  for (std::uint32_t i = 0; i < size_; ++i) {
    new (fresh + i) SexpNode(std::move(data_[i]));
    data_[i].~SexpNode();
  }
  freeNodes(data_);
  data_ = fresh;
}

// n is the element count that must fit. Capacity goes 4, 8, 16 and so on, or straight to n if
// doubling is not enough: with capacity 8 and n 20 it becomes 20.
void SexpNodeList::growFor(std::size_t n) {
  if (n > UINT32_MAX) throw std::length_error("S-expression list too long");
  std::size_t cap = capacity();
  std::size_t next = cap < 4 ? 4 : cap * 2;
  if (next < n) next = n;
  if (next > UINT32_MAX) next = UINT32_MAX;
  reserve(next);
}

void SexpNodeList::push_back(const SexpNode& node) {
  if (size_ == capacity()) {
    SexpNode copy(node);  // node may live in this list
    emplace_back(std::move(copy));
  } else {
    emplace_back(node);
  }
}

void SexpNodeList::push_back(SexpNode&& node) {
  if (size_ == capacity()) {
    // Moved out before the list grows, because node may be an element of the block that growth
    // frees.
    SexpNode moved(std::move(node));
    emplace_back(std::move(moved));
  } else {
    emplace_back(std::move(node));
  }
}

namespace {

// tolerant: a bare word that follows a ')' with nothing between opens a list
// of its own, as if its '(' were there. KiCad's parser takes a keyword
// without its '(' inside most lists, and KiCad 9 itself has written
// "(curved_edges no)filter_ratio 0.9)" in teardrop settings.
bool parseSexpText(std::string_view input, SexpNode& root, std::string& error, bool tolerant) {
  root = SexpNode{};
  error.clear();
  if (input.empty()) {
    error = "Empty S-expression input";
    return false;
  }
  // Node positions are 32-bit offsets, and an end offset can equal the input size, so the size
  // itself must fit.
  if (input.size() >= UINT32_MAX) {
    error = "S-expression input too large";
    return false;
  }
  const std::vector<std::uint32_t> counts = countListElements(input, tolerant);
  std::size_t nextList = 0;

  // Stands in as the parent of top-level nodes, so that the stack is never empty and a size of 1
  // means no list is open.
  SexpNode sentinel;
  sentinel.isList = true;
  std::vector<SexpNode*> stack;
  stack.reserve(kSexpMaxDepth + 1);
  stack.push_back(&sentinel);

  const std::size_t n = input.size();
  std::size_t pos = 0;
  while (pos < n) {
    unsigned char c = static_cast<unsigned char>(input[pos]);
    if (isSexpSpace(c)) {
      ++pos;
      continue;
    }
    if (c == '(') {
      // The sentinel takes one stack slot, hence the + 1. The cap also bounds how deeply the
      // finished tree can nest.
      if (stack.size() >= kSexpMaxDepth + 1) {
        error = "S-expression nesting depth exceeds limit (256)";
        return false;
      }
      // The address kept on the stack stays valid because only the innermost open list gains
      // elements; a parent cannot reallocate until this child has been popped.
      SexpNode& node = stack.back()->children.emplace_back();
      node.isList = true;
      node.begin = static_cast<std::uint32_t>(pos);
      // The reservation only saves reallocations. Counting stops early on malformed input, so an
      // index beyond the counts is simply skipped.
      if (nextList < counts.size()) node.children.reserve(counts[nextList]);
      ++nextList;
      stack.push_back(&node);
      ++pos;
      continue;
    }
    if (c == ')') {
      if (stack.size() == 1) {
        error = "Unmatched closing parenthesis in S-expression";
        return false;
      }
      ++pos;
      // The end offset is one past the closing parenthesis, so begin and end form a half-open
      // range over the source text.
      stack.back()->end = static_cast<std::uint32_t>(pos);
      stack.pop_back();
      continue;
    }
    if (c == '"') {
      std::size_t start = pos + 1;
      std::size_t end = skipQuoted(input, start);
      if (end == std::string_view::npos) {
        error = "Unterminated quoted string in S-expression";
        return false;
      }
      SexpNode& atom = stack.back()->children.emplace_back();
      atom.begin = static_cast<std::uint32_t>(pos);
      atom.end = static_cast<std::uint32_t>(end);
      std::string_view body = input.substr(start, end - 1 - start);
      if (body.find('\\') == std::string_view::npos) {
        atom.text.assign(body);
      } else {
        atom.text.reserve(body.size());
        for (std::size_t i = 0; i < body.size(); ++i) {
          // Every escape yields the byte after the backslash, so \n becomes the letter n and not a
          // line break. The step cannot run past the body, since skipQuoted accepts no atom that
          // ends in a lone backslash.
          if (body[i] == '\\') ++i;  // the escaped byte itself follows
          atom.text.push_back(body[i]);
        }
      }
      pos = end;
      continue;
    }
    std::size_t start = pos;
    if (tolerant && pos > 0 && input[pos - 1] == ')' && stack.size() > 1) {
      if (stack.size() >= kSexpMaxDepth + 1) {
        error = "S-expression nesting depth exceeds limit (256)";
        return false;
      }
      SexpNode& node = stack.back()->children.emplace_back();
      node.isList = true;
      // With no parenthesis of its own, the list begins at its first word. In (t (x no)f 0.9)) the
      // word f opens a list holding f and 0.9, the next parenthesis closes it and the last one
      // closes t.
      node.begin = static_cast<std::uint32_t>(pos);
      if (nextList < counts.size()) node.children.reserve(counts[nextList]);
      ++nextList;
      stack.push_back(&node);
    }
    while (pos < n && !endsBareAtom(static_cast<unsigned char>(input[pos]))) ++pos;
    // Looks up the stack top again, so a word that has just opened a list becomes that list's
    // first child, its head.
    SexpNode& atom = stack.back()->children.emplace_back();
    atom.text.assign(input.substr(start, pos - start));
    atom.begin = static_cast<std::uint32_t>(start);
    atom.end = static_cast<std::uint32_t>(pos);
  }
  if (stack.size() > 1) {
    error = "Unclosed parenthesis in S-expression";
    return false;
  }
  if (sentinel.children.empty()) {
    error = "No root node in S-expression";
    return false;
  }
  // Only the first top-level node is kept. Any others must still parse, but are then dropped. The
  // root may be a plain atom instead of a list.
  root = std::move(sentinel.children.front());
  return true;
}

}  // namespace

// The retry is chosen by comparing the error text, so that message must stay identical here and in
// parseSexpText.
bool parseSexp(std::string_view input, SexpNode& root, std::string& error) {
  if (parseSexpText(input, root, error, false)) return true;
  // Only a text that fails as written is read the tolerant way, so no text
  // that parses changes its meaning.
  if (error != "Unmatched closing parenthesis in S-expression") return false;
  // The second attempt overwrites error. If it fails too, the caller gets the message that
  // describes the text as written.
  std::string strictError = error;
  if (parseSexpText(input, root, error, true)) return true;
  error = std::move(strictError);
  return false;
}

// Returns an empty string for an atom, for an empty list and for a list that starts with another
// list.
std::string sexpHead(const SexpNode& node) {
  if (!node.isList || node.children.empty() || node.children.front().isList) return {};
  return node.children.front().text;
}

namespace {
inline bool headIs(const SexpNode& node, std::string_view name) {
  return node.isList && !node.children.empty() && !node.children.front().isList &&
         node.children.front().text == name;
}
}  // namespace

// Looks at direct children only and returns the first match, or null. The pointer refers into
// node's own storage, so it lasts only while that list is neither changed nor destroyed.
const SexpNode* findSexpChild(const SexpNode& node, std::string_view name) {
  for (const SexpNode& child : node.children)
    if (headIs(child, name)) return &child;
  return nullptr;
}

std::vector<const SexpNode*> findSexpChildren(const SexpNode& node, std::string_view name) {
  std::vector<const SexpNode*> out;
  for (const SexpNode& child : node.children)
    if (headIs(child, name)) out.push_back(&child);
  return out;
}

// Reads a leading integer and ignores what follows, so -7.9 gives -7. Text without a digit after
// the optional sign gives 0, as does a value outside the 32-bit range, so a result of 0 does not
// prove that a zero was written.
std::int32_t parseIntOrZero(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isSexpSpace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return 0;
  // Accumulate as a magnitude with a ceiling just above the 32-bit range so
  // arbitrarily long digit runs never overflow.
  constexpr std::int64_t kLimit = std::int64_t{1} << 32;
  std::int64_t magnitude = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (text[i] - '0');
    // Checked after each digit, so the magnitude is at most 2^32 before the next multiplication by
    // ten, far below the 64-bit limit.
    if (magnitude > kLimit) return 0;
  }
  std::int64_t value = negative ? -magnitude : magnitude;
  // Compared with the sign applied, so -2147483648 is accepted while 2147483648 gives 0.
  if (value < INT32_MIN || value > INT32_MAX) return 0;
  return static_cast<std::int32_t>(value);
}

double parseDoubleOr(std::string_view text, double fallback) {
  std::size_t i = 0;
  while (i < text.size() && isSexpSpace(static_cast<unsigned char>(text[i]))) ++i;
  text.remove_prefix(i);
  if (text.empty()) return fallback;
  // from_chars takes no leading '+'; strtod does.
  if (text.front() == '+') {
    text.remove_prefix(1);
    // Without this check +-5 would be read as -5 once the plus is removed.
    if (text.empty() || text.front() == '+' || text.front() == '-') return fallback;
  }
  double value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // from_chars also accepts inf and nan, which the finite test turns into the fallback. Characters
  // after the number are ignored, so 1.5mm gives 1.5.
  if (res.ec != std::errc() || !std::isfinite(value)) return fallback;
  return value;
}

// Produces only the inside of a quoted atom; the enclosing quotes are not added. Null, newline and
// carriage return bytes are dropped, and the parser's unescaping restores the rest.
std::string escapeSexpString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '\0' || c == '\n' || c == '\r') continue;
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string formatSexpNumber(double value) {
  // The comparison is negated so that NaN, which fails every ordering test, also becomes zero.
  if (!(std::fabs(value) >= 1e-9)) value = 0.0;  // small values and -0 (NaN too)
  // to_chars rounds from the exact binary value, independent of the locale;
  // the largest double needs 309 digits before the point.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 4);
  if (res.ec != std::errc()) return "0.0";  // not reachable for finite values
  // Trims trailing zeros but keeps one digit after the point: 1.5000 becomes 1.5 and 2.0000
  // becomes 2.0.
  std::string out(buf, res.ptr);
  while (out.size() > 2 && out.back() == '0' && out[out.size() - 2] != '.') out.pop_back();
  return out;
}

// Converts UTF-16 to UTF-8 without altering separators or anything else in the path.
std::string pathToUtf8(std::u16string_view widePath) {
  std::string out;
  out.reserve(widePath.size());
  auto put = [&out](std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  };
  for (std::size_t i = 0; i < widePath.size(); ++i) {
    std::uint32_t u = widePath[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < widePath.size() && widePath[i + 1] >= 0xDC00 &&
        widePath[i + 1] <= 0xDFFF) {
      // Each half of a surrogate pair carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600, written as F0 9F 98 80. The extra increment skips the second half.
      put(0x10000 + ((u - 0xD800) << 10) + (widePath[i + 1] - 0xDC00u));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // A surrogate without its partner has no valid UTF-8 form, so the replacement character is
      // written and the conversion continues.
      put(0xFFFD);
    } else {
      put(u);
    }
  }
  return out;
}

}  // namespace tesvo
