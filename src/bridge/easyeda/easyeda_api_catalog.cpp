/*
 * Answers API look-ups from a table compiled into the program, so a request needs no running
 * editor. The raw table is turned, on first use, into a second list that pairs lower-cased search
 * texts with a finished JSON object per row. A request picks one of two modes, folds its query the
 * same way, scans that list in table order and copies the objects of the rows that hit. Both lists
 * are built once and only read afterwards, so a new table row reaches the answers without other
 * changes.
 */
#include "bridge/easyeda/easyeda_api_catalog.h"

#include <optional>
#include <string_view>

#include "common/text.h"

namespace tesvo {

namespace {

// Sent with each match as "unit_note". The "notes" text built in preparedRows() spells out the
// same conversion on its own, so a change of wording here has to be made there too.
constexpr const char* kUnitNote = "1 mil = 0.0254 mm (EasyEDA Pro native canvas unit is mil)";

// One row ready for look-ups: its three searched texts folded to lower case
// and its match object built, both once for the whole run.
struct PreparedRow {
  // These three texts serve comparison only. They have lost their original case, so answers take
  // their texts from the match object instead.
  std::string path;
  std::string signature;
  std::string description;
  // Holds the catalog texts in their original case, complete with parameters, so a hit costs one
  // copy and no rebuilding.
  json match;
};

// Turns an entry's parameters into a JSON array in declaration order, which is also the positional
// order of the arguments in a call.
json parameterArray(const ApiCatalogEntry& entry) {
  // Starting from an explicit array keeps "parameters" an array for functions without any:
  // getCurrentDocumentInfo yields [] and not null.
  json params = json::array();
  for (const ApiParameter& p : entry.parameters) {
    params.push_back(json{{"name", p.name}, {"optional", p.optional}, {"type", p.type}});
  }
  return params;
}

// Gives the scan its rows. The returned reference stays valid for the rest of the run, and the
// rows keep the order of easyEdaApiCatalog().
const std::vector<PreparedRow>& preparedRows() {
  // The lambda runs on the first call only. Initialisation of a local static is thread-safe, so
  // simultaneous first requests wait for one build and then share it. If the build throws, the
  // next call tries again.
  static const std::vector<PreparedRow> rows = [] {
    std::vector<PreparedRow> out;
    for (const ApiCatalogEntry& entry : easyEdaApiCatalog()) {
      PreparedRow row;
      // The query must be folded by this same function, or the case-sensitive find() would miss.
      // "eda.pcb_PrimitiveVia.getAll" is stored as "eda.pcb_primitivevia.getall", which a query of
      // "PRIMITIVEVIA" hits once it is folded as well.
      row.path = toLowerCopy(entry.apiPath);
      row.signature = toLowerCopy(entry.signature);
      row.description = toLowerCopy(entry.description);
      // Built from the entry and not from the folded fields, since callers need the exact spelling
      // of a path to invoke it. In "notes" the description is wrapped in std::string first because
      // two plain C strings cannot be joined with +.
      row.match =
          json{{"api_path", entry.apiPath},
               {"namespace", entry.apiNamespace},
               {"method", entry.method},
               {"signature", entry.signature},
               {"return_type", entry.returnType},
               {"description", entry.description},
               {"parameters", parameterArray(entry)},
               {"unit_note", kUnitNote},
               {"notes", std::string(entry.description) + " Signature: " + entry.signature + " (1 mil = 0.0254 mm)"}};
      // The row is not read again in this pass, so moving it spares a copy of its strings and JSON
      // tree.
      out.push_back(std::move(row));
    }
    return out;
  }();
  return rows;
}

// Plain substring test that respects case, so both sides must already be folded. An empty needle
// is found at position 0 of any text, even an empty one, and therefore always counts as contained.
bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

}  // namespace

// Rows are filled by position: path, namespace, method, signature, return type, description, then
// parameters as {name, type, optional}. The first six are all C strings, so two swapped texts
// still compile. Nothing derives one field from another: the path repeats namespace and method,
// and the signature repeats the return type, so an edit has to touch each place. The pointers
// refer to string literals and stay valid for the whole run.
const std::vector<ApiCatalogEntry>& easyEdaApiCatalog() {
  // clang-format off
  static const std::vector<ApiCatalogEntry> catalog = {
    {"eda.pcb_PrimitiveLine.create",
     "pcb_PrimitiveLine",
     "create",
     "create(net: string, layer: TPCB_LayersOfLine, startX: number, startY: number, endX: number, endY: number, lineWidth?: number, locked?: boolean): Promise<IPCB_PrimitiveLine | undefined>",
     "Promise<IPCB_PrimitiveLine | undefined>",
     "Create a copper track segment on a PCB layer (coordinates and lineWidth in mil: 1 mil = 0.0254 mm).",
     {{"net", "string", false}, {"layer", "TPCB_LayersOfLine", false}, {"startX", "number (mil)", false}, {"startY", "number (mil)", false}, {"endX", "number (mil)", false}, {"endY", "number (mil)", false}, {"lineWidth", "number (mil)", true}, {"locked", "boolean", true}}},
    {"eda.pcb_PrimitiveLine.getAll",
     "pcb_PrimitiveLine",
     "getAll",
     "getAll(net?: string, layer?: TPCB_LayersOfLine): Promise<IPCB_PrimitiveLine[]>",
     "Promise<IPCB_PrimitiveLine[]>",
     "Retrieve all copper track line primitives on the active PCB canvas.",
     {{"net", "string", true}, {"layer", "TPCB_LayersOfLine", true}}},
    {"eda.pcb_PrimitiveVia.create",
     "pcb_PrimitiveVia",
     "create",
     "create(net: string, x: number, y: number, holeDiameter?: number, diameter?: number, viaType?: EPCB_PrimitiveViaType, padLayer?: number[], locked?: boolean): Promise<IPCB_PrimitiveVia | undefined>",
     "Promise<IPCB_PrimitiveVia | undefined>",
     "Create an interlayer via on the PCB canvas (x, y, holeDiameter, diameter in mil).",
     {{"net", "string", false}, {"x", "number (mil)", false}, {"y", "number (mil)", false}, {"holeDiameter", "number (mil)", true}, {"diameter", "number (mil)", true}, {"viaType", "EPCB_PrimitiveViaType", true}}},
    {"eda.pcb_PrimitiveVia.getAll",
     "pcb_PrimitiveVia",
     "getAll",
     "getAll(net?: string): Promise<IPCB_PrimitiveVia[]>",
     "Promise<IPCB_PrimitiveVia[]>",
     "Retrieve all via primitives from the active PCB document.",
     {{"net", "string", true}}},
    {"eda.pcb_PrimitivePad.getAll",
     "pcb_PrimitivePad",
     "getAll",
     "getAll(layerId?: number, net?: string): Promise<IPCB_PrimitivePad[]>",
     "Promise<IPCB_PrimitivePad[]>",
     "Retrieve all component/board pad primitives with net and coordinate metadata.",
     {{"layerId", "number", true}, {"net", "string", true}}},
    {"eda.pcb_PrimitiveComponent.getAll",
     "pcb_PrimitiveComponent",
     "getAll",
     "getAll(layerId?: EPCB_LayerId, locked?: boolean): Promise<IPCB_PrimitiveComponent[]>",
     "Promise<IPCB_PrimitiveComponent[]>",
     "Retrieve all placed PCB footprint components.",
     {{"layerId", "EPCB_LayerId", true}, {"locked", "boolean", true}}},
    {"eda.pcb_PrimitiveComponent.modify",
     "pcb_PrimitiveComponent",
     "modify",
     "modify(primitiveId: string, property: Partial<IPCB_PrimitiveComponentProperty>): Promise<IPCB_PrimitiveComponent | undefined>",
     "Promise<IPCB_PrimitiveComponent | undefined>",
     "Move, rotate, flip layer, or update designator of a placed PCB footprint.",
     {{"primitiveId", "string", false}, {"property", "Partial<IPCB_PrimitiveComponentProperty>", false}}},
    {"eda.pcb_PrimitivePour.create",
     "pcb_PrimitivePour",
     "create",
     "create(net: string, layer: EPCB_LayerId, polygon: IPCB_Polygon, pourFillMethod?: EPCB_PrimitivePourFillMethod, preserveSmdPad?: boolean, lineWidth?: number, clearance?: number, pourName?: string, hatchedWidth?: number, hatchedSpacing?: number, locked?: boolean): Promise<IPCB_PrimitivePour | undefined>",
     "Promise<IPCB_PrimitivePour | undefined>",
     "Create a copper pour zone attached to a net on TopLayer(1)/BottomLayer(2)/InnerLayer1(15)/InnerLayer2(16). Note: layer must be numeric EPCB_LayerId and polygon must be created via eda.pcb_MathPolygon.createPolygon in closed single-'L' format [x0, y0, 'L', x1, y1, x2, y2, ..., x0, y0].",
     {{"net", "string", false}, {"layer", "EPCB_LayerId (number: 1=Top, 2=Bottom, 15=Inner1, 16=Inner2)", false}, {"polygon", "IPCB_Polygon", false}, {"pourFillMethod", "EPCB_PrimitivePourFillMethod", true}, {"preserveSmdPad", "boolean", true}, {"lineWidth", "number (mil)", true}, {"clearance", "number (mil)", true}, {"pourName", "string", true}, {"hatchedWidth", "number (mil)", true}, {"hatchedSpacing", "number (mil)", true}, {"locked", "boolean", true}}},
    {"eda.pcb_MathPolygon.createPolygon",
     "pcb_MathPolygon",
     "createPolygon",
     "createPolygon(flatCommands: (number | string)[]): IPCB_Polygon",
     "IPCB_Polygon",
     "Create an EasyEDA Pro MathPolygon object from canvas mil coordinates in closed single-'L' format [x0, y0, 'L', x1, y1, x2, y2, ..., x0, y0].",
     {{"flatCommands", "(number | string)[]", false}}},
    {"eda.pcb_Drc.check",
     "pcb_Drc",
     "check",
     "check(strict?: boolean, userInterface?: boolean, includeVerboseError?: boolean): Promise<boolean | any[]>",
     "Promise<boolean | any[]>",
     "Execute EasyEDA Pro PCB Design Rule Check (DRC) and return structured violations.",
     {{"strict", "boolean", true}, {"userInterface", "boolean", true}, {"includeVerboseError", "boolean", true}}},
    {"eda.pcb_ManufactureData.getGerberFile",
     "pcb_ManufactureData",
     "getGerberFile",
     "getGerberFile(fileName?: string): Promise<File | undefined>",
     "Promise<File | undefined>",
     "Generate JLCPCB-ready Gerber and Excellon drill archive from the active PCB.",
     {{"fileName", "string", true}}},
    {"eda.sch_PrimitiveComponent.create",
     "sch_PrimitiveComponent",
     "create",
     "create(component: {libraryUuid: string, uuid: string} | ISCH_NetlistComponent, x: number, y: number, subPartName?: string, rotation?: number, mirror?: boolean, addIntoBom?: boolean, addIntoPcb?: boolean): Promise<ISCH_PrimitiveComponent | undefined>",
     "Promise<ISCH_PrimitiveComponent | undefined>",
     "Place a schematic symbol component onto the active schematic sheet.",
     {{"component", "{libraryUuid: string, uuid: string}", false}, {"x", "number", false}, {"y", "number", false}, {"rotation", "number", true}, {"mirror", "boolean", true}}},
    {"eda.sch_PrimitiveComponent.getAll",
     "sch_PrimitiveComponent",
     "getAll",
     "getAll(primitiveType?: ESCH_PrimitiveComponentType, allSchematicPages?: boolean): Promise<ISCH_PrimitiveComponent[]>",
     "Promise<ISCH_PrimitiveComponent[]>",
     "Retrieve all schematic components on the active sheet or across all pages.",
     {{"primitiveType", "ESCH_PrimitiveComponentType", true}, {"allSchematicPages", "boolean", true}}},
    {"eda.sch_PrimitiveComponent.getAllPinsByPrimitiveId",
     "sch_PrimitiveComponent",
     "getAllPinsByPrimitiveId",
     "getAllPinsByPrimitiveId(primitiveId: string): Promise<ISCH_PrimitiveComponentPin[] | undefined>",
     "Promise<ISCH_PrimitiveComponentPin[] | undefined>",
     "Retrieve all pins (pinNumber, pinName, x, y, rotation, net) of a placed schematic component.",
     {{"primitiveId", "string", false}}},
    {"eda.sch_PrimitiveComponent.createNetFlag",
     "sch_PrimitiveComponent",
     "createNetFlag",
     "createNetFlag(identification: 'Power' | 'Ground' | 'AnalogGround' | 'ProtectGround', net: string, x: number, y: number, rotation?: number, mirror?: boolean): Promise<ISCH_PrimitiveComponent | undefined>",
     "Promise<ISCH_PrimitiveComponent | undefined>",
     "Place a schematic power or ground netFlag (VCC, GND, +3V3) at (x, y) in mil.",
     {{"identification", "'Power' | 'Ground' | 'AnalogGround' | 'ProtectGround'", false}, {"net", "string", false}, {"x", "number (mil)", false}, {"y", "number (mil)", false}, {"rotation", "number", true}, {"mirror", "boolean", true}}},
    {"eda.sch_PrimitiveComponent.createNetPort",
     "sch_PrimitiveComponent",
     "createNetPort",
     "createNetPort(direction: 'IN' | 'OUT' | 'BI', net: string, x: number, y: number, rotation?: number, mirror?: boolean): Promise<ISCH_PrimitiveComponent | undefined>",
     "Promise<ISCH_PrimitiveComponent | undefined>",
     "Place a schematic net port label at (x, y) in mil.",
     {{"direction", "'IN' | 'OUT' | 'BI'", false}, {"net", "string", false}, {"x", "number (mil)", false}, {"y", "number (mil)", false}}},
    {"eda.sch_PrimitiveWire.create",
     "sch_PrimitiveWire",
     "create",
     "create(line: number[] | number[][], net?: string, color?: string, lineWidth?: number, lineType?: ESCH_PrimitiveLineType): Promise<ISCH_PrimitiveWire | undefined>",
     "Promise<ISCH_PrimitiveWire | undefined>",
     "Create a schematic wire polyline and optionally bind a net label.",
     {{"line", "number[] | number[][]", false}, {"net", "string", true}}},
    {"eda.sch_PrimitiveWire.getAll",
     "sch_PrimitiveWire",
     "getAll",
     "getAll(net?: string, allSchematicPages?: boolean): Promise<ISCH_PrimitiveWire[]>",
     "Promise<ISCH_PrimitiveWire[]>",
     "Retrieve all schematic wire primitives on the active sheet or across all pages.",
     {{"net", "string", true}, {"allSchematicPages", "boolean", true}}},
    {"eda.sch_Drc.check",
     "sch_Drc",
     "check",
     "check(strict?: boolean, userInterface?: boolean, includeVerboseError?: boolean): Promise<boolean | any[]>",
     "Promise<boolean | any[]>",
     "Run Schematic Electrical Rule Check (ERC) inside EasyEDA Pro.",
     {{"strict", "boolean", true}, {"userInterface", "boolean", true}, {"includeVerboseError", "boolean", true}}},
    {"eda.lib_Device.getByLcscIds",
     "lib_Device",
     "getByLcscIds",
     "getByLcscIds(lcscIds: string | string[], libraryUuid?: string): Promise<ILIB_DeviceSearchItem[]>",
     "Promise<ILIB_DeviceSearchItem[]>",
     "Resolve LCSC C-numbers (e.g. C25804) to EasyEDA device UUID and libraryUuid.",
     {{"lcscIds", "string | string[]", false}, {"libraryUuid", "string", true}}},
    {"eda.dmt_SelectControl.getCurrentDocumentInfo",
     "dmt_SelectControl",
     "getCurrentDocumentInfo",
     "getCurrentDocumentInfo(): Promise<IDMT_DocumentInfo | undefined>",
     "Promise<IDMT_DocumentInfo | undefined>",
     "Inspect the currently focused schematic or PCB tab in EasyEDA Pro.",
     {}},
  };
  // clang-format on
  return catalog;
}

// The mode decides how widely the query is matched. "via" under "describe_api" finds two rows, the
// create and getAll functions of pcb_PrimitiveVia. Under "search_api" it finds three, because the
// description of pcb_PrimitivePour.create also contains the word "via".
json introspectEasyEdaApi(const json& args) {
  // The default holds unless a usable "describe_api" text is found below, so a request with
  // neither member is answered as a search.
  std::string mode = "search_api";
  std::string query;
  // "describe_api" wins when both members are given. An empty text falls through to the search
  // branch, so {"describe_api": "", "search_api": "drc"} searches for "drc".
  if (std::optional<std::string> describe = getString(args, "describe_api"); describe && !describe->empty()) {
    mode = "describe_api";
    // The optional ends with this if statement and is not read again, so its text can be moved
    // out.
    query = std::move(*describe);
  } else {
    // With the empty default, a missing member leads to an empty needle, which hits each row and
    // so lists the whole catalog.
    query = stringOr(args, "search_api", "");
  }
  // Kept apart from query so that the answer can echo the caller's own spelling while the
  // comparison uses the folded one.
  const std::string folded = toLowerCopy(query);
  const bool describe = mode == "describe_api";

  // An explicit array makes a query without hits return "matched_apis" as [] with a count of 0.
  // Such an answer still carries "ok": true, so callers must look at the count to see that nothing
  // matched.
  json matches = json::array();
  for (const PreparedRow& row : preparedRows()) {
    // The || chain belongs entirely to the search branch, since || binds tighter than ?:. Both
    // modes test the path. Only a search goes on to signature and description, and it stops at the
    // first text that hits, so a row is added once however many of its texts contain the query.
    const bool hit =
        describe ? contains(row.path, folded)
                 : contains(row.path, folded) || contains(row.signature, folded) || contains(row.description, folded);
    // Copies the prepared object. The rows are shared by later requests and must stay unchanged.
    if (hit) matches.push_back(row.match);
  }
  // Taken before matches is moved into the answer, so the number does not depend on where
  // "matched_count" stands in the list below.
  const std::size_t count = matches.size();
  return json{{"ok", true},     {"offline_introspection", true}, {"mode", mode},
              {"query", query}, {"matched_count", count},        {"matched_apis", std::move(matches)}};
}

}  // namespace tesvo
