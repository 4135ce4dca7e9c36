#pragma once

// Commands of the EasyEDA Pro window that its extension cannot start: the
// pour rebuild (Shift+B), Design > Import Changes with its apply dialog, and
// Route > Auto Route with its Run button. Each fills a diagnostics object
// and returns whether the command was started; none waits for it to finish.

#include "bridge/easyeda/uia/easyeda_window.h"
#include "common/json_util.h"

namespace tesvo::easyeda_uia {

bool triggerPourRebuild(UiAutomationBackend& ui, json& diagnostics);
bool triggerImportChanges(UiAutomationBackend& ui, int dialogTimeoutMs, json& diagnostics);
bool triggerAutoRoute(UiAutomationBackend& ui, int dialogTimeoutMs, json& diagnostics);

}  // namespace tesvo::easyeda_uia
