#pragma once

// Building blocks of the EasyEDA Pro window flows: finding the application's
// top-level window, the shared UI Automation prelude, element searches by
// exact names and by lower-case name fragments (window caption buttons never
// count), activating an element and guarded input. Everything works through
// a platform::UiAutomationBackend and never throws.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_util.h"
#include "platform/ui_automation.h"

namespace tesvo::easyeda_uia {

using platform::TopLevelWindow;
using platform::UiAutomationBackend;
using platform::UiElementPtr;
using platform::WindowHandle;

using NameList = std::vector<std::string>;  // UTF-8

inline constexpr int kButtonType = 50000;
inline constexpr int kMenuItemType = 50011;
inline constexpr int kTextType = 50020;
inline constexpr int kCustomType = 50025;

inline constexpr std::uint16_t kVkShift = 0x10;
inline constexpr std::uint16_t kVkB = 0x42;
inline constexpr std::uint16_t kVkEscape = 0x1B;
inline constexpr std::uint16_t kVkDown = 0x28;
inline constexpr std::uint16_t kVkReturn = 0x0D;

inline constexpr std::size_t kMaxMenuCandidates = 25;

// The title contains "EasyEDA" or "嘉立创EDA" (case-sensitive).
bool titleLooksLikeEasyEda(const TopLevelWindow& window);
// The process image's file name is easyeda-pro.exe in any letter case
// (the path ends with "\easyeda-pro.exe").
bool isEasyEdaProProcess(const TopLevelWindow& window);
// Visible unowned windows in z-order: the first of an easyeda-pro.exe
// process, else the first with an EasyEDA title.
std::optional<TopLevelWindow> findEasyEdaWindow(UiAutomationBackend& ui);

// What the prelude yields to a flow; releases the apartment when it ends if
// its set-up succeeded.
class UiaContext {
 public:
  explicit UiaContext(UiAutomationBackend& ui) : ui_(ui) {}
  ~UiaContext();
  UiaContext(const UiaContext&) = delete;
  UiaContext& operator=(const UiaContext&) = delete;

  UiAutomationBackend& ui() { return ui_; }
  WindowHandle window = 0;
  std::uint32_t processId = 0;
  std::optional<std::int32_t> apartmentResult;
  UiElementPtr root;

 private:
  UiAutomationBackend& ui_;
};

// The shared prelude of the import and auto-route flows. False after writing
// "error" into diagnostics.
bool openEasyEdaUiaContext(json& diagnostics, UiaContext& context);

// AutomationId exactly "Close", "Minimize", "Maximize" or "Restore".
bool isCaptionButton(const UiElementPtr& element);

// First element matching one of the names in list order (see the .cpp).
UiElementPtr findElementByNames(UiAutomationBackend& ui, const UiElementPtr& root, const NameList& names,
                                int controlType, std::uint32_t processId);
// The same, polled every 250 ms until found or the time-out passed (always
// at least one search).
UiElementPtr waitForElement(UiAutomationBackend& ui, const UiElementPtr& root, const NameList& names, int controlType,
                            int timeoutMs, std::uint32_t processId);
// First element (tree order) whose lower-cased name contains a fragment;
// collects up to 25 distinct names seen into candidates when given.
UiElementPtr findElementByNameFragments(UiAutomationBackend& ui, const UiElementPtr& root, const NameList& fragments,
                                        int controlType, std::vector<std::string>* candidates, std::uint32_t processId);

// Invoke, else expand, else a click at the centre of the element's rectangle
// (only while `window` is the foreground window): "invoke", "expand",
// "click" or "" when nothing worked.
std::string activateElement(UiAutomationBackend& ui, const UiElementPtr& element, WindowHandle window);

// A key press (down and up in one input call).
void pressKey(UiAutomationBackend& ui, std::uint16_t virtualKey);

}  // namespace tesvo::easyeda_uia
