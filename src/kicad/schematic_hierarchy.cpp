/*
 * Turns a parsed root sheet into a flat list of sheet instances by following the file names in its
 * sheet symbols. One loader serves a whole project and shares its state across the recursion:
 * parsed files by normalised path, the chain of files now open, and running totals of records and
 * memory. An instance must pass the limits before its records are copied; then its symbols are
 * read, KiCad 6 references are laid over them, and its sub-sheets are opened. Sheet pins are
 * stored after that, once the child's index is known. A failure at any depth ends the whole walk.
 */
#include "kicad/schematic_hierarchy.h"
#include "platform/fs.h"

#include <map>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include "kicad/kicad_file.h"
#include "kicad/kicad_sch.h"
#include "common/call_control.h"

namespace tesvo {

namespace {

namespace fs = std::filesystem;

// Element 0 is the list's head, so values start at index 1. A missing or unreadable number gives
// 0, not an error.
double num(const SexpNode& list, std::size_t index) {
  return list.children().size() > index ? parseDoubleOr(list.children()[index].text(), 0.0) : 0.0;
}

// Needs the head and two coordinates, hence at least 3 elements. On false x and y are left
// untouched, and the callers drop the item instead of placing it at the origin.
bool atOf(const SexpNode& el, double& x, double& y) {
  const SexpNode* at = findSexpChild(el, "at");
  if (at == nullptr || at->children().size() < 3) return false;
  x = num(*at, 1);
  y = num(*at, 2);
  return true;
}

std::string atomText(const SexpNode& list, std::size_t index) {
  return list.children().size() > index ? std::string(list.children()[index].text()) : std::string();
}

// Accepts either spelling of a property name, since the files differ in it; the first match in
// file order wins. A missing property gives an empty string.
std::string propertyOf(const SexpNode& el, std::string_view name, std::string_view oldName) {
  for (const SexpNode* prop : findSexpChildren(el, "property")) {
    if (prop->children().size() < 3) continue;
    if (prop->children()[1].text() == name || prop->children()[1].text() == oldName) return atomText(*prop, 2);
  }
  return std::string();
}

// A sheet symbol of a sheet: where it opens which file, and its pins.
struct SheetSymbol {
  std::string uuid;
  std::string name;
  std::string file;
  std::vector<SchSheetPin> pins;
};

// Holds the state of one load. The root tree must outlive the loader, because legacyInstances_
// points into it.
class HierarchyLoader {
 public:
  HierarchyLoader(SchematicProject& project, fs::path rootFile) : project_(project), rootFile_(std::move(rootFile)) {}

  bool load(const SexpNode& root, std::string& error) {
    std::string rootPath = kicadSchRootInstancePath(root);
    // The root sheet's version decides for every sheet.
    rootVersion_ = kicadSchVersion(root);
    fs::path key;
    // Without a root file the key stays empty, which later keeps addInstance from opening any
    // sub-sheet.
    if (!rootFile_.empty()) key = normalPath(rootFile_);
    // KiCad 6 kept the references of every instance in one list of the
    // root sheet, by the sheet path without the root's own uuid.
    if (const SexpNode* list = findSexpChild(root, "symbol_instances"))
      for (const SexpNode* path : findSexpChildren(*list, "path"))
        if (path->children().size() >= 2) legacyInstances_.emplace(std::string(path->children()[1].text()), path);
    // The returned index is not needed here: failure is read from error. The legacy path starts
    // empty because the KiCad 6 list leaves out the root's uuid.
    addInstance(root, key, rootPath, "", "/", 0, error);
    return error.empty();
  }

 private:
  // Gives different spellings of one file the same path, so that the parse cache and the check for
  // a sheet opening itself can compare paths directly. A step that fails falls back to a plainer
  // form of the path.
  static fs::path normalPath(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    fs::path canon = fs::weakly_canonical(abs, ec);
    return ec ? abs.lexically_normal() : canon;
  }

  // The parsed sheet file, read once however often it is opened.
  const SexpNode* sheetFile(const fs::path& file, std::string& error) {
    auto it = files_.find(file);
    if (it != files_.end()) return it->second.get();
    std::string text;
    if (!readKicadTextFile(file, text, error)) return nullptr;
    auto root = std::make_unique<SexpTree>();
    std::string parseError;
    if (!parseSexp(std::move(text), *root, parseError)) {
      error = "KiCad sheet file cannot be read: " + platform::utf8FromPath(file) + ": " + parseError;
      return nullptr;
    }
    if (sexpHead(*root) != "kicad_sch") {
      error = "KiCad sheet file is not a schematic: " + platform::utf8FromPath(file);
      return nullptr;
    }
    // The map owns each tree through a pointer, so the returned node stays valid while deeper
    // sheets add more files. Files that failed to read are not stored.
    return files_.emplace(file, std::move(root)).first->second.get();
  }

  // For "b.kicad_sch" opened from "p/sub/a.kicad_sch" with the root sheet in "p", this tries
  // "p/sub/b.kicad_sch", then "p/b.kicad_sch".
  fs::path locate(const fs::path& parentFile, const std::string& name) const {
    const fs::path rel = fs::u8path(name);
    if (rel.is_absolute()) return rel;
    std::error_code ec;
    fs::path beside = parentFile.parent_path() / rel;
    if (fs::exists(beside, ec)) return beside;
    fs::path besideRoot = rootFile_.parent_path() / rel;
    if (fs::exists(besideRoot, ec)) return besideRoot;
    // With neither present, the path beside the parent is returned; the caller's own existence
    // check then treats the sheet as missing.
    return beside;
  }

  // Collects what readKicadSch is not asked for here. Sheet symbols go to a separate list, because
  // their pins can't be stored until the sub-sheet has an index.
  static void readItems(const SexpNode& root, SchSheetInstance& inst, std::vector<SheetSymbol>& sheets,
                        SchBusAliases& aliases) {
    for (const SexpNode& el : root.children()) {
      if (!el.isList() || el.children().empty()) continue;
      const std::string_view head = el.children()[0].text();
      if (el.children()[0].isList()) continue;
      if (head == "bus") {
        const SexpNode* pts = findSexpChild(el, "pts");
        if (pts == nullptr) continue;
        auto xy = findSexpChildren(*pts, "xy");
        // Each pair of neighbouring points makes one segment, so three points give two; a single
        // point gives none.
        for (std::size_t k = 1; k < xy.size(); ++k)
          inst.buses.push_back({num(*xy[k - 1], 1), num(*xy[k - 1], 2), num(*xy[k], 1), num(*xy[k], 2)});
      } else if (head == "junction") {
        double x = 0, y = 0;
        if (atOf(el, x, y)) inst.junctions.emplace_back(x, y);
      } else if (head == "label" || head == "global_label" || head == "hierarchical_label") {
        if (el.children().size() < 2) continue;
        SchNetLabel label;
        label.name = atomText(el, 1);
        label.kind = head == "label"          ? SchNetLabelKind::Local
                     : head == "global_label" ? SchNetLabelKind::Global
                                              : SchNetLabelKind::Hierarchical;
        if (!atOf(el, label.x, label.y)) continue;
        inst.labels.push_back(std::move(label));
      } else if (head == "sheet") {
        SheetSymbol sheet;
        if (const SexpNode* u = findSexpChild(el, "uuid"); u && u->children().size() >= 2) sheet.uuid = atomText(*u, 1);
        sheet.name = propertyOf(el, "Sheetname", "Sheet name");
        sheet.file = propertyOf(el, "Sheetfile", "Sheet file");
        for (const SexpNode* p : findSexpChildren(el, "pin")) {
          if (p->children().size() < 2) continue;
          SchSheetPin pin;
          pin.name = atomText(*p, 1);
          if (!atOf(*p, pin.x, pin.y)) continue;
          sheet.pins.push_back(std::move(pin));
        }
        // A sheet without a file name is kept too, so that its pins still reach the instance,
        // unjoined.
        sheets.push_back(std::move(sheet));
      } else if (head == "bus_alias") {
        if (el.children().size() < 2) continue;
        std::vector<std::string> members;
        if (const SexpNode* m = findSexpChild(el, "members"))
          for (std::size_t k = 1; k < m->children().size(); ++k) members.push_back(atomText(*m, k));
        // The aliases of all sheets share one map and emplace does not overwrite, so the first
        // definition met of a name stays.
        aliases.emplace(atomText(el, 1), std::move(members));
      }
    }
  }

  // The reference, value and footprint of a symbol without instance data of
  // its own, from the root's list of the KiCad 6 layout.
  void applyLegacyInstances(const SexpNode& root, const std::string& legacyPath, std::vector<SchComponent>& comps) {
    if (legacyInstances_.empty()) return;
    for (SchComponent& comp : comps) {
      // comp.node is used as an index into the root's children, so root must be the same tree the
      // components were read from.
      if (comp.node < 0 || static_cast<std::size_t>(comp.node) >= root.children().size()) continue;
      const SexpNode& el = root.children()[static_cast<std::size_t>(comp.node)];
      // A symbol with its own instance data keeps what was read from it.
      if (findSexpChild(el, "instances") != nullptr) continue;
      const SexpNode* uuid = findSexpChild(el, "uuid");
      if (uuid == nullptr || uuid->children().size() < 2) continue;
      // A symbol on the root sheet is looked up as "/<symbol uuid>", one in a sub-sheet as
      // "/<sheet uuid>/<symbol uuid>".
      auto it = legacyInstances_.find(legacyPath + "/" + std::string(uuid->children()[1].text()));
      if (it == legacyInstances_.end()) continue;
      if (const SexpNode* r = findSexpChild(*it->second, "reference"); r && r->children().size() >= 2)
        comp.reference = atomText(*r, 1);
      if (const SexpNode* v = findSexpChild(*it->second, "value"); v && v->children().size() >= 2) {
        // KiCad takes the value from this list first, then gives a power
        // symbol whose hidden power pin names its net (the reading set its
        // Value so) that pin's name again.
        bool pinNamed = false;
        for (const SchPin& pin : comp.pins)
          pinNamed = pinNamed || (pin.type == "power_in" && pin.net == comp.value && pin.name == comp.value);
        if (!pinNamed) comp.value = atomText(*v, 1);
      }
      if (const SexpNode* f = findSexpChild(*it->second, "footprint"); f && f->children().size() >= 2)
        comp.footprint = atomText(*f, 1);
    }
  }

  // Reads one sheet instance and the instances below it; returns its index.
  std::size_t addInstance(const SexpNode& root, const fs::path& file, const std::string& instancePath,
                          const std::string& legacyPath, const std::string& namePath, std::size_t depth,
                          std::string& error) {
    // Tested before anything is added, so the list never grows past the limit through this method.
    if (project_.instances.size() >= kMaxSheetInstances) {
      error = "KiCad schematic opens more than " + std::to_string(kMaxSheetInstances) + " sheet instances";
      return SchSheetPin::kNoSheetInstance;
    }
    throwIfCallCancelled();
    // Counted per instance, not per file: a sheet of 100 records opened three times adds 300.
    items_ += root.children().size();
    if (items_ > kMaxHierarchyItems) {
      error = "KiCad schematic hierarchy too large: its sheet instances hold more than " +
              std::to_string(kMaxHierarchyItems) + " items in all";
      return SchSheetPin::kNoSheetInstance;
    }
    std::size_t symbols = 0;
    std::size_t wires = 0;
    for (const SexpNode& el : root.children()) {
      if (!el.isList()) continue;
      const std::string_view head = sexpHead(el);
      if (head == "symbol") ++symbols;
      else if (head == "wire") ++wires;
    }
    // The estimate accumulates over the project. A sheet of 110 records with 10 symbols adds 10 *
    // 8192 + 100 * 1280 = 209920 bytes.
    memoryEstimate_ += symbols * kHierarchyBytesPerSymbol + (root.children().size() - symbols) * kHierarchyBytesPerItem;
    if (!fitsCallMemory(
            "KiCad schematic hierarchy of " + std::to_string(project_.instances.size() + 1) + " sheet instances",
            memoryEstimate_, error) ||
        !takeHeavyTurnIfLarge(
            "KiCad schematic hierarchy of " + std::to_string(project_.instances.size() + 1) + " sheet instances",
            memoryEstimate_, error)) {
      return SchSheetPin::kNoSheetInstance;
    }
    // Kept as an index because the recursion below appends to the same vector, which may move its
    // elements and leave a reference dangling.
    const std::size_t index = project_.instances.size();
    project_.instances.emplace_back();
    // Grows in step with instances, so labels[i] belongs to instances[i].
    project_.labels.emplace_back();
    {
      SchSheetInstance& inst = project_.instances.back();
      inst.namePath = namePath;
      inst.depth = depth;
      // Exactly the room the records take: a sheet opened many times holds
      // them once per instance.
      inst.components.reserve(symbols);
      inst.wires.reserve(wires);
      readKicadSch(root, instancePath, inst.components, inst.wires, project_.labels.back(), rootVersion_);
      applyLegacyInstances(root, legacyPath, inst.components);
    }
    std::vector<SheetSymbol> sheets;
    readItems(root, project_.instances[index], sheets, project_.busAliases);

    // From here on every return must pop this entry, or a later sibling opening the same file
    // would be taken for a loop.
    stack_.push_back(file);
    for (SheetSymbol& sheet : sheets) {
      std::size_t child = SchSheetPin::kNoSheetInstance;
      if (!file.empty() && !sheet.file.empty()) {
        const fs::path childFile = normalPath(locate(file, sheet.file));
        // Only files open above this point count, this one included. The same file opened from two
        // separate branches is allowed and gives two instances.
        for (const fs::path& open : stack_) {
          if (open == childFile) {
            error = "KiCad sheet '" + sheet.file + "' opens itself (through " +
                    platform::utf8FromPath(file.filename()) + ")";
            stack_.pop_back();
            return SchSheetPin::kNoSheetInstance;
          }
        }
        std::error_code ec;
        // A missing file is no error: child stays kNoSheetInstance and the pins remain unjoined.
        if (fs::exists(childFile, ec)) {
          const SexpNode* childRoot = sheetFile(childFile, error);
          if (childRoot == nullptr) {
            stack_.pop_back();
            return SchSheetPin::kNoSheetInstance;
          }
          // All three paths grow by one level: "/" with a sheet named "amp1" becomes "/amp1/",
          // while the other two take the sheet's uuid.
          child = addInstance(*childRoot, childFile, instancePath + "/" + sheet.uuid, legacyPath + "/" + sheet.uuid,
                              namePath + sheet.name + "/", depth + 1, error);
          if (child == SchSheetPin::kNoSheetInstance) {
            stack_.pop_back();
            return child;
          }
        }
      }
      // Every pin of one sheet symbol gets the same child. The instance is looked up again by
      // index, since the recursion may have moved it.
      for (SchSheetPin& pin : sheet.pins) {
        pin.childInstance = child;
        project_.instances[index].sheetPins.push_back(std::move(pin));
      }
    }
    stack_.pop_back();
    return index;
  }

  SchematicProject& project_;
  fs::path rootFile_;
  std::map<fs::path, std::unique_ptr<SexpTree>> files_;
  // Files from the root sheet down to the one being read, in opening order.
  std::vector<fs::path> stack_;
  std::map<std::string, const SexpNode*> legacyInstances_;
  long rootVersion_ = 0;
  std::size_t items_ = 0;             // top-level records of every instance read so far
  std::uint64_t memoryEstimate_ = 0;  // what the instances read so far and their answer hold
};

}  // namespace

// A root that is not a "kicad_sch" list returns true and adds nothing. After a failure, the
// instances read up to then remain in project.
bool loadSchematicProject(const SexpNode& root, const fs::path& rootFile, SchematicProject& project,
                          std::string& error) {
  error.clear();
  if (!root.isList() || sexpHead(root) != "kicad_sch") return true;
  HierarchyLoader loader(project, rootFile);
  return loader.load(root, error) && error.empty();
}

// Scans once per property spelling, so all "Sheetfile" names come before the "Sheet file" ones
// whatever their order in the text. Repeated names are kept, and only this exact spacing matches.
std::vector<std::string> sheetFileNamesIn(const std::string& text) {
  std::vector<std::string> out;
  for (std::string_view key :
       {std::string_view("(property \"Sheetfile\" \""), std::string_view("(property \"Sheet file\" \"")}) {
    std::size_t pos = 0;
    while ((pos = text.find(key, pos)) != std::string::npos) {
      pos += key.size();
      std::string name;
      while (pos < text.size() && text[pos] != '"') {
        // Steps over the backslash so that an escaped quote joins the name instead of ending it:
        // a\"b gives a"b.
        if (text[pos] == '\\' && pos + 1 < text.size()) ++pos;
        name.push_back(text[pos]);
        ++pos;
      }
      out.push_back(std::move(name));
    }
  }
  return out;
}

}  // namespace tesvo
