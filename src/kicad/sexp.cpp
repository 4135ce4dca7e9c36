#include "kicad/sexp.h"

#include <charconv>
#include <cmath>
#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "common/call_control.h"

namespace tesvo {

namespace {

// Byte classes, looked up rather than compared one by one in the loops
// that walk every byte of a large file.
enum : unsigned char { kSpaceByte = 1, kStructureByte = 2 };  // structure: '(' ')' '"'

struct ByteClasses {
  unsigned char of[256] = {};
  constexpr ByteClasses() {
    for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) of[c] = kSpaceByte;
    for (unsigned char c : {'(', ')', '"'}) of[c] = kStructureByte;
  }
};
constexpr ByteClasses kByteClasses;

inline bool isSexpSpace(unsigned char c) { return kByteClasses.of[c] == kSpaceByte; }

inline bool endsBareAtom(unsigned char c) { return kByteClasses.of[c] != 0; }

// Skips a quoted atom starting after its opening quote; returns the position
// after the closing quote, or npos when the input ends first. escaped tells
// whether a backslash occurred.
std::size_t skipQuoted(std::string_view in, std::size_t pos, bool& escaped) {
  const std::size_t n = in.size();
  const char* data = in.data();
  escaped = false;
  while (pos < n) {
    const void* hit = std::memchr(data + pos, '"', n - pos);
    const std::size_t quote = hit == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    const void* slash = std::memchr(data + pos, '\\', quote - pos);
    if (slash == nullptr) return quote == n ? std::string_view::npos : quote + 1;
    escaped = true;
    pos = static_cast<std::size_t>(static_cast<const char*>(slash) - data) + 2;  // the escaped byte itself
  }
  return std::string_view::npos;
}

constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
constexpr std::size_t kFirstChunkBytes = std::size_t{4} << 10;
constexpr std::size_t kMaxNodeSize = (std::size_t{1} << 29) - 1;

}  // namespace

// The storage behind a tree: the parsed text, and the nodes' element blocks
// and unescaped atom texts in chunks taken from the heap one at a time.
struct SexpTree::Storage {
  std::string text;
  bool tolerant = false;  // read with a word glued to ')' opening a list
  // The storage of the tree whose nodes this one took over, if any.
  std::unique_ptr<Storage> reused;
  std::vector<std::unique_ptr<std::byte[]>> blocks;
  std::byte* cursor = nullptr;
  std::size_t left = 0;
  std::size_t chunked = 0;  // bytes of the chunks taken so far

  // The chunks grow with the tree: the first one about the size the text's
  // nodes take (a small file's tree lives in one small chunk), each next one
  // as large as all before it, up to kChunkBytes.
  void* allocate(std::size_t bytes) {
    bytes = (bytes + 7) & ~std::size_t{7};
    if (bytes > kChunkBytes / 8) {
      // A large block gets its own allocation; the current chunk stays open.
      blocks.push_back(std::make_unique_for_overwrite<std::byte[]>(bytes));
      return blocks.back().get();
    }
    if (bytes > left) {
      std::size_t size = chunked != 0 ? chunked : std::bit_ceil(std::max<std::size_t>(text.size(), 1) * 2);
      size = std::max(std::clamp(size, kFirstChunkBytes, kChunkBytes), bytes);
      blocks.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
      cursor = blocks.back().get();
      left = size;
      chunked += size;
    }
    void* out = cursor;
    cursor += bytes;
    left -= bytes;
    return out;
  }

  void dropBlocks() noexcept {
    blocks.clear();
    blocks.shrink_to_fit();
    cursor = nullptr;
    left = 0;
    chunked = 0;
  }
};

SexpTree::SexpTree() noexcept = default;
SexpTree::~SexpTree() = default;

SexpTree::SexpTree(SexpTree&& other) noexcept
    : SexpNode(static_cast<const SexpNode&>(other)), storage_(std::move(other.storage_)) {
  static_cast<SexpNode&>(other) = SexpNode();
}

SexpTree& SexpTree::operator=(SexpTree&& other) noexcept {
  if (this != &other) {
    static_cast<SexpNode&>(*this) = static_cast<const SexpNode&>(other);
    storage_ = std::move(other.storage_);
    static_cast<SexpNode&>(other) = SexpNode();
  }
  return *this;
}

std::string_view SexpTree::source() const noexcept {
  if (!storage_) return {};
  return storage_->text;
}

std::string SexpTree::takeSource() noexcept {
  std::string text;
  if (storage_) text = std::move(storage_->text);
  clear();
  return text;
}

void SexpTree::dropNodes() noexcept {
  static_cast<SexpNode&>(*this) = SexpNode();
  if (!storage_) return;
  storage_->dropBlocks();
  storage_->reused.reset();
}

void SexpTree::clear() noexcept {
  static_cast<SexpNode&>(*this) = SexpNode();
  storage_.reset();
}

std::uint32_t sexpEnd(const SexpNode& node, std::string_view source) noexcept {
  // Down the last elements to an atom or an empty list; each list on the way
  // ends at the first ')' after its last element (only white space between).
  std::size_t depth = 0;
  const SexpNode* at = &node;
  while (at->isList() && !at->children().empty() && !at->opaque()) {
    ++depth;
    at = &at->children().back();
  }
  std::size_t pos;
  if (at->opaque()) {
    // The offset after its ')' stands behind its head.
    pos = at->children().data()[1].begin_;
  } else if (at->isList()) {
    pos = at->begin() + (at->begin() < source.size() && source[at->begin()] == '(' ? 1 : 0);
    ++depth;
  } else if (!at->quoted()) {
    pos = at->begin() + at->text().size();
  } else if ((at->info_ & SexpNode::kEscaped) == 0) {
    pos = at->begin() + at->text().size() + 2;
  } else {
    bool escaped = false;
    pos = skipQuoted(source, at->begin() + std::size_t{1}, escaped);
    if (pos == std::string_view::npos) pos = source.size();
  }
  while (depth > 0) {
    --depth;
    while (pos < source.size() && isSexpSpace(static_cast<unsigned char>(source[pos]))) ++pos;
    if (pos < source.size()) ++pos;  // the ')'
  }
  return static_cast<std::uint32_t>(std::min(pos, source.size()));
}

// One pass over the text without recursion: the elements of the open lists
// wait on one stack and move into the tree's storage, contiguous, when their
// list closes.
class SexpParser {
 public:
  // tolerant: a bare word that follows a ')' with nothing between opens a
  // list of its own, as if its '(' were there. KiCad's parser takes a keyword
  // without its '(' inside most lists, and KiCad 9 itself has written
  // "(curved_edges no)filter_ratio 0.9)" in teardrop settings.
  // giveBack, when given, receives input again on failure.
  static bool run(std::string input, SexpTree& tree, std::string& error, SexpTree* base = nullptr,
                  const std::vector<SexpKeptElement>* kept = nullptr, std::string* giveBack = nullptr);
  // Parses gaps around kept elements of base (parseSexpAround).
  static bool runAround(std::string gaps, const SexpTree& base, const std::vector<SexpKeptElement>& kept,
                        SexpTree& tree, std::string& error);

 private:
  struct Reuse {
    std::string_view source;  // of the tree the kept elements come from
    const std::vector<SexpKeptElement>* kept;
    // The input holds none of the kept elements' bytes: each stands, with
    // no width, at its offset.
    bool around = false;
  };
  static bool parse(SexpTree& tree, std::string& error, bool tolerant, const Reuse* reuse);
  // The rest of an opaque list whose head is on top of stack, from pos: its
  // end found, the head replaced by the list's node; pos after its ')'.
  // openLists counts the lists open, itself included.
  static bool skipOpaque(SexpTree::Storage& storage, std::vector<SexpNode>& stack, std::size_t begin,
                         std::size_t openLists, std::size_t& pos, bool tolerant, std::string& error);
  static SexpNode atom(const char* data, std::size_t size, std::size_t begin, std::uint32_t flags) {
    SexpNode n;
    n.data_ = data;
    n.info_ = static_cast<std::uint32_t>(size) | flags;
    n.begin_ = static_cast<std::uint32_t>(begin);
    return n;
  }
};

bool SexpParser::skipOpaque(SexpTree::Storage& storage, std::vector<SexpNode>& stack, std::size_t begin,
                            std::size_t openLists, std::size_t& pos, bool tolerant, std::string& error) {
  const std::string_view input = storage.text;
  const char* data = input.data();
  const std::size_t n = input.size();
  std::size_t depth = 0;  // lists open inside it
  std::size_t p = pos;
  auto openInner = [&] {
    if (openLists + depth >= kSexpMaxDepth + 1) {
      error = "S-expression nesting depth exceeds limit (256)";
      return false;
    }
    ++depth;
    return true;
  };
  for (;;) {
    // Only parentheses and quotes matter here.
    while (p < n && kByteClasses.of[static_cast<unsigned char>(data[p])] != kStructureByte) ++p;
    if (p >= n) {
      error = "Unclosed parenthesis in S-expression";
      return false;
    }
    if (data[p] == '(') {
      if (!openInner()) return false;
      ++p;
    } else if (data[p] == ')') {
      ++p;
      if (depth == 0) break;
      --depth;
      // As the parser reads it: a bare word glued to ')' opens a list.
      if (tolerant && p < n && !endsBareAtom(static_cast<unsigned char>(data[p])) && !openInner()) return false;
    } else {
      bool escaped = false;
      p = skipQuoted(input, p + 1, escaped);
      if (p == std::string_view::npos) {
        error = "Unterminated quoted string in S-expression";
        return false;
      }
    }
  }
  auto* block = static_cast<SexpNode*>(storage.allocate(2 * sizeof(SexpNode)));
  block[0] = stack.back();
  block[1] = SexpNode();
  block[1].begin_ = static_cast<std::uint32_t>(p);
  SexpNode node;
  node.info_ = SexpNode::kList | SexpNode::kQuoted | 1u;
  node.begin_ = static_cast<std::uint32_t>(begin);
  node.data_ = block;
  stack.back() = node;
  pos = p;
  return true;
}

bool SexpParser::parse(SexpTree& tree, std::string& error, bool tolerant, const Reuse* reuse) {
  SexpTree::Storage& storage = *tree.storage_;
  const std::string_view input = storage.text;
  struct Open {
    std::size_t first;  // index of the list's first element on the stack
    std::size_t begin;
  };
  std::vector<Open> open;
  open.reserve(kSexpMaxDepth + 1);
  open.push_back({0, 0});  // the top level
  std::vector<SexpNode> stack;
  stack.reserve(4096);
  bool haveRoot = false;
  // A finished top-level node: the first is kept, the rest only checked.
  auto finishTop = [&] {
    if (open.size() != 1) return;
    if (haveRoot) stack.pop_back();
    haveRoot = true;
  };
  auto openList = [&](std::size_t pos) {
    if (open.size() >= kSexpMaxDepth + 1) {
      error = "S-expression nesting depth exceeds limit (256)";
      return false;
    }
    open.push_back({stack.size(), pos});
    return true;
  };

  const char* data = input.data();
  const std::size_t n = input.size();
  std::size_t nextKept = 0;
  const std::size_t keptCount = reuse != nullptr ? reuse->kept->size() : 0;
  std::size_t pos = 0;
  const bool around = reuse != nullptr && reuse->around;
  // Where the next kept element stands in a text around kept elements.
  auto nextAround = [&] {
    return around && nextKept < keptCount ? std::size_t{(*reuse->kept)[nextKept].at} : SIZE_MAX;
  };
  std::size_t keptAt = nextAround();
  std::size_t listsOpened = 0;
  while (pos < n) {
    if (pos >= keptAt) {
      if (keptAt < pos || open.size() != 2) {
        error = "Kept element outside the root list";
        return false;
      }
      stack.push_back(*(*reuse->kept)[nextKept].node);
      ++nextKept;
      keptAt = nextAround();
      continue;
    }
    unsigned char c = static_cast<unsigned char>(data[pos]);
    if (isSexpSpace(c)) {
      ++pos;
      continue;
    }
    if (!around && nextKept < keptCount && open.size() == 2) {
      // Directly inside the root list: an element kept from the earlier
      // tree is taken over when its bytes stand here unchanged.
      const std::vector<SexpKeptElement>& kept = *reuse->kept;
      while (nextKept < keptCount && kept[nextKept].at < pos) ++nextKept;
      if (nextKept < keptCount && kept[nextKept].at == pos) {
        const SexpNode& node = *kept[nextKept].node;
        const std::size_t from = node.begin();
        const std::size_t to = sexpEnd(node, reuse->source);
        const bool whole = node.isList() || node.quoted() || pos + (to - from) == n ||
                           endsBareAtom(static_cast<unsigned char>(data[pos + (to - from)]));
        if (from < to && to - from <= n - pos && whole &&
            std::memcmp(data + pos, reuse->source.data() + from, to - from) == 0) {
          stack.push_back(node);
          ++nextKept;
          pos += to - from;
          continue;
        }
      }
    }
    if (c == '(') {
      // A large text is some hundred thousand lists: a call that was
      // cancelled stops within a few thousand of them.
      if ((++listsOpened & 0xfff) == 0) throwIfCallCancelled();
      if (!openList(pos)) return false;
      ++pos;
      continue;
    }
    if (c == ')') {
      if (open.size() == 1) {
        error = "Unmatched closing parenthesis in S-expression";
        return false;
      }
      const Open list = open.back();
      open.pop_back();
      const std::size_t count = stack.size() - list.first;
      if (count > kMaxNodeSize) {
        error = "S-expression list too long";
        return false;
      }
      SexpNode node;
      node.info_ = SexpNode::kList | static_cast<std::uint32_t>(count);
      node.begin_ = static_cast<std::uint32_t>(list.begin);
      if (count > 0) {
        void* block = storage.allocate(count * sizeof(SexpNode));
        std::memcpy(block, stack.data() + list.first, count * sizeof(SexpNode));
        node.data_ = block;
        stack.resize(list.first);
      }
      stack.push_back(node);
      finishTop();
      ++pos;
      continue;
    }
    if (c == '"') {
      bool escaped = false;
      const std::size_t end = skipQuoted(input, pos + 1, escaped);
      if (end != std::string_view::npos && keptAt < end) {
        error = "Kept element inside a quoted atom";
        return false;
      }
      if (end == std::string_view::npos) {
        error = "Unterminated quoted string in S-expression";
        return false;
      }
      const std::size_t size = end - pos - 2;
      if (size > kMaxNodeSize) {
        error = "S-expression atom too long";
        return false;
      }
      if (!escaped) {
        stack.push_back(atom(data + pos + 1, size, pos, SexpNode::kQuoted));
      } else {
        char* out = static_cast<char*>(storage.allocate(size));
        std::size_t length = 0;
        for (std::size_t i = pos + 1; i < end - 1; ++i) {
          char b = data[i];
          if (b == '\\') {
            // The escaped byte follows; \n, \r and \t stand for the control
            // characters, as KiCad writes them.
            b = data[++i];
            if (b == 'n') b = '\n';
            else if (b == 'r') b = '\r';
            else if (b == 't') b = '\t';
          }
          out[length++] = b;
        }
        stack.push_back(atom(out, length, pos, SexpNode::kQuoted | SexpNode::kEscaped));
      }
      finishTop();
      pos = end;
      continue;
    }
    const std::size_t start = pos;
    if (tolerant && pos > 0 && data[pos - 1] == ')' && open.size() > 1) {
      if (!openList(pos)) return false;
    }
    // A bare atom also ends where a kept element stands.
    const std::size_t stop = std::min(n, keptAt);
    while (pos < stop && !endsBareAtom(static_cast<unsigned char>(data[pos]))) ++pos;
    if (pos - start > kMaxNodeSize) {
      error = "S-expression atom too long";
      return false;
    }
    stack.push_back(atom(data + start, pos - start, start, 0));
    finishTop();
    if (open.size() > 2 && stack.size() == open.back().first + 1 && stack.back().text() == kSexpOpaqueHead) {
      if (!skipOpaque(storage, stack, open.back().begin, open.size(), pos, tolerant, error)) return false;
      open.pop_back();
    }
  }
  if (keptAt != SIZE_MAX) {
    error = "Kept element outside the root list";
    return false;
  }
  if (open.size() > 1) {
    error = "Unclosed parenthesis in S-expression";
    return false;
  }
  if (!haveRoot) {
    error = "No root node in S-expression";
    return false;
  }
  static_cast<SexpNode&>(tree) = stack.front();
  return true;
}

bool parseSexp(std::string input, SexpTree& tree, std::string& error) {
  return SexpParser::run(std::move(input), tree, error);
}

bool SexpParser::run(std::string input, SexpTree& tree, std::string& error, SexpTree* base,
                     const std::vector<SexpKeptElement>* kept, std::string* giveBack) {
  std::unique_ptr<SexpTree::Storage> reused;
  if (base != nullptr) {
    if (base->storage_ && !base->storage_->tolerant && kept != nullptr && !kept->empty())
      reused = std::move(base->storage_);
    base->clear();
  }
  tree.clear();
  error.clear();
  if (input.empty() || input.size() >= UINT32_MAX) {
    error = input.empty() ? "Empty S-expression input" : "S-expression input too large";
    if (giveBack != nullptr) *giveBack = std::move(input);
    return false;
  }
  auto storage = std::make_unique<SexpTree::Storage>();
  storage->text = std::move(input);
  tree.storage_ = std::move(storage);
  if (reused) {
    const Reuse reuse{reused->text, kept};
    if (parse(tree, error, false, &reuse)) {
      tree.storage_->reused = std::move(reused);
      return true;
    }
    // Only a failure of the new parts can fail here: the full parse below
    // gives the answer (and error) of the text alone.
    tree.storage_->dropBlocks();
    reused.reset();
    error.clear();
  }
  if (parse(tree, error, false, nullptr)) return true;
  // Only a text that fails as written is read the tolerant way, so no text
  // that parses changes its meaning.
  if (error == "Unmatched closing parenthesis in S-expression") {
    std::string strictError = std::move(error);
    error.clear();
    tree.storage_->dropBlocks();
    if (parse(tree, error, true, nullptr)) {
      tree.storage_->tolerant = true;
      return true;
    }
    error = std::move(strictError);
  }
  if (giveBack != nullptr) *giveBack = std::move(tree.storage_->text);
  tree.clear();
  return false;
}

bool SexpParser::runAround(std::string gaps, const SexpTree& base, const std::vector<SexpKeptElement>& kept,
                           SexpTree& tree, std::string& error) {
  tree.clear();
  error.clear();
  if (!base.storage_ || base.storage_->tolerant) {
    error = "The edited text is to be read whole";
    return false;
  }
  if (gaps.empty() || gaps.size() >= UINT32_MAX) {
    error = gaps.empty() ? "Empty S-expression input" : "S-expression input too large";
    return false;
  }
  tree.storage_ = std::make_unique<SexpTree::Storage>();
  tree.storage_->text = std::move(gaps);
  const Reuse reuse{base.storage_->text, &kept, true};
  if (parse(tree, error, false, &reuse)) return true;
  tree.clear();
  return false;
}

bool parseSexpAround(std::string gaps, const SexpTree& base, const std::vector<SexpKeptElement>& kept, SexpTree& tree,
                     std::string& error) {
  return SexpParser::runAround(std::move(gaps), base, kept, tree, error);
}

bool parseSexpReusing(std::string& input, SexpTree&& base, const std::vector<SexpKeptElement>& kept, SexpTree& tree,
                      std::string& error) {
  return SexpParser::run(std::move(input), tree, error, &base, &kept, &input);
}

std::string_view sexpHead(const SexpNode& node) noexcept {
  if (!node.isList() || node.children().empty() || node.children().front().isList()) return {};
  return node.children().front().text();
}

namespace {
inline bool headIs(const SexpNode& node, std::string_view name) {
  if (!node.isList()) return false;
  const SexpChildren elements = node.children();
  return !elements.empty() && !elements.front().isList() && elements.front().text() == name;
}
}  // namespace

const SexpNode* findSexpChild(const SexpNode& node, std::string_view name) {
  for (const SexpNode& child : node.children())
    if (headIs(child, name)) return &child;
  return nullptr;
}

std::vector<const SexpNode*> findSexpChildren(const SexpNode& node, std::string_view name) {
  std::vector<const SexpNode*> out;
  for (const SexpNode& child : node.children())
    if (headIs(child, name)) out.push_back(&child);
  return out;
}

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
    if (magnitude > kLimit) return 0;
  }
  std::int64_t value = negative ? -magnitude : magnitude;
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
    if (text.empty() || text.front() == '+' || text.front() == '-') return fallback;
  }
  double value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (res.ec != std::errc() || !std::isfinite(value)) return fallback;
  return value;
}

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

std::string escapeKicadText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '\0') continue;
    // Line ends as KiCad writes them, so a text keeps its lines.
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
  }
  return out;
}

std::string formatSexpNumber(double value) {
  if (!(std::fabs(value) >= 1e-9)) value = 0.0;  // small values and -0 (NaN too)
  // to_chars rounds from the exact binary value, independent of the locale;
  // the largest double needs 309 digits before the point.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 4);
  if (res.ec != std::errc()) return "0.0";  // not reachable for finite values
  std::string out(buf, res.ptr);
  while (out.size() > 2 && out.back() == '0' && out[out.size() - 2] != '.') out.pop_back();
  return out;
}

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
      put(0x10000 + ((u - 0xD800) << 10) + (widePath[i + 1] - 0xDC00u));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      put(0xFFFD);
    } else {
      put(u);
    }
  }
  return out;
}

}  // namespace tesvo
