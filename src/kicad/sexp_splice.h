#pragma once

// Edits of a parsed S-expression text that keep every byte they do not
// touch: spans of the text replaced, elements cut out with their line, new
// elements put in after an element or at the end of a list. Offsets are the
// node spans the parser records.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kicad/sexp.h"

namespace tesvo {

class SexpTextEdit {
 public:
  explicit SexpTextEdit(std::string_view source) : source_(source) {}

  std::string_view source() const { return source_; }
  // Offset just after node in the source.
  std::uint32_t end(const SexpNode& node) const { return sexpEnd(node, source_); }

  // Replaces the text of node (its whole span) with text.
  void replace(const SexpNode& node, std::string text) { replaceSpan(node.begin(), end(node), std::move(text)); }
  void replaceSpan(std::uint32_t begin, std::uint32_t end, std::string text);
  // Inserts text at offset (several inserts at one offset keep their order).
  void insert(std::uint32_t at, std::string text) { replaceSpan(at, at, std::move(text)); }

  // Cuts node out: with its whole line when nothing else stands on it, else
  // with the blanks before it.
  void remove(const SexpNode& node);

  // Puts item on a new line after node, indented like node's line.
  void insertAfter(const SexpNode& node, std::string_view item);

  // Puts item as the last element of list: on a new line indented like the
  // list's last element when that one starts its own line, else after a
  // space before the closing parenthesis.
  void append(const SexpNode& list, std::string_view item);

  // Replaces the first element of list whose head is head with item, or
  // appends item when there is none.
  void setMember(const SexpNode& list, std::string_view head, std::string item);

  // The source with every edit applied.
  std::string result() const;
  // Turns text, which holds the source's bytes (the very text source()
  // views, or a copy), into result(): in place where its capacity allows.
  // Reads nothing but text.
  void applyTo(std::string& text) const;

  // The text of result() without the elements of list that no edit touches,
  // each of which stands (as the node of source's tree) at its offset in
  // that text: what parseSexpAround reads. Every element counts as touched
  // when edits overlap.
  struct Gaps {
    std::string text;
    std::vector<SexpKeptElement> kept;
  };
  Gaps gapsAround(const SexpNode& list) const;

  // The elements of list that no edit touches, with their offsets in
  // result() (for parseSexpReusing); none when edits overlap.
  std::vector<SexpKeptElement> keptElements(const SexpNode& list) const;

  bool empty() const { return edits_.empty(); }

 private:
  struct Splice {
    std::uint32_t begin;
    std::uint32_t end;
    std::string text;
  };
  std::string_view lineIndent(std::uint32_t offset) const;
  // The edits by offset (several at one offset in the order made).
  std::vector<const Splice*> inOrder() const;
  // The edits result() applies, in order: of overlapping ones the earlier.
  std::vector<const Splice*> applied() const;

  std::string_view source_;
  std::vector<Splice> edits_;
};

// A number as KiCad writes it: at most six decimals, no trailing zeros, no
// point for whole numbers ("1.27", "-3", "0").
std::string formatKicadNumber(double value);

// An angle in degrees brought into [0, 360).
double normalizeDegrees(double angle);

// An angle in degrees as a KiCad file may hold it: the same turn within
// (-360, 360), its sign kept; 0 for a value that is not finite. A turn that
// would print as a whole turn is 0.
double kicadAngle(double degrees);

// A quoted atom of text.
std::string quotedSexp(std::string_view text);

// A writer's text of one item, ready to splice into a file another program
// wrote: no indentation before it, no line end after it.
std::string spliceItemText(std::string text);

}  // namespace tesvo
