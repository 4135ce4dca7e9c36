/*
 * Starts three EasyEDA Pro commands from outside, by keyboard or through the menus. The import and
 * auto-route flows take the same path: open the context, find and activate a top menu, find and
 * activate its item, then look for the dialog's button. Each finder tries exact names before name
 * fragments. The pour rebuild needs no elements and just sends Shift+B. Methods used and stages
 * reached go into diagnostics, so a failed run shows how far it came. Keys are sent only after a
 * check that the window is in front.
 */
#include "bridge/easyeda/uia/menu_flows.h"

namespace tesvo::easyeda_uia {

namespace {

// Exact names are compared as they stand, while a fragment may sit anywhere in the lowered name,
// so one fragment covers the spellings with and without trailing dots.
const NameList kDesignExact = {"Design", "设计"};
const NameList kDesignFragments = {"design", "设计"};
// Three dots and the single ellipsis character are different strings, so each needs its own entry.
const NameList kImportExact = {"Import Changes...", "Import Changes…", "Import Changes", "Update PCB...", "Update PCB…",
                               "Update PCB",        "导入变更...",     "导入变更…",      "导入变更",      "更新PCB"};
const NameList kImportFragments = {"import changes", "update pcb", "导入变更", "更新pcb"};
const NameList kApplyExact = {"Apply Changes", "Apply", "Confirm", "OK", "Yes", "应用修改", "应用", "确认", "确定"};
// OK and Yes have no fragment here: a text as short as "ok" would also match inside a name such as
// Lookup.
const NameList kApplyFragments = {"apply changes", "apply", "confirm", "应用修改", "应用", "确认", "确定"};
const NameList kRouteExact = {"Route", "布线"};
const NameList kRouteFragments = {"route", "布线"};
const NameList kAutoRouteExact = {"Auto Routing...", "Auto Routing…", "Auto Routing",   "Auto Route...",
                                  "Auto Route…",     "Auto Route",    "Auto Router...", "Auto Router",
                                  "自动布线...",     "自动布线…",     "自动布线"};
const NameList kAutoRouteFragments = {"auto routing", "auto route", "autoroute", "auto router", "自动布线"};
const NameList kRunExact = {"Run", "Run Auto Route", "Auto Route", "执行", "开始布线", "运行"};
const NameList kRunFragments = {"run", "执行", "开始", "运行"};

// The user can switch windows at any moment, so this is asked anew before each input instead of
// being remembered.
bool inFront(UiaContext& context) { return context.ui().foreground() == context.window; }

// A top menu: its exact names (3 s), else its fragments.
UiElementPtr findMenu(UiaContext& context, const NameList& exact, const NameList& fragments) {
  UiAutomationBackend& ui = context.ui();
  // The fragments are tried once, after the exact names have had their 3 s, so a menu with an
  // unlisted label costs the full wait.
  if (UiElementPtr menu = waitForElement(ui, context.root, exact, 0, 3000, context.processId)) return menu;
  return findElementByNameFragments(ui, context.root, fragments, 0, nullptr, context.processId);
}

// An item of an opened menu, in five attempts: exact names, fragments, a
// centre click on the menu (only while the window is in front) and both
// again, then both on the desktop.
UiElementPtr findMenuItem(UiaContext& context, const UiElementPtr& menu, const NameList& exact,
                          const NameList& fragments, std::vector<std::string>& candidates) {
  UiAutomationBackend& ui = context.ui();
  const std::uint32_t pid = context.processId;
  if (UiElementPtr item = waitForElement(ui, context.root, exact, 0, 1000, pid)) return item;
  // The fragment searches share one candidates list, so it gathers distinct names across the
  // attempts for the failure report.
  if (UiElementPtr item = findElementByNameFragments(ui, context.root, fragments, 0, &candidates, pid)) return item;
  // The menu must not be null here; both flows return earlier when they found none.
  const std::optional<platform::UiRect> rect = menu->boundingRectangle();
  if (rect && rect->right > rect->left && rect->bottom > rect->top && inFront(context)) {
    ui.clickAt((rect->left + rect->right) / 2, (rect->top + rect->bottom) / 2);
    // Gives the menu time to open before the searches are repeated.
    ui.sleepMs(400);
    if (UiElementPtr item = waitForElement(ui, context.root, exact, 0, 1000, pid)) return item;
    if (UiElementPtr item = findElementByNameFragments(ui, context.root, fragments, 0, &candidates, pid)) return item;
  }
  // A popup can be a top-level window of its own, outside the tree under context.root. The process
  // id keeps menu items of other programs out of this wider search.
  if (UiElementPtr desktop = ui.desktopRoot()) {
    if (UiElementPtr item = findElementByNames(ui, desktop, exact, kMenuItemType, pid)) return item;
    if (UiElementPtr item = findElementByNameFragments(ui, desktop, fragments, 0, &candidates, pid)) return item;
  }
  return nullptr;
}

// A dialog button: exact names (up to the time-out), fragments, then both on
// the desktop; Button elements only.
UiElementPtr findDialogButton(UiaContext& context, const NameList& exact, const NameList& fragments, int timeoutMs) {
  UiAutomationBackend& ui = context.ui();
  const std::uint32_t pid = context.processId;
  // Restricting the type to buttons keeps a heading or label that reads "Apply" from being taken
  // for the button. The time-out covers this first search only; the three after it run once each.
  if (UiElementPtr b = waitForElement(ui, context.root, exact, kButtonType, timeoutMs, pid)) return b;
  if (UiElementPtr b = findElementByNameFragments(ui, context.root, fragments, kButtonType, nullptr, pid)) return b;
  if (UiElementPtr desktop = ui.desktopRoot()) {
    if (UiElementPtr b = findElementByNames(ui, desktop, exact, kButtonType, pid)) return b;
    if (UiElementPtr b = findElementByNameFragments(ui, desktop, fragments, kButtonType, nullptr, pid)) return b;
  }
  return nullptr;
}

void noteCandidates(json& diagnostics, const std::vector<std::string>& candidates) {
  if (!candidates.empty()) diagnostics["visible_menu_candidates"] = candidates;
}

}  // namespace

// Works on the window handle alone, so no apartment or automation object is set up. True means
// that the keys were sent, not that the rebuild ran.
bool triggerPourRebuild(UiAutomationBackend& ui, json& diagnostics) {
  const std::optional<TopLevelWindow> window = findEasyEdaWindow(ui);
  if (!window) {
    diagnostics["error"] = "EasyEDA Pro window not found";
    return false;
  }
  // Recorded before the focus attempt, so a failed run still tells which window was tried.
  diagnostics["hwnd"] = window->handle;
  diagnostics["window_title"] = window->title;
  if (ui.isIconic(window->handle)) {
    ui.restore(window->handle);
    ui.sleepMs(150);
  }
  ui.setForeground(window->handle);
  ui.sleepMs(150);
  // Windows may refuse a foreground change, and the keys go to whichever window has the focus, so
  // without this test Shift+B could reach another program.
  if (ui.foreground() != window->handle) {
    diagnostics["error"] = "EasyEDA Pro window did not become foreground window";
    return false;
  }
  // Shift goes down first and up last, around B. Releasing it in the same call keeps it from
  // staying held.
  ui.sendKeys({{kVkShift, false}, {kVkB, false}, {kVkB, true}, {kVkShift, true}});
  ui.sleepMs(250);
  diagnostics["method"] = "SendInput_Shift_B";
  diagnostics["triggered"] = true;
  return true;
}

bool triggerImportChanges(UiAutomationBackend& ui, int dialogTimeoutMs, json& diagnostics) {
  // Declared before the elements, so it is destroyed after them: menu, item and button are gone by
  // the time the apartment is released.
  UiaContext context(ui);
  if (!openEasyEdaUiaContext(diagnostics, context)) return false;

  const UiElementPtr menu = findMenu(context, kDesignExact, kDesignFragments);
  if (!menu) {
    diagnostics["stage"] = "design_menu_not_found";
    diagnostics["error"] = "UI Automation could not find the Design menu in the EasyEDA Pro window";
    return false;
  }
  // An empty method does not end the flow, because findMenuItem can still open the menu with a
  // click of its own.
  diagnostics["design_menu_method"] = activateElement(ui, menu, context.window);
  ui.sleepMs(400);

  std::vector<std::string> candidates;
  const UiElementPtr item = findMenuItem(context, menu, kImportExact, kImportFragments, candidates);
  if (!item) {
    noteCandidates(diagnostics, candidates);
    diagnostics["stage"] = "import_item_not_found";
    diagnostics["error"] = "UI Automation could not find Import Changes menu item";
    // Closes the menu that was opened above, so that a failed run does not leave it hanging.
    if (inFront(context)) pressKey(ui, kVkEscape);
    return false;
  }
  diagnostics["import_item_method"] = activateElement(ui, item, context.window);

  // A missing dialog is no failure: the flow records it and still reports the command as started.
  if (const UiElementPtr apply = findDialogButton(context, kApplyExact, kApplyFragments, dialogTimeoutMs)) {
    diagnostics["apply_method"] = activateElement(ui, apply, context.window);
  } else {
    diagnostics["apply_dialog"] = "none_or_auto_applied";
  }
  ui.sleepMs(400);
  if (inFront(context)) {
    pressKey(ui, kVkEscape);
    diagnostics["dismiss_method"] = "escape_key";
  }
  diagnostics["stage"] = "triggered";
  return true;
}

bool triggerAutoRoute(UiAutomationBackend& ui, int dialogTimeoutMs, json& diagnostics) {
  UiaContext context(ui);
  if (!openEasyEdaUiaContext(diagnostics, context)) return false;

  const UiElementPtr menu = findMenu(context, kRouteExact, kRouteFragments);
  if (!menu) {
    diagnostics["stage"] = "route_menu_not_found";
    diagnostics["error"] = "UI Automation could not find the Route menu in the EasyEDA Pro window";
    return false;
  }
  diagnostics["route_menu_method"] = activateElement(ui, menu, context.window);
  ui.sleepMs(500);

  std::vector<std::string> candidates;
  const UiElementPtr item = findMenuItem(context, menu, kAutoRouteExact, kAutoRouteFragments, candidates);
  if (item) {
    diagnostics["auto_route_item_method"] = activateElement(ui, item, context.window);
  } else {
    noteCandidates(diagnostics, candidates);
    // Down and Return pick an entry of the open menu by position. item stays null, so from here
    // only a Run button that is actually found makes the flow succeed.
    if (inFront(context)) {
      pressKey(ui, kVkDown);
      ui.sleepMs(150);
      pressKey(ui, kVkReturn);
      diagnostics["auto_route_item_method"] = "keyboard_down_enter";
    }
  }

  if (const UiElementPtr run = findDialogButton(context, kRunExact, kRunFragments, dialogTimeoutMs)) {
    diagnostics["run_method"] = activateElement(ui, run, context.window);
    diagnostics["stage"] = "triggered";
    return true;
  }
  if (item) {
    // Return stands in for the Run button only when the menu item was found. After the keyboard
    // attempt it is not known what is open, so no further Return is sent.
    if (inFront(context)) {
      pressKey(ui, kVkReturn);
      diagnostics["run_method"] = "enter_key";
      diagnostics["stage"] = "triggered";
      return true;
    }
    diagnostics["stage"] = "run_button_not_found";
    diagnostics["error"] = "Auto Route dialog Run button not found and EasyEDA Pro is not the foreground window";
  } else {
    diagnostics["stage"] = "auto_route_item_not_found";
    diagnostics["error"] =
        "UI Automation could not find the Auto Route menu item and keyboard fallback did not open dialog";
  }
  // Both failures end here, and Escape dismisses a menu or dialog that may still be open.
  if (inFront(context)) pressKey(ui, kVkEscape);
  return false;
}

}  // namespace tesvo::easyeda_uia
