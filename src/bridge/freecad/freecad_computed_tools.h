#pragma once

// The answers the FreeCAD bridge computes itself when no FreeCAD module
// answers: document models (generation, inspection, editing) and the four
// analysis and export tools. Called by handleFreeCadTool with an object of
// arguments; the handler marks each answer "computed" or "placeholder".

#include <optional>
#include <string>

#include "bridge/freecad/freecad_document_store.h"
#include "common/json_util.h"
#include "core/server_options.h"

namespace tesvo {

class ToolContext;

// Document path members of each document tool, in precedence order; the first
// present one decides (a wrongly typed one counts as absent).
std::string generationDocumentPath(const json& args);
std::string inspectionDocumentPath(const json& args);
std::string editDocumentPath(const json& args);

// The store's bounds the options set.
FreecadDocumentStore::Limits freecadStoreLimits(const EdaServerOptions& options);

// The model of a document path: the stored one, else the model file
// (readFreeCadModel). nullopt with the failure answer in failure when there
// is none; modelPath names the file a model was read from (empty for a
// stored one).
std::optional<json> loadFreeCadModel(FreecadDocumentStore& documents, const std::string& path, json& failure,
                                     std::string& modelPath);

// "no FreeCAD document at <path>; generate one first or connect FreeCAD".
std::string noDocumentText(const std::string& path);

json computeGenerateCad(const ToolContext& context, FreecadDocumentStore& documents, const json& args);
json computeInspectDocument(FreecadDocumentStore& documents, const json& args, const json* previousModel);
json computeEditParameters(const ToolContext& context, FreecadDocumentStore& documents, const json& args);

// Why the "parameters" of a freecad_edit_parameters call cannot be applied,
// empty when they can: a dimension (a name ending "_mm", "_deg" or "_kg")
// must be a finite number, and no value may be a text that spells a number
// that is not finite ("NaN", "inf").
std::string parameterEditError(const json& args);

// The largest joint sweep the computed freecad_assemble_joint runs.
inline constexpr std::int64_t kMaxSweepSamples = 10000;

json computeAssembleJoint(const json& args);
json computeAnalyzePrintability(FreecadDocumentStore& documents, const json& args);
json computeRenderView(const ToolContext& context, const json& args);
json computeExportPrintFiles(const ToolContext& context, FreecadDocumentStore& documents, const json& args);

// The placeholder image: a 69-byte PNG of one red pixel.
std::string_view placeholderPng();

json freecadFailure(const std::string& error);

}  // namespace tesvo
