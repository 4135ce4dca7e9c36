#pragma once

// What the EasyEDA Pro window flows take from the desktop: top-level windows,
// the foreground window, the accessibility tree of a window (UI Automation on
// Windows) with its two patterns, synthetic mouse and keyboard input, and the
// clock the flows wait on. Element and search semantics are the flows'; a
// backend only answers single calls, and any call may fail.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tesvo::platform {

using WindowHandle = std::uint64_t;  // 0: no window

struct TopLevelWindow {
  WindowHandle handle = 0;
  bool visible = false;
  WindowHandle owner = 0;  // 0: unowned
  std::string title;       // UTF-8; empty when it has none or cannot be read
  std::uint32_t processId = 0;
  std::string imagePath;  // the owner process's image path; empty when it cannot be read
};

struct UiRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  bool operator==(const UiRect&) const = default;
};

// One element of an accessibility tree, held for as long as the pointer lives.
class UiElement {
 public:
  virtual ~UiElement() = default;
  virtual std::optional<std::string> automationId() = 0;
  virtual std::optional<std::string> name() = 0;  // UTF-8
  virtual std::optional<int> controlType() = 0;
  virtual std::optional<std::uint32_t> processId() = 0;
  virtual std::optional<UiRect> boundingRectangle() = 0;
  // False when the pattern is not available or its call failed.
  virtual bool invoke() = 0;
  virtual bool expand() = 0;
};
using UiElementPtr = std::shared_ptr<UiElement>;

// One key transition of a synthetic input call.
struct KeyStroke {
  std::uint16_t virtualKey = 0;
  bool up = false;
  bool operator==(const KeyStroke&) const = default;
};

class UiAutomationBackend {
 public:
  virtual ~UiAutomationBackend() = default;

  // Visible or not, in z-order (topmost first).
  virtual std::vector<TopLevelWindow> topLevelWindows() = 0;
  virtual bool isIconic(WindowHandle window) = 0;
  virtual void restore(WindowHandle window) = 0;
  virtual bool setForeground(WindowHandle window) = 0;
  virtual WindowHandle foreground() = 0;

  // Apartment set-up of the calling thread: a result code, negative for
  // failure (kChangedMode: the thread already belongs to another apartment,
  // which is then used). releaseApartment() undoes a non-negative set-up.
  virtual std::int32_t initializeApartment() = 0;
  virtual void releaseApartment() = 0;

  // The automation object for this flow; false when it cannot be made.
  virtual bool createAutomation() = 0;
  virtual UiElementPtr elementFromWindow(WindowHandle window) = 0;
  virtual UiElementPtr desktopRoot() = 0;
  // First descendant of root whose name is exactly `name`, of `controlType`
  // (0: any) and of `processId` (0: any); null when none or when the search
  // condition cannot be made.
  virtual UiElementPtr findFirstDescendant(const UiElementPtr& root, const std::string& name, int controlType,
                                           std::uint32_t processId) = 0;
  // Every descendant of root (of `processId`, 0: any), in tree order;
  // nullopt when the search fails.
  virtual std::optional<std::vector<UiElementPtr>> findAllDescendants(const UiElementPtr& root,
                                                                      std::uint32_t processId) = 0;

  // A left click (button down and up in one input call) at a screen point.
  virtual void clickAt(int x, int y) = 0;
  // One input call with these key transitions, in order.
  virtual void sendKeys(const std::vector<KeyStroke>& keys) = 0;

  // Monotonic milliseconds, and a sleep on that clock.
  virtual std::int64_t nowMs() = 0;
  virtual void sleepMs(int ms) = 0;

  static constexpr std::int32_t kChangedMode = static_cast<std::int32_t>(0x80010106u);
};

// The backend of this platform, alive for the whole run. On Linux there is
// no EasyEDA Pro window to drive: the apartment set-up succeeds, no window
// exists and the clock is the real monotonic one.
UiAutomationBackend& nativeUiAutomationBackend();

}  // namespace tesvo::platform
