#include "kicad/sexp.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <functional>
#include <limits>
#include <locale>
#include <string>

#include "common/call_control.h"
#include "kicad/schematic_grid.h"
#include "kicad/sexp_splice.h"

namespace tesvo {
namespace {

TEST(SexpParse, ErrorTable) {
  struct Case {
    std::string input;
    const char* error;
  };
  const Case cases[] = {
      {"", "Empty S-expression input"},
      {"   \n\t ", "No root node in S-expression"},
      {"(a) (b", "Unclosed parenthesis in S-expression"},
      {"(a))", "Unmatched closing parenthesis in S-expression"},
      {")", "Unmatched closing parenthesis in S-expression"},
      {"(a \"bc", "Unterminated quoted string in S-expression"},
      {"(a \"bc\\", "Unterminated quoted string in S-expression"},
      {"(a \"", "Unterminated quoted string in S-expression"},
      {std::string(257, '(') + std::string(257, ')'), "S-expression nesting depth exceeds limit (256)"},
      {"(a) (b))", "Unmatched closing parenthesis in S-expression"},
  };
  for (const Case& c : cases) {
    SexpTree root;
    std::string error = "stale";
    ASSERT_TRUE(parseSexp("(stale \"tree\")", root, error));
    EXPECT_FALSE(parseSexp(c.input, root, error)) << c.input;
    EXPECT_EQ(error, c.error) << c.input;
    EXPECT_FALSE(root.isList());
    EXPECT_TRUE(root.text().empty());
    EXPECT_TRUE(root.children().empty());
    EXPECT_TRUE(root.source().empty());
  }
}

TEST(SexpParse, KeepsFirstTopLevelNodeAndShape) {
  SexpTree root;
  std::string error = "stale";
  ASSERT_TRUE(parseSexp("(a) (b)", root, error));
  EXPECT_TRUE(error.empty());
  EXPECT_EQ(sexpHead(root), "a");

  ASSERT_TRUE(parseSexp("foo", root, error));
  EXPECT_FALSE(root.isList());
  EXPECT_EQ(root.text(), "foo");
  EXPECT_EQ(sexpHead(root), "");

  ASSERT_TRUE(parseSexp("()", root, error));
  EXPECT_TRUE(root.isList());
  EXPECT_EQ(sexpHead(root), "");
  ASSERT_TRUE(parseSexp("(())", root, error));
  EXPECT_EQ(sexpHead(root), "");

  // Atoms end at quotes and parentheses.
  ASSERT_TRUE(parseSexp("(abc\"def\" a(b))", root, error));
  ASSERT_EQ(root.children().size(), 4u);
  EXPECT_EQ(root.children()[0].text(), "abc");
  EXPECT_EQ(root.children()[1].text(), "def");
  EXPECT_EQ(root.children()[2].text(), "a");
  EXPECT_TRUE(root.children()[3].isList());
  EXPECT_EQ(sexpHead(root.children()[3]), "b");
}

TEST(SexpParse, QuotedAtomsEscapesAndRawBytes) {
  SexpTree root;
  std::string error;
  ASSERT_TRUE(parseSexp(R"(("a\"b" "c\\d" "x\ny" "" bare))", root, error));
  ASSERT_EQ(root.children().size(), 5u);
  EXPECT_EQ(root.children()[0].text(), "a\"b");
  EXPECT_EQ(root.children()[1].text(), "c\\d");
  // \n, \r and \t are KiCad's escapes of the control characters.
  EXPECT_EQ(root.children()[2].text(), "x\ny");
  EXPECT_EQ(root.children()[3].text(), "");
  EXPECT_FALSE(root.children()[3].isList());

  std::string withNul = std::string("(\"a") + '\0' + "b\" \xC3\xA9t\xC3\xA9)";
  ASSERT_TRUE(parseSexp(withNul, root, error));
  EXPECT_EQ(root.children()[0].text(), std::string("a\0b", 3));
  EXPECT_EQ(root.children()[1].text(), "\xC3\xA9t\xC3\xA9");
}

TEST(SexpParse, DepthLimitIs256Lists) {
  SexpTree root;
  std::string error;
  EXPECT_TRUE(parseSexp(std::string(256, '(') + std::string(256, ')'), root, error)) << error;
  // Deep input far beyond the limit fails fast without recursion.
  EXPECT_FALSE(parseSexp(std::string(1000000, '('), root, error));
  EXPECT_EQ(error, "S-expression nesting depth exceeds limit (256)");
}

// The bytes of node in the text its tree was parsed from.
std::string_view spanOf(const SexpTree& tree, const SexpNode& node) {
  return tree.source().substr(node.begin(), sexpEnd(node, tree.source()) - node.begin());
}

// The parse of a large text stops when its call is cancelled (a client that
// hung up once kept a 3.5 MB inspection running to its end).
TEST(SexpParse, CancelledCallStopsTheParse) {
  std::string text = "(root";
  for (int i = 0; i < 100000; ++i) text += " (at 1 2)";
  text += ")";
  SexpTree tree;
  std::string error;
  CallControl control;
  control.cancel();
  {
    CallScope scope(&control);
    EXPECT_THROW(parseSexp(text, tree, error), CallCancelled);
  }
  CallControl running;
  CallScope scope(&running);
  EXPECT_TRUE(parseSexp(text, tree, error)) << error;
  EXPECT_EQ(tree.children().size(), 100001u);
}

TEST(SexpParse, SpansAndKicadsMissingParenthesis) {
  SexpTree root;
  std::string error;
  const std::string text = "(a \"b\\\"c\" (d 1) e \"f\" ( ) (g (h \"i\\\\\" )\n\t) (j k))  \n";
  ASSERT_TRUE(parseSexp(text, root, error));
  EXPECT_EQ(root.source(), text);
  EXPECT_EQ(root.begin(), 0u);
  EXPECT_EQ(sexpEnd(root, text), text.size() - 3);
  const std::string_view spans[] = {"a", "\"b\\\"c\"", "(d 1)", "e", "\"f\"", "( )", "(g (h \"i\\\\\" )\n\t)", "(j k)"};
  ASSERT_EQ(root.children().size(), std::size(spans));
  for (std::size_t i = 0; i < std::size(spans); ++i) EXPECT_EQ(spanOf(root, root.children()[i]), spans[i]) << i;
  const SexpNode& g = root.children()[6];
  EXPECT_EQ(spanOf(root, g.children()[1]), "(h \"i\\\\\" )");
  EXPECT_EQ(spanOf(root, g.children()[1].children()[1]), "\"i\\\\\"");
  EXPECT_EQ(g.children()[1].children()[1].text(), "i\\");

  // KiCad 9 wrote teardrop settings without one '(' and loads them: a word
  // glued to a ')' opens a list when the text fails as written.
  const std::string teardrop =
      "(pad (teardrops (max_width 2) (curved_edges no)filter_ratio 0.9) (enabled yes)) (uuid x))";
  ASSERT_TRUE(parseSexp(teardrop, root, error)) << error;
  const SexpNode* td = findSexpChild(root, "teardrops");
  ASSERT_NE(td, nullptr);
  const SexpNode* ratio = findSexpChild(*td, "filter_ratio");
  ASSERT_NE(ratio, nullptr);
  EXPECT_EQ(ratio->children()[1].text(), "0.9");
  EXPECT_EQ(spanOf(root, *ratio), "filter_ratio 0.9)");
  EXPECT_NE(findSexpChild(*td, "enabled"), nullptr);
  EXPECT_NE(findSexpChild(root, "uuid"), nullptr);
  // A text that parses as written keeps its meaning.
  ASSERT_TRUE(parseSexp("(a (b)c)", root, error));
  EXPECT_EQ(root.children().size(), 3u);
  EXPECT_FALSE(root.children()[2].isList());
}

// A zone's fill is kept as its head and span: every span and every outcome
// is the one of the same text with a head the parser reads through.
TEST(SexpParse, ZoneFillsKeepHeadAndSpanOnly) {
  const std::string fill(kSexpOpaqueHead);
  const std::string plain = std::string(fill.size() - 1, 'f') + "x";
  const std::string deep = std::string(250, '(') + std::string(250, ')');
  const std::string tooDeep = std::string(260, '(') + std::string(260, ')');
  // clang-format off
  const std::string texts[] = {
      "(kicad_pcb (zone (net 1) (FILL (layer \"F.Cu\") (pts (xy 1 2) (xy 3 4)))\n  ) (net 1 \"a\"))",
      "(kicad_pcb (zone (FILL \"q)\\\")(\" x) (FILL) (z 1)))",
      "(kicad_pcb (zone (FILL (pts (xy 1 2))) (tail (FILL 1)))",
      "(kicad_pcb (zone (FILL (a no)b 0.9))) (c 1))",      // a word glued to ')' as KiCad reads it
      "(kicad_pcb (zone (FILL " + deep + ")))",
      "(kicad_pcb (zone (FILL " + tooDeep + ")))",
      "(kicad_pcb (zone (FILL (pts (xy 1 2)",               // unclosed
      "(kicad_pcb (zone (FILL \"open)))",                  // unterminated quote
      "(FILL (a 1))",                                       // the root is read through
  };
  // clang-format on
  auto withHead = [](std::string text, const std::string& head) {
    for (std::size_t at = text.find("FILL"); at != std::string::npos; at = text.find("FILL", at))
      text.replace(at, 4, head);
    return text;
  };
  // Every node's span and head, in text order.
  std::function<void(const SexpTree&, const SexpNode&, std::vector<std::string>&)> spans =
      [&](const SexpTree& tree, const SexpNode& node, std::vector<std::string>& out) {
        out.push_back(std::string(sexpHead(node)) + "@" + std::to_string(node.begin()) + "-" +
                      std::to_string(sexpEnd(node, tree.source())));
        if (node.opaque()) return;
        for (const SexpNode& c : node.children()) spans(tree, c, out);
      };
  for (const std::string& t : texts) {
    SexpTree opaque, read;
    std::string opaqueError, readError;
    const bool ok = parseSexp(withHead(t, fill), opaque, opaqueError);
    ASSERT_EQ(ok, parseSexp(withHead(t, plain), read, readError)) << t;
    EXPECT_EQ(opaqueError, readError) << t;
    if (!ok) continue;
    std::vector<std::string> a, b;
    spans(opaque, opaque, a);
    spans(read, read, b);
    std::size_t fills = 0;
    for (std::size_t i = 0, j = 0; i < a.size() && j < b.size(); ++i, ++j) {
      // A fill's inside is not there; the reader's view skips it.
      if (a[i].rfind(fill + "@", 0) == 0) {
        ++fills;
        const std::string at = a[i].substr(fill.size());
        EXPECT_EQ(b[j], plain + at) << t;
        std::size_t end = std::stoul(at.substr(at.find('-') + 1));
        while (j + 1 < b.size() && std::stoul(b[j + 1].substr(b[j + 1].find('@') + 1)) < end) ++j;
        continue;
      }
      EXPECT_EQ(a[i], b[j]) << t;
    }
    if (sexpHead(opaque) == fill) {
      EXPECT_FALSE(opaque.opaque());
      continue;
    }
    EXPECT_GT(fills, 0u) << t;
    const SexpNode* zone = findSexpChild(opaque, "zone");
    ASSERT_NE(zone, nullptr);
    const SexpNode* f = findSexpChild(*zone, fill);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->opaque());
    EXPECT_TRUE(f->isList());
    EXPECT_FALSE(f->quoted());
    ASSERT_EQ(f->children().size(), 1u);
    EXPECT_EQ(f->children()[0].text(), fill);
  }
}

TEST(SexpTree, NodesViewTheTreesOwnText) {
  std::string text = "(a (b c) \"d\" \"e\\\"f\" (g (h i)))";
  const char* const buffer = text.data();
  SexpTree tree;
  std::string error;
  ASSERT_TRUE(parseSexp(std::move(text), tree, error));
  // The text is taken over, not copied; plain atoms are views into it, an
  // atom with an escape has its own unescaped copy.
  ASSERT_EQ(tree.source().data(), buffer);
  EXPECT_EQ(tree.children()[1].children()[1].text().data(), buffer + 6);
  EXPECT_EQ(tree.children()[2].text().data(), buffer + 10);
  EXPECT_EQ(tree.children()[3].text(), "e\"f");
  EXPECT_TRUE(tree.children()[3].quoted());
  EXPECT_FALSE(tree.children()[0].quoted());

  // A node is a handle: copies see the same nodes for as long as the tree
  // lives, also after the tree itself has moved.
  const SexpNode last = tree.children()[4];
  SexpTree moved = std::move(tree);
  EXPECT_TRUE(tree.children().empty());  // NOLINT(bugprone-use-after-move): a moved-from tree is empty
  EXPECT_TRUE(tree.source().empty());    // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.source().data(), buffer);
  EXPECT_EQ(sexpHead(last), "g");
  EXPECT_EQ(last.children()[1].children()[1].text(), "i");
  SexpTree other;
  ASSERT_TRUE(parseSexp("(x)", other, error));
  other = std::move(moved);
  EXPECT_EQ(other.children().size(), 5u);
  EXPECT_EQ(sexpHead(other), "a");
  other.clear();
  EXPECT_FALSE(other.isList());
  EXPECT_TRUE(other.source().empty());

  // A default node is an empty atom; so is a list's view of an atom.
  const SexpNode empty;
  EXPECT_FALSE(empty.isList());
  EXPECT_TRUE(empty.text().empty());
  EXPECT_TRUE(empty.children().empty());
}

TEST(SexpTree, WideListsAndManyNodes) {
  // Lists wider than one storage block, and enough nodes for many blocks.
  std::string text = "(wide";
  for (int i = 0; i < 200000; ++i) text += " (n " + std::to_string(i) + " \"q\\\\" + std::to_string(i) + "\")";
  text += ")";
  SexpTree tree;
  std::string error;
  ASSERT_TRUE(parseSexp(text, tree, error)) << error;
  ASSERT_EQ(tree.children().size(), 200001u);
  for (std::size_t i : {std::size_t{1}, std::size_t{77777}, std::size_t{200000}}) {
    const SexpNode& n = tree.children()[i];
    EXPECT_EQ(n.children()[1].text(), std::to_string(i - 1));
    EXPECT_EQ(n.children()[2].text(), "q\\" + std::to_string(i - 1));
  }
  EXPECT_EQ(sexpEnd(tree, tree.source()), text.size());
}

// Same shape and texts (offsets aside).
bool sameTree(const SexpNode& a, const SexpNode& b) {
  if (a.isList() != b.isList() || a.text() != b.text() || a.quoted() != b.quoted()) return false;
  if (a.children().size() != b.children().size()) return false;
  for (std::size_t i = 0; i < a.children().size(); ++i)
    if (!sameTree(a.children()[i], b.children()[i])) return false;
  return true;
}

TEST(SexpTree, ReparseAfterAnEditReusesTheUntouchedElements) {
  const std::string base =
      "(board (version 1)\n  (net 1 \"a\\\\b\")\n  (fp (at 1 2) (pad 1))\n  (gone 1)\n"
      "  (seg (start 0 0))\n  (fp (at 3 4))\n)\n";
  struct Case {
    const char* name;
    void (*edit)(SexpTextEdit&, const SexpNode&);
    std::vector<std::size_t> keptIndices;  // of the base root's elements
  };
  // clang-format off
  const Case cases[] = {
      {"nothing", [](SexpTextEdit&, const SexpNode&) {}, {0, 1, 2, 3, 4, 5, 6}},
      {"member of one element",
       [](SexpTextEdit& e, const SexpNode& r) { e.setMember(r.children()[3], "at", "(at 9 9 90)"); },
       {0, 1, 2, 4, 5, 6}},
      {"removed, inserted and appended",
       [](SexpTextEdit& e, const SexpNode& r) {
         e.remove(r.children()[4]);
         e.insertAfter(r.children()[2], "(net 2 \"new\")");
         e.append(r, "(seg (start 5 5))");
       },
       {0, 1, 2, 3, 5, 6}},
      {"insert right before and after an element",
       [](SexpTextEdit& e, const SexpNode& r) {
         e.insert(r.children()[5].begin(), "(x) ");
         e.insert(e.end(r.children()[5]), " (y)");
       },
       {0, 1, 2, 3, 4, 5, 6}},
      {"atom head replaced", [](SexpTextEdit& e, const SexpNode& r) { e.replace(r.children()[0], "boardx"); },
       {1, 2, 3, 4, 5, 6}},
      {"cut before, grown after",
       [](SexpTextEdit& e, const SexpNode& r) {
         e.remove(r.children()[2]);
         e.replace(r.children()[5], "(seg (start 10 10) (end 20 20) (width 0.25) (layer \"F.Cu\"))");
       },
       {0, 1, 3, 4, 6}},
      {"an atom glued to the kept element after it",
       [](SexpTextEdit& e, const SexpNode& r) { e.replaceSpan(r.children()[4].begin(), sexpEnd(r.children()[4], e.source()) + 3, "word"); },
       {0, 1, 2, 3, 5, 6}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SexpTree tree;
    std::string error;
    ASSERT_TRUE(parseSexp(base, tree, error));
    SexpTextEdit edit(tree.source());
    c.edit(edit, tree);
    std::string text = edit.result();
    const std::vector<SexpKeptElement> kept = edit.keptElements(tree);
    ASSERT_EQ(kept.size(), c.keptIndices.size()) << c.name;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(kept[i].node, &tree.children()[c.keptIndices[i]]) << c.name;
      const SexpNode& node = *kept[i].node;
      EXPECT_EQ(text.substr(kept[i].at, sexpEnd(node, tree.source()) - node.begin()),
                tree.source().substr(node.begin(), sexpEnd(node, tree.source()) - node.begin()))
          << c.name;
    }
    // The same text made in place of the old one, with room to grow and
    // without.
    for (std::size_t room : {std::size_t{0}, std::size_t{256}}) {
      std::string inPlace(tree.source());
      inPlace.reserve(inPlace.size() + room);
      const char* buffer = inPlace.data();
      edit.applyTo(inPlace);
      EXPECT_EQ(inPlace, text) << c.name << " room " << room;
      if (room > 0) {
        EXPECT_EQ(inPlace.data(), buffer) << c.name;
      }
    }
    const char* oldText = tree.source().data();
    SexpTree fresh;
    ASSERT_TRUE(parseSexp(text, fresh, error)) << c.name;
    {
      // The same tree from the text around the kept elements alone.
      SexpTextEdit::Gaps gaps = edit.gapsAround(tree);
      ASSERT_EQ(gaps.kept.size(), kept.size()) << c.name;
      std::size_t keptBytes = 0;
      for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(gaps.kept[i].node, kept[i].node) << c.name;
        keptBytes += sexpEnd(*kept[i].node, tree.source()) - kept[i].node->begin();
      }
      EXPECT_EQ(gaps.text.size() + keptBytes, text.size()) << c.name;
      SexpTree around;
      ASSERT_TRUE(parseSexpAround(std::move(gaps.text), tree, gaps.kept, around, error)) << c.name << ": " << error;
      EXPECT_TRUE(sameTree(around, fresh)) << c.name;
    }
    SexpTree reused;
    ASSERT_TRUE(parseSexpReusing(text, std::move(tree), kept, reused, error)) << c.name << ": " << error;
    EXPECT_TRUE(text.empty());
    EXPECT_TRUE(tree.source().empty());  // NOLINT(bugprone-use-after-move): the base is used up
    EXPECT_EQ(reused.source(), fresh.source()) << c.name;
    EXPECT_TRUE(sameTree(reused, fresh)) << c.name;
    // The kept elements are the old nodes, still viewing the old text.
    const SexpNode& fp = *findSexpChildren(reused, "fp").back();
    EXPECT_EQ(fp.children()[0].text().data() - oldText, static_cast<std::ptrdiff_t>(base.rfind("fp"))) << c.name;
  }

  // An element that does not stand where the list says is parsed again; a
  // text that fails is left to the caller with the reason.
  SexpTree tree;
  std::string error;
  ASSERT_TRUE(parseSexp(base, tree, error));
  std::string moved = " " + base;
  const std::vector<SexpKeptElement> wrong = {{tree.children()[3].begin(), &tree.children()[3]}};
  SexpTree fresh;
  ASSERT_TRUE(parseSexp(moved, fresh, error));
  SexpTree reused;
  ASSERT_TRUE(parseSexpReusing(moved, std::move(tree), wrong, reused, error));
  EXPECT_TRUE(sameTree(reused, fresh));
  ASSERT_TRUE(parseSexp(base, tree, error));
  std::string broken = base + ")";
  const std::vector<SexpKeptElement> all = {{tree.children()[1].begin(), &tree.children()[1]}};
  EXPECT_FALSE(parseSexpReusing(broken, std::move(tree), all, reused, error));
  EXPECT_EQ(error, "Unmatched closing parenthesis in S-expression");
  EXPECT_EQ(broken, base + ")");
  EXPECT_TRUE(reused.source().empty());

  // Kept elements that cannot stand where the text around them says are
  // refused, to be read from the whole text instead.
  ASSERT_TRUE(parseSexp(base, tree, error));
  const SexpKeptElement fp = {0, &tree.children()[3]};
  struct Refused {
    std::string gaps;
    std::vector<SexpKeptElement> kept;
  };
  // clang-format off
  const Refused refused[] = {
      {"(board ", {{0, fp.node}}},                   // before the root list
      {"(board (x ))", {{10, fp.node}}},             // inside an element
      {"(board \"ab\")", {{9, fp.node}}},            // inside a quoted atom
      {"(board)", {{7, fp.node}}},                   // after the root list
      {"(board ) ", {{8, fp.node}}},
  };
  // clang-format on
  for (const Refused& r : refused) {
    SexpTree around;
    EXPECT_FALSE(parseSexpAround(r.gaps, tree, r.kept, around, error)) << r.gaps;
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(around.source().empty());
  }
  SexpTree tolerant;
  ASSERT_TRUE(
      parseSexp("(pad (teardrops (curved_edges no)filter_ratio 0.9) (enabled yes)) (uuid x))", tolerant, error));
  SexpTree around;
  EXPECT_FALSE(parseSexpAround("(pad )", tolerant, {{5, &tolerant.children()[1]}}, around, error));
}

TEST(SexpLookup, ChildAndChildren) {
  SexpTree root;
  std::string error;
  ASSERT_TRUE(parseSexp("(x at (at 1 2) (At 9 9) (at 3 4) ((at) 5))", root, error));
  const SexpNode* first = findSexpChild(root, "at");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->children()[1].text(), "1");
  auto all = findSexpChildren(root, "at");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1]->children()[1].text(), "3");
  EXPECT_EQ(findSexpChild(root, "missing"), nullptr);
  EXPECT_EQ(findSexpChild(root.children()[1], "at"), nullptr);  // an atom has no elements
  EXPECT_TRUE(findSexpChildren(root.children()[1], "at").empty());
}

TEST(SexpNumbers, ParseIntOrZero) {
  const std::pair<const char*, int> cases[] = {
      {"", 0},
      {"-7", -7},
      {"12abc", 12},
      {"3.7", 3},
      {"  +42", 42},
      {"abc", 0},
      {"10000000000", 0},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", 0},
      {"99999999999999999999999999999999", 0},
      {"-", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseIntOrZero(text), want) << text;
}

TEST(SexpNumbers, ParseDoubleOr) {
  const std::pair<const char*, double> cases[] = {
      {"abc", 0.8},   {"inf", 0.8},     {"nan", 0.8}, {"1e999", 0.8},  {"", 0.8},    {" 2.5", 2.5},
      {"1.5mm", 1.5}, {"-3.25", -3.25}, {"+4", 4.0},  {"1e3", 1000.0}, {"+-1", 0.8}, {"1e-999", 0.8},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseDoubleOr(text, 0.8), want) << text;
}

TEST(SexpText, EscapeAndRoundTrip) {
  EXPECT_EQ(escapeSexpString("a\"b\\c"), "a\\\"b\\\\c");
  EXPECT_EQ(escapeSexpString(std::string("x\ny\r\0z\t", 7)), "xyz\t");
  EXPECT_EQ(escapeSexpString("\xC3\xA9"), "\xC3\xA9");
  const std::string samples[] = {"plain", "quote\"inside", "back\\slash\\", "\\\"", "tab\there", "", "\x01\x7f\xff"};
  for (const std::string& s : samples) {
    SexpTree root;
    std::string error;
    ASSERT_TRUE(parseSexp("(\"" + escapeSexpString(s) + "\")", root, error)) << s;
    EXPECT_EQ(root.children()[0].text(), s);
  }
}

TEST(SexpText, FormatNumber) {
  const std::pair<double, const char*> cases[] = {
      {0, "0.0"},
      {1, "1.0"},
      {100, "100.0"},
      {2.54, "2.54"},
      {-1.27, "-1.27"},
      {12.34567, "12.3457"},
      {0.00004, "0.0"},
      {-0.00004, "-0.0"},
      {3e-10, "0.0"},
      {-3e-10, "0.0"},
      {-0.0, "0.0"},
      {1e20, "100000000000000000000.0"},
      {0.0001, "0.0001"},
      {1.0 / 3, "0.3333"},
      {2.5, "2.5"},
      {-3.81, "-3.81"},
      {97.78999999999999, "97.79"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(formatSexpNumber(value), want) << value;
  // The largest double is written in full, without exponent.
  std::string big = formatSexpNumber(std::numeric_limits<double>::max());
  EXPECT_EQ(big.size(), 311u);
  EXPECT_EQ(big.substr(big.size() - 2), ".0");
}

// A numpunct that uses ',' as decimal point and '.' for grouping, as the
// German locale does; installed globally and into the C locale when present.
struct CommaPunct : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};

TEST(SexpText, NumbersIgnoreCommaDecimalLocale) {
  std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
  std::string previousC = std::setlocale(LC_ALL, nullptr);
  bool haveGerman = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  if (haveGerman) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.1f", 1.5);
    EXPECT_STREQ(buf, "1,5");  // the C locale really uses a comma now
  }
  EXPECT_EQ(formatSexpNumber(1234567.125), "1234567.125");
  EXPECT_EQ(formatSexpNumber(-2.54), "-2.54");
  EXPECT_EQ(parseDoubleOr("1234.5", 0), 1234.5);
  EXPECT_EQ(parseDoubleOr("1,5", 0), 1.0);
  EXPECT_EQ(parseIntOrZero("1.234"), 1);
  SexpTree root;
  std::string error;
  EXPECT_TRUE(parseSexp("(at 1.5 2,5)", root, error));
  EXPECT_EQ(root.children()[2].text(), "2,5");
  std::setlocale(LC_ALL, previousC.c_str());
  std::locale::global(previous);
}

TEST(SexpText, PathToUtf8) {
  EXPECT_EQ(pathToUtf8(u""), "");
  EXPECT_EQ(pathToUtf8(u"C:\\b\u00e9\u20ac"), "C:\\b\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(pathToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");  // one surrogate pair, one 4-byte sequence
  std::u16string lone = u"a";
  lone.push_back(static_cast<char16_t>(0xD800));
  lone += u"b";
  EXPECT_EQ(pathToUtf8(lone),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(SchematicGrid, Snap) {
  // clang-format off
  const std::pair<double, double> cases[] = {
      {0.6, 0},        {0.635, 1.27},  {-0.635, -1.27}, {1.9, 1.27}, {3.0, 2.54}, {3.175, 3.81},
      {10, 10.16},     {12.7, 12.7},   {1e-12, 0},      {-0.1, 0},
  };
  // clang-format on
  for (const auto& [value, want] : cases) EXPECT_NEAR(snapToSchematicGrid(value), want, 1e-12) << value;
  EXPECT_EQ(snapToSchematicGrid(std::numeric_limits<double>::infinity()), 0.0);
  EXPECT_EQ(snapToSchematicGrid(std::nan("")), 0.0);
  EXPECT_FALSE(std::signbit(snapToSchematicGrid(-0.1)));
  EXPECT_EQ(formatSexpNumber(snapToSchematicGrid(10 + 2.54)), "12.7");
}

}  // namespace
}  // namespace tesvo
