#include "kicad/sexp_splice.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/fs.h"

namespace tesvo {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

void SexpTextEdit::replaceSpan(std::uint32_t begin, std::uint32_t end, std::string text) {
  edits_.push_back({begin, end, std::move(text)});
}

std::string_view SexpTextEdit::lineIndent(std::uint32_t offset) const {
  std::size_t start = offset;
  while (start > 0 && source_[start - 1] != '\n') --start;
  std::size_t stop = start;
  while (stop < offset && isBlank(source_[stop])) ++stop;
  return source_.substr(start, stop - start);
}

void SexpTextEdit::remove(const SexpNode& node) {
  std::size_t begin = node.begin();
  std::size_t end = this->end(node);
  std::size_t lineStart = begin;
  while (lineStart > 0 && isBlank(source_[lineStart - 1])) --lineStart;
  std::size_t lineEnd = end;
  while (lineEnd < source_.size() && isBlank(source_[lineEnd])) ++lineEnd;
  const bool startsLine = lineStart == 0 || source_[lineStart - 1] == '\n';
  const bool endsLine = lineEnd == source_.size() || source_[lineEnd] == '\n' || source_[lineEnd] == '\r';
  if (startsLine && endsLine) {
    begin = lineStart;
    end = lineEnd;
    if (end < source_.size() && source_[end] == '\r') ++end;
    if (end < source_.size() && source_[end] == '\n') ++end;
  } else if (startsLine) {
    end = lineEnd;  // the next element takes the node's place on the line
  } else {
    begin = lineStart;
  }
  replaceSpan(static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end), {});
}

void SexpTextEdit::insertAfter(const SexpNode& node, std::string_view item) {
  // The new lines end as the node's own line does (CR LF in a file written
  // on Windows).
  const std::uint32_t at = end(node);
  const std::size_t lineEnd = source_.find('\n', at);
  const bool crlf = lineEnd != std::string_view::npos && lineEnd > 0 && source_[lineEnd - 1] == '\r';
  const std::string_view eol = crlf ? "\r\n" : "\n";
  std::string text(eol);
  text += lineIndent(node.begin());
  for (char c : item) {
    if (c == '\n' && crlf) text += eol;
    else text.push_back(c);
  }
  insert(at, std::move(text));
}

void SexpTextEdit::append(const SexpNode& list, std::string_view item) {
  const std::uint32_t close = end(list) - 1;
  const SexpNode* last = list.children().empty() ? nullptr : &list.children().back();
  if (last != nullptr && last->isList()) {
    // Does the last element start its own line?
    std::size_t p = last->begin();
    while (p > 0 && isBlank(source_[p - 1])) --p;
    if (p > 0 && source_[p - 1] == '\n') {
      insertAfter(*last, item);
      return;
    }
  }
  std::string text = " ";
  text += item;
  insert(close, std::move(text));
}

void SexpTextEdit::setMember(const SexpNode& list, std::string_view head, std::string item) {
  if (const SexpNode* member = findSexpChild(list, head)) {
    replace(*member, std::move(item));
    return;
  }
  append(list, item);
}

std::vector<const SexpTextEdit::Splice*> SexpTextEdit::inOrder() const {
  std::vector<const Splice*> order;
  order.reserve(edits_.size());
  for (const Splice& s : edits_) order.push_back(&s);
  std::stable_sort(order.begin(), order.end(), [](const Splice* a, const Splice* b) { return a->begin < b->begin; });
  return order;
}

std::vector<SexpKeptElement> SexpTextEdit::keptElements(const SexpNode& list) const {
  const std::vector<const Splice*> order = inOrder();
  for (std::size_t i = 1; i < order.size(); ++i)
    if (order[i]->begin < order[i - 1]->end) return {};
  std::vector<SexpKeptElement> kept;
  std::int64_t shift = 0;  // of result() against the source, before the current element
  std::size_t next = 0;
  for (const SexpNode& element : list.children()) {
    const std::uint32_t begin = element.begin();
    // Edits that end before the element (inserts right at its start too)
    // move it.
    while (next < order.size() && order[next]->end <= begin) {
      shift += static_cast<std::int64_t>(order[next]->text.size()) -
               static_cast<std::int64_t>(order[next]->end - order[next]->begin);
      ++next;
    }
    // The next edit touches the element when it starts inside it (an insert
    // right at its end does not).
    if (next < order.size() && order[next]->begin < end(element)) continue;
    kept.push_back({static_cast<std::uint32_t>(begin + shift), &element});
  }
  return kept;
}

std::vector<const SexpTextEdit::Splice*> SexpTextEdit::applied() const {
  std::vector<const Splice*> order = inOrder();
  std::vector<const Splice*> out;
  out.reserve(order.size());
  std::size_t cursor = 0;
  for (const Splice* s : order) {
    // Overlapping edits are a fault of the caller; the later one is dropped
    // rather than writing a broken file.
    if (s->begin < cursor) continue;
    out.push_back(s);
    cursor = s->end;
  }
  return out;
}

std::string SexpTextEdit::result() const {
  const std::vector<const Splice*> order = applied();
  std::string out;
  std::size_t size = source_.size();
  for (const Splice* s : order) size += s->text.size() - (s->end - s->begin);
  platform::reserveLargeText(out, size);
  std::size_t cursor = 0;
  for (const Splice* s : order) {
    out.append(source_.substr(cursor, s->begin - cursor));
    out += s->text;
    cursor = s->end;
  }
  out.append(source_.substr(cursor));
  return out;
}

void SexpTextEdit::applyTo(std::string& text) const {
  const std::vector<const Splice*> order = applied();
  const std::size_t oldSize = text.size();
  std::size_t size = oldSize;
  for (const Splice* s : order) size += s->text.size() - (s->end - s->begin);
  if (size > text.capacity()) {
    std::string out;
    platform::reserveLargeText(out, size);
    std::size_t cursor = 0;
    for (const Splice* s : order) {
      out.append(text, cursor, s->begin - cursor);
      out += s->text;
      cursor = s->end;
    }
    out.append(text, cursor);
    text = std::move(out);
    return;
  }
  // The stretches of the old text between edits, each moving by its shift:
  // those moving left are moved first to last, those moving right last to
  // first, so that none is overwritten before it has moved.
  struct Stretch {
    std::size_t from;
    std::size_t to;
    std::ptrdiff_t shift;
  };
  std::vector<Stretch> stretches;
  stretches.reserve(order.size() + 1);
  std::ptrdiff_t shift = 0;
  std::size_t cursor = 0;
  for (const Splice* s : order) {
    stretches.push_back({cursor, s->begin, shift});
    shift += static_cast<std::ptrdiff_t>(s->text.size()) - static_cast<std::ptrdiff_t>(s->end - s->begin);
    cursor = s->end;
  }
  stretches.push_back({cursor, oldSize, shift});
  if (size > oldSize) text.resize(size);
  char* data = text.data();
  auto move = [data](const Stretch& st) {
    if (st.to > st.from) std::memmove(data + st.from + st.shift, data + st.from, st.to - st.from);
  };
  for (const Stretch& st : stretches)
    if (st.shift < 0) move(st);
  for (auto it = stretches.rbegin(); it != stretches.rend(); ++it)
    if (it->shift > 0) move(*it);
  // The edits' texts in the room left between the stretches.
  shift = 0;
  for (const Splice* s : order) {
    if (!s->text.empty()) std::memcpy(data + s->begin + shift, s->text.data(), s->text.size());
    shift += static_cast<std::ptrdiff_t>(s->text.size()) - static_cast<std::ptrdiff_t>(s->end - s->begin);
  }
  if (size < oldSize) text.resize(size);
}

SexpTextEdit::Gaps SexpTextEdit::gapsAround(const SexpNode& list) const {
  // A kept element lies whole in the source between two applied edits.
  const std::vector<SexpKeptElement> kept = keptElements(list);
  Gaps out;
  std::size_t next = 0;
  auto copySource = [&](std::size_t from, std::size_t to) {
    while (next < kept.size() && kept[next].node->begin() < to) {
      const SexpNode& node = *kept[next].node;
      out.text.append(source_.substr(from, node.begin() - from));
      out.kept.push_back({static_cast<std::uint32_t>(out.text.size()), &node});
      from = end(node);
      ++next;
    }
    out.text.append(source_.substr(from, to - from));
  };
  std::size_t cursor = 0;
  for (const Splice* s : applied()) {
    copySource(cursor, s->begin);
    out.text += s->text;
    cursor = s->end;
  }
  copySource(cursor, source_.size());
  return out;
}

std::string formatKicadNumber(double value) {
  if (!std::isfinite(value)) return "0";
  double rounded = std::round(value * 1e6) / 1e6;
  if (!std::isfinite(rounded)) rounded = value;  // beyond 1e302 the scaling overflows
  if (rounded == 0) rounded = 0;                 // no "-0"
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, rounded, std::chars_format::fixed, 6);
  if (res.ec != std::errc()) return "0";
  std::string out(buf, res.ptr);
  while (!out.empty() && out.back() == '0') out.pop_back();
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

double normalizeDegrees(double angle) {
  if (!std::isfinite(angle)) return 0;
  double a = std::fmod(angle, 360.0);
  if (a < 0) a += 360.0;
  if (std::fabs(a - 360.0) < 1e-9 || std::fabs(a) < 1e-9) a = 0;
  return a;
}

double kicadAngle(double degrees) {
  if (!std::isfinite(degrees)) return 0;
  const double a = std::fmod(degrees, 360.0);
  // Within half of the fourth decimal (the shortest form the writers print)
  // of 0 or of a whole turn; -0 too.
  if (std::fabs(a) < 5e-5 || 360.0 - std::fabs(a) < 5e-5) return 0;
  return a;
}

std::string spliceItemText(std::string text) {
  const std::size_t b = text.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  text.erase(0, b);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string quotedSexp(std::string_view text) {
  std::string out = "\"";
  out += escapeKicadText(text);
  out += '"';
  return out;
}

}  // namespace tesvo
