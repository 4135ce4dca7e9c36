/*
 * Expectation tables run the path sandbox, the JSON argument walk and the FreeCAD invocation guard
 * over inputs, comparing verdicts and mostly the exact error text too. Text-only cases pass a
 * Windows or POSIX rule set explicitly, so the same table holds on either platform. The
 * SandboxOnDisk fixture adds a real directory tree with symbolic links, because there the verdict
 * depends on where a path leads and not only on its text. The walk test joins the two halves: it
 * feeds the strings found in a JSON argument into the same path check.
 */
#include "bridge/server/sandbox.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tesvo {
namespace {

namespace fs = std::filesystem;

// Endings count together with their underscore: "_dir" and "lib_root" match while "dir" and "root"
// do not. The three exceptions "api_path", "key_path" and "method_path" hold for the whole key
// only, so "my_api_path" is a path again. Case matters, as "Path" shows.
TEST(Sandbox, PathArgumentKeys) {
  struct Case {
    const char* key;
    bool pathLike;
  };
  for (auto c :
       {Case{"api_path", false},      Case{"key_path", false},  Case{"method_path", false}, Case{"path", true},
        Case{"file", true},           Case{"directory", true},  Case{"project", true},      Case{"output", true},
        Case{"input", true},          Case{"schematic", true},  Case{"pcb", true},          Case{"_dir", true},
        Case{"schematic_path", true}, Case{"output_dir", true}, Case{"paths", true},        Case{"input_files", true},
        Case{"my_api_path", true},    Case{"x_dir", true},      Case{"lib_root", true},     Case{"a_file", true},
        Case{"dir", false},           Case{"name", false},      Case{"root", false},        Case{"files", true},
        Case{"Path", false},          Case{"_path", true}}) {
    EXPECT_EQ(isPathArgumentKey(c.key), c.pathLike) << c.key;
  }
}

// A ".." removes the name before it, so "a/b/../c" gives "a/c". At an absolute root it is dropped,
// while a leading one in a relative path stays because nothing is there to remove. Two leading
// slashes survive only when a name follows, which keeps "//server/share/x" apart from
// "/server/share/x". A result with no names left becomes ".", but empty input stays empty.
TEST(Sandbox, LexicalNormalisation) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (auto c : {Case{"D:\\Projects\\Board", "D:/Projects/Board"}, Case{"D:/Projects/", "D:/Projects"},
                 Case{"D:/Projects/./a//b.kicad_pcb", "D:/Projects/a/b.kicad_pcb"}, Case{"D:/", "D:"}, Case{"/", "/"},
                 Case{"//", "/"}, Case{"/a/b/", "/a/b"}, Case{"a/./b", "a/b"}, Case{".", "."}, Case{"./", "."},
                 Case{"a/..", "."}, Case{"a/b/../c", "a/c"}, Case{"/../x", "/x"}, Case{"../x", "../x"},
                 Case{"d:/projects", "d:/projects"}, Case{"//server/share/x", "//server/share/x"}, Case{"", ""}}) {
    // The Windows rules are named because the first row needs backslashes turned into slashes.
    // Under the POSIX rules they would stay in the name.
    EXPECT_EQ(normalizeSandboxPath(c.in, PathRules::Windows), c.out) << c.in;
  }
}

// One row for checkSandboxPath, used by both the Windows and the POSIX table. The name only labels
// a failed expectation.
struct PathCase {
  const char* name;
  std::string path;
  std::string root;
  // Paths of open documents, not of folders. The folder holding each one is accepted in addition
  // to the root, unless that folder comes out empty, "/" or ".".
  std::vector<std::string> live;
  bool ok;
  // The complete message, compared character by character; empty for an accepted path.
  std::string error;
};

// The two refusals differ in how far the text agrees with the root.
// "D:/Projects/Board2/x.kicad_sch" starts with the whole root "D:/Projects/Board" but goes on with
// "2" instead of a slash, so it is a boundary error; "D:/Other/x" never matches the root and is
// reported as outside. Messages quote the root as configured, backslashes included, although the
// comparison uses its normalised form. Segments of ".." are refused even with no root set.
TEST(Sandbox, DecisionTable) {
  // One byte over the limit, and below it the longest accepted length. Both run without a root, so
  // length alone decides.
  const std::string bigPath(4097, 'a');
  const std::string maxPath(4096, 'a');
  // clang-format off
  const std::vector<PathCase> cases = {
      {"under the root", "D:/Projects/Board/main.kicad_sch", "D:\\Projects\\Board", {}, true, ""},
      {"boundary", "D:/Projects/Board2/x.kicad_sch", "D:\\Projects\\Board", {}, false,
       "Path 'D:/Projects/Board2/x.kicad_sch' does not match allowed root boundary"},
      {"outside quotes the root as configured", "D:/Other/x", "D:\\Projects\\Board", {}, false,
       "Path 'D:/Other/x' is outside allowed root 'D:\\Projects\\Board'"},
      {"letter case matters", "d:/projects/board/x", "D:\\Projects\\Board", {}, false,
       "Path 'd:/projects/board/x' is outside allowed root 'D:\\Projects\\Board'"},
      {"root itself", "D:/Projects", "D:/Projects/", {}, true, ""},
      {"dots and doubled separators", "D:/Projects/./a//b.kicad_pcb", "D:/Projects/", {}, true, ""},
      {"backslashes", "D:\\Projects\\.\\a\\\\b.kicad_pcb", "D:/Projects/", {}, true, ""},
      {"dot-dot segment", "D:/Projects/../Windows/x", "", {}, false, "Path traversal segment '..' rejected by sandbox"},
      {"dot-dot with backslashes", "a\\..\\b", "", {}, false, "Path traversal segment '..' rejected by sandbox"},
      {"dot-dot-x is a name", "D:/Projects/..x/y", "D:/Projects", {}, true, ""},
      {"empty", "", "", {}, false, "Empty path argument"},
      {"too long", bigPath, "", {}, false, "Invalid path argument"},
      {"longest allowed", maxPath, "", {}, true, ""},
      {"NUL byte", std::string("a\0b", 3), "", {}, false, "Invalid path argument"},
      {"relative path under absolute root", "Projects/x", "/Projects", {}, false,
       "Path 'Projects/x' is outside allowed root '/Projects'"},
      {"no root", "/anything/at/all", "", {}, true, ""},
      {"live document folder", "D:/Work/amp/gerbers/top.gbr", "/elsewhere", {"D:/Work/amp/amp.kicad_pcb"}, true, ""},
      {"live document folder with backslashes", "D:/Work/amp/x", "/elsewhere", {"D:\\Work\\amp\\amp.kicad_pcb"}, true,
       ""},
      {"bare live document widens nothing", "amp/x", "/elsewhere", {"amp.kicad_pcb"}, false,
       "Path 'amp/x' is outside allowed root '/elsewhere'"},
      {"live document under / widens nothing", "/x/y", "/elsewhere", {"/amp.kicad_pcb"}, false,
       "Path '/x/y' is outside allowed root '/elsewhere'"},
      {"live document under . widens nothing", "./x", "/elsewhere", {"./amp.kicad_pcb"}, false,
       "Path './x' is outside allowed root '/elsewhere'"},
      {"live document under a drive root", "D:/x/y", "/elsewhere", {"D:/board.kicad_pcb"}, true, ""},
      {"live folder boundary", "D:/Work/amp2/x", "/elsewhere", {"D:/Work/amp/amp.kicad_pcb"}, false,
       "Path 'D:/Work/amp2/x' is outside allowed root '/elsewhere'"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The old text must be gone afterwards: accepted rows expect an empty error, so a check that
    // left the string untouched on success would fail here.
    std::string error = "stale";
    EXPECT_EQ(checkSandboxPath(c.path, c.live, c.root, error, PathRules::Windows), c.ok) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

// Builds a small tree for each test: "root" with a real folder "inner", a link "alias" to that
// folder and a link "escape" to the sibling "outside". A further link, "rootlink", points at
// "root" itself, so a root can be given under a name that is not its real location.
class SandboxOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(base_ / "root" / "inner");
    fs::create_directories(base_ / "outside");
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before any test looks at it.
    std::ofstream(base_ / "outside" / "secret.txt") << "x";
    fs::create_directory_symlink(base_ / "outside", base_ / "root" / "escape");
    fs::create_directory_symlink(base_ / "root" / "inner", base_ / "root" / "alias");
    fs::create_directory_symlink(base_ / "root", base_ / "rootlink");
  }
  // Gives forward slashes on each platform, so the same string can serve as the argument and as
  // part of the expected message.
  std::string at(const std::string& rel) const { return (base_ / rel).generic_string(); }

  testing::TempDir scratch_{"sandbox"};
  // Initialised from scratch_, so it must stay declared after it: members are set up in
  // declaration order.
  fs::path base_ = scratch_.path();
};

// Each path here lies under its root when read as text. The refusals can therefore come only from
// following links, as when "root/escape/secret.txt" turns out to be "outside/secret.txt".
TEST_F(SandboxOnDisk, SymbolicLinksAreFollowedBeforeTheRootCheck) {
  const std::string root = at("root");
  struct Case {
    std::string path;
    std::string root;
    bool ok;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {at("root/inner/a.kicad_sch"), root, true},
      {at("root/new/file.kicad_pcb"), root, true},        // the missing part is taken as written
      {at("root/alias/a.kicad_sch"), root, true},         // a link that stays inside
      {at("root/escape/secret.txt"), root, false},        // a link that leads out
      {at("root/escape/new/file.txt"), root, false},      // also for files not yet created
      {at("root/escape"), root, false},
      {at("rootlink/inner/a.kicad_sch"), at("rootlink"), true},  // the root itself may be a link
      {at("rootlink/escape/secret.txt"), at("rootlink"), false},
  };
  // clang-format on
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(checkSandboxPath(c.path, {}, c.root, error, PathRules::Posix), c.ok) << c.path;
    if (!c.ok) {
      // The message repeats the path and root as the caller gave them, not the resolved locations,
      // so it does not tell where the link led.
      EXPECT_EQ(error, "Path '" + c.path + "' is outside allowed root '" + c.root + "'");
    }
  }
  // Without a root nothing is resolved or refused.
  std::string error;
  EXPECT_TRUE(checkSandboxPath(at("root/escape/secret.txt"), {}, "", error, PathRules::Posix));
}

// On POSIX a backslash is part of a name: the text is judged exactly as it
// will be opened, so "R\x" is a file beside R, not in it.
TEST(Sandbox, PosixRulesTakeBackslashesAsNameBytes) {
  // clang-format off
  const std::vector<PathCase> cases = {
      {"backslash after the root", "/r\\x.kicad_pcb", "/r", {}, false,
       "Path '/r\\x.kicad_pcb' does not match allowed root boundary"},
      {"backslash folder after the root", "/r\\d/x", "/r", {}, false,
       "Path '/r\\d/x' does not match allowed root boundary"},
      {"backslash inside a name under the root", "/r/a\\b.kicad_pcb", "/r", {}, true, ""},
      {"dot-dot between backslashes is a name", "/r/a\\..\\b", "/r", {}, true, ""},
      {"dot-dot segment", "/r/../x", "/r", {}, false, "Path traversal segment '..' rejected by sandbox"},
      {"drive letters mean nothing", "D:/r/x", "D:/r", {}, true, ""},
      {"a root written with backslashes is one name", "/r/x", "\\r", {}, false,
       "Path '/r/x' is outside allowed root '\\r'"},
      {"live document folder", "/work/amp/x.gbr", "/elsewhere", {"/work/amp/amp.kicad_pcb"}, true, ""},
      {"live document with backslashes widens nothing", "/work/amp/x", "/elsewhere", {"\\work\\amp\\amp.kicad_pcb"},
       false, "Path '/work/amp/x' is outside allowed root '/elsewhere'"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Accepted rows must clear this text under the POSIX rules too.
    std::string error = "stale";
    EXPECT_EQ(checkSandboxPath(c.path, c.live, c.root, error, PathRules::Posix), c.ok) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
  // Only slashes separate here. The doubled slash, the "." and the last slash go, and "a\b" stays
  // one name.
  EXPECT_EQ(normalizeSandboxPath("/a\\b//c/./d/", PathRules::Posix), "/a\\b/c/d");
  EXPECT_EQ(parentFolderText("/a\\b/c.kicad_pcb", PathRules::Posix), "/a\\b");
  // With no slash there is no parent folder, so the result is empty. This is why a live document
  // written with backslashes widens nothing in the table above.
  EXPECT_EQ(parentFolderText("a\\c.kicad_pcb", PathRules::Posix), "");
}

// A link whose target does not exist yet still decides where a new file would be created, so it
// must be followed and not treated as a missing name inside the root.
TEST_F(SandboxOnDisk, DanglingLinksAreJudgedByWhereTheyLead) {
  const std::string root = at("root");
  fs::create_symlink(base_ / "outside" / "new.kicad_pcb", base_ / "root" / "dangling.kicad_pcb");
  // Here the target folder is missing as well, so the case below has two unresolved parts: the
  // link's target and the file named beneath it.
  fs::create_symlink(base_ / "outside" / "missing", base_ / "root" / "dangling-dir");
  fs::create_symlink(base_ / "root" / "inner" / "later.kicad_pcb", base_ / "root" / "pending.kicad_pcb");
  // Relative targets are looked up beside the link, so the two links point at each other and
  // following them never ends at a file.
  fs::create_symlink("loop-b", base_ / "root" / "loop-a");
  fs::create_symlink("loop-a", base_ / "root" / "loop-b");
  struct Case {
    std::string path;
    bool ok;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {at("root/dangling.kicad_pcb"), false},      // would create a file outside
      {at("root/dangling-dir/x.kicad_pcb"), false},
      {at("root/pending.kicad_pcb"), true},        // a dangling link that stays inside
      {at("root/loop-a"), true},                   // a loop resolves to nothing outside
  };
  // clang-format on
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(checkSandboxPath(c.path, {}, root, error, PathRules::Posix), c.ok) << c.path << " " << error;
  }
  // Where a write really lands: the resolved location against the resolved root.
  std::string error;
  // The location is already resolved, while the root is passed through "rootlink". The text
  // ".../root/inner" does not lie under ".../rootlink", so this passes only if the check resolves
  // the root too.
  EXPECT_TRUE(checkResolvedSandboxPath(fs::canonical(base_ / "root" / "inner").string(), {}, at("rootlink"), error,
                                       PathRules::Posix));
  EXPECT_FALSE(checkResolvedSandboxPath(fs::canonical(base_ / "outside").string(), {}, root, error, PathRules::Posix));
  // The quoted root is the one passed in, even though the comparison works on its resolved form.
  EXPECT_EQ(error, "Path '" + fs::canonical(base_ / "outside").string() + "' is outside allowed root '" + root + "'");
  // The document file is never created; its folder alone makes "outside" acceptable.
  EXPECT_TRUE(checkResolvedSandboxPath(fs::canonical(base_ / "outside").string(), {at("outside/doc.kicad_pcb")}, root,
                                       error, PathRules::Posix));
  EXPECT_TRUE(checkResolvedSandboxPath("/anywhere", {}, "", error, PathRules::Posix));
}

// Strings are checked only under a path-like key, directly or as elements of its array; objects
// are entered under whatever key. In the "paths" row "a" passes, the empty string and the 3 are
// skipped, and "a/../b" is refused. An array nested in a path-like array does not pass the key on,
// so "s" goes unchecked.
TEST(Sandbox, ArgumentWalk) {
  struct Case {
    const char* name;
    json args;
    bool ok;
    // What the callback must receive, in order. The row written with "z_path" first expects "a"
    // before "z", which fixes the walk to key order.
    std::vector<std::string> checked;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"empty path is skipped", json{{"schematic_path", ""}}, true, {}},
      {"path-like array", json{{"paths", json::array({"a", "", 3, "a/../b"})}}, false, {"a", "a/../b"}},
      {"nested object whatever its key", json{{"options", json{{"output_dir", "x/.."}}}}, false, {"x/.."}},
      {"strings in other arrays", json{{"names", json::array({"../x"})}}, true, {}},
      {"objects in other arrays", json{{"items", json::array({json{{"file", "f"}}})}}, true, {"f"}},
      {"keys in ascending order", json{{"z_path", "z"}, {"a_path", "a"}, {"name", "n"}}, true, {"a", "z"}},
      {"objects inside a path-like array", json{{"files", json::array({json{{"path", "p"}}, json::array({"s"})})}},
       true, {"p"}},
      {"top-level array", json::array({json{{"path", "p"}}, "q"}), true, {"p"}},
      {"non-string members", json{{"path", 5}, {"file", nullptr}}, true, {}},
      {"scalar", json(3), true, {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    std::vector<std::string> checked;
    std::string error;
    bool ok = walkPathArguments(
        c.args,
        [&](const std::string& path, std::string& err) {
          // Recorded before the check, so a refused path appears in the list as well.
          checked.push_back(path);
          // With no root, location cannot cause a refusal. In this table only a ".." segment can,
          // which is why one message serves both failing rows.
          return checkSandboxPath(path, {}, "", err, PathRules::Windows);
        },
        error);
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(checked, c.checked) << c.name;
    if (!c.ok) {
      EXPECT_EQ(error, "Path traversal segment '..' rejected by sandbox") << c.name;
    }
  }
}

// Module names must match exactly, case included, so "part" is refused though "Part" is accepted.
// Dots, digits and single underscores are fine in a method, as in "Sheet.set_1"; a double
// underscore anywhere, a space, parentheses, an empty name, "exec" and "eval" are not.
TEST(Sandbox, FreeCadInvocationGuard) {
  struct Case {
    const char* module;
    const char* method;
    const char* error;
  };
  for (auto c :
       {Case{"Part", "makeBox", ""}, Case{"Spreadsheet", "Sheet.set_1", ""},
        Case{"part", "makeBox", "FreeCAD module 'part' is not in the allowed workbench whitelist"},
        Case{"os", "system", "FreeCAD module 'os' is not in the allowed workbench whitelist"},
        Case{"Part", "__class__", "Forbidden FreeCAD method '__class__'"},
        Case{"Part", "a__b", "Forbidden FreeCAD method 'a__b'"},
        Case{"Part", "makeBox()", "Forbidden FreeCAD method 'makeBox()'"},
        Case{"Mesh", "exec", "Forbidden FreeCAD method 'exec'"},
        Case{"Mesh", "eval", "Forbidden FreeCAD method 'eval'"}, Case{"Mesh", "", "Forbidden FreeCAD method ''"},
        Case{"Mesh", "a b", "Forbidden FreeCAD method 'a b'"}}) {
    std::string error = "stale";
    // The expected verdict is derived from the message: an empty one means the call is accepted,
    // and then the stale text must have been cleared.
    EXPECT_EQ(validateFreeCadInvocation(c.module, c.method, error), std::string(c.error).empty())
        << c.module << "." << c.method;
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace tesvo
