/*
 * Answers one tool call with a fixed refusal, whatever its arguments.
 */
#include "bridge/easyeda/easyeda_pending_tools.h"

namespace tesvo {

json handleEasyEdaConvert(const json& /*arguments*/) {
  return json{{"ok", false}, {"error", "easyeda_convert is not available in this build yet"}};
}

}  // namespace tesvo
