#pragma once

// File handling shared by the KiCad editing tools: a lock per file so that
// concurrent edits of one file run one after the other, loading a target file
// that is about to be rewritten, and the guarded write.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kicad/sexp.h"
#include "kicad/sexp_splice.h"
#include "platform/safe_write.h"

namespace tesvo {

// Holds the edit lock of one file (by its absolute, normalised path, symbolic
// links resolved) for as long as the object lives.
class KicadPathLock {
 public:
  explicit KicadPathLock(const std::string& path);
  ~KicadPathLock();
  KicadPathLock(const KicadPathLock&) = delete;
  KicadPathLock& operator=(const KicadPathLock&) = delete;

 private:
  std::string key_;
  std::shared_ptr<std::mutex> mutex_;
};

// True when path ends in extension (".kicad_sch"), letter case ignored.
bool hasKicadExtension(std::string_view path, std::string_view extension);

enum class KicadTargetState {
  Missing,   // nothing at the path: start from an empty document
  Empty,     // an empty (or blank) regular file: nothing to lose
  Loaded,    // root holds the parsed document of the expected kind
  Foreign,   // a file that is not the expected KiCad document: never overwrite
  NotAFile,  // a directory or other non-regular entry: the write will fail
};

// Reads the edit target at path and parses it; Loaded when the root's head is
// expectedHead ("kicad_sch" or "kicad_pcb"); root keeps the file's text as
// its source.
KicadTargetState loadKicadEditTarget(const std::string& path, std::string_view expectedHead, SexpTree& root);

// Creates missing parent folders and replaces the file atomically (a file
// that another program wrote is first kept under a free backup name, whose
// path goes to backupPath, else it is cleared), where the write guard of the
// running call allows it. On failure, reason (when given) says why.
bool writeKicadEditTarget(const std::string& path, std::string_view text, std::string* backupPath = nullptr,
                          std::string* reason = nullptr);

// The answer text of a failed write: "Failed to write <kind> file: <path>",
// then ": " and the reason when there is one.
std::string editWriteFailure(std::string_view kind, const std::string& path, const std::string& reason);

// The write guard of the edit running on this thread, for as long as the
// object lives: the tool handler installs the server's guard (allowed root,
// live documents) around an edit call, so that every file the edit makes is
// checked where it really lands. Without one, nothing is restricted.
class ScopedEditWriteGuard {
 public:
  explicit ScopedEditWriteGuard(platform::WriteGuard guard);
  ~ScopedEditWriteGuard();
  ScopedEditWriteGuard(const ScopedEditWriteGuard&) = delete;
  ScopedEditWriteGuard& operator=(const ScopedEditWriteGuard&) = delete;

 private:
  platform::WriteGuard guard_;
  const platform::WriteGuard* previous_;
};

// The document an edit starts from: with a path, the file there (its edit
// lock taken into lock first), else the "sexp" argument, else nothing. head
// is the document's root ("kicad_pcb"), kind its name in messages ("board").
// Returns false with error set when the edit must stop; loaded is true when
// root holds a document (its text is root.source()).
bool loadEditStart(const nlohmann::json& args, const std::string& path, std::string_view head, std::string_view kind,
                   std::unique_ptr<KicadPathLock>& lock, SexpTree& root, bool& loaded, std::string& error);

// The answer of an edit: text is written to path first when a path is given
// ("Failed to write <kind> file: <path>" when that fails), then the answer
// is the inspection of text with pathKey set to path and "sexp" to text,
// taken as inspectEditedText does.
nlohmann::json writeAndInspectEdit(const std::string& path, std::string text, std::string_view kind,
                                   const char* pathKey, SexpTree* base = nullptr,
                                   const std::vector<SexpKeptElement>& kept = {});

// writeAndInspectEdit for edit, an edit of base's source (the file's text
// as read), with the same answer, holding less at once: the records are
// read from a tree of the edited text that takes base's untouched root
// elements over, base's nodes go before the edited text is made, and the
// old text before the answer is built. base is used up.
nlohmann::json writeAndInspectSplicedEdit(const std::string& path, SexpTree& base, const SexpTextEdit& edit,
                                          std::string_view kind, const char* pathKey);

// inspectKicadText(text). When base is the tree text was edited from and kept
// the root elements the edit left as they were (SexpTextEdit::keptElements),
// those are read from base instead of being parsed again; base is used up.
// text is left as it was.
nlohmann::json inspectEditedText(std::string& text, SexpTree* base, const std::vector<SexpKeptElement>& kept);

// Runs edit on an argument object: anything else, and anything edit throws,
// becomes a failure answer naming tool ("<tool> failed: <reason>").
nlohmann::json runKicadEditTool(std::string_view tool, const nlohmann::json& arguments,
                                nlohmann::json (*edit)(const nlohmann::json&));

// "Refusing to overwrite '<path>': not a KiCad <kind>".
std::string refuseOverwriteMessage(const std::string& path, std::string_view kind);

// "Refusing to write '<path>': the file name must end in <extension>".
std::string wrongExtensionMessage(const std::string& path, std::string_view extension);

}  // namespace tesvo
