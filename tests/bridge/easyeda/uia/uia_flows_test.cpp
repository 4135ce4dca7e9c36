// The EasyEDA Pro window flows on FakeUiBackend: window search, element
// searches, activation, the shared prelude, and the pour rebuild, Import
// Changes and Auto Route flows with their diagnostics, input and waits.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/easyeda/uia/easyeda_window.h"
#include "bridge/easyeda/uia/fake_ui_backend.h"
#include "bridge/easyeda/uia/menu_flows.h"

namespace tesvo {
namespace {

using namespace easyeda_uia;
using platform::KeyStroke;
using platform::UiRect;
using testing_support::FakeElement;
using testing_support::FakeUiBackend;

// The tests script a FakeUiBackend with windows and a tree of elements, run one search or flow on
// it, and compare the result with what the backend recorded: sleeps, clicks, key calls, searches
// and apartment releases. Sleeping moves the fake clock, so time-outs and late elements play out
// without real waiting. The expected sleeps are exact lists in order, so a changed wait or an
// added step in a flow breaks them. Elements carry a process id and a control type, and the
// searches filter on both.
constexpr WindowHandle kWindow = 0x100;
// The searches skip elements of another process, so elements meant to be found are added with this
// id and decoys with a different one.
constexpr std::uint32_t kPid = 4242;
const std::string kProImage = "C:\\Program Files\\EasyEDA Pro\\easyeda-pro.exe";
// Only the flows that go through the shared prelude report this long text. The pour rebuild has a
// shorter one of its own.
const std::string kNoWindowPrelude =
    "EasyEDA Pro window not found (no visible easyeda-pro.exe / EasyEDA top-level window)";

// The flag in a stroke is true for key up. The pair forms one recorded key call, so two presses in
// a row compare as two calls.
std::vector<KeyStroke> press(std::uint16_t key) { return {{key, false}, {key, true}}; }

// An EasyEDA Pro window in front of nothing else, with an empty tree.
FakeUiBackend& withProWindow(FakeUiBackend& ui) {
  // Both the image name and the title match, so the window search finds this window in its first
  // pass. Callers change it afterwards through windows.back().
  ui.addWindow(kWindow, "EasyEDA Pro - amp", kPid, kProImage);
  return ui;
}

// The search first goes by the image name of the process and turns to titles only if that finds
// nothing. Windows are added from the top of the z-order down, so of handles 10 and 11, both in
// the right process, 10 wins.
TEST(EasyEdaWindowSearch, PassesAndRules) {
  struct Win {
    WindowHandle handle;
    std::string title, image;
    // The defaults describe a window that may be chosen: visible and without an owner. A case
    // overrides them only to have its window skipped.
    bool visible = true;
    WindowHandle owner = 0;
  };
  struct Case {
    const char* name;
    std::vector<Win> windows;
    WindowHandle found;
  };
  // clang-format off
  const Case cases[] = {
      {"process beats a browser titled EasyEDA above it",
       {{1, "EasyEDA - Browser", "C:\\b\\browser.exe"}, {2, "untitled", kProImage}}, 2},
      {"Chinese title in pass 2", {{3, "嘉立创EDA专业版 - amp", "C:\\b\\browser.exe"}}, 3},
      {"lower-case word is no EasyEDA title", {{4, "my easyeda notes", "C:\\b\\editor.exe"}}, 0},
      {"image name in capitals", {{5, "", "D:\\APPS\\EASYEDA-PRO.EXE"}}, 5},
      {"image name only ending in it", {{6, "", "D:\\apps\\xeasyeda-pro.exe"}}, 0},
      {"invisible and owned windows are skipped",
       {{7, "EasyEDA", kProImage, false}, {8, "EasyEDA", kProImage, true, 7}, {9, "EasyEDA Pro", "C:\\x.exe"}}, 9},
      {"the topmost of the process", {{10, "a", kProImage}, {11, "b", kProImage}}, 10},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUiBackend ui;
    for (const Win& w : c.windows) {
      // The process id is the same for all windows, so only image, title, visibility, owner and
      // order can decide a case.
      auto& added = ui.addWindow(w.handle, w.title, 77, w.image);
      added.info.visible = w.visible;
      added.info.owner = w.owner;
    }
    const std::optional<TopLevelWindow> found = findEasyEdaWindow(ui);
    // Handle 0 stands for no result, which works because no case gives a window that handle.
    EXPECT_EQ(found ? found->handle : 0, c.found);
  }
}

// Names are tried in the order given, and only the first element with a name is looked at. If that
// one is a caption button, the search goes on to the next name, not to the next element with the
// same name.
TEST(EasyEdaElementSearch, ExactNamesCaptionButtonsAndWaits) {
  FakeUiBackend ui;
  auto caption = ui.windowRoot->add("Design", 50000, kPid);
  caption->automationIdValue = "Close";
  auto design = ui.windowRoot->add("Design", 50011, kPid);
  auto other = ui.windowRoot->add("设计", 50011, kPid);
  // The caption button hides the later "Design"; the next name is tried.
  EXPECT_EQ(findElementByNames(ui, ui.windowRoot, {"Design", "设计"}, 0, kPid), other);
  // The automation id, not the name or type, marks a caption button. With another id the same
  // element becomes an ordinary match and wins as the first "Design" in the tree.
  caption->automationIdValue = "Design";
  EXPECT_EQ(findElementByNames(ui, ui.windowRoot, {"Design", "设计"}, 0, kPid), caption);
  // The type filter is part of the match, so the element of type 50000 no longer hides the later
  // one of type 50011.
  EXPECT_EQ(findElementByNames(ui, ui.windowRoot, {"Design"}, 50011, kPid), design);
  EXPECT_EQ(findElementByNames(ui, ui.windowRoot, {"Design"}, 0, 99), nullptr);
  EXPECT_EQ(findElementByNames(ui, ui.windowRoot, {}, 0, kPid), nullptr);

  // Time-out 0: one search. 1000 ms: searches 250 ms apart until one ends at the deadline.
  ui.searches = 0;
  EXPECT_EQ(waitForElement(ui, ui.windowRoot, {"Missing"}, 0, 0, kPid), nullptr);
  EXPECT_EQ(ui.searches, 1);
  EXPECT_TRUE(ui.sleeps.empty());
  ui.searches = 0;
  EXPECT_EQ(waitForElement(ui, ui.windowRoot, {"Missing"}, 0, 1000, kPid), nullptr);
  // The searches run at 0, 250, 500, 750 and 1000 ms, so five searches need four sleeps.
  EXPECT_EQ(ui.searches, 5);
  EXPECT_EQ(ui.sleeps, std::vector<int>({250, 250, 250, 250}));

  // An element that appears after 600 ms is found by the search at 750 ms.
  ui.sleeps.clear();
  auto late = ui.windowRoot->add("Late", 50000, kPid);
  // The time is relative to the current clock because the wait above has already moved it on by
  // 1000 ms.
  late->appearsAtMs = ui.clock + 600;
  EXPECT_EQ(waitForElement(ui, ui.windowRoot, {"Late"}, 0, 3000, kPid), late);
  EXPECT_EQ(ui.sleeps, std::vector<int>({250, 250, 250}));
}

// Names are lowered before the comparison but fragments are not, so callers must pass fragments in
// lower case. "IMPORT changes" misses a pane that "import changes" finds.
TEST(EasyEdaElementSearch, FragmentsTypesAndCandidates) {
  FakeUiBackend ui;
  auto pane = ui.windowRoot->add("Import Changes Pane", 50033, kPid);
  EXPECT_EQ(findElementByNameFragments(ui, ui.windowRoot, {"IMPORT changes"}, 0, nullptr, kPid), nullptr);
  EXPECT_EQ(findElementByNameFragments(ui, ui.windowRoot, {"import changes"}, 50033, nullptr, kPid), pane);

  // Forty differently named buttons, one name twice: 25 distinct candidates in order.
  FakeUiBackend many;
  // The loop below adds this name again. The list must hold it once, which is why the second
  // candidate is "Button 1".
  many.windowRoot->add("Button 0", 50000, kPid);
  for (int i = 0; i < 40; ++i) many.windowRoot->add("Button " + std::to_string(i), 50000, kPid);
  many.windowRoot->add("", 50000, kPid);
  auto captionMatch = many.windowRoot->add("Auto Route", 50000, kPid);
  // The name contains the fragment, but the id makes this a caption button, so the fragment search
  // passes over it as the exact search does.
  captionMatch->automationIdValue = "Maximize";
  auto otherProcess = many.windowRoot->add("Auto Route", 50000, 1);
  std::vector<std::string> candidates;
  EXPECT_EQ(findElementByNameFragments(many, many.windowRoot, {"auto route"}, 0, &candidates, kPid), nullptr);
  // The tree holds 40 distinct button names and the list stops at 25, from "Button 0" to "Button
  // 24". This bounds what a failed flow writes into its diagnostics.
  ASSERT_EQ(candidates.size(), 25u);
  EXPECT_EQ(candidates.front(), "Button 0");
  EXPECT_EQ(candidates[1], "Button 1");
  EXPECT_EQ(candidates.back(), "Button 24");

  // The first element in tree order containing any fragment wins; a failed walk finds nothing.
  auto text = many.windowRoot->add("Run Auto Route", 50020, kPid);
  EXPECT_EQ(findElementByNameFragments(many, many.windowRoot, {"zzz", "run"}, 0, nullptr, kPid), text);
  many.findAllFails = true;
  EXPECT_EQ(findElementByNameFragments(many, many.windowRoot, {"run"}, 0, nullptr, kPid), nullptr);
  EXPECT_EQ(findElementByNameFragments(many, nullptr, {"run"}, 0, nullptr, kPid), nullptr);
  (void)otherProcess;
}

// Activation tries invoke, then expand, then a click at the centre, and returns the name of the
// way that worked or an empty string. Both patterns are switched on first, then off one by one, to
// show the order.
TEST(EasyEdaElementSearch, ActivationOrderAndClickGuard) {
  FakeUiBackend ui;
  withProWindow(ui);
  ui.foregroundWindow = kWindow;
  auto element = std::make_shared<FakeElement>();
  element->invokeWorks = true;
  element->expandWorks = true;
  EXPECT_EQ(activateElement(ui, element, kWindow), "invoke");
  // Expanding after a successful invoke would act on the element twice.
  EXPECT_EQ(element->expandCalls, 0);
  element->invokeWorks = false;
  EXPECT_EQ(activateElement(ui, element, kWindow), "expand");
  element->expandWorks = false;
  // The centre is computed in whole numbers: (10 + 15) / 2 gives 12 and (20 + 27) / 2 gives 23.
  element->rect = UiRect{10, 20, 15, 27};
  EXPECT_EQ(activateElement(ui, element, kWindow), "click");
  EXPECT_EQ(ui.clicks, (std::vector<std::pair<int, int>>{{12, 23}}));
  // Another window in front: no blind click.
  ui.foregroundWindow = 0x999;
  EXPECT_EQ(activateElement(ui, element, kWindow), "");
  ui.foregroundWindow = kWindow;
  // Left equals right, so the rectangle has no width and there is no point to click, even with the
  // window in front.
  element->rect = UiRect{10, 20, 10, 27};
  EXPECT_EQ(activateElement(ui, element, kWindow), "");
  element->rect.reset();
  EXPECT_EQ(activateElement(ui, element, kWindow), "");
  // The one click is from the successful case above, so the three refused attempts sent no input.
  EXPECT_EQ(ui.clicks.size(), 1u);
  EXPECT_TRUE(ui.keyCalls.empty());
}

// The prelude sets up the apartment, finds the window, reads its process id, creates the
// automation object and takes the root element. Each failing case breaks one of these steps and
// expects that step's error text.
TEST(EasyEdaUiaPrelude, FailuresAndApartmentRelease) {
  struct Case {
    const char* name;
    std::int32_t apartment;
    bool window;
    std::uint32_t pid;
    bool automation;
    bool root;
    std::string error;  // empty: success
    // Each successful apartment start, including result 1, is paired with one release, even if a
    // later step fails. A refused start or an apartment of another mode is not released, since
    // this context did not enter it.
    int releases;
  };
  const Case cases[] = {
      {"apartment refused", -2147467259, true, kPid, true, true, "CoInitializeEx failed", 0},
      {"other apartment used", UiAutomationBackend::kChangedMode, true, kPid, true, true, "", 0},
      {"S_FALSE", 1, true, kPid, true, true, "", 1},
      {"no window", 0, false, kPid, true, true, kNoWindowPrelude, 1},
      {"no process id", 0, true, 0, true, true, "Failed to query EasyEDA Pro process ID from window handle", 1},
      {"no automation", 0, true, kPid, false, true, "CoCreateInstance(CUIAutomation) failed", 1},
      {"no root element", 0, true, kPid, true, false,
       "IUIAutomation::ElementFromHandle failed for the EasyEDA Pro window", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUiBackend ui;
    ui.apartmentResult = c.apartment;
    // The window starts minimised so that a successful prelude has to restore it before raising
    // it.
    if (c.window) ui.addWindow(kWindow, "EasyEDA Pro", c.pid, kProImage).iconic = true;
    ui.automationWorks = c.automation;
    ui.windowRootFails = !c.root;
    json diagnostics = json::object();
    {
      // The context releases the apartment when it goes out of scope, so the block must end before
      // the releases are counted.
      UiaContext context(ui);
      const bool ok = openEasyEdaUiaContext(diagnostics, context);
      EXPECT_EQ(ok, c.error.empty());
      if (!c.error.empty()) {
        EXPECT_EQ(diagnostics["error"], c.error);
      }
      if (ok) {
        // The whole object is compared, so success must leave no error key behind.
        EXPECT_EQ(diagnostics, json({{"easyeda_pid", kPid}}));
        EXPECT_EQ(ui.restored, std::vector<WindowHandle>({kWindow}));
        EXPECT_EQ(ui.foregroundWindow, kWindow);
      }
    }
    EXPECT_EQ(ui.apartmentReleases, c.releases);
    EXPECT_TRUE(ui.sleeps.empty());
  }
}

TEST(EasyEdaPourRebuild, ShiftBOnlyInTheForeground) {
  FakeUiBackend none;
  json diagnostics = json::object();
  // The result holds no process id: this flow needs only the keyboard and does without the
  // prelude.
  EXPECT_FALSE(triggerPourRebuild(none, diagnostics));
  EXPECT_EQ(diagnostics, json({{"error", "EasyEDA Pro window not found"}}));

  FakeUiBackend ui;
  withProWindow(ui).windows.back().iconic = true;
  diagnostics = json::object();
  EXPECT_TRUE(triggerPourRebuild(ui, diagnostics));
  EXPECT_EQ(diagnostics, json({{"hwnd", kWindow},
                               {"window_title", "EasyEDA Pro - amp"},
                               {"method", "SendInput_Shift_B"},
                               {"triggered", true}}));
  EXPECT_EQ(ui.sleeps, std::vector<int>({150, 150, 250}));
  ASSERT_EQ(ui.keyCalls.size(), 1u);
  // All four strokes go out in one call, with Shift down first and up last, so that B is pressed
  // and released while Shift is held.
  EXPECT_EQ(ui.keyCalls[0], (std::vector<KeyStroke>{{kVkShift, false}, {kVkB, false}, {kVkB, true}, {kVkShift, true}}));

  FakeUiBackend refused;
  withProWindow(refused).windows.back().takesForeground = false;
  diagnostics = json::object();
  EXPECT_FALSE(triggerPourRebuild(refused, diagnostics));
  EXPECT_EQ(diagnostics["error"], "EasyEDA Pro window did not become foreground window");
  EXPECT_EQ(refused.sleeps, std::vector<int>({150}));
  // Key input goes to whatever window is in front, so the flow must stop before sending any when
  // EasyEDA Pro could not be raised.
  EXPECT_TRUE(refused.keyCalls.empty());
}

// Invoking the menu reports success but does not show the item. The flow must notice this by the
// failed item search and then click the menu itself.
TEST(EasyEdaImportChanges, ItemAfterTheMenuClickAndApply) {
  FakeUiBackend ui;
  withProWindow(ui);
  auto menu = ui.windowRoot->add("Design", 50011, kPid);
  menu->invokeWorks = true;
  // The centre is (100 + 160) / 2 = 130 and (10 + 30) / 2 = 20, which is the click expected below.
  menu->rect = UiRect{100, 10, 160, 30};
  auto item = ui.windowRoot->add("Import Changes...", 50011, kPid);
  item->invokeWorks = true;
  item->revealedByClickOn = menu;
  auto apply = ui.windowRoot->add("Apply Changes", 50000, kPid);
  apply->invokeWorks = true;
  json diagnostics = json::object();
  EXPECT_TRUE(triggerImportChanges(ui, 3000, diagnostics));
  EXPECT_EQ(diagnostics, json({{"easyeda_pid", kPid},
                               {"design_menu_method", "invoke"},
                               {"import_item_method", "invoke"},
                               {"apply_method", "invoke"},
                               {"dismiss_method", "escape_key"},
                               {"stage", "triggered"}}));
  EXPECT_EQ(ui.clicks, (std::vector<std::pair<int, int>>{{130, 20}}));
  // 400 ms follow opening the menu, four sleeps of 250 ms are the item search that misses, 400 ms
  // follow the click, and the last 400 ms belong to the activated item. That first item search
  // gives up after 1000 ms although the caller allows 3000.
  EXPECT_EQ(ui.sleeps, std::vector<int>({400, 250, 250, 250, 250, 400, 400}));
  EXPECT_EQ(ui.keyCalls, std::vector<std::vector<KeyStroke>>({press(kVkEscape)}));
  EXPECT_EQ(ui.apartmentReleases, 1);
}

TEST(EasyEdaImportChanges, ChineseNamesWithoutApplyDialog) {
  FakeUiBackend ui;
  withProWindow(ui);
  auto menu = ui.windowRoot->add("设计", 50011, kPid);
  menu->expandWorks = true;
  ui.windowRoot->add("导入变更…", 50011, kPid)->invokeWorks = true;
  json diagnostics = json::object();
  // With time-out 0 the dialog is not waited for. A missing Apply button still counts as success,
  // and apply_dialog takes the place of apply_method in the diagnostics.
  EXPECT_TRUE(triggerImportChanges(ui, 0, diagnostics));
  EXPECT_EQ(diagnostics, json({{"easyeda_pid", kPid},
                               {"design_menu_method", "expand"},
                               {"import_item_method", "invoke"},
                               {"apply_dialog", "none_or_auto_applied"},
                               {"dismiss_method", "escape_key"},
                               {"stage", "triggered"}}));
  EXPECT_EQ(ui.sleeps, std::vector<int>({400, 400}));
}

TEST(EasyEdaImportChanges, FailuresReportStagesAndEscapeOnlyInFront) {
  // No Design menu at all.
  FakeUiBackend noMenu;
  withProWindow(noMenu);
  json diagnostics = json::object();
  EXPECT_FALSE(triggerImportChanges(noMenu, 3000, diagnostics));
  EXPECT_EQ(diagnostics["stage"], "design_menu_not_found");
  EXPECT_EQ(diagnostics["error"], "UI Automation could not find the Design menu in the EasyEDA Pro window");
  // No menu was opened, so there is nothing for Escape to close.
  EXPECT_TRUE(noMenu.keyCalls.empty());

  for (bool inFront : {true, false}) {
    SCOPED_TRACE(inFront ? "in front" : "behind another window");
    FakeUiBackend ui;
    withProWindow(ui).windows.back().takesForeground = inFront;
    auto menu = ui.windowRoot->add("Design", 50011, kPid);
    // Invoke works without the foreground, so both runs get as far as the item search and differ
    // only in the input they may send.
    menu->invokeWorks = true;
    menu->rect = UiRect{0, 0, 40, 20};
    ui.windowRoot->add("File", 50011, kPid);
    ui.windowRoot->add("Edit", 50011, kPid);
    diagnostics = json::object();
    EXPECT_FALSE(triggerImportChanges(ui, 3000, diagnostics));
    EXPECT_EQ(diagnostics["stage"], "import_item_not_found");
    EXPECT_EQ(diagnostics["error"], "UI Automation could not find Import Changes menu item");
    // The candidates are the element names in tree order, including the menu that was just opened.
    EXPECT_EQ(diagnostics["visible_menu_candidates"], json({"Design", "File", "Edit"}));
    // The centre click and Escape only while EasyEDA Pro is in front.
    EXPECT_EQ(ui.clicks.size(), inFront ? 1u : 0u);
    EXPECT_EQ(ui.keyCalls.size(), inFront ? 1u : 0u);
  }
}

// The cases combine whether the menu item exists, whether a Run button exists and whether the
// window can be raised. Keys stand in for a missing item or button only while the window is in
// front.
TEST(EasyEdaAutoRoute, KeyboardFallbackRunButtonAndFailures) {
  struct Case {
    const char* name;
    bool item;
    bool run;
    bool inFront;
    bool triggered;
    json expected;  // diagnostics without "easyeda_pid"
    std::vector<std::vector<KeyStroke>> keys;
    std::vector<int> sleeps;
  };
  // This is one complete search of 1000 ms that finds nothing. The Run button search takes as long
  // as the item search, so both use it.
  const std::vector<int> itemWaits = {250, 250, 250, 250};
  // Joins the waits of the steps in order. For "no Run button: Enter" that is 500 after the menu
  // and four times 250 for the Run search, five sleeps in all.
  auto waits = [&](std::initializer_list<std::vector<int>> parts) {
    std::vector<int> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // clang-format off
  const Case cases[] = {
      {"item and Run found", true, true, true, true,
       {{"route_menu_method", "invoke"}, {"auto_route_item_method", "invoke"}, {"run_method", "invoke"},
        {"stage", "triggered"}},
       {}, {500}},
      {"keyboard fallback, then Run", false, true, true, true,
       {{"route_menu_method", "invoke"}, {"auto_route_item_method", "keyboard_down_enter"},
        {"visible_menu_candidates", {"Route", "Run"}}, {"run_method", "invoke"}, {"stage", "triggered"}},
       {press(kVkDown), press(kVkReturn)}, waits({{500}, itemWaits, {400}, itemWaits, {150}})},
      {"no Run button: Enter", true, false, true, true,
       {{"route_menu_method", "invoke"}, {"auto_route_item_method", "invoke"}, {"run_method", "enter_key"},
        {"stage", "triggered"}},
       {press(kVkReturn)}, waits({{500}, itemWaits})},
      {"no Run button behind another window", true, false, false, false,
       {{"route_menu_method", "invoke"}, {"auto_route_item_method", "invoke"}, {"stage", "run_button_not_found"},
        {"error", "Auto Route dialog Run button not found and EasyEDA Pro is not the foreground window"}},
       {}, waits({{500}, itemWaits})},
      {"no item, no Run", false, false, true, false,
       {{"route_menu_method", "invoke"}, {"auto_route_item_method", "keyboard_down_enter"},
        {"visible_menu_candidates", {"Route"}}, {"stage", "auto_route_item_not_found"},
        {"error", "UI Automation could not find the Auto Route menu item and keyboard fallback did not open dialog"}},
       {press(kVkDown), press(kVkReturn), press(kVkEscape)},
       waits({{500}, itemWaits, {400}, itemWaits, {150}, itemWaits})},
      {"no item behind another window: no keys, no click", false, false, false, false,
       {{"route_menu_method", "invoke"}, {"visible_menu_candidates", {"Route"}}, {"stage", "auto_route_item_not_found"},
        {"error", "UI Automation could not find the Auto Route menu item and keyboard fallback did not open dialog"}},
       {}, waits({{500}, itemWaits, itemWaits})},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUiBackend ui;
    // Refusing the foreground blocks clicks and keys but not invoke, which is why the menu and an
    // existing item are still activated in those cases.
    withProWindow(ui).windows.back().takesForeground = c.inFront;
    auto menu = ui.windowRoot->add("Route", 50011, kPid);
    menu->invokeWorks = true;
    // The rectangle gives the fallback click a target, so a missing click behind another window
    // comes from the foreground check and not from a missing position.
    menu->rect = UiRect{0, 0, 40, 20};
    if (c.item) ui.windowRoot->add("Auto Routing…", 50011, kPid)->invokeWorks = true;
    if (c.run) ui.windowRoot->add("Run", 50000, kPid)->invokeWorks = true;
    json diagnostics = json::object();
    EXPECT_EQ(triggerAutoRoute(ui, 1000, diagnostics), c.triggered);
    json expected = c.expected;
    // The process id is the same in all cases because the prelude succeeds in each of them, so it
    // is added here to a copy of the expected object.
    expected["easyeda_pid"] = kPid;
    EXPECT_EQ(diagnostics, expected);
    EXPECT_EQ(ui.keyCalls, c.keys);
    EXPECT_EQ(ui.sleeps, c.sleeps);
    // The release must happen on the failing paths too, or the apartment would stay entered after
    // the flow returns.
    EXPECT_EQ(ui.apartmentReleases, 1);
    if (!c.inFront) {
      EXPECT_TRUE(ui.clicks.empty());
    }
  }

  FakeUiBackend noMenu;
  withProWindow(noMenu);
  json diagnostics = json::object();
  EXPECT_FALSE(triggerAutoRoute(noMenu, 1000, diagnostics));
  EXPECT_EQ(diagnostics["stage"], "route_menu_not_found");
  EXPECT_EQ(diagnostics["error"], "UI Automation could not find the Route menu in the EasyEDA Pro window");
  // Twelve sleeps of 250 ms make 3000 ms, so the wait for the Route menu does not follow the 1000
  // ms passed in.
  EXPECT_EQ(noMenu.sleeps, std::vector<int>(12, 250));
}

}  // namespace
}  // namespace tesvo
