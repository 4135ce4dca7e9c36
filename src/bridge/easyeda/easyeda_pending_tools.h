#pragma once

// EasyEDA tools whose engines are not part of this build yet. Each answers
// honestly that it did nothing; none pretends success.

#include "common/json_util.h"

namespace tesvo {

// "easyeda_convert": {"ok": false, "error": "easyeda_convert is not available in this build yet"}.
json handleEasyEdaConvert(const json& arguments);

}  // namespace tesvo
