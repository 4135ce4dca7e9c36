#include "bridge/kicad/library_search.h"
#include "platform/fs.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <new>
#include <system_error>
#include <thread>

#include "kicad/kicad_file.h"
#include "kicad/kicad_library.h"
#include "kicad/kicad_models.h"
#include "kicad/sexp.h"
#include "common/call_control.h"
#include "common/json_util.h"
#include "platform/safe_write.h"

namespace tesvo {

namespace {

namespace fs = std::filesystem;

struct BuiltinPin {
  const char* number;
  const char* name;
  const char* type;
  double x;
  double y;
};

struct BuiltinSymbol {
  const char* libId;
  const char* name;
  const char* description;
  std::vector<BuiltinPin> pins;
};

struct BuiltinFootprint {
  const char* libId;
  const char* name;
  const char* description;
};

const std::vector<BuiltinSymbol>& builtinSymbols() {
  // clang-format off
  static const std::vector<BuiltinSymbol> kSymbols = {
      {"Device:R", "R", "Resistor (50-mil grid standard)",
       {{"1", "~", "passive", -2.54, 0}, {"2", "~", "passive", 2.54, 0}}},
      {"Device:C", "C", "Unpolarized capacitor", {{"1", "~", "passive", -2.54, 0}, {"2", "~", "passive", 2.54, 0}}},
      {"Device:LED", "LED", "Light emitting diode",
       {{"1", "K", "passive", -2.54, 0}, {"2", "A", "passive", 2.54, 0}}},
      {"Regulator_Linear:AMS1117-3.3", "AMS1117-3.3", "1A Low Dropout regulator 3.3V SOT-223",
       {{"1", "GND", "power_in", -2.54, 2.54}, {"2", "VO", "power_out", 2.54, 0}, {"3", "VI", "power_in", -2.54, -2.54}}},
      {"MCU_Espressif:ESP32-S3-WROOM-1", "ESP32-S3-WROOM-1", "ESP32-S3 Wi-Fi/BLE MCU Module",
       {{"1", "GND", "power_in", -5.08, 2.54},
        {"2", "3V3", "power_in", -5.08, -2.54},
        {"3", "EN", "input", -5.08, 0},
        {"4", "IO4", "bidirectional", 5.08, -2.54},
        {"5", "IO5", "bidirectional", 5.08, 0}}},
      {"Connector_Generic:Conn_01x04", "Conn_01x04", "Generic 1x04 header connector",
       {{"1", "Pin_1", "passive", -2.54, -3.81},
        {"2", "Pin_2", "passive", -2.54, -1.27},
        {"3", "Pin_3", "passive", -2.54, 1.27},
        {"4", "Pin_4", "passive", -2.54, 3.81}}},
  };
  // clang-format on
  return kSymbols;
}

const std::vector<BuiltinFootprint>& builtinFootprints() {
  static const std::vector<BuiltinFootprint> kFootprints = {
      {"Resistor_SMD:R_0603_1608Metric", "R_0603_1608Metric", "SMD Resistor 0603 (1608 Metric)"},
      {"Capacitor_SMD:C_0603_1608Metric", "C_0603_1608Metric", "SMD Capacitor 0603 (1608 Metric)"},
      {"Package_TO_SOT_SMD:SOT-223-3_TabPin2", "SOT-223-3_TabPin2", "SOT-223 3-pin with tab on pin 2"},
      {"Package_SO:SOIC-8_3.9x4.9mm_P1.27mm", "SOIC-8_3.9x4.9mm_P1.27mm", "SOIC-8 3.9x4.9mm pitch 1.27mm"},
      {"Connector_PinHeader_2.54mm:PinHeader_1x04_P2.54mm_Vertical", "PinHeader_1x04_P2.54mm_Vertical",
       "1x04 2.54mm pitch vertical header"},
  };
  return kFootprints;
}

std::string lowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool passes(const std::string& query, const char* libId, const char* description) {
  return query.empty() || matchesQuery(query, libId) || matchesQuery(query, description);
}

// Runs task(i) for every i below count on a few threads. Each task writes
// only its own slot.
template <typename Task>
void forEachParallel(std::size_t count, Task task) {
  unsigned hw = std::thread::hardware_concurrency();
  std::size_t threads = std::min<std::size_t>({count, hw == 0 ? 1 : hw, 8});
  if (threads <= 1) {
    for (std::size_t i = 0; i < count && !callCancelled(); ++i) task(i);
    throwIfCallCancelled();
    return;
  }
  std::atomic<std::size_t> next{0};
  CallControl* const call = currentCall();  // the workers stop with the call
  auto worker = [&] {
    const CallScope scope(call);
    for (std::size_t i = next.fetch_add(1); i < count && !callCancelled(); i = next.fetch_add(1)) task(i);
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  try {
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
  } catch (const std::system_error&) {
    // Fewer threads than hoped: the ones running and this one share the work.
  }
  worker();
  for (std::thread& t : pool) t.join();
  throwIfCallCancelled();
}

// How many entries of a library file matched a query, kept per file state
// (path, size and modification time to the nanosecond) so that repeated
// searches of the same libraries (KiCad's installed ones are 400 MB in
// 15,000 files, read whole by each search) count each file once. A file
// that changes has another size or time and is read again. Bounded: the
// whole table is dropped when it holds kMaxEntries, each of at most
// kMaxQueryBytes of query (under 50 MB in all).
class MatchCountCache {
 public:
  struct Key {
    LibraryFileReader reader;
    std::string path;
    std::uintmax_t size;
    std::int64_t modified;
    std::string query;
    bool operator<(const Key& o) const {
      return std::tie(reader, path, size, modified, query) < std::tie(o.reader, o.path, o.size, o.modified, o.query);
    }
  };

  // The key of a file as it is now; false when it cannot be examined, or
  // for a query longer than kMaxQueryBytes (each file's entry holds the
  // query: a long one is read again rather than kept once per file).
  static bool keyOf(LibraryFileReader reader, const fs::path& file, const std::string& query, Key& key) {
    if (query.size() > kMaxQueryBytes) return false;
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec) return false;
    const fs::file_time_type modified = fs::last_write_time(file, ec);
    if (ec) return false;
    key = Key{reader, platform::utf8FromPath(file), size,
              std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count(), query};
    return true;
  }

  bool find(const Key& key, std::size_t& count) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = counts_.find(key);
    if (it == counts_.end()) return false;
    count = it->second;
    return true;
  }

  void store(Key key, std::size_t count) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (counts_.size() >= kMaxEntries) counts_.clear();
    counts_[std::move(key)] = count;
  }

 private:
  static constexpr std::size_t kMaxEntries = 65536;
  static constexpr std::size_t kMaxQueryBytes = 256;
  std::mutex mutex_;
  std::map<Key, std::size_t> counts_;
};

MatchCountCache& matchCounts() {
  static MatchCountCache cache;
  return cache;
}

// Whether a library file holds a built-in symbol's exact lib_id (1 or 0),
// kept the same way: each search asks it of the same files.
MatchCountCache& heldSymbols() {
  static MatchCountCache cache;
  return cache;
}

}  // namespace

std::size_t readLibraryFiles(const std::vector<fs::path>& files, LibraryFileReader reader, const std::string& query,
                             std::size_t limit, json& entries) {
  // First every file is only counted, on several threads; then the entries
  // are built from the first files with matches until the limit is reached.
  std::vector<std::size_t> counts(files.size(), 0);
  std::atomic<bool> outOfMemory{false};
  forEachParallel(files.size(), [&](std::size_t i) {
    try {
      // The file's state is taken before it is read: a change during the
      // read leaves a key that no longer matches the file.
      MatchCountCache::Key key;
      const bool keyed = MatchCountCache::keyOf(reader, files[i], query, key);
      if (keyed && matchCounts().find(key, counts[i])) return;
      json unused = json::array();
      LibrarySearchTarget target{query, unused, 0, false};
      reader(target, files[i]);
      counts[i] = target.matched;
      // A read cut short by the call's end counted only part of the file.
      if (keyed && !callCancelled()) matchCounts().store(std::move(key), counts[i]);
    } catch (const std::bad_alloc&) {
      outOfMemory.store(true);  // the whole call fails, on the calling thread
    } catch (const std::exception&) {
      counts[i] = 0;  // a file that cannot be read contributes nothing
    }
  });
  if (outOfMemory.load()) throw std::bad_alloc();
  std::size_t total = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    throwIfCallCancelled();
    total += counts[i];
    if (counts[i] == 0 || entries.size() >= limit) continue;
    json fileEntries = json::array();
    LibrarySearchTarget target{query, fileEntries, 0, true};
    try {
      reader(target, files[i]);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
      continue;
    }
    for (json& entry : fileEntries) {
      if (entries.size() >= limit) break;
      entries.push_back(std::move(entry));
    }
  }
  return total;
}

namespace {

fs::file_type typeOf(const fs::path& path) {
  std::error_code ec;
  return fs::status(path, ec).type();
}

}  // namespace

namespace {

// Depth-first walk in name order: a folder's files and subfolders are taken
// as their names sort, each subfolder walked where it comes.
void walkLibraryFolder(const fs::path& dir, const std::string& extension, std::vector<fs::path>& out) {
  const fs::path wantedExtension(extension);
  throwIfCallCancelled();
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  std::vector<fs::directory_entry> entries;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  for (const fs::directory_entry& e : entries) {
    std::error_code sec;
    const fs::file_status own = e.symlink_status(sec);
    if (sec) continue;
    if (fs::is_directory(own)) {
      walkLibraryFolder(e.path(), extension, out);
      continue;
    }
    if (e.path().extension().native() != wantedExtension.native()) continue;
    const fs::file_status target = fs::is_symlink(own) ? e.status(sec) : own;
    if (!sec && fs::is_regular_file(target)) out.push_back(e.path());
  }
}

}  // namespace

std::vector<fs::path> collectLibraryFiles(const fs::path& root, const std::string& extension) {
  std::vector<fs::path> out;
  walkLibraryFolder(root, extension, out);
  return out;
}

namespace {

// The files found in folder that really lie in it, and those leading out of
// it (through a link) only where this thread's read rule allows them. The
// walk follows no folder link, so only a file that is a link can lead out.
// The files are read on other threads, so they are judged here.
std::vector<fs::path> keepInsideOrAllowed(std::vector<fs::path> files, const fs::path& folder) {
  const std::string inside = platform::resolvePathLeniently(platform::utf8FromPath(folder));
  files.erase(std::remove_if(files.begin(), files.end(),
                             [&inside](const fs::path& f) {
                               std::error_code ec;
                               if (!fs::is_symlink(f, ec)) return false;
                               const std::string real = platform::resolvePathLeniently(platform::utf8FromPath(f));
                               if (real.size() > inside.size() && real.compare(0, inside.size(), inside) == 0 &&
                                   (inside.back() == '/' || real[inside.size()] == '/'))
                                 return false;
                               std::string error;
                               return !kicadReadAllowed(f, error);
                             }),
              files.end());
  return files;
}

}  // namespace

json searchLibrary(const json& arguments) { return searchLibrary(arguments, LibraryPlaces{}); }

namespace {

// The library files of one place (a file or a folder tree).
void addPlaceFiles(const std::string& place, const char* extension, bool fileOfAnyExtension,
                   std::vector<fs::path>& files, std::set<std::string>& seen) {
  if (place.empty()) return;
  const fs::path p = platform::pathFromUtf8(place);
  if (!seen.insert(platform::resolvePathLeniently(place)).second) return;
  const fs::file_type t = typeOf(p);
  if (t == fs::file_type::regular) {
    if (fileOfAnyExtension || p.extension() == extension) files.push_back(p);
  } else if (t == fs::file_type::directory) {
    for (fs::path& f : keepInsideOrAllowed(collectLibraryFiles(p, extension), p)) files.push_back(std::move(f));
  }
}

std::pair<std::string, std::string> splitLibId(const std::string& libId) {
  const std::size_t colon = libId.find(':');
  return {libId.substr(0, colon), colon == std::string::npos ? std::string() : libId.substr(colon + 1)};
}

// Whether the library files hold the symbol libId (library file named by
// its nickname).
bool librariesHoldSymbol(const std::vector<fs::path>& files, const std::string& libId) {
  const auto [library, name] = splitLibId(libId);
  for (const fs::path& f : files) {
    throwIfCallCancelled();
    if (platform::utf8FromPath(f.stem()) != library) continue;
    MatchCountCache::Key key;
    const bool keyed = MatchCountCache::keyOf(&readSymbolLibrary, f, libId, key);
    std::size_t held = 0;
    if (keyed && heldSymbols().find(key, held)) {
      if (held != 0) return true;
      continue;
    }
    json entries = json::array();
    LibrarySearchTarget target{lowerAscii(libId), entries, 0, true};
    try {
      readSymbolLibrary(target, f);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
      continue;
    }
    for (const json& entry : entries)
      if (stringOr(entry, "lib_id", "") == libId) held = 1;
    if (keyed && !callCancelled()) heldSymbols().store(std::move(key), held);
    if (held != 0) return true;
  }
  return false;
}

// Whether the footprint files hold libId (<nickname>.pretty/<name>.kicad_mod).
bool librariesHoldFootprint(const std::vector<fs::path>& files, const std::string& libId) {
  const auto [library, name] = splitLibId(libId);
  for (const fs::path& f : files) {
    if (platform::utf8FromPath(f.stem()) == name && platform::utf8FromPath(f.parent_path().stem()) == library)
      return true;
  }
  return false;
}

}  // namespace

bool isBuiltinSymbol(const std::string& libId) {
  for (const BuiltinSymbol& b : builtinSymbols())
    if (libId == b.libId) return true;
  return false;
}

bool isBuiltinFootprint(const std::string& libId) {
  for (const BuiltinFootprint& b : builtinFootprints())
    if (libId == b.libId) return true;
  return false;
}

bool findLibraryFootprint(const std::vector<std::string>& places, const std::string& libId, std::string& text) {
  const auto [library, name] = splitLibId(libId);
  if (library.empty() || name.empty() || libId.find(':') == std::string::npos) return false;
  // The names come from a file: neither may lead out of the library folder.
  for (const std::string* part : {&library, &name})
    if (*part == "." || *part == ".." || part->find_first_of("/\\") != std::string::npos) return false;
  const fs::path file = platform::pathFromUtf8(name + ".kicad_mod");
  const fs::path folder = platform::pathFromUtf8(library + ".pretty");
  // Library folders are read as the search reads them.
  const ScopedKicadReadGuard libraries{platform::WriteGuard()};
  for (const std::string& place : places) {
    if (place.empty()) continue;
    const fs::path p = platform::pathFromUtf8(place);
    for (const fs::path& candidate : {p / file, p / folder / file}) {
      if (candidate.parent_path().filename() != folder || typeOf(candidate) != fs::file_type::regular) continue;
      std::string error;
      if (readKicadTextFile(candidate, text, error)) return true;
    }
  }
  return false;
}

bool findLibrarySymbolPins(const std::vector<std::string>& places, const std::string& libId, std::vector<SchPin>& pins,
                           std::string* definition) {
  const auto [library, name] = splitLibId(libId);
  if (library.empty() || name.empty() || libId.find(':') == std::string::npos) return false;
  if (library == "." || library == ".." || library.find_first_of("/\\") != std::string::npos) return false;
  const fs::path file = platform::pathFromUtf8(library + ".kicad_sym");
  const ScopedKicadReadGuard libraries{platform::WriteGuard()};
  for (const std::string& place : places) {
    if (place.empty()) continue;
    const fs::path p = platform::pathFromUtf8(place);
    for (const fs::path& candidate : {p, p / file}) {
      if (candidate.filename() != file || typeOf(candidate) != fs::file_type::regular) continue;
      json entries = json::array();
      LibrarySearchTarget target{lowerAscii(libId), entries, 0, true};
      readSymbolLibrary(target, candidate);
      for (const json& entry : entries) {
        if (stringOr(entry, "lib_id", "") != libId) continue;
        std::set<std::string> numbers;
        pins.clear();
        if (const json* list = findMember(entry, "pins"); list != nullptr && list->is_array())
          for (const json& item : *list) {
            SchPin pin;
            pin.number = stringOr(item, "number", "");
            if (!numbers.insert(pin.number).second) continue;
            pin.name = stringOr(item, "name", pin.number);
            pin.type = stringOr(item, "type", "passive");
            pin.x = item.value("x", 0.0);
            pin.y = item.value("y", 0.0);
            pins.push_back(std::move(pin));
          }
        if (definition != nullptr) {
          definition->clear();
          std::string text;
          std::string error;
          SexpTree tree;
          if (readKicadTextFile(candidate, text, error) && parseSexp(std::move(text), tree, error) &&
              !librarySymbolDefinition(tree, name, libId, *definition))
            definition->clear();
        }
        return true;
      }
    }
  }
  return false;
}

LibraryPlaces installedKiCadLibraries(const std::string& kicadCli) {
  LibraryPlaces places;
  if (kicadCli.empty()) return places;
  const fs::path prefix = platform::pathFromUtf8(platform::resolvePathLeniently(kicadCli)).parent_path().parent_path();
  const fs::path share = prefix / "share" / "kicad";
  if (typeOf(share / "symbols") == fs::file_type::directory)
    places.symbols.push_back(platform::utf8FromPath(share / "symbols"));
  if (typeOf(share / "footprints") == fs::file_type::directory)
    places.footprints.push_back(platform::utf8FromPath(share / "footprints"));
  return places;
}

namespace {

// A lib table's uri with ${NAME} expanded (KIPRJMOD: the project's folder;
// any other name from the environment). False for a name that is not set.
bool expandTableUri(std::string_view text, const fs::path& projectDir, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '$' && i + 1 < text.size() && (text[i + 1] == '{' || text[i + 1] == '(')) {
      const char close = text[i + 1] == '{' ? '}' : ')';
      const std::size_t end = text.find(close, i + 2);
      if (end == std::string_view::npos) return false;
      const std::string name(text.substr(i + 2, end - i - 2));
      if (name == "KIPRJMOD") {
        out += platform::utf8FromPath(projectDir);
      } else if (const char* value = std::getenv(name.c_str()); value != nullptr && *value != '\0') {
        out += value;
      } else {
        return false;
      }
      i = end + 1;
      continue;
    }
    out.push_back(text[i++]);
  }
  return true;
}

void tablePlaces(const fs::path& table, const fs::path& projectDir, std::vector<std::string>& out) {
  std::string text, error;
  if (typeOf(table) != fs::file_type::regular || !readKicadTextFile(table, text, error)) return;
  SexpTree tree;
  if (!parseSexp(std::move(text), tree, error)) return;
  for (const SexpNode* lib : findSexpChildren(tree, "lib")) {
    const SexpNode* uri = findSexpChild(*lib, "uri");
    if (uri == nullptr || uri->children().size() < 2 || uri->children()[1].isList()) continue;
    std::string place;
    if (!expandTableUri(uri->children()[1].text(), projectDir, place)) continue;
    fs::path p = platform::pathFromUtf8(place);
    if (p.is_relative()) p = projectDir / p;
    out.push_back(platform::utf8FromPath(p));
  }
}

}  // namespace

LibraryPlaces projectLibraryPlaces(const std::string& projectPath) {
  LibraryPlaces places;
  if (projectPath.empty()) return places;
  fs::path dir = platform::pathFromUtf8(projectPath);
  if (typeOf(dir) != fs::file_type::directory) dir = dir.parent_path();
  tablePlaces(dir / "sym-lib-table", dir, places.symbols);
  tablePlaces(dir / "fp-lib-table", dir, places.footprints);
  return places;
}

json searchLibrary(const json& arguments, const LibraryPlaces& more) {
  // Library files are read on worker threads, each large one in a slot taken
  // for its read; this thread, which waits for them, holds none meanwhile.
  const KicadPerReadSlots perReadSlots;
  static const json kEmpty = json::object();
  const json& args = arguments.is_object() ? arguments : kEmpty;
  const std::string query = lowerAscii(stringOr(args, "query", ""));
  const std::string libraryPath = stringOr(args, "library_path", "");
  const std::string symbolPlace = stringOr(args, "symbol_lib_dir", libraryPath);
  const std::string footprintPlace = stringOr(args, "footprint_lib_dir", "");
  std::size_t limit = kLibrarySearchDefaultLimit;
  if (auto given = getInt64(args, "limit"); given && *given >= 0) limit = static_cast<std::size_t>(*given);

  std::vector<fs::path> symbolFiles;
  if (!symbolPlace.empty()) {
    const fs::path s(symbolPlace);
    fs::file_type t = typeOf(s);
    if (t == fs::file_type::regular) symbolFiles.push_back(s);
    else if (t == fs::file_type::directory) symbolFiles = keepInsideOrAllowed(collectLibraryFiles(s, ".kicad_sym"), s);
  }
  std::vector<fs::path> footprintFiles;
  std::vector<std::string> footprintPlaces;
  if (!footprintPlace.empty()) footprintPlaces.push_back(footprintPlace);
  if (!symbolPlace.empty() && symbolPlace != footprintPlace) footprintPlaces.push_back(symbolPlace);
  for (const std::string& place : footprintPlaces) {
    const fs::path p(place);
    fs::file_type t = typeOf(p);
    if (t == fs::file_type::regular) {
      if (p.extension() == ".kicad_mod") footprintFiles.push_back(p);
    } else if (t == fs::file_type::directory) {
      for (fs::path& f : keepInsideOrAllowed(collectLibraryFiles(p, ".kicad_mod"), p))
        footprintFiles.push_back(std::move(f));
    }
  }
  // The further places, each searched once.
  std::set<std::string> seenSymbolPlaces, seenFootprintPlaces;
  if (!symbolPlace.empty()) seenSymbolPlaces.insert(platform::resolvePathLeniently(symbolPlace));
  for (const std::string& place : footprintPlaces) seenFootprintPlaces.insert(platform::resolvePathLeniently(place));
  for (const std::string& place : more.symbols)
    addPlaceFiles(place, ".kicad_sym", false, symbolFiles, seenSymbolPlaces);
  for (const std::string& place : more.footprints)
    addPlaceFiles(place, ".kicad_mod", false, footprintFiles, seenFootprintPlaces);

  json symbols = json::array();
  json footprints = json::array();
  // The files were judged above, where they were found; the readers (some on
  // other threads) take them as they are.
  const ScopedKicadReadGuard judged{platform::WriteGuard()};
  std::size_t symbolsTotal = readLibraryFiles(symbolFiles, &readSymbolLibrary, query, limit, symbols);
  std::size_t footprintsTotal = readLibraryFiles(footprintFiles, &readFootprintFile, query, limit, footprints);

  for (const BuiltinSymbol& b : builtinSymbols()) {
    if (!passes(query, b.libId, b.description)) continue;
    if (librariesHoldSymbol(symbolFiles, b.libId)) continue;
    ++symbolsTotal;
    if (symbols.size() >= limit) continue;
    json pins = json::array();
    for (const BuiltinPin& p : b.pins) pins.push_back(libraryPinJson(p.number, p.name, p.type, p.x, p.y, 0.0));
    symbols.push_back(libraryEntryJson(b.libId, b.name, b.description, "pins", std::move(pins)));
  }
  for (const BuiltinFootprint& b : builtinFootprints()) {
    if (!passes(query, b.libId, b.description)) continue;
    if (librariesHoldFootprint(footprintFiles, b.libId)) continue;
    ++footprintsTotal;
    if (footprints.size() >= limit) continue;
    json pads = json::array();
    for (const KiCadPad& p : builtinFootprintPads(b.libId, "F.Cu"))
      pads.push_back(libraryPadJson(p.number, p.type, p.shape, p.x, p.y, p.size_x, p.size_y));
    footprints.push_back(libraryEntryJson(b.libId, b.name, b.description, "pads", std::move(pads)));
  }

  json out = json::object();
  out["ok"] = true;
  out["query"] = query;
  out["symbols_count"] = symbols.size();
  out["footprints_count"] = footprints.size();
  out["symbols_total"] = symbolsTotal;
  out["footprints_total"] = footprintsTotal;
  out["truncated"] = symbols.size() < symbolsTotal || footprints.size() < footprintsTotal;
  out["symbols"] = std::move(symbols);
  out["footprints"] = std::move(footprints);
  return out;
}

}  // namespace tesvo
