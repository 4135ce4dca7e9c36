/*
 * Finds the EasyEDA Pro window among the desktop's top-level windows, opens UI Automation on it,
 * and supplies the element searches and the activation that the menu flows are built from.
 * openEasyEdaUiaContext has to succeed first: it fills the UiaContext with the window handle,
 * process id and root element that callers then hand to the searches. The searches pass over
 * caption buttons, so a name match cannot close or minimise the window. The clock and sleeping
 * also go through the UiAutomationBackend, and a failure comes back as null, false or an empty
 * string.
 */
#include "bridge/easyeda/uia/easyeda_window.h"

#include <algorithm>

#include "common/text.h"

namespace tesvo::easyeda_uia {

bool titleLooksLikeEasyEda(const TopLevelWindow& window) {
  if (window.title.empty()) return false;
  return window.title.find("EasyEDA") != std::string::npos || window.title.find("嘉立创EDA") != std::string::npos;
}

// The backslash in the suffix makes the whole file name count: C:\Apps\EasyEDA-Pro.exe matches
// once lowered, my-easyeda-pro.exe does not.
bool isEasyEdaProProcess(const TopLevelWindow& window) {
  if (window.imagePath.empty()) return false;
  return endsWith(toLowerCopy(window.imagePath), "\\easyeda-pro.exe");
}

std::optional<TopLevelWindow> findEasyEdaWindow(UiAutomationBackend& ui) {
  const std::vector<TopLevelWindow> windows = ui.topLevelWindows();
  // Two passes over one snapshot let a process match anywhere in the list beat a title match
  // nearer the front, such as a browser window showing an EasyEDA page.
  for (bool byProcess : {true, false}) {
    for (const TopLevelWindow& window : windows) {
      if (!window.visible || window.owner != 0) continue;
      if (byProcess ? isEasyEdaProProcess(window) : titleLooksLikeEasyEda(window)) return window;
    }
  }
  return std::nullopt;
}

UiaContext::~UiaContext() {
  // The window's element goes before the apartment it lives in.
  root.reset();
  // Zero and positive results both mean an apartment was entered and needs one release. A negative
  // result, kChangedMode included, took nothing to give back.
  if (apartmentResult && *apartmentResult >= 0) ui_.releaseApartment();
}

bool openEasyEdaUiaContext(json& diagnostics, UiaContext& context) {
  UiAutomationBackend& ui = context.ui();
  const std::int32_t apartment = ui.initializeApartment();
  // Stored before the first check, so the destructor releases the apartment on the early returns
  // below as well.
  context.apartmentResult = apartment;
  // kChangedMode means the thread already has an apartment of another kind, which still serves, so
  // the set-up goes on.
  if (apartment < 0 && apartment != UiAutomationBackend::kChangedMode) {
    diagnostics["error"] = "CoInitializeEx failed";
    return false;
  }
  const std::optional<TopLevelWindow> window = findEasyEdaWindow(ui);
  if (!window) {
    diagnostics["error"] = "EasyEDA Pro window not found (no visible easyeda-pro.exe / EasyEDA top-level window)";
    return false;
  }
  // The searches read process id 0 as no filter, so a zero here would let elements of other
  // programs match.
  if (window->processId == 0) {
    diagnostics["error"] = "Failed to query EasyEDA Pro process ID from window handle";
    return false;
  }
  context.window = window->handle;
  context.processId = window->processId;
  diagnostics["easyeda_pid"] = window->processId;
  // Whether the window really came to the front is not checked here; activateElement and the flows
  // ask again before they click or type.
  if (ui.isIconic(window->handle)) ui.restore(window->handle);
  ui.setForeground(window->handle);
  if (!ui.createAutomation()) {
    diagnostics["error"] = "CoCreateInstance(CUIAutomation) failed";
    return false;
  }
  context.root = ui.elementFromWindow(window->handle);
  if (!context.root) {
    diagnostics["error"] = "IUIAutomation::ElementFromHandle failed for the EasyEDA Pro window";
    return false;
  }
  return true;
}

bool isCaptionButton(const UiElementPtr& element) {
  if (!element) return false;
  const std::optional<std::string> id = element->automationId();
  if (!id) return false;
  return *id == "Close" || *id == "Minimize" || *id == "Maximize" || *id == "Restore";
}

UiElementPtr findElementByNames(UiAutomationBackend& ui, const UiElementPtr& root, const NameList& names,
                                int controlType, std::uint32_t processId) {
  if (!root) return nullptr;
  // List order decides: an earlier name wins even if a later one stands higher in the tree.
  for (const std::string& name : names) {
    UiElementPtr element = ui.findFirstDescendant(root, name, controlType, processId);
    if (!element) continue;
    if (processId != 0 && element->processId() != processId) continue;
    // A caption button hides later elements of the same name: the name is
    // not searched again.
    if (isCaptionButton(element)) continue;
    return element;
  }
  return nullptr;
}

UiElementPtr waitForElement(UiAutomationBackend& ui, const UiElementPtr& root, const NameList& names, int controlType,
                            int timeoutMs, std::uint32_t processId) {
  const std::int64_t deadline = ui.nowMs() + timeoutMs;
  while (true) {
    if (UiElementPtr element = findElementByNames(ui, root, names, controlType, processId)) return element;
    // Tested after a search, so a time-out of 0 still searches once. With 1000 ms and instant
    // searches, they run at 0, 250, 500, 750 and 1000 ms.
    if (ui.nowMs() >= deadline) return nullptr;
    ui.sleepMs(250);
  }
}

UiElementPtr findElementByNameFragments(UiAutomationBackend& ui, const UiElementPtr& root, const NameList& fragments,
                                        int controlType, std::vector<std::string>* candidates,
                                        std::uint32_t processId) {
  if (!root) return nullptr;
  const std::optional<std::vector<UiElementPtr>> elements = ui.findAllDescendants(root, processId);
  if (!elements) return nullptr;
  NameList folded;
  for (const std::string& fragment : fragments) folded.push_back(toLowerCopy(fragment));
  for (const UiElementPtr& element : *elements) {
    if (!element) continue;
    if (processId != 0 && element->processId() != processId) continue;
    if (isCaptionButton(element)) continue;
    const int type = element->controlType().value_or(0);
    // Without a requested type only four kinds qualify, so a pane or document whose name happens
    // to contain a fragment is passed over.
    if (controlType != 0) {
      if (type != controlType) continue;
    } else if (type != kButtonType && type != kMenuItemType && type != kTextType && type != kCustomType) {
      continue;
    }
    const std::optional<std::string> name = element->name();
    if (!name || name->empty()) continue;
    // Noted before the fragment test, in the original letter case. The cap limits this list only;
    // the search itself goes on.
    if (candidates != nullptr && candidates->size() < kMaxMenuCandidates &&
        std::find(candidates->begin(), candidates->end(), *name) == candidates->end()) {
      candidates->push_back(*name);
    }
    const std::string lowered = toLowerCopy(*name);
    for (const std::string& fragment : folded) {
      if (lowered.find(fragment) != std::string::npos) return element;
    }
  }
  return nullptr;
}

std::string activateElement(UiAutomationBackend& ui, const UiElementPtr& element, WindowHandle window) {
  if (!element) return "";
  if (element->invoke()) return "invoke";
  if (element->expand()) return "expand";
  const std::optional<platform::UiRect> rect = element->boundingRectangle();
  // An empty rectangle has no point to click.
  if (!rect || rect->right <= rect->left || rect->bottom <= rect->top) return "";
  // A click lands in whatever window covers the point: only into ours.
  if (window == 0 || ui.foreground() != window) return "";
  // For left 100, right 180, top 20 and bottom 40 the click goes to (140, 30).
  ui.clickAt((rect->left + rect->right) / 2, (rect->top + rect->bottom) / 2);
  return "click";
}

void pressKey(UiAutomationBackend& ui, std::uint16_t virtualKey) {
  ui.sendKeys({{virtualKey, false}, {virtualKey, true}});
}

}  // namespace tesvo::easyeda_uia
