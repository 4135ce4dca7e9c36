#pragma once

// The offline EasyEDA Pro API catalog: the extension API functions an agent
// most often needs, with signatures, return types, descriptions and
// parameters, answered for "easyeda_invoke_api" requests that carry
// "describe_api" (look-up by API path) or "search_api" (free text over path,
// signature and description) without EasyEDA Pro running.

#include <string>
#include <vector>

#include "common/json_util.h"

namespace tesvo {

struct ApiParameter {
  const char* name;
  const char* type;
  bool optional;
};

struct ApiCatalogEntry {
  const char* apiPath;
  const char* apiNamespace;
  const char* method;
  const char* signature;
  const char* returnType;
  const char* description;
  std::vector<ApiParameter> parameters;
};

// The catalog rows in their fixed order (answers list matches in it).
const std::vector<ApiCatalogEntry>& easyEdaApiCatalog();

// The introspection answer for an "easyeda_invoke_api" argument object:
// "describe_api" when that member is a non-empty text (case-insensitive
// containment in the API path), otherwise "search_api" with that member's
// text, or the empty text (containment in path, signature or description).
// The query is one literal text; "query" echoes it as sent. Never fails;
// a member of another type reads as the empty text.
json introspectEasyEdaApi(const json& args);

}  // namespace tesvo
